#include "controller/switching/humidity_curve_detection.hpp"

namespace damvex {

std::optional<double> legacy_tank_full_water_gm3;
std::optional<double> legacy_tank_post_full_peak_gm3;

void humidity_curve_fault_check() {}

}  // namespace damvex
