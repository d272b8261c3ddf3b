#pragma once

#include <optional>
#include <utility>

namespace damvex {

// The plugs' parts of the stop sequence, in the order it calls them.

// Tries per plug of the stop's switch-off, and the BLE loop's time to end.
inline constexpr int stop_switch_off_attempts = 2;
inline constexpr double ble_loop_stop_timeout_s = 8.0;

// New plug orders are dropped from now on.
void block_normal_ble_operations();
// The dew-point plugs, then the dehumidifier plugs off and verified, then every plug this process
// switched on that is in neither list now: (dew-point plugs off, dehumidifier plugs and those off),
// each true when its group has no plug, both unset when the BLE stop was set already and no order
// can be sent any more. A group that fails is logged; the stop goes on.
std::pair<std::optional<bool>, std::optional<bool>> switch_plugs_off_for_stop();
// The BLE stop, when the stop finds the threads ended already.
void set_ble_stop();
// Stops the BLE loop within 8 s and drops it; true when it ended in time or there was none.
bool stop_ble_loop_for_stop();

}  // namespace damvex
