#pragma once

// The names of the running cycle that the tracker's parts share: its start and the key under
// which its analysis, its training decision and its readings are kept.

#include <optional>
#include <string>

#include "tank/tank_state.hpp"

namespace damvex {

inline std::optional<long long> tank_cycle_started_ts(const TankState& state) {
  return state.cycle_started_ts() ? state.cycle_started_ts()->get() : std::nullopt;
}

inline int tank_cycle_id(const TankState& state) { return static_cast<int>(state.cycle_id.get()); }

// "<cycle_id>:<started_ts>", 0 for a cycle without a start.
inline std::string tank_cycle_learning_key(const TankState& state) {
  return std::to_string(tank_cycle_id(state)) + ":" + std::to_string(tank_cycle_started_ts(state).value_or(0));
}

}  // namespace damvex
