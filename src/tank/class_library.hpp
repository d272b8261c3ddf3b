#pragma once

// The tank's class library: one correction factor per condition class, fitted so that every
// complete training cycle sums to one tank and every weighed reading to its measured fill. The
// documents (`ClassLibrary`, its `ClassFactor`s, `TrainingCycle`s and `TrainingObservation`s) are
// JSON objects that keep their members' order; the routines here take everything they read of the
// tracker as arguments, so that the analysis thread and the main thread run the same code.

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tank/score_model.hpp"

namespace damvex {

using ClassLibrary = nlohmann::ordered_json;

// The sums of one cycle's raw minute file: class key to {raw_score, minutes}, keys ascending.
struct CycleAggregate {
  double raw_total = 0.0;
  nlohmann::ordered_json classes = nlohmann::ordered_json::object();
  bool moisture_context = false;
};

// What a fit or a sanitising reads besides the library: the tuning, the learnt reference
// (`full_ref_median` when positive) and the start time of its first cycle
// (`reference_first_cycle_start`), the learning exclusions and the time.
struct LearningInputs {
  TrackerTuning tuning;
  std::optional<double> reference;
  std::optional<long long> reference_since;
  std::set<std::string> excluded_cycle_keys;
  std::set<std::string> excluded_measurement_ids;
  long long now = 0;
};

// The raw minute file of a cycle, for the normalising of stored cycles.
using RawCyclePath = std::function<std::string(long long cycle_id, long long cycle_started_ts)>;

// Raised by the fit without a positive capacity.
struct NoCapacityError : std::runtime_error {
  NoCapacityError() : std::runtime_error("Keine gueltige Rohkapazitaet ermittelbar") {}
};

// The empty library, used whenever no usable library file exists.
ClassLibrary empty_class_library();
// Members of another type read as missing: `classes` becomes {}, `training_cycles` and
// `training_observations` [], a class entry that is no object goes, and so does a number of an
// entry that is none; one journal line each, naming `source` and the member.
void mend_class_library(ClassLibrary& library, std::string_view source);
// "class_candidate_<safe key>.json" below `candidates_dir`.
std::string class_candidate_path(const std::string& candidates_dir, const std::string& cycle_key);

// Calls `line` for every line of the file, read in pieces and never whole: a week's raw file and
// an event log are megabytes. A file that cannot be opened or read throws `Error` with the reason.
void for_each_file_line(const std::string& path, const std::function<void(std::string_view)>& line);
// Reads `path` line by line and parses each line once; a missing file gives the empty aggregate,
// a line that is no JSON object is skipped, a file that cannot be read throws `Error`.
CycleAggregate aggregate_raw_cycle(const std::string& path, long long cycle_id, long long cycle_started_ts,
                                   long long until_ts);
// A `TrainingCycle` of the cycle's sums up to its full report, members in the library's order.
nlohmann::ordered_json training_cycle_of(const std::string& cycle_key, long long cycle_id, long long cycle_started_ts,
                                         long long full_ts, const CycleAggregate& aggregate);
// The stored cycle with its sums read again from its raw file while that gives a positive total.
nlohmann::ordered_json normalize_training_cycle(const nlohmann::ordered_json& cycle, const RawCyclePath& raw_path);
// The start time of the reference's first cycle, from what the state holds: every accepted full
// counts into the reference (`full_ref_valid_count`) and leaves an eligible training decision, so
// its first cycle is the oldest of its `full_ref_valid_count` newest eligible cycles. Newest by the
// start time in the cycle key, not by the number, which starts again at 1 after an algorithm
// migration. None without a count, or when fewer eligible decisions are kept than it counts (a
// reference that began before the oldest decision kept is no sign of anything). It reads the same
// after a restart.
std::optional<long long> reference_first_cycle_start(long long full_ref_valid_count,
                                                     const nlohmann::ordered_json& training_decisions);
// Whether the cycle of `cycle_key` began before `since`; never without `since` or for a key whose
// start cannot be read.
bool cycle_predates(std::string_view cycle_key, std::optional<long long> since);
// Whether the library holds a training cycle that began before the reference's first cycle: after
// an auto-recalibration or a migration the reference began afresh, while the library still
// describes the tank before it.
bool library_predates_reference(std::optional<long long> reference_since, const ClassLibrary& library);

// The cycles whose `raw_total` lies within the reference's deviation (all without a reference).
std::vector<nlohmann::ordered_json> plausible_training_cycles(const std::vector<nlohmann::ordered_json>& cycles,
                                                              const LearningInputs& in);
// A new library fitted from `start`; throws `NoCapacityError` without a capacity. The cycles and
// observations of excluded cycles and of cycles that began before the reference's first cycle are
// left out: their raw scores belong to the tank (or the algorithm) before the reference began
// again, and a capacity or factors fitted from them would not match the reference's units.
ClassLibrary fit_class_library(const ClassLibrary& start, const std::vector<nlohmann::ordered_json>& cycles,
                               const std::vector<nlohmann::ordered_json>& observations,
                               const std::string& model_version, const LearningInputs& in);

// The outcome of sanitising a loaded library: unchanged, or the library to write with what went.
struct SanitizedLibrary {
  ClassLibrary library;
  bool changed = false;
  std::vector<std::string> removed_cycle_keys;
  bool observations_removed = false;
  std::size_t remaining_cycles = 0;
};
SanitizedLibrary sanitize_class_library(const ClassLibrary& library, const LearningInputs& in);

// Correct rounding of the exact binary value to `decimals`, ties to even.
double round_decimals(double value, int decimals);

}  // namespace damvex
