#pragma once

// The owner's weighed tank readings and the tank references. A reading is appended to the
// measurements file; a partly filled tank that goes back anchors the running cycle's fill display
// and teaches the class library; readings of full tanks give the manual capacity, which the
// display prefers to every learnt one. The documents are JSON objects that keep their order.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tank/tank_store.hpp"

namespace damvex {

class FillScoreTracker;

using ManualTankMeasurement = nlohmann::ordered_json;
using TankReferences = nlohmann::ordered_json;
using MeasurementAnchor = nlohmann::ordered_json;

// Stores one reading with its reference updates and registers it; a failing step throws and
// leaves the steps before it done.
ManualTankMeasurement tank_record_manual_measurement(FillScoreTracker& tracker, const nlohmann::ordered_json& payload,
                                                     const nlohmann::ordered_json& session);
// {"schema_version": 1} when the file is missing or unusable; never writes.
TankReferences tank_load_references(const TankPaths& paths);
// Stores the numbers >= 0 among `empty_weight_g`, `full_weight_g`, `full_volume_ml` of `updates`,
// keeping the others. A file that cannot be read is kept aside first, so its weights are not lost.
TankReferences tank_save_references(const TankPaths& paths, const nlohmann::ordered_json& updates,
                                    const std::string& source);
std::optional<double> tank_effective_capacity_ml(const TankReferences& references);
// "<cycle key>:<time>:<session>", or "" when it cannot be formed.
std::string tank_measurement_id(const nlohmann::ordered_json& object);
// The corrected score of one full tank from the readings of full tanks; none without one. Reads
// the files as written; read failures are logged and skipped.
std::optional<double> tank_manual_capacity_score(const TankPaths& paths);

// The object lines of a JSON-lines file, in file order; lines that are no JSON are skipped. A
// missing file gives none; a read failure throws `Error`.
std::optional<std::vector<nlohmann::ordered_json>> read_json_objects(const std::string& path);

}  // namespace damvex
