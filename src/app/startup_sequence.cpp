/*
 * Brings the device from process entry to the running minute loop, one step after another on the
 * calling thread. The order carries the dependencies: for a normal start the instance lock comes
 * before shared files and GPIO, the clock thread before the wait for the full minute, and the
 * settings read before the steps that compare or save settings. Results pass between steps largely
 * through shared atomics and guarded strings, so moving a call can make a later one read a start
 * value. Several steps can end the process on the way, and the last call does not return.
 */
#include "app/startup_sequence.hpp"

#include <iostream>
#include <mutex>
#include <optional>

#include "app/command_line.hpp"
#include "app/config_read.hpp"
#include "app/minute_scheduler.hpp"
#include "app/startup_steps.hpp"
#include "app/thread_table.hpp"
#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/outdoor_statistics.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/weekly_timetable.hpp"
#include "controller/web_commands.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_probes.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/device/version.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_status.hpp"
#include "foundation/process/process_end.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/settings/public_address.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/startup/instance_guard.hpp"
#include "foundation/startup/privileges.hpp"
#include "foundation/startup/run_context.hpp"
#include "foundation/startup/startup_control.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/backup_places.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/restore.hpp"
#include "network/internet_check.hpp"
#include "network/network_status.hpp"
#include "network/ntp_configuration.hpp"
#include "network/portal_registration.hpp"
#include "network/quarnivo_identity.hpp"
#include "network/tailscale.hpp"
#include "network/wifi_administration.hpp"
#include "network/wlan_stats.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "plugs/plug_registry.hpp"
#include "plugs/plug_startup.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

// Start values until steps 3, 19 and 23 fill them in. A maintenance command skips step 3, so the
// sequence leaves hdmi_connected false there.
std::atomic<bool> hdmi_connected{false};
std::atomic<bool> wifi_connect_installed{false};
Guarded<std::string> wan_ipv4{std::string("127.0.0.1")};

namespace {

constexpr int wlan_wait_attempts = 9;
constexpr double wlan_wait_interval_s = 10.0;
constexpr double tank_event_log_max_mb = 5.0;
constexpr std::size_t loop_banner_width = 86;

// Both callers go on to end_process, and both run ahead of the journal set-up in step 10. The
// write therefore goes through run_guarded.
void journal_quietly(std::string_view message, std::string_view level) {
  run_guarded([&] {
    journalctl_log(message, level);
  });
}

// Step 3: root rights, the polkit rule, and who runs the program.
void settle_run_context() {
  ensure_privileges("pi", true, true);
  const RunContext context = detect_run_context();
  // Checked between the two context calls because the result is an input of apply_run_context; the
  // atomic also keeps it for later readers.
  hdmi_connected = check_hdmi_connected();
  apply_run_context(context, hdmi_connected.load());
}

// Step 4: one instance only, and a prepared restore before any shared file is touched.
void guard_instance(bool normal_start) {
  check_running_damvexkern();
  // A negative descriptor means that no lock is held although the check came back. Going on could
  // let two instances drive the same files and pins, so the process ends with status 1.
  if (instance_lock_fd.load() < 0) {
    journal_quietly(
        "KRITISCH: Instanzsperre ist nach der Startpruefung nicht aktiv; Quarnivo-Start wird vor gemeinsamen Dateien "
        "und GPIO abgebrochen.",
        "error");
    end_process(1);
  }
  // A start that is neither normal nor a maintenance command needs the lock too, but leaves a
  // prepared restore alone.
  if (!normal_start) {
    return;
  }
  try {
    apply_pending_restore_early();
  } catch (...) {
    // The end of the process can arrive here as an exception. It has to pass through first, or the
    // lines below would report a wanted end as a failed restore.
    rethrow_if_process_ended();
    journal_quietly("KRITISCH: Frueher Backup-Restore fehlgeschlagen; Produktivstart gesperrt: " +
                        current_failure_text(),
                    "error");
    // A restore that stopped part way could leave old and new files mixed, so the start does not
    // continue on them.
    end_process(1);
  }
}

// Step 5.
void read_system_facts() {
  geraetedaten_einlesen();
  check_sdcard_free_space();
}

// Step 10.
void start_logging() {
  setup_journalctl_logging();
  journalctl_log("Programmversion:    " + std::string(version));
  beta_umgebung_feststellen();
  hauptprogramm_ausfuehrung_beginnen();
  journalctl_log("Hardware:           " + raspberry_model.get());
  journalctl_log("Seriennummer:       " + sn_hex_formatiert.get());
  journalctl_log("MAC-Adresse:        " + mac_hex_formatiert.get());
  journalctl_log("QR-Code Perlato:  " + portal_qr_url());
  journalctl_log(usercontext_verbose.get());
  journalctl_log("");
  check_installation_values_mode();
}

// Step 16: the threads that later steps already rely on (the clock first of all).
void start_early_threads() {
  start_thread("check_internet_online_thread", check_internet_online_thread);
  // Supplies the seconds that step 44 and the wait loop of the minute scheduler depend on.
  start_thread("update_localtime_thread", update_localtime_thread);
  start_thread("led_watchdog_thread", led_watchdog_thread);
  start_thread("tasten_thread", tasten_thread);
}

// Step 19.
void check_wlan_hardware() {
  if (wlan_compatibility_required.load()) {
    ensure_brcmfmac_fix();
  }
  // The check returns an optional; an empty one means that no tool was found and is stored as
  // false. The content of a found one is not used here.
  wifi_connect_installed = check_wifi_headless_config_tool().has_value();
  status_line("headless WiFi-Connect Tool:", wifi_connect_installed.load() ? "WiFi-Connect" : "kein Tool erkannt");
}

// Step 22.
void check_tailscale() {
  if (!check_tailscale_is_installed()) {
    journalctl_log(formatiere_statuszeile("Tailscale:", "Installationsstatus > fehlt"));
    attach_bootlog("Tailscale ist nicht installiert");
    // The installation gets its own thread, so the start does not wait for it. The return leaves
    // the Tailscale status unread in this run of the step.
    start_thread("tailscale_install_thread", tailscale_install_thread);
    return;
  }
  journalctl_log(formatiere_statuszeile("Tailscale:", "Installationsstatus > ok"));
  attach_bootlog("Tailscale ist installiert");
  tailscale_status_einlesen();
  // Installed but inactive needs nothing more; the stop thread is started just for a connection
  // found active.
  if (tailscale_status_active.load()) {
    journalctl_log(formatiere_statuszeile("Tailscale:", "aktiv"));
    attach_bootlog("Tailscale ist aktiv");
    start_thread("tailscale_stop_thread", tailscale_stop_thread);
  }
}

// Step 23.
void find_public_address_and_location() {
  // The loopback address stands for "none known". Just the journal text replaces it; wan_ipv4 and
  // the location services receive it unchanged.
  const std::string address = get_public_ip();
  wan_ipv4.set(address);
  boot_and_journal("Oeffentliche WAN IPv4 - Adresse: " + (address == "127.0.0.1" ? std::string("nicht verfügbar") : address));
  struct Service {
    const char* name;
    GeoLocationResult (*ask)(const std::string&);
  };
  static constexpr Service services[] = {
      {"ipgeolocation", get_location_ipgeolocation},
      {"ipinfo", get_location_ipinfo},
      {"ip2location", get_location_ip2location},
  };
  for (const Service& service : services) {
    // The flag is tested before each request. If it is set after the first answer, ipinfo and
    // ip2location are not asked; if it stays unset, all three are asked in table order; if it is
    // set on entry, none is.
    if (ip2location_abfrage.load()) {
      break;
    }
    const GeoLocationResult where = service.ask(address);
    // An answer that leaves the flag unset is adopted and logged as well, so the journal shows
    // each service that was tried.
    standort_uebernehmen(where);
    boot_and_journal("Geraetestandort (" + std::string(service.name) + "): Land=" + where.country_code +
                     ", PLZ=" + where.postal_code + ", Ort=" + where.city);
  }
}

// Step 27.
void register_own_address() {
  check_self_ip();
  // One copy decides every branch below, so an address that changes meanwhile cannot make the log
  // line, the registration and the name lookup contradict each other. Empty means not connected.
  const std::string active = active_self_ip.get();
  boot_and_journal(active.empty() ? "eigene IP: nicht verbunden (zuletzt bekannt: " + settings()->self_ip + ")"
                                  : "eigene IP: " + active);
  // The last known address from the settings serves just the log line above. Registration needs an
  // active one, so without it the step logs a warning and sends nothing.
  if (active.empty()) {
    const std::string line = "Webportal Perlato Registrierung aufgeschoben: keine aktive lokale IPv4-Adresse";
    attach_bootlog(line);
    journalctl_log(line, "warning");
  } else {
    const PortalRegistrationResult r = register_device(sn_hex_formatiert.get(), mac_hex_formatiert.get(), active);
    boot_and_journal(portal_registration_line(r), r.ok ? "info" : "warning");
  }
  boot_and_journal("DNS-Server: " + self_dns.get());
  const std::string own_name = active.empty() ? std::string("(Netzwerk nicht verfügbar)") : get_hostname_from_ip(active);
  boot_and_journal("eigener Hostname im DNS: " + own_name);
}

// Step 31.
void configure_time() {
  platform().clock.sleep(1.0);
  // Kept from before the set-up, because the comparison below has to tell whether the setting
  // changed.
  const std::string before = settings()->ntp_server_ip;
  // The set-up may take minutes: the settings lock is taken only for the change and its save.
  const NtpSyncResult sync = configure_ntp_with_fallbacks(before, gateway_ip.get(), ntp_server_ip_default);
  const std::string kept = ntp_server_setting_after(before, sync);
  std::lock_guard lock(settings_mutex());
  change_settings([&](Settings& s) { s.ntp_server_ip = kept; });
  // The change always reaches the settings in memory, but this step saves the file just when the
  // server newly becomes localhost. From a gateway address to localhost it saves; from localhost
  // to localhost, or from one server to another, it does not.
  if (kept != before && kept == "localhost") {
    write_json_config("nomail");
  }
}

// Step 32: the first link statistics decide whether the WLAN counts as down.
void check_wlan_link() {
  const WlanLinkStats link = get_wlan_stats();
  // An empty access point address counts as no link. The boot log text then follows wlan_down, so
  // it reports the stored state and not a judgement of its own.
  wlan_zustand_festlegen(link.ap_ip.empty());
  if (wlan_down.load()) {
    attach_bootlog("WLAN nicht verbunden");
  } else {
    attach_bootlog("WLAN verbunden mit " + link.ap_name + " (" + link.ap_ip + ", " + link.ap_standort + ") mit " +
                   link.link_signal_dbm + " (" + std::to_string(link.link_prozent) + "%) ");
  }
}

// Step 36.
void create_tank_tracker() {
  // The tracker can come back null and is stored even then, together with its parameters. Just the
  // rotation of the event log, with its limit of 5.0 MB, needs a real object.
  auto [tracker, params] = init_tank_tracker(verzeichnis_tankberechnung());
  set_wassertank_tracker(tracker, params);
  if (tracker) {
    tracker->rotate_events_if_needed(tank_event_log_max_mb);
  }
}

// Marks in the journal where logging moves on to the program's own files. Outside the root context
// it returns without writing a line.
void announce_main_loop() {
  if (usercontext.get() != "root") {
    return;
  }
  // The parentheses matter: with braces the string would hold the two characters 'V' and '-'
  // instead of 86 dashes.
  const std::string dashes(loop_banner_width, '-');
  journalctl_log(dashes);
  journalctl_log("--- Hauptprogramm gestartet. Ab hier Protokollierung in den Quarnivo LOG-Dateien ---");
  journalctl_log(dashes);
}

}  // namespace

void run_startup_sequence(const std::vector<std::string>& args) {
  // Comes first, so that a stop signal during a later step already meets the handlers.
  install_shutdown_signal_handlers();                                              // 1
  // Child processes inherit the environment, so it is cleaned before the steps that run external
  // commands.
  drop_bundler_env_for_children();                                                 // 2
  const StartClass kind = start_class(args);
  const bool normal_start = kind == StartClass::normal_start;
  // A maintenance command skips both steps, so neither the instance lock nor a prepared restore
  // stands in its way.
  if (kind != StartClass::maintenance_command) {
    settle_run_context();                                                          // 3
    guard_instance(normal_start);                                                  // 4
  }
  read_system_facts();                                                             // 5
  // The arguments are looked at twice, around setup_gpio. A command that ends the process in this
  // first call leaves the pins untouched; one that needs configured pins can be served just by the
  // call in step 8.
  check_command_line_arguments(true);                                              // 6
  setup_gpio();                                                                    // 7
  check_command_line_arguments(false);                                             // 8
  if (usercontext.get() != "root") {
    run_cmd({"setterm", "-cursor", "off"});                                        // 9
  }
  start_logging();                                                                 // 10
  file_link(dateiname_sftp_client_log(), webserver_dateipfad() + "sftp.log");      // 11

  bluetooth_vorbereiten();                                                         // 12

  // With a tank session to resume the argument is false, and the test does not pulse the relay in
  // the middle of that session. The other two pins are still tested.
  lamp_test(!tank_session_to_resume());                                            // 13
  // Runs before step 16 starts tasten_thread, so a button held for the reset is not also taken as
  // an ordinary press.
  factory_reset_window();                                                          // 14
  cleanup_update_part_files();                                                     // 15
  prepare_backup_places();
  start_early_threads();                                                           // 16
  delete_stale_files();                                                            // 17
  write_bootlog_header(bluetooth_interface.get(), ble_os_status.get());            // 18
  check_wlan_hardware();                                                           // 19

  wait_for_wlan(wlan_wait_attempts, wlan_wait_interval_s);                         // 20
  // Read once after the wait and kept until step 25, because the comparison needs the stored
  // settings that get_config reads in step 24.
  const WifiCredentials live_wlan = read_live_wlan();
  log_wifi_credentials(live_wlan);
  check_raspian_dnsutils();                                                        // 21
  check_tailscale();                                                               // 22
  find_public_address_and_location();                                              // 23
  // The steps below compare, change and save settings. Run earlier, they would work on values that
  // had not been read from the configuration.
  get_config();                                                                    // 24
  empfohlene_taupunktdifferenz_aus_einstellung();
  follow_live_wlan(live_wlan);                                                     // 25
  check_schaltzeiten();                                                            // 26
  register_own_address();                                                          // 27
  readfile_relaisdauer_ein_gesamt();                                               // 28

  journalctl_log("Mailtestanzeige auf Konfigurationswebseite auf 'ungeprüft' setzen");  // 29
  // This text is meant for the web page, hence the HTML entity where the journal line above has
  // the plain umlaut.
  set_realtime_mailstatus("testing", "ungepr&uuml;ft");
  journalctl_log("erzeuge damvex_browser.php");                                    // 30
  create_damvex_browser();
  configure_time();                                                                // 31
  check_wlan_link();                                                               // 32

  // The process can end here for want of a sensor, before step 38 starts the remaining threads.
  check_sensor();                                                                  // 33
  convert_sem6000_legacy_to_json();                                                // 34
  init_leistungsmessung_startup();
  clear_pending_action_files("program_start");                                     // 35
  create_tank_tracker();                                                           // 36
  publish_quarnivo_identity();                                                     // 37
  // Settings, tank tracker and identity have been prepared by now, so the threads started here can
  // read them at once.
  start_all_threads();                                                             // 38
  tankmessung_controller_initialisieren();                                         // 39
  geraetestoerung_wiederherstellen();                                              // 40
  attach_verboselog("schreibe Systemstart ins Bootlog.log", main_caller);          // 41
  write_start_reason_to_bootlog(dateiname_reboot_alive(), damvex_unit_name, damvex_start_script_name,
                                damvex_script_prefix, boot_autostart_window_seconds);
  schreibe_erstinbetriebnahme();                                                   // 42
  // Writes a reboot reason of its own, so it has to follow step 41, which reports the reason for
  // the present start.
  reboot_after_hostname_change();                                                  // 43

  const std::string context = usercontext.get();                                   // 44
  warte_auf_sekunde_00(clock_values().lt_sekunde, context);
  if (context != "root") {
    // The escape sequences clear the terminal and put the cursor at the top left; the root context
    // gets no such output.
    std::cout << "\x1b[2J\x1b[H" << std::flush;
  }
  // Follows the wait of step 44, so the minute mark and the next full hour are reckoned from the
  // moment the loop really begins.
  set_loop_state();                                                                // 45
  announce_main_loop();                                                            // 46
  minute_scheduler();                                                              // 47
}

}  // namespace damvex
