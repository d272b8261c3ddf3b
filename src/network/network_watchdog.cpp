/*
 * Watches the WLAN connection in its own thread and repairs it in steps, from a reconnect up to a
 * reboot. Each round probes the interface and hands the record either to the reset of the counters
 * or to one of four repair ladders: device missing, stack broken, scan stalled, or network away.
 * NetworkWatchdogState carries counters, cooldown times and the scan stage from round to round; it
 * is a local of the thread and needs no lock. Just the first two ladders can reach
 * try_reboot_system, which writes marker files first so that the limits on reboots outlive the
 * restart.
 */
#include "network/network_watchdog.hpp"

#include <cmath>

#include <fmt/format.h>

#include "foundation/device/panel_indications.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/text.hpp"
#include "network/network_status.hpp"
#include "network/wlan_probe.hpp"
#include "network/wlan_repair.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> netzwerk_watchdog_thread_running{false};

std::string dateiname_network_watchdog_reboot() { return root_path("/var/www/html/network_watchdog_reboot.dat"); }
std::string dateiname_network_interface_reboot() { return root_path("/var/www/html/network_interface_reboot.dat"); }

namespace {

constexpr std::string_view reason_interface_missing = "WLAN-Interface fehlt trotz NetworkManager-Neustart";
constexpr std::string_view reason_local_broken = "lokale WLAN-Verwaltung trotz Recovery nicht ansprechbar";

void kick() { heartbeat_kick(netzwerk_watchdog_heartbeat_key); }

// "Have passed": none yet, or at least `seconds` since.
bool passed_since(const std::optional<double>& since, double seconds) {
  return !since || monotonic_now() - *since >= seconds;
}

// + 2 while the fault shows, else - 1, never below 0.
void escalate(long& counter, bool fault) { counter = fault ? counter + 2 : std::max(0L, counter - 1); }

std::string n(long value) { return std::to_string(value); }

std::string ssid_or_dash() {
  const std::string ssid = settings()->wlan_ssid;
  return ssid.empty() ? "-" : ssid;
}

void check_self_ip_kicked() {
  kick();
  check_self_ip();
  kick();
}

// The WLAN LED goes dark however the thread ends (it stays lit while `wlan_down` is set).
class LedOffAtEnd {
 public:
  LedOffAtEnd() = default;
  ~LedOffAtEnd() { wlan_activity_light(false); }
  LedOffAtEnd(const LedOffAtEnd&) = delete;
  LedOffAtEnd& operator=(const LedOffAtEnd&) = delete;
};

// Step 5 of the reboot: the text of the verbose line and of the mail's "Fehler" row.
std::string fault_text(const NetworkWatchdogState& s, std::string_view reason) {
  return "WLAN-Verbindung auf " + s.iface +
         " konnte trotz Eskalation nicht wiederhergestellt werden. Es wurde ein lokaler WLAN-Defekt bestaetigt (Grund=" +
         std::string(reason) + ") (SSID=\"" + ssid_or_dash() + "\", device_missing_counter=" +
         n(s.device_missing_counter) + ", association_fail_counter=" + n(s.association_fail_counter) +
         ", scan_stall_counter=" + n(s.scan_stall_counter) + ", wifi_problem_counter=" + n(s.wifi_problem_counter) +
         "). Ein System-Neustart wird ausgelöst.";
}

void reboot_mail(const NetworkWatchdogState& state, const std::string& fault) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += "<B>Systemfehler - WLAN-Verbindung nicht wiederherstellbar</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  body += _device_rows(s->geraetename_html, s->standort_html, cr);
  // The SSID is the owner's text; the mail is HTML.
  body += _row("Schnittstelle", html_escape(state.iface), cr);
  body += _row("SSID", html_escape(ssid_or_dash()), cr);
  body += _row("Fehler", html_escape(fault), cr);
  body += _row("Ma&szlig;nahme", "System-Neustart wurde ausgel&ouml;st", cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("high", network_watchdog_mail_subject, body);
}

// The interface marker goes once the interface has been back for 30 minutes in a row.
void interface_marker_step(NetworkWatchdogState& state, const WifiStateRecord& record) {
  const std::string marker = dateiname_network_interface_reboot();
  // Without a marker there is no one-shot to give back, so no time is measured. A marker left by
  // an earlier run is picked up too, as it is looked for on disk at each check.
  if (!check_file_exists(marker)) {
    state.interface_present_since.reset();
    return;
  }
  // Only an unbroken presence counts: one check without the device throws away the time gathered
  // so far, even 29 of the 30 minutes. A present device is enough; a connection is not asked for.
  if (!record.device_known) {
    if (state.interface_present_since) {
      watchdog_verbose(
          "WLAN-Interface waehrend der 30-Minuten-Stabilitaetspruefung erneut verschwunden; Stabilitaetszeit wird "
          "zurueckgesetzt");
    }
    state.interface_present_since.reset();
    return;
  }
  if (!state.interface_present_since) {
    state.interface_present_since = monotonic_now();
    watchdog_verbose("WLAN-Interface wieder erkannt; 30-Minuten-Stabilitaetspruefung gestartet");
  }
  if (monotonic_now() - *state.interface_present_since < NETWORK_INTERFACE_RECOVERY_STABLE_S) {
    return;
  }
  const CommandResult r = delete_file(marker);
  // Both a good return code and the missing file are asked for. Otherwise interface_present_since
  // stays set, and the next check with the device present tries the deletion again at once.
  if (r.rc == 0 && !check_file_exists(marker)) {
    watchdog_verbose(
        "WLAN-Interface seit 30 Minuten stabil erkannt; Interface-One-Shot fuer eine spaetere neue Stoerung "
        "freigegeben");
    state.interface_present_since.reset();
    return;
  }
  const std::string error = trim(r.err);
  watchdog_verbose("Interface-One-Shot konnte nach stabiler Erholung nicht geloescht werden: " +
                   (error.empty() ? std::string("unbekannter Fehler") : error));
}

void usable(NetworkWatchdogState& state, const WifiStateRecord& record) {
  // An empty name does not overwrite the last good one, which probes and reconnect candidates use
  // during an outage.
  if (!record.connection_name.empty()) {
    state.last_good_connection_name = record.connection_name;
  }
  // Tested before the problem counter is cleared below, so that the boot log gets its line at the
  // recovery and not at each good check.
  if (wlan_down.load() || state.wifi_problem_counter > 0) {
    const std::string line = "WLAN ok: Interface=" + state.iface + ", Verbindung=" + record.connection_name +
                             ", IP=" + join(record.ip4_addresses, ",") + ", Connectivity=" + record.connectivity;
    attach_bootlog(line);
    watchdog_verbose(line);
  }
  wlan_nutzbar();
  state.wifi_problem_counter = 0;
  state.scan_stall_counter = 0;
  state.ssid_not_visible_counter = 0;
  state.local_broken_counter = 0;
  state.device_missing_counter = 0;
  state.association_fail_counter = 0;
  state.scan_recovery_stage = 0;
  state.scan_recovery_stage_set_monotonic.reset();
  // Clearing the times as well means that the next outage waits for no old cooldown; its steps
  // depend on the counters alone until a first attempt sets the time again.
  state.last_local_radio_reset_monotonic.reset();
  state.last_local_nm_restart_monotonic.reset();
  state.last_device_nm_restart_monotonic.reset();
  wlan_activity_light(false);
  watchdog_verbose("WLAN-Status ok");
}

void device_missing_ladder(NetworkWatchdogState& state, const WifiStateRecord& record) {
  const std::string& iface = state.iface;
  watchdog_verbose("WLAN-Schnittstelle " + iface + " fehlt oder ist kein Wi-Fi-Device (device_missing_counter=" +
                   n(state.device_missing_counter) + ")");
  // Ties the reboot to a NetworkManager restart made in this very check. While the restart is
  // still cooling down, a high counter leads just to the waiting message at the end.
  bool restarted = false;
  if (state.device_missing_counter >= DEVICE_NM_RESTART_THRESHOLD &&
      passed_since(state.last_device_nm_restart_monotonic, DEVICE_NM_RESTART_COOLDOWN_S)) {
    watchdog_verbose("WLAN-Schnittstelle " + iface + " fehlt wiederholt -> NetworkManager-Neustart wird versucht");
    // Noted before the attempt, so a failed restart starts the cooldown as well.
    state.last_device_nm_restart_monotonic = monotonic_now();
    restarted = true;
    if (try_restart_networkmanager(iface, record).success) {
      state.device_missing_counter = 0;
      state.association_fail_counter = 0;
    } else {
      watchdog_verbose("NetworkManager-Neustart hat die fehlende WLAN-Schnittstelle " + iface +
                       " nicht zurückgebracht");
    }
  }
  if (state.device_missing_counter >= DEVICE_REBOOT_THRESHOLD && restarted) {
    // The record is older than the restart, so the interface is probed afresh before a reboot. If
    // it turned up late, the counter starts again at 0.
    const WifiStateRecord again = get_nmcli_wifi_state(iface, state.last_good_connection_name, false);
    if (is_device_missing_state(iface, again)) {
      watchdog_verbose("WLAN-Schnittstelle " + iface +
                       " fehlt auch in der Bestaetigungspruefung -> Reboot wird ausgelöst");
      // The last argument limits the reboot to one per interface outage: a second one has to wait
      // until interface_marker_step has removed the marker.
      try_reboot_system(state, reason_interface_missing, true);
    } else {
      watchdog_verbose("Reboot unterdrueckt, Interface ist in der Bestaetigungspruefung wieder vorhanden");
      state.device_missing_counter = 0;
    }
  } else if (state.device_missing_counter >= DEVICE_REBOOT_THRESHOLD) {
    watchdog_verbose("Interface fehlt weiterhin; Reboot-Pruefung wartet, bis der NetworkManager-Neustart-Cooldown "
                     "abgelaufen ist");
  }
}

void locally_broken_ladder(NetworkWatchdogState& state, const WifiStateRecord& record) {
  const std::string& iface = state.iface;
  watchdog_verbose("lokaler Fehler erkannt -> sofortiger Eingriff (local_broken_counter=" +
                   n(state.local_broken_counter) + ")");
  // Each pass starts with the mildest repair. `latest` then holds the result of the last step that
  // ran, so a step that is not yet due or still cooling down leaves the earlier failure in place
  // for the next test and the log.
  ReconnectAttemptResult latest = try_soft_reconnect(iface, record);
  if (latest.success) {
    state.association_fail_counter = 0;
    return;
  }
  if (state.local_broken_counter >= LOCAL_RADIO_RESET_THRESHOLD &&
      passed_since(state.last_local_radio_reset_monotonic, LOCAL_RADIO_RESET_COOLDOWN_S)) {
    watchdog_verbose("lokaler Fehler wiederholt -> Radio-Reset wird versucht");
    state.last_local_radio_reset_monotonic = monotonic_now();
    latest = try_hard_reset(iface, record);
  }
  bool restarted = false;
  if (!latest.success && state.local_broken_counter >= LOCAL_NM_RESTART_THRESHOLD &&
      passed_since(state.last_local_nm_restart_monotonic, LOCAL_NM_RESTART_COOLDOWN_S)) {
    watchdog_verbose("lokaler Fehler besteht fort -> NetworkManager-Neustart wird versucht");
    state.last_local_nm_restart_monotonic = monotonic_now();
    restarted = true;
    latest = try_restart_networkmanager(iface, record);
  }
  // local_broken_counter is left as it is; `usable` clears it once a later check confirms the
  // connection.
  if (latest.success) {
    return;
  }
  if (restarted && state.local_broken_counter >= LOCAL_REBOOT_THRESHOLD) {
    // A failed reconnect alone is no reason to reboot. The fresh probe has to show a missing
    // device or a management timeout; otherwise the cause may lie outside the device, such as an
    // access point that is switched off.
    const WifiStateRecord again = get_nmcli_wifi_state(iface, state.last_good_connection_name, false);
    if (is_device_missing_state(iface, again) || again.local_management_timeout) {
      try_reboot_system(state, reason_local_broken);
    } else {
      watchdog_verbose("Reboot unterdrueckt – Reconnect fehlgeschlagen, aber kein bestaetigter lokaler Defekt");
    }
  } else if (restarted) {
    watchdog_verbose("NetworkManager-Neustart ohne Wiederherstellung (" + latest.failure_kind +
                     "); Reboot-Schwelle noch nicht erreicht (local_broken_counter=" + n(state.local_broken_counter) +
                     "/" + n(LOCAL_REBOOT_THRESHOLD) + ")");
  } else {
    watchdog_verbose("Recovery weiterhin nicht erfolgreich (" + latest.failure_kind +
                     "); naechste harte Stufe wartet auf Fehlerschwelle oder Cooldown");
  }
}

// Stage and time belong together, because not_usable measures the expiry from this time. Going
// from stage 1 to 2 sets it anew, so the expiry runs from the later step.
void set_scan_stage(NetworkWatchdogState& state, int stage) {
  state.scan_recovery_stage = stage;
  state.scan_recovery_stage_set_monotonic = monotonic_now();
}

void scan_stall_ladder(NetworkWatchdogState& state, const WifiStateRecord& record) {
  const std::string& iface = state.iface;
  watchdog_verbose("Scan-Hänger erkannt: SSID sichtbar, aber kein Link (scan_stall_counter=" +
                   n(state.scan_stall_counter) + ")");
  const ReconnectAttemptResult soft = try_soft_reconnect(iface, record);
  if (soft.success) {
    state.association_fail_counter = 0;
    return;
  }
  // Counts reconnects that failed because the access point was not found; another kind of failure
  // breaks the series and sets it to 0. No step in this ladder depends on the count; it serves the
  // log and the fault text.
  if (soft.ap_not_found) {
    ++state.association_fail_counter;
    watchdog_verbose(
        "gezielter Reconnect scheiterte an AP/SSID-Nichtgefunden bzw. Association-Timeout (association_fail_counter=" +
        n(state.association_fail_counter) + ")");
  } else {
    state.association_fail_counter = 0;
  }
  const bool hard_due = state.scan_stall_counter >= SCANSTALL_RADIO_RESET_THRESHOLD;
  // One hard step at most per check: stage 0 allows the radio reset, stage 1 the NetworkManager
  // restart, stage 2 neither. The stage is raised before the attempt, so a failed attempt uses it
  // up too. This ladder does not end in a reboot.
  if (hard_due && state.scan_recovery_stage == 0) {
    watchdog_verbose("Scan-Hänger dauert an -> einmaliger Radio-Reset");
    set_scan_stage(state, 1);
    const ReconnectAttemptResult hard = try_hard_reset(iface, record);
    if (hard.success) {
      state.association_fail_counter = 0;
    } else {
      if (hard.ap_not_found) {
        ++state.association_fail_counter;
      }
      watchdog_verbose("Radio-Reset im Scan-Stall-Pfad ohne Wiederherstellung (" + hard.failure_kind +
                       "); naechste Stufe ist NetworkManager-Neustart");
    }
  } else if (hard_due && state.scan_recovery_stage == 1) {
    watchdog_verbose("Scan-Hänger besteht fort -> einmaliger NetworkManager-Neustart");
    set_scan_stage(state, 2);
    if (try_restart_networkmanager(iface, record).success) {
      state.association_fail_counter = 0;
    } else {
      watchdog_verbose("Association weiterhin nicht möglich; Offlinebetrieb ohne Reboot");
    }
  } else if (state.scan_recovery_stage == 2) {
    const double since =
        state.scan_recovery_stage_set_monotonic ? monotonic_now() - *state.scan_recovery_stage_set_monotonic : 0.0;
    const double hours = std::max(0.0, SCAN_RECOVERY_STAGE_EXPIRE_S - since) / 3600.0;
    watchdog_verbose(
        "Scan-Stall besteht fort; Radio-Reset und NetworkManager-Neustart bereits ausgefuehrt, erneute Freigabe in "
        "ca. " +
        fmt::format("{:.1f}", hours) + " Stunden");
  } else {
    watchdog_verbose("Scan-Stall-Reconnect nicht erfolgreich (" + soft.failure_kind +
                     "); harte Recovery-Schwelle noch nicht erreicht (scan_stall_counter=" +
                     n(state.scan_stall_counter) + "/" + n(SCANSTALL_RADIO_RESET_THRESHOLD) + ")");
  }
}

// The network is away while the stack looks healthy: only now and then a reconnect.
void offline_ladder(NetworkWatchdogState& state, const WifiStateRecord& record) {
  // Grows by one for each unusable check in a row, as `usable` sets it to 0. A reconnect comes
  // when the threshold is reached and after that at multiples of six: given a threshold below 12,
  // the counts 12 and 18 act while 13 to 17 just log.
  const long problems = state.wifi_problem_counter;
  if (problems < WIFI_SOFT_RECONNECT_THRESHOLD) {
    const std::string visible =
        record.expected_ssid_visible ? (*record.expected_ssid_visible ? "ja" : "nein") : "-";
    watchdog_verbose("noch kein Eingriff, Umgebung könnte extern offline sein (Interface=" + state.iface +
                     ", ssid_not_visible_counter=" + n(state.ssid_not_visible_counter) +
                     ", expected_ssid_visible=" + visible + ")");
  } else if (problems == WIFI_SOFT_RECONNECT_THRESHOLD || problems % 6 == 0) {
    watchdog_verbose("Offlinebetrieb bei gesund wirkendem Stack -> gelegentlicher gezielter Reconnect");
    const ReconnectAttemptResult r = try_soft_reconnect(state.iface, record);
    if (r.success) {
      state.association_fail_counter = 0;
    } else {
      ++state.association_fail_counter;
      watchdog_verbose("Reconnect nicht erfolgreich (" + r.failure_kind + "); Offlinebetrieb ohne harte Eskalation");
    }
  } else {
    watchdog_verbose("WLAN seit " + n(problems) +
                     " Prüfzyklen offline, lokaler Stack wirkt gesund -> keine harte Maßnahme und kein Reboot");
  }
}

void not_usable(NetworkWatchdogState& state, const WifiStateRecord& record) {
  // Kept from before wlan_ausgefallen, so that the loss goes to the boot log at the first unusable
  // check of an outage and not at each one.
  const bool was_down = wlan_down.load();
  wlan_ausgefallen();
  ++state.wifi_problem_counter;
  // Done before the ladder is chosen, so a released stage can allow a new radio reset in this same
  // check. Without the release, one outage would get its two hard steps a single time.
  if (state.scan_recovery_stage > 0 &&
      passed_since(state.scan_recovery_stage_set_monotonic, SCAN_RECOVERY_STAGE_EXPIRE_S)) {
    watchdog_verbose("Scan-Recovery-Stufe nach 6 Stunden freigegeben");
    state.scan_recovery_stage = 0;
    state.scan_recovery_stage_set_monotonic.reset();
  }
  const bool locally_broken = record.is_locally_broken;
  const bool stall = record.scan_stall_suspected;
  const bool missing = is_device_missing_state(state.iface, record);
  // All three counters move at each unusable check, whichever ladder runs. Two faults in a row
  // give 2 and 4, and a check without the fault takes it back to 3, so a fault that shows at every
  // second check still climbs by one per pair.
  escalate(state.local_broken_counter, locally_broken);
  escalate(state.scan_stall_counter, stall);
  escalate(state.device_missing_counter, missing);
  // Counts an unbroken series: a visible network, an unknown visibility or an empty expected SSID
  // sets it to 0 at once.
  state.ssid_not_visible_counter =
      !record.expected_ssid.empty() && record.expected_ssid_visible == false ? state.ssid_not_visible_counter + 1 : 0;
  if (!was_down) {
    attach_bootlog("WLAN-Verbindung verloren auf " + state.iface);
  }
  log_state_short("[netzwerk_watchdog_thread]: WLAN aktuell nicht nutzbar", state.iface, record,
                  state.wifi_problem_counter);
  log_state_verbose(record);
  // A record may show several faults at once, and the first match takes the whole check. The
  // missing device comes first, since no reconnect can work without an interface.
  if (missing) {
    device_missing_ladder(state, record);
  } else if (locally_broken) {
    locally_broken_ladder(state, record);
  } else if (stall) {
    scan_stall_ladder(state, record);
  } else {
    offline_ladder(state, record);
  }
  check_self_ip_kicked();
  wlan_activity_light(false);
}

}  // namespace

void network_watchdog_check(NetworkWatchdogState& state) {
  watchdog_verbose("pruefe WLAN-Status");
  wlan_activity_light(true);
  check_self_ip_kicked();
  WifiStateRecord record =
      get_nmcli_wifi_state(state.iface, state.last_good_connection_name, state.wifi_problem_counter > 0);
  // A probe that ended at a failed device query has none yet; the repairs need them.
  record.reconnect_candidates = build_reconnect_candidates(record, state.last_good_connection_name);
  interface_marker_step(state, record);
  if (is_wifi_connected(state.iface, record)) {
    usable(state, record);
  } else {
    not_usable(state, record);
  }
}

bool watchdog_reboot_rate_limited(const NetworkWatchdogState& state) {
  const RebootMarkerLock lock = reboot_marker_lock(dateiname_network_watchdog_reboot(),
                                                   NETWORK_WATCHDOG_REBOOT_MIN_INTERVAL_S,
                                                   state.network_watchdog_started_monotonic);
  if (!lock.error.empty()) {
    watchdog_verbose("Reboot-Sperrdatei nicht auswertbar: " + lock.error);
  }
  return lock.locked;
}

// Works in a fixed order: limits, markers, reboot reason, logs, mail, reboot. False means that the
// reboot was held back by the one-shot marker, by the rate limit or by a marker that could not be
// written. The fault counters are left as they are, so a later check may ask again.
bool try_reboot_system(const NetworkWatchdogState& state, std::string_view reason, bool once_per_interface_outage) {
  const std::string reason_text(reason);
  const std::string interface_marker = dateiname_network_interface_reboot();
  if (once_per_interface_outage && check_file_exists(interface_marker)) {
    watchdog_verbose("Reboot unterdrueckt: Interface-One-Shot fuer aktuelle Stoerung bereits verbraucht, Grund=" +
                     reason_text);
    return false;
  }
  if (watchdog_reboot_rate_limited(state)) {
    watchdog_verbose("Reboot unterdrueckt: allgemeine 6-Stunden-Sperre aktiv, Grund=" + reason_text);
    return false;
  }
  bool wrote_interface_marker = false;
  // The markers have to be on disk before the reboot, because the counters and times in memory are
  // lost with it. Without them a lasting defect could restart the device over and over, so a
  // failed write stops the reboot here.
  try {
    if (once_per_interface_outage) {
      write_reboot_marker(interface_marker, reason);
      wrote_interface_marker = true;
    }
    write_reboot_marker(dateiname_network_watchdog_reboot(), reason);
  } catch (...) {
    rethrow_if_process_ended();
    watchdog_verbose("Reboot-Sperrmarker konnten nicht vollstaendig atomar geschrieben werden: " +
                     current_failure_text());
    // A one-shot written without its reboot would bar every later reboot of this outage.
    if (wrote_interface_marker) {
      delete_file(interface_marker);
    }
    watchdog_verbose(
        "Reboot unterdrueckt: erforderliche persistente Sperrmarker konnten nicht vollstaendig gespeichert werden");
    return false;
  }
  const std::string reboot_reason = "Neustart zur Fehlerbehebung: lokaler WLAN-Defekt nicht wiederherstellbar (" +
                                    reason_text + ")";
  // Unlike the markers, the noted reason and the mail below are just information: an ordinary
  // failure in either is logged and the reboot goes on.
  try {
    writefile_reboot_alive(reboot_reason);
  } catch (...) {
    rethrow_if_process_ended();
    watchdog_verbose("Reboot-Ursachenmarker konnte nicht geschrieben werden: " + current_failure_text());
  }
  watchdog_verbose("letzte Eskalationsstufe erreicht -> System-Neustart wird ausgelöst");
  attach_bootlog(reboot_reason);
  const std::string fault = fault_text(state, reason);
  watchdog_verbose(fault);
  try {
    reboot_mail(state, fault);
  } catch (...) {
    rethrow_if_process_ended();
    watchdog_verbose("Reboot-Mail konnte nicht eingereiht werden: " + current_failure_text());
  }
  system_reboot();
}

void netzwerk_watchdog_thread() {
  const RunningFlagScope running(netzwerk_watchdog_thread_running);
  const LedOffAtEnd led;
  NetworkWatchdogState state;
  state.network_watchdog_started_monotonic = monotonic_now();
  // Read once: a later change of wlan_interface is not followed, so the start-up's wait has to
  // have settled it before the thread begins.
  state.iface = wlan_interface.get();
  if (state.iface.empty()) {
    watchdog_verbose("keine WLAN-Schnittstelle gesetzt");
    return;
  }
  while (ausfuehrung_hauptprogramm.load()) {
    kick();
    // The pause comes first, which puts the first check one interval after the start. The flag is
    // asked again after it, so that a stop during the pause does not begin another check with its
    // repairs.
    pause(NETWORK_WATCHDOG_CHECK_INTERVAL_S);
    kick();
    if (!ausfuehrung_hauptprogramm.load()) {
      return;
    }
    // A check that fails is told once and the next comes after the interval: an ended watchdog
    // would leave a WLAN that fails later without repair.
    run_thread_round("netzwerk_watchdog_thread", [&] { network_watchdog_check(state); });
  }
}

}  // namespace damvex
