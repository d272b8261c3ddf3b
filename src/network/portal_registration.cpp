/*
 * Sends a device's serial number, MAC and IP address to the portal and turns the outcome into a
 * result, which portal_registration_line words for the boot log. register_device builds the
 * request once and sends the same one in each round of its loop. A transport exception or a
 * retried status leads to another round until the retries are used up, and the caller blocks
 * through the pauses.
 */
#include "network/portal_registration.hpp"

#include <array>
#include <exception>

#include "foundation/settings/installation_values.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

constexpr int max_retries = 3;
constexpr double backoff_factor_s = 0.5;
constexpr std::array<long, 4> retry_statuses{500, 502, 503, 504};

bool retried_status(long status) {
  for (const long s : retry_statuses) {
    if (s == status) {
      return true;
    }
  }
  return false;
}

// No pause before the first retry, then the factor doubled each time: 1 s, 2 s.
double backoff_before_retry(int retry) { return retry <= 1 ? 0.0 : backoff_factor_s * (1 << (retry - 1)); }

}  // namespace

PortalRegistrationResult register_device(const std::string& serial, const std::string& mac, const std::string& ip,
                                         const std::string& server_base, const std::string& endpoint,
                                         const std::string& token, double timeout_s) {
  std::string base = server_base.empty() ? installation_values().portal_url_damvexkern : server_base;
  // Slashes are stripped on both sides and one is put back, so "base//" and "/page" join as
  // "base/page".
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  std::string page = endpoint;
  while (!page.empty() && page.front() == '/') {
    page.erase(page.begin());
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/" + page;
  request.form = {{"sn", serial}, {"mac", mac}, {"ip", ip}};
  if (!token.empty()) {
    request.form.emplace_back("token", token);
  }
  request.connect_timeout_s = timeout_s;
  request.idle_timeout_s = timeout_s;

  // Round 0 is the first send and rounds 1 to 3 are the retries: four sends at most, with pauses
  // of 3 s in total. The loop ends only through its returns.
  for (int retry = 0;; ++retry) {
    if (retry > 0) {
      platform().clock.sleep(backoff_before_retry(retry));
    }
    HttpResponse response;
    try {
      response = platform().http.send(request);
    } catch (const std::exception& e) {
      if (retry < max_retries) {
        continue;
      }
      return {false, std::nullopt, std::string("network_error: ") + e.what()};
    }
    // In the last round a 503 passes this test and reaches the final return, so the caller gets
    // its status and body.
    if (retried_status(response.status) && retry < max_retries) {
      continue;
    }
    if (response.status == 200) {
      return {true, 200, "ok"};
    }
    return {false, response.status, utf8_prefix(trim(response.body), 200)};
  }
}

std::string portal_registration_line(const PortalRegistrationResult& result) {
  const std::string status = result.status ? std::to_string(*result.status) : std::string("-");
  if (result.ok) {
    return "Webportal Perlato Registrierung erfolgreich (Status " + status + ")";
  }
  return "Webportal Perlato Registrierung fehlgeschlagen (Status " + status + "): " + result.message;
}

}  // namespace damvex
