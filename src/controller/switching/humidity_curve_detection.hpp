#pragma once

#include <optional>

namespace damvex {

// The tank detection from the humidity curve, for a device without a power meter. Main-thread
// state: the water content when the tank was found full, and the highest water content the
// emptying test has seen since; none while no full tank is known. The fault file keeps both
// across a restart.
extern std::optional<double> legacy_tank_full_water_gm3;
extern std::optional<double> legacy_tank_post_full_peak_gm3;

// The fault check's method without a power meter. Until the curve detection is built it leaves
// the value line at its default and judges nothing.
void humidity_curve_fault_check();

}  // namespace damvex
