#pragma once

#include <optional>
#include <string>

namespace damvex {

// The registration page below the portal's base URL.
inline constexpr const char* portal_php = "deviceregistration.php";

// The portal's answer: (true, 200, "ok"); (false, the status, the body trimmed and cut to 200
// characters) for another status; (false, none, "network_error: <error>") without an answer.
struct PortalRegistrationResult {
  bool ok = false;
  std::optional<long> status;
  std::string message;
};

// Registers the device's address with the maker's portal so that its QR code finds it: a
// form-encoded POST of `sn`, `mac` and `ip` (and `token` when one is given), with up to three
// retries on transport errors and the statuses 500, 502, 503 and 504. An empty `server_base`
// stands for the installation's portal address.
PortalRegistrationResult register_device(const std::string& serial, const std::string& mac, const std::string& ip,
                                         const std::string& server_base = "", const std::string& endpoint = portal_php,
                                         const std::string& token = "", double timeout_s = 5.0);

// The boot-log line of a registration: "Webportal Perlato Registrierung erfolgreich (Status 200)",
// or "... fehlgeschlagen (Status <status>): <message>" with "-" for a missing status.
std::string portal_registration_line(const PortalRegistrationResult& result);

}  // namespace damvex
