#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim_platform.hpp"

// Plug mode (`--plugs N`): N Standard plugs in the device file and in the fake Bluetooth world,
// drawing the dehumidifier's power while the relay pin is high and the plug is on.

namespace damvex::sim {

inline constexpr int max_sim_plugs = 4;

// "C0:5A:00:00:00:01", "C0:5A:00:00:00:02", ...
std::vector<std::string> sim_plug_addresses(int count);

// The device file with the plugs as Standard plugs, unless the root has one already.
void seed_sim_plugs(const std::filesystem::path& root, int count);

// The plugs in the fake world, advertising, off, with the PIN each had when the last run on this
// root ended (a real plug keeps its PIN while the controller restarts), else the seeded one.
// Their PINs are kept in `<root>/sim-state/sem6000_pins` as they change (`update_sim_plug_power`).
void attach_sim_plugs(SimPlatform& sim, int count, const std::filesystem::path& root);

// What a plug refuses (`--plug-refuses <n>=pin|reset`): a new PIN, or the PIN reset.
struct PlugRefusal {
  int plug = 0;  // 1 for the first address
  bool reset = false;
};
std::optional<PlugRefusal> parse_plug_refusal(const std::string& value);
void apply_plug_refusal(SimPlatform& sim, const PlugRefusal& refusal);

// Sets every plug's power from the relay pin and its own relay (`running`: the dehumidifier can
// draw power at all, the tank not being full) and keeps a changed PIN; true when any plug is on.
bool update_sim_plug_power(SimPlatform& sim, int count, bool pin_high, bool running);

}  // namespace damvex::sim
