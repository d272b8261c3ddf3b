#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "foundation/process/clock_mutex.hpp"
#include "foundation/text/guarded.hpp"
#include "platform/clock.hpp"

namespace damvex {

// The relay in BCM numbering; high = dehumidifier on.
inline constexpr int relais_gpio = 8;

// Serialises `set_relais`: the main loop and a stop sequence on another thread may both switch.
// Re-entrant, so that a switch cannot lock up its own thread; timed, so that the stop sequence
// can give up on a stalled holder (`lock_relais_within`).
extern ClockMutex relais_lock;

// How long the stop sequence waits for a switch in progress before it drives the relay pin itself.
inline constexpr double relais_lock_wait_s = 5.0;

// Takes `relais_lock` for the caller, waiting at most `seconds` on the platform clock; false when
// another thread kept it that long.
bool lock_relais_within(double seconds);

// The last switch-off: local date-time and monotonic seconds (none until the first one). A
// switch-off of the stop sequence may write them from another thread.
extern Guarded<LocalDateTime> relais_ausschaltzeit;
extern Guarded<std::optional<double>> relais_ausschaltzeit_monotonic;

// True once a stop sequence has begun: from then on nothing switches the relay on.
bool relay_stop_begun();

// Applies a switching demand: records it for the tank session, switches off in tank maintenance
// mode, refuses an unforced switch-off while a power calibration holds the relay, and only when
// the demand differs from the state last applied drives the pin, orders the dehumidifier plugs
// (with `queue_ble`) and keeps the on-period's and the switch-off's bookkeeping. Once a stop
// sequence has begun it refuses to switch on. A failure on the way is not caught here.
void set_relais(bool relais_status, bool queue_ble = true, bool force_during_calibration = false);

// The stop sequence's switch-off: through `set_relais` when no other thread holds `relais_lock`
// within 5 s, else the pin is driven low directly. Throws what the switch-off throws.
void relay_off_for_stop();

}  // namespace damvex
