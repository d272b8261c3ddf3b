/*
 * Stores weighed tank readings as JSON lines, keeps the reference weights they are compared with,
 * and derives from them a manual capacity score and training observations for the class library. A
 * new reading is completed from the tracker's state, may update the references, is appended to the
 * file and is then offered to the learning. The learning turns water and capacity into a fill
 * fraction, anchors the running cycle on it and refits the library. The import and the release of
 * an exclusion send stored readings down the same path, which is why registration recognises an
 * observation it already holds.
 */
#include "tank/manual_measurements.hpp"

#include <cmath>
#include <exception>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "tank/class_learning.hpp"
#include "tank/class_library.hpp"
#include "tank/cycle_accounting.hpp"
#include "tank/fill_display.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/learning_overrides.hpp"
#include "tank/log_values.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// The measurements file only grows; one reading is some 600 bytes.
constexpr std::size_t measurements_read_cap = 64 * 1024 * 1024;
constexpr std::size_t document_read_cap = 32 * 1024 * 1024;
constexpr std::size_t note_code_points = 300;
// An import looks at this many readings from the end of the file, which bounds the work of one
// run.
constexpr std::size_t imported_readings = 100;
constexpr std::size_t capacity_estimates = 100;

bool has_number(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number();
}

// A number that a file can hold but no reading can mean (1e999) counts as none.
std::optional<double> number(const Json& object, const char* key) {
  if (!has_number(object, key)) {
    return std::nullopt;
  }
  const double v = object[key].get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Accepts decimals as well and cuts them: 12.9 gives 12. Missing, non-numeric, infinite or
// out-of-range values give 0, which the callers treat as no value.
long long whole_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) {
    return 0;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    return std::isfinite(v) && std::fabs(v) < 9.2e18 ? static_cast<long long>(v) : 0;
  }
  return it->is_number_unsigned() && it->get<unsigned long long>() > 9223372036854775807ULL ? 0 : it->get<long long>();
}

// A stored key wins; otherwise it is formed as id, colon, start, so cycle 7 started at 5000 gives
// "7:5000".
std::string reading_cycle_key(const Json& record) {
  const auto it = record.find("cycle_key");
  if (it != record.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return std::to_string(whole_member(record, "cycle_id")) + ":" + std::to_string(whole_member(record, "cycle_started_ts"));
}

// The reading's water: as stored, else gross minus empty weight, unchecked and unrounded.
std::optional<double> reading_water(const Json& record, const TankReferences& references) {
  if (const std::optional<double> water = number(record, "water_ml")) {
    return water;
  }
  const std::optional<double> gross = number(record, "gross_weight_g");
  // The reading's own empty weight counts as soon as the member exists. If it is there but
  // unusable, the water is unknown; the stored reference does not step in.
  const std::optional<double> empty =
      record.contains("empty_weight_g") ? number(record, "empty_weight_g") : number(references, "empty_weight_g");
  if (!gross || !empty) {
    return std::nullopt;
  }
  return *gross - *empty;
}

// (the references, whether a file stood there that could not be used).
std::pair<TankReferences, bool> read_references(const TankPaths& paths) {
  const Json fallback = Json{{"schema_version", 1}};
  if (!check_file_exists(paths.references)) {
    return {fallback, false};
  }
  std::string error;
  if (std::optional<Json> read = read_json_object_file(paths.references, error, document_read_cap)) {
    return {std::move(*read), false};
  }
  // The flag returned below tells `tank_save_references` to put the damaged file aside before it
  // writes over it.
  attach_verboselog("[Tank-Messung]: Referenzen unlesbar: " + error);
  return {fallback, true};
}

// A document's object, none when missing; another failure logs `what` and gives none too.
std::optional<Json> read_document(const std::string& path, const std::string& what) {
  if (!check_file_exists(path)) {
    return std::nullopt;
  }
  std::string error;
  if (std::optional<Json> read = read_json_object_file(path, error, document_read_cap)) {
    return read;
  }
  attach_verboselog(what + error);
  return std::nullopt;
}

}  // namespace

// Has three outcomes: none for a missing file, an `Error` for one that cannot be read, else the
// objects in file order. Lines that parse to something other than an object are dropped as well.
std::optional<std::vector<Json>> read_json_objects(const std::string& path) {
  if (!check_file_exists(path)) {
    return std::nullopt;
  }
  std::string error;
  const std::optional<std::string> text = read_file_for_copy(path, &error, measurements_read_cap);
  if (!text) {
    throw Error(path + ": " + error);
  }
  std::vector<Json> objects;
  for (const std::string& line : split_lines(*text)) {
    try {
      Json read = parse_json(line);
      if (read.is_object()) {
        objects.push_back(std::move(read));
      }
    } catch (const std::exception&) {
      // A broken line stays in the file and counts for no reader.
    }
  }
  return objects;
}

TankReferences tank_load_references(const TankPaths& paths) { return read_references(paths).first; }

TankReferences tank_save_references(const TankPaths& paths, const Json& updates, const std::string& source) {
  // The stored values are the starting point, so an update of one weight leaves the others as they
  // were.
  auto [references, damaged] = read_references(paths);
  if (damaged) {
    // The save writes only the updated values; the weights of the old file would be gone.
    if (const std::optional<std::string> kept = keep_damaged_file(paths.references)) {
      attach_verboselog("[Tank-Messung]: beschaedigte Referenzen gesichert als " + *kept);
    }
  }
  for (const char* key : {"empty_weight_g", "full_weight_g", "full_volume_ml"}) {
    // Only these three members are taken over from `updates`. A negative or non-numeric value is
    // ignored and the old one stays; the rest are kept to one decimal, so 1234.56 is stored as
    // 1234.6.
    if (const std::optional<double> v = number(updates, key); v && *v >= 0 && std::isfinite(*v)) {
      references[key] = round_decimals(*v, 1);
    }
  }
  references["schema_version"] = 1;
  references["updated_ts"] = _utc_ts();
  references["source"] = source;
  _ensure_dir(paths.base);
  _atomic_write_json(paths.references, references);
  return references;
}

// A stored full volume has priority; otherwise the difference of the weights serves, as a gram of
// water is about a millilitre. Full 3200 and empty 1200 give 2000. Without a positive result there
// is no capacity.
std::optional<double> tank_effective_capacity_ml(const TankReferences& references) {
  if (const std::optional<double> volume = number(references, "full_volume_ml"); volume && *volume > 0) {
    return volume;
  }
  const std::optional<double> full = number(references, "full_weight_g");
  const std::optional<double> empty = number(references, "empty_weight_g");
  if (full && empty && *full > *empty) {
    return *full - *empty;
  }
  return std::nullopt;
}

// Forms the id as cycle key, time and session, for example "7:5000:5600:manual". It is computed
// from the content each time, so exclusions, observations and file lookups agree only as long as
// this format stays the same.
std::string tank_measurement_id(const Json& object) {
  if (!object.is_object()) {
    return "";
  }
  const std::string key = trim(text_member(object, "cycle_key"));
  // The time may be under `measurement_ts` instead, as in the anchors built below, which thereby
  // get the same id as their reading. An existing `ts` wins even if it is unusable.
  const Json time_value = object.contains("ts") ? object["ts"] : object.value("measurement_ts", Json(0));
  long long time = 0;
  if (time_value.is_number_integer()) {
    time = time_value.is_number_unsigned() && time_value.get<unsigned long long>() > 9223372036854775807ULL
               ? 0
               : time_value.get<long long>();
  } else if (time_value.is_number_float()) {
    const double v = time_value.get<double>();
    // A decimal counts only if it is whole: 5600.0 gives 5600, while 5600.5 gives 0 and therefore
    // no id.
    time = std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.2e18 ? static_cast<long long>(v) : 0;
  }
  const auto session_it = object.find("session_id");
  std::string session = "manual";
  // A missing or empty session becomes "manual", but one made of blanks only is trimmed to nothing
  // and yields no id.
  if (session_it != object.end() && session_it->is_string() && !session_it->get_ref<const std::string&>().empty()) {
    session = trim(session_it->get<std::string>());
  }
  if (!parse_cycle_key(key) || time <= 0 || session.empty()) {
    return "";
  }
  return key + ":" + std::to_string(time) + ":" + session;
}

// Estimates from full-tank readings which raw score a full tank stands for, and returns the
// median. Without a capacity or a measurements file there is no estimate.
std::optional<double> tank_manual_capacity_score(const TankPaths& paths) {
  const std::optional<double> capacity = tank_effective_capacity_ml(tank_load_references(paths));
  if (!capacity || !check_file_exists(paths.measurements)) {
    return std::nullopt;
  }
  std::optional<double> library_capacity;
  std::set<std::string> training_keys;
  if (const std::optional<Json> library = read_document(paths.classes, "[Tank-Messung]: Klassenfreigaben unlesbar: ")) {
    library_capacity = number(*library, "capacity_raw_score");
    for (const Json& c : library->value("training_cycles", Json::array())) {
      if (c.is_object() && !text_member(c, "cycle_key").empty()) {
        training_keys.insert(text_member(c, "cycle_key"));
      }
    }
  }
  std::optional<double> reference;
  Json decisions = Json::object();
  if (const std::optional<Json> state = read_document(paths.state, "[Tank-Messung]: Zyklusfreigaben unlesbar: ")) {
    reference = number(*state, "full_ref_median");
    if (state->contains("training_decisions") && (*state)["training_decisions"].is_object()) {
      decisions = (*state)["training_decisions"];
    }
  }
  // The state's reference comes first, and the library's capacity steps in when that is missing or
  // not positive. It serves only to check readings whose cycle nobody has judged.
  if (!reference || !(*reference > 0)) {
    reference = library_capacity;
  }
  const TankReferences references = tank_load_references(paths);
  std::vector<double> estimates;
  std::vector<Json> readings;
  try {
    readings = read_json_objects(paths.measurements).value_or(std::vector<Json>{});
  } catch (const std::exception& e) {
    rethrow_if_process_ended();
    attach_verboselog(std::string("[Tank-Messung]: Messwerte unlesbar: ") + e.what());
  }
  for (const Json& r : readings) {
    // Takes only readings of a confirmed full tank whose score covers the complete cycle and which
    // the owner has not excluded.
    if (tank_measurement_is_excluded(paths, tank_measurement_id(r)) ||
        text_member(r, "score_basis") != "complete_cycle_score" || r.value("tank_full", Json(false)) != Json(true)) {
      continue;
    }
    const std::optional<double> water = reading_water(r, references);
    const std::optional<double> corrected = number(r, "corrected_score");
    // The water must lie between 70 % and 120 % of the capacity: for 2000 ml, from 1400 to 2400
    // ml. The lower bound also keeps the division below away from zero.
    if (!water || !corrected || *water < 0.7 * *capacity || *water > 1.2 * *capacity || !(*corrected > 0)) {
      continue;
    }
    const std::string key = reading_cycle_key(r);
    if (tank_cycle_is_excluded(paths, key)) {
      continue;
    }
    const auto decision = decisions.find(key);
    const bool decided = decision != decisions.end() && decision->is_object();
    // A stored decision against the cycle ends it here, even if the library still lists the cycle.
    if (decided && decision->value("eligible", Json(false)) != Json(true)) {
      continue;
    }
    // Three states: once the library has training cycles, membership there decides; without them a
    // positive decision does; with neither the value stays empty and the ratio check below takes
    // over.
    std::optional<bool> eligible;
    if (!training_keys.empty()) {
      eligible = training_keys.contains(key);
    } else if (decided) {
      eligible = true;
    }
    if (eligible && !*eligible) {
      continue;
    }
    // Scales the score to a full tank: 900 points at 1800 ml of a 2000 ml tank give 900 * 2000 /
    // 1800 = 1000.
    const double estimate = *corrected * *capacity / *water;
    if (!std::isfinite(estimate)) {
      continue;
    }
    // An unjudged reading must come within half to one and a half times the reference; for 1000
    // that is 500 to 1500. Without a reference it passes unchecked.
    if (!eligible && reference && *reference > 0) {
      const double ratio = estimate / *reference;
      if (ratio < 0.5 || ratio > 1.5) {
        continue;
      }
    }
    estimates.push_back(estimate);
  }
  // Readings are appended to the file, so the end of the list holds the latest. With 130 estimates
  // the first 30 are dropped.
  if (estimates.size() > capacity_estimates) {
    estimates.erase(estimates.begin(), estimates.end() - static_cast<std::ptrdiff_t>(capacity_estimates));
  }
  return _median(estimates);
}

// Records one weighing. The order of the steps matters: the references are saved first, then the
// reading is appended, and only then is it registered and the manual capacity computed, because
// both of these read the files again.
ManualTankMeasurement tank_record_manual_measurement(FillScoreTracker& tracker, const Json& payload,
                                                     const Json& session) {
  const std::lock_guard lock(tracker.mutex_);
  const TankPaths& paths = tracker.paths();
  const TankReferences references = tank_load_references(paths);
  const Json in = payload.is_object() ? payload : Json::object();
  Json r = Json::object();
  r["schema_version"] = 2;
  r["ts"] = _utc_ts();
  r["type"] = "manual_tank_measurement";
  r["score_basis"] = "complete_cycle_score";
  r["cycle_id"] = tracker.cycle_id();
  r["cycle_key"] = tracker._cycle_learning_key();
  r["cycle_started_ts"] = tracker.cycle_started_ts().value_or(0);
  r["capture_started"] = tracker.capture_started();
  r["raw_score"] = tracker.current_score();
  r["corrected_score"] = tracker.current_corrected_score();
  r["tank_full"] = tracker.current_cycle_has_confirmed_full();
  r["method"] = text_member(in, "method");
  r["final_result"] = text_member(in, "final_result");
  r["note"] = utf8_prefix(text_member(in, "note"), note_code_points);
  r["session_id"] = session.is_object() ? text_member(session, "session_id") : std::string();
  for (const char* key : {"empty_weight_g", "empty_weight_source", "gross_weight_g", "water_ml"}) {
    if (in.contains(key)) {
      r[key] = in[key];
    }
  }
  // A given water amount is kept as it is. A gross weight below the empty weight is implausible,
  // so the reading is then stored without water.
  if (!has_number(r, "water_ml")) {
    const std::optional<double> gross = number(r, "gross_weight_g");
    const std::optional<double> empty =
        r.contains("empty_weight_g") ? number(r, "empty_weight_g") : number(references, "empty_weight_g");
    if (gross && empty && *gross >= *empty) {
      r["water_ml"] = round_decimals(*gross - *empty, 1);
    }
  }
  const std::optional<double> capacity = tank_effective_capacity_ml(references);
  // Measured against the references as they were before this reading; one that is about to set a
  // new full volume is not compared with itself.
  if (const std::optional<double> water = number(r, "water_ml"); capacity && *capacity > 0 && water) {
    r["measured_fill_ratio"] = round_decimals(*water / *capacity, 4);
  }
  Json updates = Json::object();
  // Only an empty weight that was weighed this time becomes the new reference; a value from
  // another source stays with the reading alone.
  if (in.value("empty_weight_source", Json(nullptr)) == Json("measured") && has_number(in, "empty_weight_g")) {
    updates["empty_weight_g"] = in["empty_weight_g"];
  }
  if (r["tank_full"].get<bool>()) {
    const std::optional<double> ratio = number(r, "measured_fill_ratio");
    // Without a ratio no capacity or no water is known yet, so the first full reading may set the
    // reference. A known ratio below the limit means the tank held too little, and the reading
    // only notes that the update was skipped.
    if (!ratio || *ratio >= tracker.tuning().manual_full_min_capacity_ratio) {
      if (const std::optional<double> water = number(r, "water_ml"); water && *water > 0) {
        updates["full_volume_ml"] = *water;
      }
      if (has_number(r, "gross_weight_g")) {
        updates["full_weight_g"] = r["gross_weight_g"];
      }
    } else {
      r["full_reference_update_skipped"] = "measured_partial_fill";
    }
  }
  if (!updates.empty()) {
    tank_save_references(paths, updates, "manual_measurement");
  }
  _append_jsonl(paths.measurements, r);
  tracker.event({{"ts", r["ts"]}, {"type", "manual_tank_measurement"}, {"cycle_id", tracker.cycle_id()}, {"context", r}});
  // The reading is already in the file at this point, so it stays recorded whether or not the
  // learning accepts it.
  tracker.register_manual_measurement(r, false);
  const std::optional<double> manual = tank_manual_capacity_score(paths);
  attach_verboselog("[Tank-Messung]: Messwert gespeichert cycle=" + std::to_string(tracker.cycle_id()) +
                    " wasser_ml=" + tank_log_value(r.value("water_ml", Json(nullptr))) +
                    " kapazitaet_raw=" + tank_log_value(manual ? Json(*manual) : Json(nullptr)));
  return r;
}

// Checks a reading, anchors the running cycle on it and adds it to the library as an observation.
// True means that it was anchored, learned or already known. `imported` changes nothing in the
// computation and only goes into the event and the log.
bool TankClassLearning::register_manual_measurement(const Json& m, bool imported) {
  const std::lock_guard lock(mutex_);
  if (!m.is_object() || text_member(m, "final_result") != "returned" ||
      text_member(m, "score_basis") != "complete_cycle_score") {
    return false;
  }
  const long long id = whole_member(m, "cycle_id");
  const long long started = whole_member(m, "cycle_started_ts");
  const std::string key = reading_cycle_key(m);
  const std::string measurement_id = tank_measurement_id(m);
  if (measurement_id.empty() || tank_measurement_is_excluded(paths_, measurement_id) || id <= 0 || started <= 0 ||
      tank_cycle_is_excluded(paths_, key)) {
    return false;
  }
  // Every fit leaves out a cycle from before the reference's first one; its reading would only
  // rewrite the library under a new version, at every start again through the import.
  if (cycle_predates(key, snapshot()->reference_since)) {
    return false;
  }
  // A stored reading from an earlier cycle can still teach the library, but must not set the
  // anchor of the cycle now running.
  const bool running = cycles_.capture_started() && key == cycles_._cycle_learning_key();
  const TankReferences references = tank_load_references(paths_);
  const std::optional<double> capacity = tank_effective_capacity_ml(references);
  const std::optional<double> water = reading_water(m, references);
  if (!capacity || !(*capacity > 0) || !water || !(*water > 0)) {
    return false;
  }
  // The fill fraction: 900 ml of 2000 ml give 0.45. Below 0.02, here 40 ml, the reading is
  // refused.
  const double target = clamp(*water / *capacity, 0.0, 1.05);
  // From 95 % on a reading is a full tank's: it serves the manual capacity only.
  if (!(target >= 0.02 && target < 0.95)) {
    return false;
  }
  long long measurement_ts = whole_member(m, "ts");
  if (measurement_ts == 0) {
    measurement_ts = _utc_ts();
  }
  const double corrected = number(m, "corrected_score").value_or(0.0);
  const double raw = number(m, "raw_score").value_or(0.0);
  bool anchored = false;
  // The anchor is set before the raw data are looked at, so the running cycle keeps it even if
  // nothing can be learned from the reading.
  if (running) {
    const std::optional<double> active = display_.active_capacity_score();
    MeasurementAnchor anchor = Json::object();
    anchor["schema_version"] = 1;
    anchor["cycle_key"] = key;
    anchor["measurement_ts"] = measurement_ts;
    anchor["target_fraction"] = target;
    anchor["water_ml"] = *water;
    anchor["tank_capacity_ml"] = *capacity;
    anchor["corrected_score"] = corrected;
    anchor["raw_score"] = raw;
    anchor["capacity_score_at_measurement"] = active ? Json(*active) : Json(nullptr);
    anchor["session_id"] = text_member(m, "session_id");
    cycles_.messanker_setzen(std::move(anchor));
    anchored = true;
  }

  // The raw files of the cycle and of every training cycle are read again for the fit.
  const MainWatchdogBlockScope block("Tank-Klassenanalyse");
  // Sums the raw file only up to the time of the weighing, since whatever came later was not in
  // the tank when it was weighed.
  const CycleAggregate a = aggregate_raw_cycle(_raw_cycle_path(id, started), id, started, measurement_ts);
  if (!(a.raw_total > 0) || a.classes.empty()) {
    return anchored;
  }
  const std::lock_guard library_guard(library_lock_);
  const LearningInputs in = inputs_of(*snapshot());
  const ClassLibrary published = load_library(in, cycle_id());
  std::vector<Json> observations;
  for (const Json& o : published.value("training_observations", Json::array())) {
    if (o.is_object()) {
      // Already learned, so the library is neither fitted nor written again. This is what lets the
      // import offer the same readings repeatedly.
      if (o.value("observation_id", Json(nullptr)) == Json(measurement_id)) {
        return true;
      }
      observations.push_back(o);
    }
  }
  Json observation = Json::object();
  observation["observation_id"] = measurement_id;
  observation["cycle_key"] = key;
  observation["cycle_id"] = id;
  observation["cycle_started_ts"] = started;
  observation["measurement_ts"] = measurement_ts;
  observation["target_fraction"] = target;
  // Fuller tanks weigh more, within limits: a fraction of 0.1 gives 0.2 and is raised to 0.5, 0.6
  // gives 1.2, and 0.9 gives 1.8 and is cut to 1.5.
  observation["weight"] = clamp(target * 2.0, 0.5, 1.5);
  observation["raw_total"] = a.raw_total;
  observation["classes"] = a.classes;
  observation["moisture_context"] = a.moisture_context;
  observation["water_ml"] = *water;
  observation["tank_capacity_ml"] = *capacity;
  observations.push_back(observation);
  const RawCyclePath raw_path = [this](long long i, long long s) { return _raw_cycle_path(i, s); };
  std::vector<Json> cycles;
  for (const Json& c : published.value("training_cycles", Json::array())) {
    if (c.is_object()) {
      cycles.push_back(normalize_training_cycle(c, raw_path));
    }
  }
  const std::string version =
      std::to_string(measurement_ts) + "-measurement-" + std::to_string(observations.size());
  ClassLibrary result;
  try {
    result = fit_class_library(published, cycles, observations, version, in);
  } catch (const NoCapacityError&) {
    // Without a capacity nothing can be fitted yet. The observation is still stored with the
    // library's old version and values, so a later fit can use it.
    result = published;
    result["training_observations"].push_back(observation);
  }
  _atomic_write_json(paths_.classes, result);
  Json context = Json::object();
  context["observation_id"] = measurement_id;
  context["target_fraction"] = target;
  context["moisture_context"] = a.moisture_context;
  context["imported"] = imported;
  event({{"type", "manual_measurement_learning_anchor"}, {"cycle_id", id}, {"context", context}});
  attach_verboselog("[Tank-Analyse]: manueller Lernanker cycle=" + std::to_string(id) +
                    " fuellstand=" + fixed_decimals(target * 100.0, 1) +
                    "% waeschekontext=" + tank_log_value(Json(a.moisture_context)) +
                    " imported=" + tank_log_value(Json(imported)));
  return true;
}

void TankClassLearning::_import_manual_measurement_observations() {
  const std::lock_guard lock(mutex_);
  try {
    const std::optional<std::vector<Json>> readings = read_json_objects(paths_.measurements);
    if (!readings) {
      return;
    }
    // With 250 readings the import starts at index 150; with up to 100 it takes them all.
    const std::size_t from = readings->size() > imported_readings ? readings->size() - imported_readings : 0;
    for (std::size_t i = from; i < readings->size(); ++i) {
      register_manual_measurement((*readings)[i], true);
    }
  } catch (const std::exception& e) {
    // Passes on the end of the process; any other failure only ends the import and is logged.
    rethrow_if_process_ended();
    attach_verboselog(std::string("[Tank-Analyse]: Import manueller Lernanker fehlgeschlagen: ") + e.what());
  }
}

// Finds a reading by the id computed from its content and returns the first match in the file. An
// unreadable file is not caught here and reaches the caller as an `Error`.
std::optional<Json> TankClassLearning::_manual_measurement_record(const std::string& measurement_id) const {
  if (measurement_id.empty()) {
    return std::nullopt;
  }
  const std::optional<std::vector<Json>> readings = read_json_objects(paths_.measurements);
  if (readings) {
    for (const Json& r : *readings) {
      if (tank_measurement_id(r) == measurement_id) {
        return r;
      }
    }
  }
  return std::nullopt;
}

}  // namespace damvex
