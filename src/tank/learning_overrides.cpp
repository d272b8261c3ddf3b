// The owner's exclusions of tank cycles and weighed readings from the learning, and the refits
// of the published library and of every staged candidate that make an exclusion show at once.
#include "tank/learning_overrides.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/clock_mutex.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "tank/class_learning.hpp"
#include "tank/class_library.hpp"
#include "tank/cycle_accounting.hpp"
#include "tank/log_values.hpp"
#include "tank/manual_measurements.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// A library of 100 cycles stays far below this, as the library's own reads do.
constexpr std::size_t override_read_cap = 32 * 1024 * 1024;
// A longer reason is cut to this length, while a longer measurement id is refused, since a cut id
// would no longer match its reading.
constexpr std::size_t reason_code_points = 200;
constexpr std::size_t measurement_id_code_points = 400;
constexpr const char* default_reason = "manual_user_exclusion";
constexpr const char* not_an_object = "Root ist kein JSON-Objekt";

// One of the two override files: where it lies, its map member and the words of its lines.
struct OverrideFile {
  // Both paths are references into the `TankPaths` handed to `cycle_file` or `measurement_file`,
  // so an `OverrideFile` must not outlive it. Here it is built as a temporary for one call.
  const std::string& base;
  const std::string& path;
  const char* member;
  // Prefix of the verbose line; the reader's own error text is appended to it.
  const char* unreadable;
};

OverrideFile cycle_file(const TankPaths& paths) {
  return {paths.base, paths.overrides, "cycles", "[Tank-Analyse]: Zyklussperren unlesbar: "};
}

OverrideFile measurement_file(const TankPaths& paths) {
  return {paths.base, paths.measurement_overrides, "measurements", "[Tank-Analyse]: Messwertsperren unlesbar: "};
}

// The JSON library turns this brace list into an object, not an array, because every inner pair
// starts with a string.
Json empty_document(const char* member) { return Json{{"schema_version", 1}, {member, Json::object()}}; }

// The document, or none with the reason when a file stands there that cannot be used.
std::pair<std::optional<Json>, std::string> read_override_document(const OverrideFile& f) {
  // A missing file is the normal state before the first exclusion, so it yields an empty document
  // and no error.
  if (!check_file_exists(f.path)) {
    return {empty_document(f.member), ""};
  }
  std::string error;
  std::optional<Json> read = read_json_object_file(f.path, error, override_read_cap, not_an_object);
  if (read) {
    // Mended in memory only; the file stays as it is. Afterwards the map is certain to be an
    // object, so the callers may index and iterate it without asking again. Members other than the
    // map are left alone.
    if (!read->contains(f.member) || !(*read)[f.member].is_object()) {
      (*read)[f.member] = Json::object();
    }
    if (!read->contains("schema_version")) {
      (*read)["schema_version"] = 1;
    }
  }
  // An empty first half marks a file that exists but cannot be used. `load_document` turns that
  // into an empty document, while `save_document` takes it as the signal to put the file aside.
  return {std::move(read), error};
}

// Does not throw for an unusable file: it logs and goes on with the empty document, so until that
// file is mended or replaced no key counts as excluded.
Json load_document(const OverrideFile& f) {
  auto [document, error] = read_override_document(f);
  if (!document) {
    attach_verboselog(f.unreadable + error);
    return empty_document(f.member);
  }
  return std::move(*document);
}

void save_document(const OverrideFile& f, const Json& document) {
  // The file is read once more because the document alone does not tell whether it came from a
  // good file or is the empty substitute for a damaged one.
  if (!read_override_document(f).first) {
    // The save writes only what the load gave, the empty document: the owner's other exclusions
    // would be gone, and their cycles and readings back in the learning unasked.
    const std::optional<std::string> kept = keep_damaged_file(f.path);
    // Throwing here, before anything is written, leaves the damaged file in place as the only copy
    // of the exclusions.
    if (!kept) {
      throw Error("Sperrdatei " + f.path + " unlesbar und nicht zu sichern; sie bleibt unveraendert");
    }
    attach_verboselog("[Tank-Analyse]: beschaedigte Sperrdatei gesichert als " + *kept);
  }
  // Built anew so that the stamped members and the map come first. The document's remaining
  // members follow in their own order.
  Json out = Json::object();
  out["schema_version"] = 1;
  out["updated_ts"] = _utc_ts();
  const auto map = document.find(f.member);
  // A document handed in without a usable map is written with an empty one, so the file keeps the
  // shape the reader expects.
  out[f.member] = map != document.end() && map->is_object() ? *map : Json::object();
  for (const auto& [key, value] : document.items()) {
    // The document's old `schema_version` and `updated_ts` are skipped here because `out` already
    // holds fresh ones; members this code does not know survive the rewrite.
    if (!out.contains(key)) {
      out[key] = value;
    }
  }
  // The directory has to exist before the atomic write can put a file into it.
  _ensure_dir(f.base);
  _atomic_write_json(f.path, out);
}

std::set<std::string> excluded_keys(const OverrideFile& f) {
  std::set<std::string> keys;
  const Json document = load_document(f);
  // The document is const, and indexing a const JSON object by a missing key is undefined;
  // `load_document` has made sure that the member is there.
  for (const auto& [key, entry] : document[f.member].items()) {
    // Only a real `false` excludes. A missing member becomes null and a 0 is a number, and neither
    // equals the boolean, so such an entry leaves its key in the learning.
    if (entry.is_object() && entry.value("use_for_learning", Json(nullptr)) == Json(false)) {
      keys.insert(key);
    }
  }
  return keys;
}

// Sets the exclusion entry, or removes it and keeps the order of the others.
void change_entry(const OverrideFile& f, const std::string& key, bool exclude, const std::string& request_id,
                  const std::string& reason) {
  // Load, change and save are three steps without a lock of their own. Both callers hold `mutex_`,
  // without which two changes at a time could lose one entry.
  Json document = load_document(f);
  Json& map = document[f.member];
  // Excluding the same key again replaces the whole entry, so its time, request id and reason are
  // those of the last request.
  if (exclude) {
    Json entry = Json::object();
    entry["use_for_learning"] = false;
    entry["updated_ts"] = _utc_ts();
    entry["request_id"] = request_id;
    entry["reason"] = reason;
    map[key] = std::move(entry);
  } else {
    // Erasing a key that is not there changes nothing in the map, but the file is still saved with
    // a new time stamp.
    map.erase(key);
  }
  save_document(f, document);
}

std::string given_reason(const std::string& reason) {
  // The default is put in before the cut, so a stored reason is not empty when the caller gave
  // none.
  return utf8_prefix(reason.empty() ? default_reason : reason, reason_code_points);
}

// Gives 0 for a missing member, for one that is no integer, and for an unsigned value above the
// range of `long long`, which would otherwise turn negative in the conversion.
long long integer_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<unsigned long long>() > 9223372036854775807ULL)) {
    return 0;
  }
  return it->get<long long>();
}

// A time stamp of an event in whole seconds: none for a missing or zero value, and for one that
// is no number of seconds at all (1e400, a text).
Json time_value(const Json& e, const char* key) {
  const auto it = e.find(key);
  if (it == e.end() || !it->is_number()) {
    return nullptr;
  }
  long long ts = 0;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // The bound lies just below 2^63 (about 9.22e18), so the cast that follows cannot overflow,
    // which would be undefined.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) {
      return nullptr;
    }
    // The fraction is cut off, not rounded: 1000.9 becomes 1000, and 0.7 becomes 0 and therefore
    // counts as no time.
    ts = static_cast<long long>(v);
  } else if (!it->is_number_unsigned() || it->get<unsigned long long>() <= 9223372036854775807ULL) {
    ts = it->get<long long>();
  }
  // An unsigned value too large for `long long` took neither branch above and arrives here as 0,
  // hence as null.
  return ts == 0 ? Json(nullptr) : Json(ts);
}

// An event without a numeric `ts` gets 0.0 and so sorts ahead of the events with a positive time;
// a later verdict with a time then overrules it.
double sort_time(const Json& e) {
  const auto it = e.find("ts");
  return it != e.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The key is looked up at the top level first and then under `context`, where for example a
// recorded manual reading carries it.
std::string event_cycle_key(const Json& e) {
  if (std::string key = text_member(e, "cycle_key"); !key.empty()) {
    return key;
  }
  const auto context = e.find("context");
  return context != e.end() && context->is_object() ? text_member(*context, "cycle_key") : std::string();
}

// Returns copies of the objects and drops every other element. The callers can therefore change
// the list while the library it came from stays as loaded, and may call `value` on each element,
// which throws on a non-object.
std::vector<Json> object_list(const Json& library, const char* key) {
  std::vector<Json> out;
  const auto it = library.find(key);
  if (it != library.end() && it->is_array()) {
    for (const Json& e : *it) {
      if (e.is_object()) {
        out.push_back(e);
      }
    }
  }
  return out;
}

// Counts the elements as they stand in the array, without the object filter of `object_list`.
std::size_t list_size(const Json& library, const char* key) {
  const auto it = library.find(key);
  return it != library.end() && it->is_array() ? it->size() : 0;
}

// Puts `element` in place of the one with its key, or appends it.
void put_by_key(std::vector<Json>& list, const char* member, const Json& element) {
  // An element without the member has the key null and would replace the first entry that lacks it
  // too, so callers pass elements that carry their key.
  const Json key = element.value(member, Json(nullptr));
  for (Json& e : list) {
    if (e.value(member, Json(nullptr)) == key) {
      e = element;
      return;
    }
  }
  list.push_back(element);
}

// The result is a copy and stays valid after the library it was found in is gone.
std::optional<Json> find_by_key(const Json& library, const char* list, const char* member, const std::string& key) {
  for (const Json& e : object_list(library, list)) {
    if (e.value(member, Json(nullptr)) == Json(key)) {
      return e;
    }
  }
  return std::nullopt;
}

// Turns an unusable candidate into an `Error`, so that the catch in the callers' loops skips this
// one candidate and goes on with the next.
Json read_candidate_document(const std::string& path) {
  std::string error;
  std::optional<Json> candidate = read_json_object_file(path, error, override_read_cap, not_an_object);
  if (!candidate) {
    throw Error(error);
  }
  return std::move(*candidate);
}

// The fallback keeps the new version string from starting with a bare suffix when the candidate
// names no version.
std::string candidate_version(const Json& candidate) {
  const std::string version = text_member(candidate, "model_version");
  return version.empty() ? "candidate" : version;
}

}  // namespace

Json CycleOverrideResult::json() const {
  Json j = Json::object();
  // Null stands for a cycle without any verdict, which is different from `false`, a cycle judged
  // not eligible.
  j["automatic_eligible"] = automatic_eligible ? Json(*automatic_eligible) : Json(nullptr);
  j["restored_to_model"] = restored_to_model;
  j["training_cycles"] = training_cycles;
  j["training_observations"] = training_observations;
  return j;
}

Json MeasurementOverrideResult::json() const {
  Json j = Json::object();
  j["excluded"] = excluded;
  j["training_cycles"] = training_cycles;
  j["training_observations"] = training_observations;
  return j;
}

CycleOverrides tank_load_cycle_overrides(const TankPaths& paths) { return load_document(cycle_file(paths)); }
MeasurementOverrides tank_load_measurement_overrides(const TankPaths& paths) {
  return load_document(measurement_file(paths));
}
void tank_save_cycle_overrides(const TankPaths& paths, CycleOverrides overrides) {
  save_document(cycle_file(paths), overrides);
}
void tank_save_measurement_overrides(const TankPaths& paths, MeasurementOverrides overrides) {
  save_document(measurement_file(paths), overrides);
}

std::set<std::string> tank_excluded_cycle_keys(const TankPaths& paths) { return excluded_keys(cycle_file(paths)); }
bool tank_cycle_is_excluded(const TankPaths& paths, const std::string& cycle_key) {
  return tank_excluded_cycle_keys(paths).contains(cycle_key);
}
std::set<std::string> tank_excluded_measurement_ids(const TankPaths& paths) {
  return excluded_keys(measurement_file(paths));
}
bool tank_measurement_is_excluded(const TankPaths& paths, const std::string& measurement_id) {
  // The empty id is answered first and costs no read of the file.
  return !measurement_id.empty() && tank_excluded_measurement_ids(paths).contains(measurement_id);
}
bool tank_measurement_is_excluded(const TankPaths& paths, const Json& measurement) {
  return tank_measurement_is_excluded(paths, tank_measurement_id(measurement));
}

// Waits until the class analyses running at the moment of the call have finished or the common
// time limit is over. It returns normally in both cases and does not say which, so callers must
// not take it as proof that none is running.
void TankClassLearning::_wait_for_all_class_analyses() {
  std::vector<std::shared_ptr<Event>> running;
  {
    // The events are copied under the lock and waited for without it, so `bookkeeping_` stays free
    // during the wait. The shared pointers keep each event alive even if its map entry goes
    // meanwhile.
    const std::lock_guard lock(bookkeeping_);
    for (const auto& [key, done] : _analysis_threads) {
      running.push_back(done);
    }
  }
  Clock& clock = platform().clock;
  // One deadline for all of them, at least a second away. With a limit of 10 s and a first
  // analysis that takes 7 s, 3 s remain for all the others together.
  const double deadline = clock.monotonic() + std::max(1.0, tuning_.learning_join_timeout_s);
  for (const std::shared_ptr<Event>& done : running) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) {
      return;
    }
    done->wait(left);
  }
}

// Replays the logged events of one cycle in time order to find the verdict reached without the
// owner and the time the tank was full. The last boolean verdict wins, and a stored training
// decision overrules them all. Without any verdict, `eligible` stays null.
Json TankClassLearning::_automatic_cycle_metadata(const std::string& cycle_key) {
  const std::lock_guard lock(mutex_);
  // The current log does not match the pattern of the rotated ones; each file counts once.
  std::vector<std::string> files = list_files(paths_.base + "/events*.jsonl");
  files.push_back(paths_.events);
  // `std::unique` removes only neighbouring duplicates, so the list must be sorted first. A file
  // counted twice would replay its events twice.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::vector<Json> events;
  for (const std::string& path : files) {
    if (!check_file_exists(path)) {
      continue;
    }
    try {
      for_each_file_line(path, [&](std::string_view line) {
        Json e;
        // A line that does not parse, such as one cut off in the middle, is passed over, and the
        // rest of the file still counts.
        try {
          e = parse_json(line);
        } catch (const std::exception&) {
          return;
        }
        if (e.is_object() && event_cycle_key(e) == cycle_key) {
          events.push_back(std::move(e));
        }
      });
    } catch (const Error& e) {
      // An unreadable file costs only its own events; the verdict is then formed from the other
      // files.
      attach_verboselog("[Tank-Analyse]: Ereignisdatei fuer Zyklusfreigabe unlesbar " + path + ": " + e.what());
    }
  }
  // Stable, so events with the same time stay in the order they were read, and of two verdicts in
  // the same second the later line decides.
  std::stable_sort(events.begin(), events.end(),
                   [](const Json& a, const Json& b) { return sort_time(a) < sort_time(b); });
  Json eligible = nullptr;
  Json full_ts = nullptr;
  for (const Json& e : events) {
    const std::string type = text_member(e, "type");
    if (type == "tank_full") {
      // Each `tank_full` with a usable time replaces the earlier one, whereas a validation below
      // only fills a gap. A full event at 1000 validated at 1300 therefore keeps 1000.
      if (Json ts = time_value(e, "ts"); !ts.is_null()) {
        full_ts = std::move(ts);
      }
      // Anything but a boolean leaves the verdict reached so far untouched.
      if (const Json accepted = e.value("accepted_for_ref", Json(nullptr)); accepted.is_boolean()) {
        eligible = accepted;
      }
    } else if (type == "tank_full_validated") {
      if (full_ts.is_null()) {
        full_ts = time_value(e, "full_ts");
        if (full_ts.is_null()) {
          full_ts = time_value(e, "ts");
        }
      }
      if (const Json training = e.value("training_eligible", Json(nullptr)); training.is_boolean()) {
        eligible = training;
      }
    } else if (type == "tank_cycle_discarded") {
      // A discard revokes an earlier acceptance but keeps `full_ts`; a validation that comes later
      // in time can still make the cycle eligible again.
      eligible = false;
    }
  }
  if (const std::optional<Json> decision = cycles_._training_decision(cycle_key)) {
    const Json decided = decision->value("eligible", Json(nullptr));
    // As soon as a decision exists, the verdict is no longer open: one without a boolean
    // `eligible` counts as not eligible.
    eligible = decided.is_boolean() && decided.get<bool>();
  }
  // A key that does not parse gives the id 0 and the start 0.
  const auto numbers = parse_cycle_key(cycle_key).value_or(std::pair<long long, long long>{0, 0});
  Json meta = Json::object();
  meta["cycle_key"] = cycle_key;
  meta["cycle_id"] = numbers.first;
  meta["cycle_started_ts"] = numbers.second;
  meta["eligible"] = eligible;
  meta["full_ts"] = full_ts;
  return meta;
}

// Checks the key, saves the change, refits the library and the candidates, then writes the event
// and the log line. An invalid key throws before anything is changed. `mutex_` must be recursive,
// because the methods called from here lock it again on the same thread.
CycleOverrideResult TankClassLearning::set_cycle_learning_override(const std::string& cycle_key, bool exclude,
                                                                  const std::string& request_id,
                                                                  const std::string& reason) {
  const std::lock_guard lock(mutex_);
  const std::string key = trim(cycle_key);
  const std::optional<std::pair<long long, long long>> numbers = parse_cycle_key(key);
  if (!numbers) {
    throw Error("Ungueltiger Tankzyklus-Schluessel");
  }
  const std::string why = given_reason(reason);
  // Must come before the refit: loading and fitting consult the saved exclusions, so with the
  // order reversed the refit would still see the old state. If the refit throws, the change stays
  // saved and no event is written.
  change_entry(cycle_file(paths_), key, exclude, request_id, why);
  const CycleOverrideResult result = _refit_library_after_cycle_override(key, !exclude);
  Json context = Json::object();
  context["request_id"] = request_id;
  context["reason"] = why;
  const Json members = result.json();
  // The result's members are laid flat into the event's context beside the request id and the
  // reason.
  for (const auto& [k, v] : members.items()) {
    context[k] = v;
  }
  event({{"type", exclude ? "tank_cycle_manually_excluded" : "tank_cycle_manual_exclusion_removed"},
         {"cycle_id", numbers->first},
         {"cycle_key", key},
         {"context", context}});
  attach_verboselog("[Tank-Analyse]: manuelle Zyklusfreigabe cycle_key=" + key +
                    " aktion=" + (exclude ? "sperren" : "zuruecksetzen") +
                    " automatisch=" + tank_log_value(context["automatic_eligible"]) +
                    " im_modell=" + tank_log_value(Json(result.restored_to_model)));
  return result;
}

// Refits the published library, then every candidate, after the override file has been changed. A
// released cycle is rebuilt from its raw file, and only if the automatic verdict is positive;
// releasing it does not force it into the model.
CycleOverrideResult TankClassLearning::_refit_library_after_cycle_override(const std::string& key, bool restoring) {
  const std::lock_guard lock(mutex_);
  // Comes before `library_lock_` is taken, so that a running analysis which needs that lock can
  // still finish.
  _wait_for_all_class_analyses();
  // The refits read the raw file of every training cycle again.
  const MainWatchdogBlockScope block("Tank-Klassenanalyse");
  const std::lock_guard library_guard(library_lock_);
  // The same inputs serve the load, the library's fit and the candidates' fits, so all of them are
  // judged against one state.
  const LearningInputs in = inputs_of(*snapshot());
  // The load sanitises: an excluded cycle and its observations have left the library here.
  const ClassLibrary library = load_library(in, cycle_id());
  const RawCyclePath raw_path = [this](long long i, long long s) { return _raw_cycle_path(i, s); };
  std::vector<Json> cycles;
  for (const Json& c : object_list(library, "training_cycles")) {
    cycles.push_back(normalize_training_cycle(c, raw_path));
  }
  const std::vector<Json> observations = object_list(library, "training_observations");
  const Json meta = _automatic_cycle_metadata(key);
  CycleOverrideResult result;
  if (meta["eligible"].is_boolean()) {
    result.automatic_eligible = meta["eligible"].get<bool>();
  }
  bool put_back = false;
  const Json& full_ts = meta["full_ts"];
  // Comparing the optional with `true` also rules out the cycle without a verdict. The time the
  // tank was full is needed as the end of the raw data to be summed.
  if (restoring && result.automatic_eligible == true && full_ts.is_number() && full_ts.get<double>() > 0) {
    const long long id = meta["cycle_id"].get<long long>();
    const long long started = meta["cycle_started_ts"].get<long long>();
    const long long until = full_ts.get<long long>();
    const CycleAggregate a = aggregate_raw_cycle(raw_path(id, started), id, started, until);
    // With no raw amounts left for the cycle there is nothing to learn from, so it is not put
    // back, and the result says so.
    if (a.raw_total > 0 && !a.classes.empty()) {
      // Replaces an entry with the same key, so a cycle that is still in the library is not
      // counted twice.
      put_by_key(cycles, "cycle_key", training_cycle_of(key, id, started, until, a));
      put_back = true;
    }
  }
  // Taken once, so the new versions of the library and of all candidates carry the same time.
  const std::string now = std::to_string(_utc_ts());
  // A failing fit ends the operation; the saved exclusion still acts at the next load.
  const ClassLibrary fitted = fit_class_library(
      library, cycles, observations, now + (restoring ? "-manual-cycle-restore" : "-manual-cycle-exclude"), in);
  _atomic_write_json(paths_.classes, fitted);
  // In the model only when the fit kept it: its plausibility window, or a reference that began
  // after the cycle, may leave it out.
  result.restored_to_model = put_back && find_by_key(fitted, "training_cycles", "cycle_key", key).has_value();
  result.training_cycles = list_size(fitted, "training_cycles");
  result.training_observations = list_size(fitted, "training_observations");

  // Taken from the fitted library, not from the entry built above, so the candidates get the cycle
  // as the fit left it, and get none when the fit dropped it.
  const std::optional<Json> restored =
      restoring && result.restored_to_model ? find_by_key(fitted, "training_cycles", "cycle_key", key) : std::nullopt;
  for (const std::string& path : list_files(paths_.candidates + "/class_candidate_*.json")) {
    // Inside the loop, so one broken candidate keeps its old file and the others are still
    // refitted.
    try {
      const Json candidate = read_candidate_document(path);
      std::vector<Json> candidate_cycles = object_list(candidate, "training_cycles");
      if (restored) {
        put_by_key(candidate_cycles, "cycle_key", *restored);
      }
      // An excluded cycle leaves through the fit's own filter.
      _atomic_write_json(path, fit_class_library(candidate, candidate_cycles,
                                                 object_list(candidate, "training_observations"),
                                                 candidate_version(candidate) + "-manual-override-" + now, in));
    } catch (const std::exception& e) {
      // Has to stand before the logging: an exception that marks the end of the process must go on
      // up and not pass as a failed candidate.
      rethrow_if_process_ended();
      attach_verboselog("[Tank-Analyse]: Kandidat nach Zyklussperre nicht aktualisiert " + path + ": " + e.what());
    }
  }

  // `register_manual_measurement` refuses the readings of an excluded cycle. Now that the
  // exclusion is gone from the file, they are offered again; those already in the library are
  // recognised by their id.
  if (restored && check_file_exists(paths_.measurements)) {
    try {
      for (const Json& reading : read_json_objects(paths_.measurements).value_or(std::vector<Json>{})) {
        if (reading.value("cycle_key", Json(nullptr)) == Json(key)) {
          register_manual_measurement(reading, true);
        }
      }
    } catch (const std::exception& e) {
      rethrow_if_process_ended();
      attach_verboselog("[Tank-Analyse]: Messanker nach Freigabe nicht wiederhergestellt cycle_key=" + key + ": " +
                        e.what());
    }
  }
  return result;
}

// Excludes or releases a single reading and refits. On release the reading goes through the
// ordinary registration again and must pass all its checks, so a release can succeed without the
// reading returning to the library.
MeasurementOverrideResult TankClassLearning::set_measurement_learning_override(const std::string& measurement_id,
                                                                              bool exclude,
                                                                              const std::string& request_id,
                                                                              const std::string& reason) {
  const std::lock_guard lock(mutex_);
  const std::string id = trim(measurement_id);
  if (id.empty() || utf8_length(id) > measurement_id_code_points) {
    throw Error("Ungueltiger Tankmesswert-Schluessel");
  }
  // The reading must stand in the measurements file for a release as well as for an exclusion,
  // because the release registers it anew and the event needs its cycle. A file that cannot be
  // read throws here, before any change.
  const std::optional<Json> measurement = _manual_measurement_record(id);
  if (!measurement) {
    throw Error("Tankmesswert wurde nicht gefunden");
  }
  const std::string why = given_reason(reason);
  // Saved before the library is loaded and the reading registered, since both have to see the new
  // state; registration would still refuse a reading that is listed as excluded.
  change_entry(measurement_file(paths_), id, exclude, request_id, why);
  _wait_for_all_class_analyses();

  MeasurementOverrideResult result;
  result.excluded = exclude;
  std::optional<Json> restored;
  {
    const MainWatchdogBlockScope block("Tank-Klassenanalyse");
    const std::lock_guard library_guard(library_lock_);
    const ClassLibrary library = load_library(inputs_of(*snapshot()), cycle_id());
    std::vector<Json> observations = object_list(library, "training_observations");
    // Removed on release too. Registration stops early when it finds the id in the library, so an
    // old observation left there would keep the reading from being computed afresh.
    std::erase_if(observations, [&](const Json& o) { return o.value("observation_id", Json(nullptr)) == Json(id); });
    const ClassLibrary fitted = _fit_library_after_measurement_change(
        library, observations,
        std::to_string(_utc_ts()) + (exclude ? "-manual-measurement-exclude" : "-manual-measurement-restore"));
    // Written before the registration below, which loads the published library again and builds on
    // it.
    _atomic_write_json(paths_.classes, fitted);
    result.training_cycles = list_size(fitted, "training_cycles");
    result.training_observations = list_size(fitted, "training_observations");
    if (exclude) {
      // The running cycle may still be anchored on this reading; without this the exclusion would
      // reach the library but not the display's anchor.
      cycles_.messanker_der_messung_aufheben(id);
    } else {
      // Registering refits and writes the library once more when the reading is usable, and
      // anchors the running cycle on it again.
      register_manual_measurement(*measurement, true);
      // Loaded again because registration may have written a newer library; the counts from above
      // would then be out of date.
      const ClassLibrary published = load_library(inputs_of(*snapshot()), cycle_id());
      result.training_cycles = list_size(published, "training_cycles");
      result.training_observations = list_size(published, "training_observations");
      // Stays empty when registration refused the reading. The candidates then only lose the
      // observation and gain none.
      restored = find_by_key(published, "training_observations", "observation_id", id);
    }
    _sync_measurement_override_candidates(id, restored);
  }
  Json context = Json::object();
  context["measurement_id"] = id;
  context["request_id"] = request_id;
  context["reason"] = why;
  // A reading that lacks its cycle members is still reported, with the cycle id 0 and an empty
  // key.
  event({{"type", exclude ? "manual_measurement_manually_excluded" : "manual_measurement_manual_exclusion_removed"},
         {"cycle_id", integer_member(*measurement, "cycle_id")},
         {"cycle_key", text_member(*measurement, "cycle_key")},
         {"context", context}});
  attach_verboselog(std::string("[Tank-Analyse]: manueller Messwert ") +
                    (exclude ? "gesperrt" : "wieder freigegeben") + " measurement_id=" + id);
  return result;
}

// Serves the published library and the candidates alike. It returns the fitted document and leaves
// the writing to the caller.
ClassLibrary TankClassLearning::_fit_library_after_measurement_change(const ClassLibrary& library,
                                                                     const std::vector<Json>& observations,
                                                                     const std::string& model_version) {
  const std::lock_guard library_guard(library_lock_);
  const RawCyclePath raw_path = [this](long long i, long long s) { return _raw_cycle_path(i, s); };
  std::vector<Json> cycles;
  for (const Json& c : object_list(library, "training_cycles")) {
    cycles.push_back(normalize_training_cycle(c, raw_path));
  }
  try {
    return fit_class_library(library, cycles, observations, model_version, inputs_of(*snapshot()));
  } catch (const NoCapacityError&) {
    // With training data present, a missing capacity is a real failure and goes on up. Without
    // any, it is the expected outcome, for instance when the only observation was just excluded
    // and no cycle is in the library.
    if (!cycles.empty() || !observations.empty()) {
      throw;
    }
    // Starts from a copy, so members other than the five set here keep their values. The null
    // capacity reads as "none" in `tank_manual_capacity_score`.
    Json emptied = library;
    emptied["model_version"] = model_version;
    emptied["capacity_raw_score"] = nullptr;
    emptied["classes"] = Json::object();
    emptied["training_cycles"] = Json::array();
    emptied["training_observations"] = Json::array();
    return emptied;
  }
}

// Brings every candidate to the same state for one reading: its observation is taken out first and
// then, if it was restored, appended once.
void TankClassLearning::_sync_measurement_override_candidates(const std::string& measurement_id,
                                                             const std::optional<Json>& restored) {
  const std::lock_guard library_guard(library_lock_);
  const std::string now = std::to_string(_utc_ts());
  for (const std::string& path : list_files(paths_.candidates + "/class_candidate_*.json")) {
    try {
      const Json candidate = read_candidate_document(path);
      std::vector<Json> observations = object_list(candidate, "training_observations");
      // Unconditional, so a candidate that already held the observation does not end up with two
      // of the same id.
      std::erase_if(observations,
                    [&](const Json& o) { return o.value("observation_id", Json(nullptr)) == Json(measurement_id); });
      if (restored) {
        observations.push_back(*restored);
      }
      _atomic_write_json(path, _fit_library_after_measurement_change(
                                   candidate, observations, candidate_version(candidate) + "-measurement-override-" + now));
    } catch (const std::exception& e) {
      rethrow_if_process_ended();
      attach_verboselog("[Tank-Analyse]: Kandidat nach Messwertsperre nicht aktualisiert " + path + ": " + e.what());
    }
  }
}

}  // namespace damvex
