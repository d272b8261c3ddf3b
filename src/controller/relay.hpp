#pragma once

#include <mutex>

namespace damvex {

// The relay in BCM numbering; high = dehumidifier on.
inline constexpr int relais_gpio = 8;

// Serialises `set_relais`: the main loop and a stop sequence on another thread may both switch.
extern std::mutex relais_lock;

// Applies a switching demand: drives the relay pin, records the applied state in
// `relais_status_alt` and, with `queue_ble`, orders the dehumidifier plugs to follow. Once a stop
// sequence has begun it refuses to switch on. `force_during_calibration` lets a switch-off
// through while a power calibration holds the relay.
void set_relais(bool relais_status, bool queue_ble = true, bool force_during_calibration = false);

}  // namespace damvex
