#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/network_manager.hpp"

namespace damvex {

// The credentials of the active WiFi connection; empty texts for what could not be read.
struct WifiCredentials {
  std::string ssid;
  std::string psk;  // secret: never logged; the passphrase for display (see `_display_psk`)
  std::string connection_id;  // the connection's UUID
};

// The text shown for a raw 64-digit key that the known-networks table lacks.
inline constexpr const char* psk_nicht_lesbar = "<nicht lesbar>";

// One WiFi entry of NetworkManager's active connections.
struct ActiveWifiConnection {
  std::string path;
  std::optional<std::string> id;
  std::optional<std::string> uuid;
  std::string type;
  std::optional<std::string> interface;
  std::optional<std::string> ssid;  // of the device's active access point
  int device_state = 0;
  int ac_state = 0;
  bool has_ip4 = false;
  bool is_primary = false;
};

// Reads the active WiFi connection's credentials once the configured `wlan_ssid` is active (at
// most 25 s; no wait when the setting is empty). All empty without an active WiFi connection.
// Errors of the bus or of NetworkManager's root object pass to the caller.
WifiCredentials get_wifi_credentials();

// Adds a WPA-PSK connection "wifi-<ssid>" for the interface's WiFi device, deletes the other saved
// connections of that SSID and activates the new one; true. Throws Error "SSID und PSK dürfen
// nicht leer sein." or "Kein Wi-Fi-Device gefunden.", and NetworkManager's refusals and bus errors
// as DbusCallError; since the new connection is added before anything is deleted, a refused one
// leaves the saved connections as they were.
bool set_wifi_credentials_dbus(const std::string& ssid, const std::string& psk, std::optional<std::string> iface = {},
                               bool hidden = false, bool prefer_bg = false, bool autoconnect = true);

// Applies the current `wlan_ssid` and `wlan_psk` (the arguments are the values before the
// settings were read again). True once the new WLAN has an address and reads back as configured.
// False when it was rolled back (the previous values are in the settings again, and in
// NetworkManager), and when the new connection could not be set up at all (the previous values
// are in the settings again, the saved connections stay as they were). The caller saves the
// settings, which so hold the network in force.
bool change_wlan_settings(const std::string& wlan_ssid_bak, const std::string& wlan_psk_bak);

// Waits until the active WiFi connection has `target_ssid` (and `require_uuid`, and with `need_ip`
// an IPv4 configuration), polling every `poll_interval` s for `timeout` s and one more interval.
// None at once when the setting `wlan_ssid` is empty.
std::optional<ActiveWifiConnection> assert_active_ssid(const std::string& target_ssid, double timeout = 30,
                                                       std::optional<std::string> require_uuid = {},
                                                       std::optional<std::string> prefer_iface = {},
                                                       bool need_ip = true, double poll_interval = 1.0);

// The active WiFi connection that carries the device: the primary one, else the one on the
// preferred interface (`wlan_interface` unless given), else one with IPv4; none unless that one
// is fully activated with an IPv4 configuration.
std::optional<ActiveWifiConnection> get_active_wifi_connection(std::optional<std::string> prefer_iface = {});

// What a reset to the roll-out WLAN would act on, found before anything goes.
struct WlanResetPlan {
  // Why the reset cannot run, a German text for the console and the boot log ("für das
  // Roll-out-WLAN ..."); empty when it can.
  std::string refusal;
  std::vector<std::string> connections;  // the UUIDs that `nmcli c` lists
};

// Looks whether the reset can do its work: the roll-out WLAN of the installation values has an
// SSID and a passphrase that NetworkManager takes, and `nmcli c` gives a list whose header has
// its columns. Runs `nmcli c` only for a usable roll-out WLAN.
WlanResetPlan plan_wlan_reset();

// Deletes every connection of the plan (by its UUID) and installs the roll-out WLAN; true. A
// refused plan changes nothing but a boot-log line and gives false. A failing delete is skipped.
// Errors of installing the roll-out WLAN pass to the caller.
bool reset_nmcli_wifi(const WlanResetPlan& plan);
// The same over a plan made now.
bool reset_nmcli_wifi();

// Gives the system a new host name: the cloud-init configuration is made to keep it,
// /etc/hostname and the 127.0.1.1 line of /etc/hosts are written (previous contents kept as
// .bak) and `hostnamectl set-hostname` runs. A name that is no valid host name becomes
// `hostname_default`. False, with nothing written, when the system already has that name; true
// otherwise, also when `hostnamectl` fails (a boot-log line then). File errors pass to the
// caller. The name takes full effect with the next reboot.
bool change_hostname(const std::string& new_hostname);

// Internal steps, open for their tests.
std::optional<std::string> _get_wifi_device_path(const std::string& prefer_iface);
bool _wait_for_ip(const std::string& interface, double timeout = 20);
std::optional<std::string> _display_psk(const std::optional<std::string>& ssid, const std::string& psk_raw);
bool _looks_like_hex_psk(const std::string& psk);

}  // namespace damvex
