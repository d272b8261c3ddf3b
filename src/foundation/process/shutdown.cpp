/*
 * Runs the ordered stop of the program: refuse new work, plugs, relay, threads, BLE loop. The
 * subsystems hand in their parts through `set_stop_sequence_steps`, and the sequence calls them
 * under `shutdown_lock`. Relay and thread failures are logged and the sequence goes on; an
 * exception from another part leaves it incomplete, so a later call starts from the beginning.
 */
#include "foundation/process/shutdown.hpp"

#include <memory>
#include <tuple>

#include "foundation/logs/logs.hpp"
#include "foundation/process/threads.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

ClockMutex shutdown_lock;
std::atomic<bool> shutdown_in_progress{false};
std::atomic<bool> orderly_shutdown_complete{false};
Guarded<ShutdownResult> shutdown_ble_results;

namespace {

std::string yes_no_or_dash(std::optional<bool> value) {
  if (!value) {
    return "-";
  }
  return *value ? "ja" : "nein";
}

// Built on first use and filled with an empty set of steps, so a stop before the registration
// finds a valid pointer.
Guarded<std::shared_ptr<const StopSequenceSteps>>& registered_stop_steps() {
  static Guarded<std::shared_ptr<const StopSequenceSteps>> steps{std::make_shared<const StopSequenceSteps>()};
  return steps;
}

class InProgress {
 public:
  InProgress() { shutdown_in_progress = true; }
  ~InProgress() { shutdown_in_progress = false; }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
};

}  // namespace

// A running sequence holds its own shared pointer and keeps its steps when others are registered
// meanwhile.
void set_stop_sequence_steps(StopSequenceSteps steps) {
  registered_stop_steps().set(std::make_shared<const StopSequenceSteps>(std::move(steps)));
}

std::string to_string(const ShutdownResult& r) {
  return "tp_off=" + yes_no_or_dash(r.tp_off) + " standard_off=" + yes_no_or_dash(r.standard_off) +
         " relay_off=" + yes_no_or_dash(r.relay_off) + " ble_loop_stopped=" + yes_no_or_dash(r.ble_loop_stopped);
}

ShutdownResult geraete_und_threads_sicher_beenden() {
  std::lock_guard lock(shutdown_lock);
  // Tested under the lock, so a second thread waits for the running stop and then gets its result.
  if (orderly_shutdown_complete.load()) {
    const ShutdownResult done = shutdown_ble_results.get();
    attach_verboselog("[shutdown] bereits vollständig durchgeführt: " + to_string(done));
    return done;
  }
  InProgress in_progress;
  const std::shared_ptr<const StopSequenceSteps> steps = registered_stop_steps().get();
  if (steps->block_new_work) {
    steps->block_new_work();
  }
  ShutdownResult result;
  attach_verboselog("[shutdown] START – Verbraucher ausschalten, danach Threads und BLE-Loop beenden");

  if (steps->plugs_off) {
    std::tie(result.tp_off, result.standard_off) = steps->plugs_off();
  }

  try {
    if (steps->relay_off) {
      steps->relay_off();
    }
    // Also reached when no relay part is registered.
    result.relay_off = true;
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[shutdown] Relais konnte nicht sicher ausgeschaltet werden: " + current_failure_text());
  }

  // The calling thread's name is passed as the one to skip: it cannot end while it waits here.
  if (ausfuehrung_hauptprogramm.load()) {
    try {
      end_all_threads(current_thread_name(), shutdown_thread_end_timeout_s);
    } catch (...) {
      rethrow_if_process_ended();
      attach_verboselog("[shutdown] Threads konnten nicht vollständig beendet werden: " + current_failure_text());
    }
  } else if (steps->stop_signals_without_threads) {
    steps->stop_signals_without_threads();
  }

  result.ble_loop_stopped = steps->radio_loop_stop ? steps->radio_loop_stop() : true;

  // The result is stored before the flag, so whoever sees the flag set also finds the result.
  shutdown_ble_results.set(result);
  orderly_shutdown_complete = true;
  attach_verboselog("[shutdown] ENDE – Ergebnis " + to_string(result));
  return result;
}

}  // namespace damvex
