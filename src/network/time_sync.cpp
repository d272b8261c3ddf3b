#include "network/time_sync.hpp"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/settings.hpp"
#include "network/network_status.hpp"
#include "network/ntp_configuration.hpp"
#include "network/sntp.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

constexpr int check_attempts = 10;
constexpr double attempt_pause_s = 5.0;
// Deviations up to this many seconds are left to the time service.
constexpr long long check_threshold_s = 2;
constexpr double set_time_timeout_s = 10.0;

// The server's time in Unix seconds, so that the deviation never depends on the zone: in the
// repeated autumn hour a local clock text names two instants an hour apart.
std::optional<std::int64_t> ask_server(const std::string& server) {
  for (int attempt = 1; attempt <= check_attempts; ++attempt) {
    if (const std::optional<std::int64_t> seconds = ntp_server_seconds(server)) {
      return seconds;
    }
    if (attempt < check_attempts) {
      pause(attempt_pause_s);
      if (!ausfuehrung_hauptprogramm.load()) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// The owner's server answers again after a run on the internal clock: network time is set up
// for it anew, and the setting that the run kept is in force again.
void put_owner_time_server_back(const std::string& server) {
  const NtpSyncResult r = configure_ntp_with_fallbacks(server, gateway_ip.get(), ntp_server_ip_default);
  if (!r.success) {
    return;  // the set-up's lines say why; the next check tries again
  }
  {
    std::lock_guard lock(settings_mutex());
    change_settings([&](Settings& s) { s.ntp_server_ip = ntp_server_setting_after(server, r); });
    write_json_config("nomail");
  }
  attach_bootlog("Zeitserver wieder erreichbar: die interne Uhr wird durch den Zeitserver '" + r.chosen_server +
                 "' abgeloest");
}

}  // namespace

void ntp_checksync_thread() {
  try {
    const std::string server = settings()->ntp_server_ip;
    if (server == "localhost") {
      return;
    }
    const std::optional<std::int64_t> server_seconds = ask_server(server);
    if (!server_seconds) {
      attach_verboselog("vom NTP-Server konnten keine gueltigen Zeitdaten empfangen werden");
      return;
    }
    if (ntp_internal_clock_fallback.load()) {
      put_owner_time_server_back(server);
      return;
    }
    using namespace std::chrono;
    const std::int64_t now = duration_cast<seconds>(platform().clock.wall().time_since_epoch()).count();
    const long long deviation = std::llabs(*server_seconds - now);
    if (deviation <= check_threshold_s) {
      attach_verboselog("interne Uhr ist mit NTP-Zeit synchron");
      return;
    }
    const LocalTime t = platform().clock.local(WallTime(seconds(*server_seconds)));
    const std::string value = fmt::format("{}-{}-{} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
    const CommandResult r = _run_system_cmd({"timedatectl", "set-time", value}, set_time_timeout_s);
    if (r.rc == 0) {
      attach_bootlog("interne Uhr mit NTP-Zeit synchronisiert (Abweichung: " + std::to_string(deviation) + " Sekunden)");
    } else {
      attach_bootlog(time_not_set_line(r));
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    attach_bootlog("allgemeiner Fehler bei der Abfrage des NTP-Servers");
  }
}

}  // namespace damvex
