#pragma once

// The owner's exclusions of tank cycles and weighed readings from the learning: two small JSON
// files in the tank directory, read afresh at every query and never written by a read. The
// tracker's operations that change them and refit the library are members of `FillScoreTracker`.

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tank/tank_store.hpp"

namespace damvex {

// {"schema_version", "updated_ts", "cycles": {cycle key: entry}} and the same with
// "measurements": {measurement id: entry}; an entry is {"use_for_learning", "updated_ts",
// "request_id", "reason"}, and only `use_for_learning` false excludes.
using CycleOverrides = nlohmann::ordered_json;
using MeasurementOverrides = nlohmann::ordered_json;

struct CycleOverrideResult {
  // The system's own judgement of the cycle: eligible, not eligible, or none at all.
  std::optional<bool> automatic_eligible;
  bool restored_to_model = false;
  // Counts in the library written by the refit.
  std::size_t training_cycles = 0;
  std::size_t training_observations = 0;
  // The four members in this order, for the event, the log and the web command's line.
  nlohmann::ordered_json json() const;
};

struct MeasurementOverrideResult {
  bool excluded = false;
  std::size_t training_cycles = 0;
  std::size_t training_observations = 0;
  nlohmann::ordered_json json() const;
};

// A missing file or one that cannot be used gives the empty document (the latter with a verbose
// line); a map member that is no object reads as {}.
CycleOverrides tank_load_cycle_overrides(const TankPaths& paths);
MeasurementOverrides tank_load_measurement_overrides(const TankPaths& paths);
// Stamps and writes the document atomically. A file standing there that cannot be read is kept
// aside first, so that the owner's other exclusions are not lost; when that fails, `Error`.
void tank_save_cycle_overrides(const TankPaths& paths, CycleOverrides overrides);
void tank_save_measurement_overrides(const TankPaths& paths, MeasurementOverrides overrides);

std::set<std::string> tank_excluded_cycle_keys(const TankPaths& paths);
bool tank_cycle_is_excluded(const TankPaths& paths, const std::string& cycle_key);
std::set<std::string> tank_excluded_measurement_ids(const TankPaths& paths);
// By id text, or by a reading whose id `tank_measurement_id` forms; an empty id is never excluded.
bool tank_measurement_is_excluded(const TankPaths& paths, const std::string& measurement_id);
bool tank_measurement_is_excluded(const TankPaths& paths, const nlohmann::ordered_json& measurement);

}  // namespace damvex
