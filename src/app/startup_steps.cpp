/*
 * Carries out the smaller start steps: pins and lamps, left-over files, the boot log header, the
 * WLAN comparison, the reboot for a new host name and the start state of the loop. The functions
 * work through the platform's GPIO and clock, the log files and the shared settings. setup_gpio
 * has to run before lamp_test and factory_reset_window, which use the pins it configures. Two of
 * the steps can end in a reboot, and the rest of the start is then not reached.
 */
#include "app/startup_steps.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <mutex>

#include "app/command_line.hpp"
#include "app/config_read.hpp"
#include "app/minute_scheduler.hpp"
#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/daily_adjustment.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/switching/relay.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/device/version.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/data_reset.hpp"
#include "tank/tank_store.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// The array order is the order in which lamp_test lights the pins. The relay is among them, so
// drive_all switches it too.
constexpr int lamp_pins[] = {ledwatchdog_gpio, wlanactivity_gpio, relais_gpio};

void drive_all(Level level) {
  for (const int pin : lamp_pins) {
    platform().gpio.write(pin, level);
  }
}

// The input has a pull-up, so an open button reads high and a pressed one low.
bool button_pressed() { return platform().gpio.read(tasten_gpio) == Level::low; }

}  // namespace

// Both logs get the same formatted line; the level affects the journal entry alone.
void status_line(std::string_view label, std::string_view value, std::string_view level) {
  const std::string line = formatiere_statuszeile(label, value);
  attach_bootlog(line);
  journalctl_log(line, level);
}

void setup_gpio() {
  Gpio& gpio = platform().gpio;
  // The low level is passed with the set-up itself, so the relay does not wait for a later write
  // to be off.
  gpio.setup_output(relais_gpio, Level::low);
  gpio.setup_output(ledwatchdog_gpio, Level::low);
  gpio.setup_output(wlanactivity_gpio, Level::low);
  gpio.setup_input_pullup(tasten_gpio);
}

// Pins stay lit until the end, so the lamps add up: one, two, then all three. Without the relay
// its turn still sleeps, and the test takes four steps of lamp_test_step_s either way.
void lamp_test(bool relay) {
  Clock& clock = platform().clock;
  for (const int pin : lamp_pins) {
    if (relay || pin != relais_gpio) {
      platform().gpio.write(pin, Level::high);
    }
    clock.sleep(lamp_test_step_s);
  }
  drive_all(Level::low);
  clock.sleep(lamp_test_step_s);
}

void factory_reset_window() {
  if (!button_pressed()) {
    return;
  }
  attach_verboselog("Taster beim Start gedrueckt: Werkseinstellungen werden wiederhergestellt", main_caller);
  reset_to_factory_default();
  // Lit after the reset has returned, so the lamps tell the user that the button can be released.
  drive_all(Level::high);
  // A reboot with the button still held could find it pressed at the next start and reset once
  // more.
  while (button_pressed()) {
    platform().clock.sleep(factory_reset_poll_s);
  }
  drive_all(Level::low);
  system_reboot();
}

namespace {

// Files that the start leaves to their readers: yesterday's daily averages, which the first
// merge after a restart between midnight and the next full hour still needs, and a settings edit
// that a power cut kept from its save, which the settings read takes when it is whole. Only
// regular files: a FIFO would block the read, a link would bring another file's lines in.
bool left_to_its_reader(const std::string& path) {
  const std::string name = base_name(path);
  const bool named = name == "damvex_config_json.tmp" || name.starts_with("messdaten_durchschnitt_");
  struct stat st {};
  // lstat judges a link itself and not its target, so a link under one of these names is not kept.
  // A failing lstat also gives false, and the entry is cleared like the others.
  return named && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void delete_stale_files() {
  const std::string web = webserver_dateipfad();
  clear_stale_entries(web + "*.tmp", left_to_its_reader);
  // The support request's own data, kept from the web server while it waits for the worker.
  clear_stale_entries(web + "damvex_support_data.json.action_tmp", [](const std::string&) { return false; });
  // The writers' temporaries under names of their own, in every folder that they write beside.
  const TankPaths tank = get_paths(verzeichnis_tankberechnung());
  // The pattern is appended directly, so the tank folders get the slash that the web path already
  // ends with.
  for (const std::string& folder : {web, tank.base + "/", tank.candidates + "/", root_path("/home/pi/")}) {
    clear_stale_entries(folder + std::string(temporary_pattern),
                        [](const std::string& path) { return !temporary_name_form(base_name(path)); });
  }
  for (const char* name : {"laufzeitreset.dat", "damvex_sem6000_json_webconfig.dat",
                           "damvex_realtime_refresh_checkdevice.php"}) {
    delete_file(web + name);
  }
  konfigurationsaenderung_erledigt();
  for (const char* name : {"damvex_searchresult.tmp", "grafik_luftfeuchtigkeit.deny", "grafik_temperatur.deny",
                           "grafik_energie.deny", "grafik_wasserdampf.deny"}) {
    delete_file(web + name);
  }
}

std::string bootlog_context_text(std::string text) {
  // The search goes on behind the inserted space, so a result is not shortened again: four spaces
  // become one, eight become two, and seven become four.
  for (std::size_t at = text.find("    "); at != std::string::npos; at = text.find("    ", at + 1)) {
    text.replace(at, 4, " ");
  }
  return text;
}

void write_bootlog_header(const std::string& bluetooth_interface, const std::string& ble_os_status) {
  attach_bootlog(bootlog_trennstrich, false);
  attach_bootlog("Stand: " + std::string(version) + ", auf " + raspberry_model.get(), false);
  attach_bootlog("Seriennummer: " + sn_hex_formatiert.get() + ", MAC-Adresse: " + mac_hex_formatiert.get(), false);
  attach_bootlog("QR-Code Perlato: " + portal_qr_url(), false);
  attach_bootlog(bootlog_context_text(usercontext_verbose.get()), false);
  attach_bootlog("", false);

  // Set means that a first use is already on record. Step 42 comes later, so the very first start
  // takes the other branch.
  if (flag_erstinbetriebnahme.load()) {
    status_line("Datum der ersten Inbetriebnahme:", datum_erstinbetriebnahme.get());
  } else {
    const std::string line = "Das Geraet wird erstmalig in Betrieb genommen";
    attach_bootlog(line);
    journalctl_log(line);
  }
  status_line("Betriebssystem (Kernel):", kernel_version.get());
  status_line("Betriebssystem (Distribution):", distribution_version.get());
  status_line("Betriebssystem (Architektur):", kernel_architektur.get());
  journalctl_log("");
  log_sdcard_info();
  status_line("Bluetooth-Interface:", bluetooth_interface);
  status_line("Bluetooth Modul:", ble_os_status);
}

WifiCredentials read_live_wlan() {
  try {
    return get_wifi_credentials();
  } catch (const DbusCallError& e) {
    // Just a failed D-Bus call is turned into empty credentials, which follow_live_wlan reads as
    // "unknown"; other exceptions reach the caller.
    journalctl_log("NetworkManager nicht erreichbar: " + e.name() + ": " + e.message(), "warning");
    return {};
  }
}

void log_wifi_credentials(const WifiCredentials& live) {
  status_line("SSID:", live.ssid.empty() ? "(none)" : live.ssid);
  // The key itself is not logged; the mask merely shows that one was read.
  status_line("PSK:", live.psk.empty() ? std::string_view("(nicht lesbar/gespeichert)") : wlan_psk_mask);
}

void follow_live_wlan(const WifiCredentials& live) {
  // Held from the comparison to the save, so no other holder of the lock can change the settings
  // in between.
  std::lock_guard lock(settings_mutex());
  const std::shared_ptr<const Settings> current = settings();
  // An empty live value means unknown, not deleted. With an equal SSID and an unreadable key
  // neither test is true, and the stored key stays.
  const bool ssid_differs = !live.ssid.empty() && live.ssid != current->wlan_ssid;
  const bool psk_differs = !live.psk.empty() && live.psk != current->wlan_psk;
  if (ssid_differs || psk_differs) {
    change_settings([&](Settings& s) {
      if (!live.ssid.empty()) {
        s.wlan_ssid = live.ssid;
      }
      if (!live.psk.empty()) {
        s.wlan_psk = live.psk;
      }
    });
    journalctl_log("korrigiere Konfiguration auf tatsächlich aktive WLAN-Verbindung", "warning");
    // Reads settings() afresh, because `current` still points to the state before the change.
    attach_verboselog("korrigiere Konfiguration auf tatsächlich aktive WLAN-Verbindung " + settings()->wlan_ssid,
                      main_caller);
    write_json_config("nomail");
  } else if (live.ssid.empty() && !current->wlan_ssid.empty()) {
    attach_verboselog("keine aktive WLAN-Verbindung beim Start; gespeicherte SSID " + current->wlan_ssid +
                          " bleibt erhalten",
                      main_caller);
  }
}

void reboot_after_hostname_change() {
  if (!hostname_update_flag.load()) {
    return;
  }
  // Written before the reboot, so that the next start can report why it happened.
  writefile_reboot_alive(hostname_reboot_reason);
  const std::string line = "das System wird zur Hostnamensänderung neu gestartet";
  attach_bootlog(line);
  journalctl_log(line, "warning");
  platform().clock.sleep(hostname_reboot_delay_s);
  system_reboot();
}

void set_loop_state() {
  led_status_set(LED_STATUS_NORMAL);
  naechste_konfigurationsanpassung_planen();
  minutenschleife_vorbereiten();
}

}  // namespace damvex
