#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_root.hpp"
#include "tank/fill_score_tracker.hpp"

namespace damvex::testing {

inline constexpr const char* tank_dir = "/var/www/html/damvex_fuellstand";
// The tank store's files in `tank_dir`.
inline constexpr const char* tank_state_path = "/var/www/html/damvex_fuellstand/damvex_fuellstand_status.json";
inline constexpr const char* tank_events_path = "/var/www/html/damvex_fuellstand/damvex_fuellstand_events.jsonl";
inline constexpr const char* tank_library_path = "/var/www/html/damvex_fuellstand/damvex_fuellstand_classes.json";
inline constexpr const char* tank_measurements_path =
    "/var/www/html/damvex_fuellstand/damvex_fuellstand_measurements.jsonl";
inline constexpr const char* tank_references_path =
    "/var/www/html/damvex_fuellstand/damvex_fuellstand_references.json";

// A tracker over the root's tank directory whose stored state runs cycle 3, begun at
// `cycle_started_ts` and never checkpointed, over an empty event log, so that it writes every
// minute and every report.
// Its class analyses run at once on the calling thread, so that a test sees their outcome at the
// report that started them.
std::shared_ptr<FillScoreTracker> capturing_tracker(const TempRoot& root, long long cycle_started_ts = 1773100000);

// Runs a class analysis at once on the calling thread.
void analysis_at_once(const std::string& thread_name, std::function<void()> body);

// Class analyses held back until the test runs them, on its own thread, in the order they began.
struct HeldAnalyses {
  std::vector<std::string> names;
  std::vector<std::function<void()>> bodies;

  // The starter to give a tracker; it must not outlive this record.
  FillScoreTracker::AnalysisStarter starter();
  // Runs the analyses held so far; one that a run starts waits for the next call.
  void run();
};

// The lines of a JSON-lines file of the root (none when it is missing).
std::vector<nlohmann::ordered_json> json_lines(const TempRoot& root, const std::string& device_path);
// The keys of a JSON object, in its order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object);
// A JSON value as `json_text` writes it without indent: one line, separators "," and ":".
std::string compact(const nlohmann::ordered_json& value);
// The types of the tank's event log, oldest first, and the events of one type.
std::vector<std::string> tank_event_types(const TempRoot& root);
std::vector<nlohmann::ordered_json> tank_events(const TempRoot& root, const std::string& type);

// The reports the tracker took, as its event log holds them: for "on_tank_full" each full
// report's "full_detect_reason=<reason>", for "on_tank_emptied" each emptying's "reason=<reason>"
// (a start of capture by hand, through a manual emptying, is none).
std::vector<std::string> tank_reports(const TempRoot& root, const std::string& report);

}  // namespace damvex::testing
