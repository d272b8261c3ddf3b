#pragma once

// The owner's weighed tank readings and the tank references. Until they are built the device has
// no manual capacity.

#include <optional>

#include "tank/tank_store.hpp"

namespace damvex {

// The capacity in raw score that the manual references give; none without one.
std::optional<double> tank_manual_capacity_score(const TankPaths& paths);

}  // namespace damvex
