#include "tank/learning_overrides.hpp"

namespace damvex {

std::set<std::string> tank_excluded_cycle_keys(const TankPaths&) { return {}; }
std::set<std::string> tank_excluded_measurement_ids(const TankPaths&) { return {}; }
bool tank_measurement_is_excluded(const TankPaths&, const std::string&) { return false; }
bool tank_cycle_is_excluded(const TankPaths&, const std::string&) { return false; }

}  // namespace damvex
