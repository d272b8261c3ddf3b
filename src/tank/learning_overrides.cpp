#include "tank/learning_overrides.hpp"

namespace damvex {

std::set<std::string> tank_excluded_cycle_keys(const TankPaths&) { return {}; }
std::set<std::string> tank_excluded_measurement_ids(const TankPaths&) { return {}; }

}  // namespace damvex
