#pragma once

// The owner's exclusions of tank cycles and weighed readings from the learning. Until they are
// built nothing is excluded.

#include <set>
#include <string>

#include "tank/tank_store.hpp"

namespace damvex {

std::set<std::string> tank_excluded_cycle_keys(const TankPaths& paths);
std::set<std::string> tank_excluded_measurement_ids(const TankPaths& paths);
bool tank_measurement_is_excluded(const TankPaths& paths, const std::string& measurement_id);
bool tank_cycle_is_excluded(const TankPaths& paths, const std::string& cycle_key);

}  // namespace damvex
