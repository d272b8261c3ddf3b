#include "tank/learning_overrides.hpp"

#include "platform/errors.hpp"
#include "tank/fill_score_tracker.hpp"

namespace damvex {

nlohmann::ordered_json CycleOverrideResult::json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["automatic_eligible"] = automatic_eligible ? nlohmann::ordered_json(*automatic_eligible) : nlohmann::ordered_json(nullptr);
  j["restored_to_model"] = restored_to_model;
  j["training_cycles"] = training_cycles;
  j["training_observations"] = training_observations;
  return j;
}

nlohmann::ordered_json MeasurementOverrideResult::json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["excluded"] = excluded;
  j["training_cycles"] = training_cycles;
  j["training_observations"] = training_observations;
  return j;
}

std::set<std::string> tank_excluded_cycle_keys(const TankPaths&) { return {}; }
std::set<std::string> tank_excluded_measurement_ids(const TankPaths&) { return {}; }
bool tank_measurement_is_excluded(const TankPaths&, const std::string&) { return false; }
bool tank_measurement_is_excluded(const TankPaths&, const nlohmann::ordered_json&) { return false; }
bool tank_cycle_is_excluded(const TankPaths&, const std::string&) { return false; }

CycleOverrideResult FillScoreTracker::set_cycle_learning_override(const std::string&, bool, const std::string&,
                                                                  const std::string&) {
  throw Error("Lernsperren noch nicht verfuegbar");
}
MeasurementOverrideResult FillScoreTracker::set_measurement_learning_override(const std::string&, bool,
                                                                              const std::string&, const std::string&) {
  throw Error("Lernsperren noch nicht verfuegbar");
}

}  // namespace damvex
