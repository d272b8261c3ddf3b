#include "network/ntp_configuration.hpp"

#include <vector>

#include "controller/loop_flags.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/panel/operator_panel.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/command_runner.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// One query of a few samples; a server that answers at all answers well within it.
constexpr double time_query_timeout_s = 10.0;

constexpr const char* reason_synchronised = "Zeit erfolgreich synchronisiert.";
constexpr const char* reason_internal_clock = "Kein NTP-Server funktional, NTP deaktiviert (nur interne Uhr).";

void warn(const std::string& text) {
  attach_bootlog(text);
  journalctl_log(text, "warning");
}

// The time query of the first installed tool; none without either.
std::optional<std::vector<std::string>> time_query(const std::string& server) {
  if (platform().processes.find_in_path("ntpdate")) {
    return std::vector<std::string>{"ntpdate", "-q", server};
  }
  if (platform().processes.find_in_path("sntp")) {
    return std::vector<std::string>{"sntp", server};
  }
  return std::nullopt;
}

bool answers(const std::string& server) {
  const std::optional<std::vector<std::string>> query = time_query(server);
  return query && run_cmd(*query, {.timeout_s = time_query_timeout_s}).rc == 0;
}

NtpSyncResult internal_clock() {
  wlanactivity_led_set(false);
  return {false, "localhost", std::nullopt, false, false, reason_internal_clock};
}

}  // namespace

NtpSyncResult configure_ntp_with_fallbacks(const std::string& ntp_server_ip, const std::string& gateway_ip,
                                           const std::string& ntp_server_ip_default, int, double, double, int) {
  if (ntp_server_ip == "localhost") {
    warn("Es wird die interne Zeitquelle genutzt. Bitte manuell abgleichen.");
    return internal_clock();
  }
  // The start-up's status LED shows that network and time are not ready yet.
  const bool starting = programmstart;
  if (starting) {
    led_status_set(LED_STATUS_BOOT_WIFI);
  }
  wlanactivity_led_set(true);
  for (const std::string& candidate : {ntp_server_ip, gateway_ip, ntp_server_ip_default}) {
    const std::string trimmed = trim(candidate);
    if (trimmed.empty()) {
      continue;
    }
    const std::string server = check_host_or_ip(trimmed);
    // A name that begins with "-" is no host name, and a tool would read it as an option.
    if (server.empty() || server.front() == '-' || !answers(server)) {
      continue;
    }
    if (starting) {
      led_status_set(LED_STATUS_BOOT_NTP);
    }
    wlanactivity_led_set(false);
    attach_bootlog("aktiver NTP-Server: " + server);
    if (starting) {
      journalctl_log("aktiver NTP-Server: " + server);
    }
    return {true, server, std::nullopt, false, false, reason_synchronised};
  }
  warn("Abfrage NTP-Server als Zeitserver fehlgeschlagen.");
  warn("Umstellung der Zeitquelle auf interne Uhr.");
  return internal_clock();
}

}  // namespace damvex
