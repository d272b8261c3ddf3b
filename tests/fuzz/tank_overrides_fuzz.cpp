// The owner's learning exclusions as a cut write, a restore or a hand edit leaves them, and the
// tank's event log as the judgement of a cycle reads it. The first byte chooses the file.
// Exclusions: a load writes nothing; only an entry whose `use_for_learning` is the boolean false
// excludes; a save keeps a damaged file's bytes and keeps every exclusion of a readable one. The
// judgement: eligible is a boolean or null, the full time a positive number or null, and reading
// the log changes no file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "foundation/text/json_writer.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/learning_overrides.hpp"
#include "tank/tank_store.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view cycles = "/var/www/html/damvex_fuellstand/damvex_fuellstand_cycle_overrides.json";
constexpr std::string_view measurement_overrides =
    "/var/www/html/damvex_fuellstand/damvex_fuellstand_measurement_overrides.json";
constexpr std::string_view events = "/var/www/html/damvex_fuellstand/damvex_fuellstand_events.jsonl";

std::optional<Json> object_of(std::string_view text) {
  try {
    Json read = parse_json(text);
    return read.is_object() ? std::optional<Json>(read) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// What the text excludes, read apart from the code under test.
std::set<std::string> expected_exclusions(const std::optional<Json>& document, const char* member) {
  std::set<std::string> keys;
  if (document && document->contains(member) && (*document)[member].is_object()) {
    for (const auto& [key, entry] : (*document)[member].items()) {
      if (entry.is_object() && entry.contains("use_for_learning") && entry["use_for_learning"].is_boolean() &&
          !entry["use_for_learning"].get<bool>()) {
        keys.insert(key);
      }
    }
  }
  return keys;
}

void overrides_file(FuzzRoot& root, std::string_view text, bool cycle_file) {
  const std::string_view path = cycle_file ? cycles : measurement_overrides;
  const char* member = cycle_file ? "cycles" : "measurements";
  root.write(path, text);
  const TankPaths paths = get_paths(verzeichnis_tankberechnung());
  const std::optional<Json> document = object_of(text);
  const std::set<std::string> excluded =
      cycle_file ? tank_excluded_cycle_keys(paths) : tank_excluded_measurement_ids(paths);
  if (excluded != expected_exclusions(document, member)) {
    fuzz_fail("the exclusions differ from the entries whose use_for_learning is false");
  }
  const Json loaded = cycle_file ? tank_load_cycle_overrides(paths) : tank_load_measurement_overrides(paths);
  if (!loaded.is_object() || !loaded.contains(member) || !loaded[member].is_object()) {
    fuzz_fail("the load gave no document with its map");
  }
  if (root.read(path) != text) {
    fuzz_fail("the load wrote the file");
  }
  if (cycle_file) {
    tank_save_cycle_overrides(paths, loaded);
  } else {
    tank_save_measurement_overrides(paths, loaded);
  }
  const std::optional<std::string> saved = root.read(path);
  const std::optional<Json> again = saved ? object_of(*saved) : std::nullopt;
  if (!again || (*again)["schema_version"] != Json(1) || !(*again)["updated_ts"].is_number_integer()) {
    fuzz_fail("the saved file has no schema version or time stamp");
  }
  if (expected_exclusions(again, member) != excluded) {
    fuzz_fail("the save lost or added an exclusion");
  }
  if (!document) {
    const std::string kept = cycle_file ? "damvex_fuellstand_cycle_overrides_corrupt_"
                                        : "damvex_fuellstand_measurement_overrides_corrupt_";
    bool found = false;
    for (const auto& [p, content] : root.snapshot()) {
      found = found || (p.find(kept) != std::string::npos && content == text);
    }
    if (!found) {
      fuzz_fail("the damaged file was not kept");
    }
  }
}

void event_log(FuzzRoot& root, std::string_view text) {
  // One tracker for the process: the judgement reads only the files and the decisions in memory,
  // and a tracker's construction would cost most of each run.
  static FillScoreTracker* const tracker = new FillScoreTracker(
      verzeichnis_tankberechnung(), TrackerTuning{}, [](const std::string&, std::function<void()>) {});
  root.write(events, text);
  const auto before = root.snapshot();
  const Json meta = tracker->_automatic_cycle_metadata("2:1772000000");
  if (!meta["eligible"].is_null() && !meta["eligible"].is_boolean()) {
    fuzz_fail("eligible is neither a boolean nor null");
  }
  if (!meta["full_ts"].is_null() && !(meta["full_ts"].is_number() && meta["full_ts"].get<double>() != 0)) {
    fuzz_fail("the full time is neither a number nor null");
  }
  if (meta["cycle_id"] != Json(2) || meta["cycle_started_ts"] != Json(1772000000)) {
    fuzz_fail("the key's numbers were not taken");
  }
  const std::string problem = changed_outside(
      before, root.snapshot(),
      {"/var/www/html/verbose.log", "/var/www/html/bootlog.log", "/var/www/html/damvex_err.log"});
  if (!problem.empty()) {
    fuzz_fail("reading the event log changed files: " + problem);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("tank_overrides", [&] {
    switch (data[0] % 3) {
      case 0:
        overrides_file(root, text, true);
        break;
      case 1:
        overrides_file(root, text, false);
        break;
      default:
        event_log(root, text);
    }
  });
  return 0;
}
