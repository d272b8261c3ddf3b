#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/device/zoned_time.hpp"
#include "foundation/text/guarded.hpp"
#include "platform/clock.hpp"

namespace damvex {

// Taken for a stored time that carries no offset: the stored form of older versions was Berlin
// winter time.
inline constexpr std::chrono::seconds device_off_legacy_offset{3600};

// `device_off.dat` in the web root: the time of the last switch-off.
std::string dateiname_device_off();

// The last switch-off as a date-time with offset, empty until one is known: set by every
// switch-off and restored at start-up from `device_off.dat`. A switch-off of the stop sequence
// may write it from another thread.
extern Guarded<std::optional<OffsetDateTime>> relais_device_off_dt;

// Records now as the last switch-off: `relais_device_off_dt` and `device_off.dat`.
void save_device_off();
// The minute of the local day and the date-time of the last switch-off from `device_off.dat`;
// (0, empty) when the file is missing or cannot be read.
std::pair<int, std::optional<OffsetDateTime>> read_device_off();

// ---- transitions for the subsystems below (bound by `bind_subsystems`)
// The last switch-off as the start-up read it from `device_off.dat`.
void letzte_ausschaltung_uebernehmen(std::optional<OffsetDateTime> when);


}  // namespace damvex
