/*
 * Keeps the one tracker and its parameters in a single guarded slot and runs reports on it.
 * `init_tank_tracker` merely builds the pair; it is in use once `set_wassertank_tracker` has
 * stored it.
 */
#include "tank/tank_services.hpp"

#include "foundation/logs/logs.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

struct TrackerSlot {
  std::shared_ptr<FillScoreTracker> tracker;
  IncrementParams params;
};

// Allocated once and not freed, so a thread still running while the process exits does not meet a
// destroyed slot.
Guarded<TrackerSlot>& tracker_slot() {
  static auto* slot = new Guarded<TrackerSlot>();
  return *slot;
}

}  // namespace

std::shared_ptr<FillScoreTracker> wassertank_tracker() { return tracker_slot().get().tracker; }
IncrementParams wassertank_params() { return tracker_slot().get().params; }

void set_wassertank_tracker(std::shared_ptr<FillScoreTracker> tracker, IncrementParams params) {
  tracker_slot().set(TrackerSlot{std::move(tracker), params});
}

void report_to_tank_tracker(const std::function<void(FillScoreTracker&)>& report) {
  // This shared pointer keeps the tracker alive through the report, even if the slot gets another
  // meanwhile.
  const std::shared_ptr<FillScoreTracker> tracker = wassertank_tracker();
  if (!tracker) {
    return;
  }
  run_logged([&] {
    report(*tracker);
  });
}

std::pair<std::shared_ptr<FillScoreTracker>, IncrementParams> init_tank_tracker(const std::string& base_dir) {
  // No store of the tank ends the start: without its folder the controller runs on and the
  // tank shows "n/v".
  try {
    return {std::make_shared<FillScoreTracker>(base_dir), IncrementParams{}};
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    attach_bootlog("Tankdaten nicht verfuegbar; Fuellstand ohne Tankberechnung");
    return {nullptr, IncrementParams{}};
  }
}

}  // namespace damvex
