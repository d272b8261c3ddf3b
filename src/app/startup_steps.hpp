#pragma once

#include <string>
#include <string_view>

#include "network/wifi_administration.hpp"

// The steps of the start-up that belong to the sequence itself; everything else it calls lives in
// the module that owns it. Each runs on the main thread.

namespace damvex {

// Seconds of each lamp-test phase.
inline constexpr double lamp_test_step_s = 1.0;
// How often the held button is looked at while the factory-reset window keeps the outputs lit.
inline constexpr double factory_reset_poll_s = 0.05;
// What the start shows in place of a stored WLAN passphrase: the mask of the change mail.
inline constexpr std::string_view wlan_psk_mask = "********";
inline constexpr std::string_view hostname_reboot_reason = "Reboot nach Anpassung des Hostnamens";
inline constexpr double hostname_reboot_delay_s = 5.0;

// A status line (`formatiere_statuszeile`) with time stamp in the boot log and in the journal.
void status_line(std::string_view label, std::string_view value, std::string_view level = "info");

// Relay, status LED and WLAN LED as outputs, each low at once; the button as input with pull-up.
void setup_gpio();

// Status LED, WLAN LED and relay high one after the other, 1 s apart; all three low 1 s after the
// relay; then 1 s. Without `relay`, the relay pin stays low through its phase (a resumed tank
// measurement holds the output off: the tank may be out).
void lamp_test(bool relay = true);

// A button pressed now resets the device to its factory state, keeps the three outputs lit while
// it stays pressed and reboots (no restart reason is written). Returns when it is not pressed.
void factory_reset_window();

// Stale files of the web root from an earlier run.
void delete_stale_files();

// The context text as the boot log shows it: each run of four blanks becomes one.
std::string bootlog_context_text(std::string text);

// The start block of the boot log: the separator, the five lines without time stamp, then the
// first-commissioning, operating-system, SD-card and Bluetooth lines.
void write_bootlog_header(const std::string& bluetooth_interface, const std::string& ble_os_status);

// The live WLAN credentials of the start. A NetworkManager that cannot be reached (no bus, no
// service, no answer) reads as no credentials, with a journal warning, and the start goes on.
WifiCredentials read_live_wlan();

// The SSID and passphrase status lines of the start (journal and boot log); the passphrase itself
// never appears.
void log_wifi_credentials(const WifiCredentials& live);

// The settings follow the WLAN that is actually active: a live SSID or passphrase that differs from
// the stored one is taken over and saved without a mail.
void follow_live_wlan(const WifiCredentials& live);

// After a host-name change by the settings: the restart reason, the warning, 5 s, and the reboot.
// Returns when the host name did not change.
void reboot_after_hostname_change();

// The loop state handed to the minute scheduler.
void set_loop_state();

}  // namespace damvex
