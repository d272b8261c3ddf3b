/*
 * Prepares fill-level trackers on a temporary root and reads back what they logged.
 * capturing_tracker() writes the stored state before it makes the tracker; the readers parse the
 * event log anew at each call, so they show what is on disk at that moment. Analyses run either at
 * once or, with HeldAnalyses, when the test calls run().
 */
#include "support/tank_log.hpp"

#include <filesystem>
#include <sstream>

#include "foundation/text/json_writer.hpp"
#include "tank/tank_store.hpp"

namespace damvex::testing {

std::shared_ptr<FillScoreTracker> capturing_tracker(const TempRoot& root, long long cycle_started_ts) {
  nlohmann::ordered_json state = initial_tank_state();
  state["cycle_id"] = 3;
  state["capture_started"] = true;
  state["cycle_started_ts"] = cycle_started_ts;
  root.write(std::string(tank_dir) + "/damvex_fuellstand_status.json", json_text(state));
  // A log that is not there is no error here.
  std::filesystem::remove(root.path(std::string(tank_dir) + "/damvex_fuellstand_events.jsonl"));
  return std::make_shared<FillScoreTracker>(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
}

void analysis_at_once(const std::string&, std::function<void()> body) { body(); }

FillScoreTracker::AnalysisStarter HeldAnalyses::starter() {
  // The starter holds a bare pointer to this record, so the record must not be moved or copied
  // while a tracker uses it.
  return [this](const std::string& name, std::function<void()> body) {
    names.push_back(name);
    bodies.push_back(std::move(body));
  };
}

void HeldAnalyses::run() {
  std::vector<std::function<void()>> now;
  // The swap lets a body start another analysis without changing the vector being walked. With two
  // held and the first starting a third, this call runs two and leaves one. `names` is not
  // emptied, so it lists every start.
  now.swap(bodies);
  for (const std::function<void()>& body : now) {
    body();
  }
}

std::vector<nlohmann::ordered_json> json_lines(const TempRoot& root, const std::string& device_path) {
  std::vector<nlohmann::ordered_json> out;
  if (!root.exists(device_path)) {
    return out;
  }
  std::istringstream in(root.read(device_path));
  for (std::string line; std::getline(in, line);) {
    out.push_back(parse_json(line));
  }
  return out;
}

// ordered_json keeps the order of insertion, so a test can check the order in which keys were
// written.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) {
    keys.push_back(k);
  }
  return keys;
}

std::string compact(const nlohmann::ordered_json& value) {
  return json_text(value, JsonFormat{.indent = std::nullopt});
}

std::vector<std::string> tank_event_types(const TempRoot& root) {
  std::vector<std::string> types;
  for (const nlohmann::ordered_json& e : json_lines(root, std::string(tank_dir) + "/damvex_fuellstand_events.jsonl")) {
    // An event without a type still takes its place, so positions match the log's lines.
    types.push_back(e.value("type", ""));
  }
  return types;
}

std::vector<nlohmann::ordered_json> tank_events(const TempRoot& root, const std::string& type) {
  std::vector<nlohmann::ordered_json> out;
  for (const nlohmann::ordered_json& e : json_lines(root, std::string(tank_dir) + "/damvex_fuellstand_events.jsonl")) {
    if (e.value("type", "") == type) {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> tank_reports(const TempRoot& root, const std::string& report) {
  std::vector<std::string> out;
  for (const nlohmann::ordered_json& e : json_lines(root, std::string(tank_dir) + "/damvex_fuellstand_events.jsonl")) {
    const std::string type = e.value("type", "");
    // An event without a context gets an empty object, so it counts as having no "via".
    const nlohmann::ordered_json ctx = e.value("context", nlohmann::ordered_json::object());
    if (report == "on_tank_full" && type == "tank_full") {
      out.push_back("full_detect_reason=" + ctx.value("full_detect_reason", ""));
    } else if (report == "on_tank_emptied" && (type == "tank_emptied" || type == "capture_started") &&
               !ctx.contains("via")) {
      out.push_back("reason=" + ctx.value("reason", ""));
    }
  }
  return out;
}

}  // namespace damvex::testing
