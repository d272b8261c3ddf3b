/*
 * Wires the tracker's three parts together and restores the saved state under the mutex during
 * construction; the library accessors later copy or replace the active library under that same
 * mutex.
 */
#include "tank/fill_score_tracker.hpp"

#include <mutex>
#include <utility>

namespace damvex {

// Members are built in declaration order: cycles_ receives references to learning_ and display_
// before they exist, so its constructor must not use them yet.
FillScoreTracker::FillScoreTracker(std::string base_dir, TrackerTuning tuning, AnalysisStarter starter)
    : base_dir_(std::move(base_dir)), paths_(get_paths(base_dir_)), tuning_(tuning),
      cycles_(mutex_, base_dir_, paths_, tuning_, learning_, display_),
      learning_(cycles_, display_, mutex_, paths_, tuning_, std::move(starter)),
      display_(mutex_, paths_, tuning_, cycles_.state_record(), cycles_.memory_record(), learning_.active_library()) {
  const std::lock_guard lock(mutex_);
  cycles_.open();
  learning_.aktive_bibliothek_neu_laden();
  learning_._recover_staged_analysis_decisions();
  learning_.aktive_bibliothek_neu_laden();
  cycles_._recover_current_cycle_context();
  learning_._import_manual_measurement_observations();
}

nlohmann::ordered_json FillScoreTracker::active_class_library() const {
  const std::lock_guard lock(mutex_);
  return learning_.active_library();
}

void FillScoreTracker::set_active_class_library(nlohmann::ordered_json library) {
  const std::lock_guard lock(mutex_);
  learning_.set_active_class_library(std::move(library));
}

}  // namespace damvex
