/*
 * Tries to bring a lost WLAN link back by running nmcli and systemctl commands. The soft
 * reconnect, the radio reset and the service restart all end in the same targeted reconnect, which
 * rescans and then activates the record's candidate profiles in turn. The two heavier repairs run
 * their commands through a shared step helper first, and a failed step ends the repair before any
 * reconnect is tried. Outcomes travel back as result values, while the watchdog's heartbeat is
 * kicked between commands and pauses because one repair can last minutes.
 */
#include "network/wlan_repair.hpp"

#include <optional>

#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

namespace {

// These values also set how long the heartbeat goes without a kick: a rescan and its pause share
// one kick (up to 20 + 3 s), an activation may take 45 s and the service restart 60 s. Raising one
// of them stretches that gap.
constexpr double rescan_timeout_s = 20.0;
constexpr double rescan_settle_s = 3.0;
constexpr double connection_up_timeout_s = 45.0;
constexpr double radio_timeout_s = 30.0;
constexpr double radio_off_s = 15.0;
constexpr double radio_on_settle_s = 8.0;
constexpr double nm_restart_timeout_s = 60.0;
constexpr double nm_restart_settle_s = 20.0;

void kick_watchdog() { heartbeat_kick(netzwerk_watchdog_heartbeat_key); }

ReconnectAttemptResult failed_attempt(std::string kind, std::string detail, int rc) {
  // Compared before `kind` is moved: the braces below are evaluated left to right, so a comparison
  // written there would read a moved-from string.
  const bool ap = kind == "ap_not_found";
  return {false, std::move(kind), ap, std::move(detail), rc};
}

// A command of a radio reset or restart, with its kick after it; a failure is logged under its
// context and gives the step's failure result.
std::optional<ReconnectAttemptResult> run_step(const std::vector<std::string>& command, double timeout_s,
                                               const std::string& context, std::string_view timeout_kind,
                                               std::string_view failed_kind, std::string_view failure_detail) {
  const CommandResult r = run_cmd(command, {.timeout_s = timeout_s});
  // Kicked before the result is looked at, so a command that failed or used up its time-out counts
  // as a sign of life too.
  kick_watchdog();
  if (r.rc == 0) {
    return std::nullopt;
  }
  log_cmd_error(context, r.rc, r.out, r.err);
  return failed_attempt(std::string(r.rc == rc_timeout ? timeout_kind : failed_kind), std::string(failure_detail),
                        r.rc);
}

// The kick comes only after the whole pause, so the heartbeat must tolerate the longest one, 20 s
// after a service restart.
void settle(double seconds) {
  pause(seconds);
  kick_watchdog();
}

}  // namespace

bool trigger_wifi_rescan(const std::string& interface) {
  const CommandResult r =
      run_cmd({"nmcli", "device", "wifi", "rescan", "ifname", interface}, {.timeout_s = rescan_timeout_s});
  if (r.rc == 0) {
    watchdog_verbose("WLAN-Rescan auf " + interface + " angestoßen");
    return true;
  }
  log_cmd_error("trigger_wifi_rescan(): nmcli device wifi rescan ifname " + interface, r.rc, r.out, r.err);
  return false;
}

void rescan_and_wait(const std::string& interface) {
  // The result is dropped on purpose: after a refused rescan the reconnect still goes ahead, with
  // whatever networks NetworkManager already knows.
  trigger_wifi_rescan(interface);
  settle(rescan_settle_s);
}

bool is_ap_not_found_error(std::string_view error, std::string_view output) {
  // The line break between the two texts keeps a marker from arising out of the end of one and the
  // start of the other. The markers are in lower case, so the text has to be as well.
  const std::string text = to_lower_ascii(std::string(error) + "\n" + std::string(output));
  for (const std::string_view marker :
       {"wi-fi network could not be found", "ssid-not-found", "association took too long"}) {
    if (text.find(marker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

ReconnectAttemptResult try_targeted_reconnect(const std::string& interface, const WifiStateRecord& record,
                                              bool rescan_first) {
  // Without candidates no command runs, not even the rescan. The result then carries rc 0 although
  // it is a failure, so callers must go by `success` and not by `rc`.
  if (record.reconnect_candidates.empty()) {
    watchdog_verbose("try_targeted_reconnect(): keine Profilkandidaten für " + interface + " verfügbar");
    return failed_attempt("no_candidates", "keine Profilkandidaten", 0);
  }
  if (rescan_first) {
    rescan_and_wait(interface);
  }
  // Both flags gather over all candidates and are not reset between them, whereas `last_rc` keeps
  // just the latest code.
  bool ap_not_found = false;
  bool timed_out = false;
  int last_rc = 0;
  for (const std::string& candidate : record.reconnect_candidates) {
    const std::string attempt = "nmcli connection up " + quoted_text(candidate) + " ifname " + interface;
    watchdog_verbose("try_targeted_reconnect(): versuche " + attempt);
    // Each candidate may take its full 45 s, so three of them can add up to 135 s; a kick on
    // either side keeps each activation a gap of its own.
    kick_watchdog();
    // "id" makes nmcli take the next word as the profile's name whatever it reads like: a profile
    // called "uuid", "path" or "help" would otherwise change what the command does.
    const CommandResult r = run_cmd({"nmcli", "connection", "up", "id", candidate, "ifname", interface},
                                    {.timeout_s = connection_up_timeout_s});
    kick_watchdog();
    last_rc = r.rc;
    if (r.rc == 0) {
      watchdog_verbose("try_targeted_reconnect(): Profil " + quoted_text(candidate) + " auf " + interface +
                       " erfolgreich aktiviert");
      return {true, "", false, "Profil " + quoted_text(candidate) + " aktiviert", 0};
    }
    // Tested before the time-out: a 124 whose text says the network is away is an absent network.
    if (is_ap_not_found_error(r.err, r.out)) {
      ap_not_found = true;
      watchdog_verbose("try_targeted_reconnect(): AP/SSID für Profil " + quoted_text(candidate) +
                       " aktuell nicht auffindbar oder Association-Timeout");
    } else if (r.rc == rc_timeout) {
      timed_out = true;
    }
    log_cmd_error("try_targeted_reconnect(): " + attempt, r.rc, r.out, r.err);
  }
  // Kind and code may stem from different candidates: if the first reports an unknown network with
  // rc 10 and the second fails otherwise with rc 4, the result is "ap_not_found" with rc 4.
  const char* kind = ap_not_found ? "ap_not_found" : timed_out ? "association_timeout" : "activation_failed";
  return failed_attempt(kind, "kein Profil erfolgreich aktiviert", last_rc);
}

ReconnectAttemptResult try_soft_reconnect(const std::string& interface, const WifiStateRecord& record) {
  watchdog_verbose("try_soft_reconnect(): beginne gezielten Reconnect auf " + interface);
  return try_targeted_reconnect(interface, record, true);
}

// The switch acts on Wi-Fi as a whole; `interface` matters only for the messages and the
// reconnect. A successful off/on costs at least 15 + 8 s of pauses, and the reconnect's rescan
// adds 3 s.
ReconnectAttemptResult try_hard_reset(const std::string& interface, const WifiStateRecord& record) {
  watchdog_verbose("try_hard_reset(): beginne radio off/on für " + interface);
  if (auto failure =
          run_step({"nmcli", "radio", "wifi", "off"}, radio_timeout_s, "try_hard_reset(): nmcli radio wifi off",
                   "radio_command_timeout", "radio_command_failed", "radio off fehlgeschlagen")) {
    return *failure;
  }
  settle(radio_off_s);
  // A failed switch-on leaves the radio off; the next probe finds it disabled.
  if (auto failure =
          run_step({"nmcli", "radio", "wifi", "on"}, radio_timeout_s, "try_hard_reset(): nmcli radio wifi on",
                   "radio_command_timeout", "radio_command_failed", "radio on fehlgeschlagen")) {
    return *failure;
  }
  // The device needs time to come back after the switch-on; a rescan sent at once could find it
  // not yet ready.
  settle(radio_on_settle_s);
  watchdog_verbose("try_hard_reset(): WLAN-Radio für " + interface + " aus/ein geschaltet, prüfe nun Reconnect");
  ReconnectAttemptResult result = try_targeted_reconnect(interface, record, true);
  watchdog_verbose(result.success ? "try_hard_reset(): Reconnect nach Radio-Reset erfolgreich"
                                  : "try_hard_reset(): Reconnect nach Radio-Reset nicht erfolgreich");
  return result;
}

// Restarts the whole service, so other connections it manages can be affected too. If the restart
// command fails or times out, its result is returned without the pause or a reconnect.
ReconnectAttemptResult try_restart_networkmanager(const std::string& interface, const WifiStateRecord& record) {
  watchdog_verbose("try_restart_networkmanager(): beginne systemctl restart NetworkManager");
  if (auto failure = run_step({"systemctl", "restart", "NetworkManager"}, nm_restart_timeout_s,
                              "try_restart_networkmanager(): systemctl restart NetworkManager", "nm_restart_timeout",
                              "nm_restart_failed", "NetworkManager-Neustart fehlgeschlagen")) {
    return *failure;
  }
  // systemctl can return before the service has its wireless device ready again, hence the longest
  // pause of all the repairs ahead of the rescan.
  settle(nm_restart_settle_s);
  watchdog_verbose("try_restart_networkmanager(): NetworkManager neu gestartet");
  ReconnectAttemptResult result = try_targeted_reconnect(interface, record, true);
  watchdog_verbose(result.success
                       ? "try_restart_networkmanager(): Reconnect nach NetworkManager-Neustart erfolgreich"
                       : "try_restart_networkmanager(): Reconnect nach NetworkManager-Neustart nicht erfolgreich");
  return result;
}

}  // namespace damvex
