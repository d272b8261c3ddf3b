#pragma once

#include <filesystem>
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

// The plugs in the fake world, advertising, off, with the device file's PIN.
void attach_sim_plugs(SimPlatform& sim, int count);

// Sets every plug's power from the relay pin and its own relay (`running`: the dehumidifier can
// draw power at all, the tank not being full); true when any plug is on.
bool update_sim_plug_power(SimPlatform& sim, int count, bool pin_high, bool running);

}  // namespace damvex::sim
