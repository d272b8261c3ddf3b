// The tracker's side of the class library: loading and sanitising the published library.
#include <mutex>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/json_writer.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/learning_overrides.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// A library of 100 cycles with their classes stays far below this; the default cap of the web
// root's reads (1 MiB) might not.
constexpr std::size_t library_read_cap = 32 * 1024 * 1024;

}  // namespace

std::string FillScoreTracker::_class_candidate_path(const std::string& cycle_key) const {
  return class_candidate_path(paths_.candidates, cycle_key);
}

LearningInputs FillScoreTracker::learning_inputs() const {
  const std::lock_guard lock(mutex_);
  LearningInputs in;
  in.tuning = tuning_;
  const auto median = state_.find("full_ref_median");
  if (median != state_.end() && median->is_number() && median->get<double>() > 0) {
    in.reference = median->get<double>();
  }
  in.excluded_cycle_keys = tank_excluded_cycle_keys(paths_);
  in.excluded_measurement_ids = tank_excluded_measurement_ids(paths_);
  in.now = _utc_ts();
  return in;
}

Json FillScoreTracker::_load_class_library() {
  const std::lock_guard lock(mutex_);
  const std::string& path = paths_.classes;
  if (!check_file_exists(path)) {
    return empty_class_library();
  }
  std::string error;
  std::optional<Json> read;
  bool unreadable = false;
  if (const std::optional<std::string> text = read_file_text(path, &error, library_read_cap)) {
    try {
      read = parse_json(*text);
    } catch (const std::exception& e) {
      error = e.what();
      unreadable = true;
    }
  } else {
    unreadable = true;
  }
  if (unreadable || !read->is_object()) {
    // The next publish or sanitising would replace it, and every learnt factor would be gone
    // without a copy.
    if (const std::optional<std::string> kept = keep_damaged_file(path)) {
      attach_verboselog("[Tank-Analyse]: beschaedigte Klassenbibliothek gesichert als " + *kept);
    }
    if (unreadable) {
      event({{"type", "class_library_load_failed"}, {"cycle_id", cycle_id()}, {"context", {{"error", error}}}});
    }
    return empty_class_library();
  }
  Json library = *read;
  for (const char* key : {"classes", "training_cycles", "training_observations"}) {
    if (!library.contains(key)) {
      library[key] = std::string(key) == "classes" ? Json::object() : Json::array();
    }
  }
  try {
    const LearningInputs in = learning_inputs();
    SanitizedLibrary s = sanitize_class_library(library, in);
    if (!s.changed) {
      return library;
    }
    _atomic_write_json(path, s.library);
    Json context = Json::object();
    context["removed_cycle_keys"] = s.removed_cycle_keys;
    context["excluded_observations_removed"] = s.observations_removed;
    context["remaining_cycles"] = s.remaining_cycles;
    context["reference_capacity_score"] = in.reference ? Json(*in.reference) : Json(nullptr);
    event({{"type", "class_library_sanitized"}, {"cycle_id", cycle_id()}, {"context", context}});
    attach_verboselog("[Tank-Analyse]: bestehende Klassenbibliothek bereinigt; entfernte_zyklen=" +
                      std::to_string(s.removed_cycle_keys.size()) +
                      " verbleibende_zyklen=" + std::to_string(s.remaining_cycles));
    return s.library;
  } catch (const std::exception& e) {
    event({{"type", "class_library_load_failed"}, {"cycle_id", cycle_id()}, {"context", {{"error", e.what()}}}});
    return empty_class_library();
  }
}

}  // namespace damvex
