#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "foundation/process/clock_mutex.hpp"
#include "foundation/text/guarded.hpp"

namespace damvex {

// What the stop sequence achieved.
struct ShutdownResult {
  std::optional<bool> tp_off;        // dew-point plugs off and verified; unset when the BLE stop was already set
  std::optional<bool> standard_off;  // dehumidifier plugs off and verified; unset likewise
  bool relay_off = false;            // the relay was switched off without error
  bool ble_loop_stopped = false;     // the BLE loop thread ended in time (yes without a loop)

  bool operator==(const ShutdownResult&) const = default;
};

// How long the stop sequence gives the threads to end.
inline constexpr double shutdown_thread_end_timeout_s = 20.0;

// "tp_off=ja standard_off=- relay_off=ja ble_loop_stopped=nein"
std::string to_string(const ShutdownResult& result);

// The whole stop sequence runs under it; re-entrant, so that a stop started inside another (an
// exit inside a power-off) does not block itself.
extern ClockMutex shutdown_lock;
// True while the stop sequence runs.
extern std::atomic<bool> shutdown_in_progress;
// True once the stop sequence has run to its end; later calls return its result at once.
extern std::atomic<bool> orderly_shutdown_complete;
// The result of the completed stop sequence.
extern Guarded<ShutdownResult> shutdown_ble_results;

// The subsystems' parts of the stop sequence, in their order; the composition of the program
// registers them at start-up. A part left empty is skipped.
struct StopSequenceSteps {
  // First of all: new plug work is refused from now on.
  std::function<void()> block_new_work;
  // Switches the dew-point plugs, then the dehumidifier plugs off: (dew-point plugs off, dehumidifier
  // plugs off), each unset when they could no longer be switched. A failure is reported, never thrown.
  std::function<std::pair<std::optional<bool>, std::optional<bool>>()> plugs_off;
  // Switches the relay off; throws when it could not be switched off safely.
  std::function<void()> relay_off;
  // Instead of the threads' stop when the run flag was clear already.
  std::function<void()> stop_signals_without_threads;
  // Stops the BLE loop: true when it ended in time or there is none.
  std::function<bool()> radio_loop_stop;
};
void set_stop_sequence_steps(StopSequenceSteps steps);

// The one stop sequence of every end of the program: blocks new plug work, switches the plugs
// and the relay off, stops the background threads and the BLE loop. Safe to call any number of
// times from any thread; after the first complete run it only returns that run's result.
ShutdownResult geraete_und_threads_sicher_beenden();

}  // namespace damvex
