#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/settings/settings.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/wlan_tool_outputs.hpp"

// The device around the program: a root seeded like a fresh device, and the answers of the
// system tools that the program calls.

namespace damvex::sim {

// The simulated process's own id; /proc/self names it.
inline constexpr int sim_pid = 4242;

struct DeviceSeed {
  // The program's arguments after its name.
  std::vector<std::string> args;
  // What /etc/hostname holds; "quarnivo" is the name the default settings ask for.
  std::string hostname = "quarnivo";
  // The settings file to start with; none: a fresh device has none.
  std::optional<Settings> settings;
};

// The defaults with each "name=value" read as the settings file's entry of that name would be
// read; none when an entry has no "=" or names no setting.
std::optional<Settings> settings_with(const std::vector<std::string>& entries);
// The settings page's edit (`--web-setting`): the settings file as it stands (the program's
// settings where there is none) with these entries, as the settings document that the page writes
// to `damvex_config_json.tmp`.
std::optional<std::string> web_edit_document(const std::filesystem::path& settings_file,
                                             const std::vector<std::string>& entries);

// Creates what a fresh device has (the web root, /home/pi/, /etc/hostname, the /proc and /sys
// files the probes read, the installation file with every service on a closed loopback port) and
// the settings file only when `seed.settings` holds one. Files that exist already are left as they are, except the process entry,
// which always describes this run.
void seed_device(const std::filesystem::path& root, const DeviceSeed& seed);

// The WLAN as `nmcli` and `iw` show it for the whole run (`--wlan`): the recorded state and the
// answer of a reconnect.
struct SimWlan {
  wlan_tool_outputs::WlanToolState state = wlan_tool_outputs::usable;
  wlan_tool_outputs::ToolAnswer reconnect;
};
// "usable", "away", "local-fault", "missing" or "scan-stall"; none for another name.
std::optional<SimWlan> sim_wlan(std::string_view name);

// Plausible answers of the system tools, so that nothing runs for real; the file tools under the
// root run as the scripted runner runs them.
// With `tailscale_active` the remote-access client is logged in.
void script_system_tools(FakeProcesses& processes, const std::filesystem::path& root, bool tailscale_active = false,
                         const SimWlan& wlan = {});

// The WLAN of the simulated device: NetworkManager's WiFi device wlan0 with the active connection
// "Simulation" (a passphrase of its own, an address), which `ip -4 addr show` shows too.
inline constexpr const char* simulated_wlan_ssid = "Simulation";
inline constexpr const char* simulated_wlan_psk = "sim-wlan-4711";
// wlan0 with the active WiFi connection `ssid` (its passphrase `simulated_wlan_psk`), as the start
// reads it into the settings.
void seed_network(FakeNetworkManager& network_manager, FakeProcesses& processes,
                  const std::string& ssid = simulated_wlan_ssid);

}  // namespace damvex::sim
