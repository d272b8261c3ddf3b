#include "tank/manual_measurements.hpp"

namespace damvex {

std::optional<double> tank_manual_capacity_score(const TankPaths&) { return std::nullopt; }

}  // namespace damvex
