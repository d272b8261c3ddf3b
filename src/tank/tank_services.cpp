#include "tank/tank_services.hpp"

namespace damvex {

namespace {

struct TrackerSlot {
  std::shared_ptr<FillScoreTracker> tracker;
  IncrementParams params;
};

Guarded<TrackerSlot>& tracker_slot() {
  static auto* slot = new Guarded<TrackerSlot>();
  return *slot;
}

}  // namespace

std::atomic<bool> tankmessung_wartungsmodus{false};
std::atomic<bool> tankmessung_software_schaltwunsch{false};

std::shared_ptr<FillScoreTracker> wassertank_tracker() { return tracker_slot().get().tracker; }
IncrementParams wassertank_params() { return tracker_slot().get().params; }

void set_wassertank_tracker(std::shared_ptr<FillScoreTracker> tracker, IncrementParams params) {
  tracker_slot().set(TrackerSlot{std::move(tracker), params});
}

std::pair<std::shared_ptr<FillScoreTracker>, IncrementParams> init_tank_tracker(const std::string& base_dir) {
  return {std::make_shared<FillScoreTracker>(base_dir), IncrementParams{}};
}

}  // namespace damvex
