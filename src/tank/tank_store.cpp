#include "tank/tank_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/text/guarded.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

bool is_json_number(const Json& v) { return v.is_number(); }

std::mutex& append_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// State files whose damaged bytes could not be kept: they are not overwritten in this run.
Guarded<std::set<std::string>>& untouchable_states() {
  static auto* paths = new Guarded<std::set<std::string>>();
  return *paths;
}

bool truthy(const Json& v) {
  if (v.is_boolean()) {
    return v.get<bool>();
  }
  if (v.is_null()) {
    return false;
  }
  if (v.is_number_float()) {
    return v.get<double>() != 0.0;
  }
  if (v.is_number()) {
    return v.get<long long>() != 0 || (v.is_number_unsigned() && v.get<unsigned long long>() != 0);
  }
  if (v.is_string()) {
    return !v.get_ref<const std::string&>().empty();
  }
  if (v.is_array() || v.is_object()) {
    return !v.empty();
  }
  return true;
}

// The kinds of the state's typed members. A whole number lies within +-2^53, so that every
// reader's double of it converts back exactly; a count and a cycle number are whole from 0 below
// the largest int, so that the next one still fits.
enum class StateMemberKind { whole, count, number, text, flag, object };

struct StateMemberRule {
  const char* key;
  StateMemberKind kind;
  bool nullable = false;
};

constexpr double state_whole_limit = 9007199254740992.0;  // 2^53
constexpr double state_count_limit = 2147483646.0;

bool state_member_fits(const Json& v, StateMemberKind kind) {
  switch (kind) {
    case StateMemberKind::whole:
    case StateMemberKind::count: {
      if (!v.is_number()) {
        return false;
      }
      const double d = v.get<double>();
      const bool whole = v.is_number_integer() || d == std::trunc(d);
      if (!whole) {
        return false;
      }
      return kind == StateMemberKind::whole ? std::fabs(d) <= state_whole_limit : d >= 0 && d <= state_count_limit;
    }
    case StateMemberKind::number:
      return v.is_number() && std::isfinite(v.get<double>());
    case StateMemberKind::text:
      return v.is_string();
    case StateMemberKind::flag:
      return v.is_boolean();
    case StateMemberKind::object:
      return v.is_object();
  }
  return false;
}

const char* state_kind_name(StateMemberKind kind) {
  switch (kind) {
    case StateMemberKind::whole:
      return "ganze Zahl";
    case StateMemberKind::count:
      return "ganze Zahl ab 0";
    case StateMemberKind::number:
      return "Zahl";
    case StateMemberKind::text:
      return "Text";
    case StateMemberKind::flag:
      return "Ja/Nein";
    case StateMemberKind::object:
      return "Objekt";
  }
  return "";
}

// The members of `object` named by `rules` that hold another type: each is told once and then
// takes `fallback(key)` when that gives a value, or goes (it reads as missing).
template <class Fallback>
void mend_state_members(Json& object, std::initializer_list<StateMemberRule> rules, const std::string& where,
                        Fallback fallback) {
  for (const StateMemberRule& rule : rules) {
    const auto it = object.find(rule.key);
    if (it == object.end() || (rule.nullable && it->is_null()) || state_member_fits(*it, rule.kind)) {
      continue;
    }
    // A null stands for a missing member, as the other readers of outside documents take it.
    if (!it->is_null()) {
      report_json_member_type(tank_state_document, where + rule.key, state_kind_name(rule.kind));
    }
    if (std::optional<Json> value = fallback(rule.key)) {
      *it = std::move(*value);
    } else {
      object.erase(it);
    }
  }
}

std::optional<Json> state_member_gone(const char*) { return std::nullopt; }

// The inner records: the pending full, each training decision and the measurement anchor.
void mend_state_records(Json& state) {
  if (Json& pending = state["pending_full_cycle"]; pending.is_object()) {
    mend_state_members(pending,
                       {{"schema_version", StateMemberKind::whole},
                        {"status", StateMemberKind::text},
                        {"cycle_key", StateMemberKind::text},
                        {"cycle_id", StateMemberKind::whole},
                        {"cycle_started_ts", StateMemberKind::whole},
                        {"full_ts", StateMemberKind::whole},
                        {"full_score", StateMemberKind::number},
                        {"corrected_full_score", StateMemberKind::number},
                        {"delta_full_score", StateMemberKind::number},
                        {"context", StateMemberKind::object}},
                       "pending_full_cycle.", state_member_gone);
  }
  if (Json& decisions = state["training_decisions"]; decisions.is_object()) {
    for (auto it = decisions.begin(); it != decisions.end();) {
      const std::string where = "training_decisions." + it.key();
      if (!it->is_object()) {
        report_json_member_type(tank_state_document, where, "Objekt");
        it = decisions.erase(it);
        continue;
      }
      mend_state_members(*it,
                         {{"eligible", StateMemberKind::flag},
                          {"reason", StateMemberKind::text},
                          {"ts", StateMemberKind::number},
                          {"context", StateMemberKind::object}},
                         where + ".", state_member_gone);
      ++it;
    }
  }
  if (Json& anchor = state["active_measurement_anchor"]; anchor.is_object()) {
    mend_state_members(anchor,
                       {{"schema_version", StateMemberKind::whole},
                        {"cycle_key", StateMemberKind::text},
                        {"measurement_ts", StateMemberKind::whole},
                        {"target_fraction", StateMemberKind::number},
                        {"water_ml", StateMemberKind::number},
                        {"tank_capacity_ml", StateMemberKind::number},
                        {"corrected_score", StateMemberKind::number},
                        {"raw_score", StateMemberKind::number},
                        {"capacity_score_at_measurement", StateMemberKind::number, true},
                        {"session_id", StateMemberKind::text}},
                       "active_measurement_anchor.", state_member_gone);
  }
}

}  // namespace

std::string verzeichnis_tankberechnung() { return webserver_dateipfad() + "damvex_fuellstand"; }

TankPaths get_paths(const std::string& base_dir) {
  const std::string b = base_dir + "/";
  return TankPaths{.base = base_dir,
                   .state = b + tank_state_document,
                   .events = b + "damvex_fuellstand_events.jsonl",
                   .raw = b + "damvex_fuellstand_raw",
                   .classes = b + "damvex_fuellstand_classes.json",
                   .overrides = b + "damvex_fuellstand_cycle_overrides.json",
                   .measurement_overrides = b + "damvex_fuellstand_measurement_overrides.json",
                   .candidates = b + "damvex_fuellstand_candidates",
                   .measurements = b + "damvex_fuellstand_measurements.jsonl",
                   .references = b + "damvex_fuellstand_references.json"};
}

void _ensure_dir(const std::string& path) {
  // A stat first: every event passes here, and the command would fork a process each time.
  if (is_directory(path)) {
    return;
  }
  const CommandResult made = make_directory(path);
  if (made.rc != 0) {
    attach_verboselog("Fehler beim Erstellen des Verzeichnisses " + path + ": " + made.err);
  }
}

bool prepare_tank_folder(const std::string& path) {
  const auto real_folder = [&] {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (exists_no_follow(path) && !real_folder()) {
    const std::optional<std::string> kept = keep_damaged_file(path);
    if (!kept) {
      attach_bootlog("Tankdaten: " + base_name(path) + " ist kein Verzeichnis und nicht beiseitezulegen");
      return false;
    }
    attach_bootlog("Tankdaten: " + base_name(path) + " war kein Verzeichnis, beiseitegelegt als " + *kept);
  }
  if (!real_folder()) {
    _ensure_dir(path);
  }
  if (!real_folder()) {
    attach_bootlog("Tankdaten: Verzeichnis " + base_name(path) + " nicht anlegbar");
    return false;
  }
  return true;
}

void _append_jsonl(const std::string& path, const Json& obj) {
  const std::string line = json_text(obj, JsonFormat{.indent = std::nullopt, .sort_keys = true, .newline = true});
  // The analysis thread appends too; one writer at a time keeps the cut-back below sound.
  const std::lock_guard lock(append_lock());
  const UniqueFd fd = open_for_appending(path);
  if (!fd) {
    throw Error("Ereignisprotokoll " + path + " nicht beschreibbar: " + std::strerror(errno));
  }
  const off_t before = ::lseek(fd.get(), 0, SEEK_END);
  if (const int err = platform().fs.write(fd.get(), line); err != 0) {
    // A line cut short (a full card) would glue the next good line to its fragment.
    if (before >= 0 && ::ftruncate(fd.get(), before) == 0) {
      platform().fs.sync_file(fd.get());
    }
    throw Error("Schreiben in " + path + " fehlgeschlagen: " + std::strerror(err));
  }
  if (const int err = platform().fs.sync_file(fd.get()); err != 0) {
    throw Error("Sync von " + path + " fehlgeschlagen: " + std::strerror(err));
  }
}

long long _utc_ts() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform().clock.wall().time_since_epoch()).count();
}

std::optional<std::pair<long long, long long>> parse_cycle_key(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto whole = [](std::string_view part) -> std::optional<long long> {
    if (part.empty() || part[0] < '1' || part[0] > '9') {
      return std::nullopt;
    }
    long long v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size()) {
      return std::nullopt;
    }
    return v;
  };
  const std::optional<long long> id = whole(key.substr(0, colon));
  const std::optional<long long> started = whole(key.substr(colon + 1));
  if (!id || !started) {
    return std::nullopt;
  }
  return std::pair{*id, *started};
}

double clamp(double x, double lo, double hi) {
  if (x < lo) {
    return lo;
  }
  if (x > hi) {
    return hi;
  }
  return x;
}

std::optional<double> _median(std::vector<double> values) {
  if (values.empty()) {
    return std::nullopt;
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) {
    return values[n / 2];
  }
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double _ema_update(std::optional<double> old_ema, double new_value, double alpha) {
  if (!old_ema) {
    return new_value;
  }
  return (1 - alpha) * *old_ema + alpha * new_value;
}

std::vector<double> _sanitize_float_list(const Json& v, std::size_t max_len) {
  std::vector<double> out;
  if (!v.is_array()) {
    return out;
  }
  for (const Json& e : v) {
    // A number too large for a double reads as infinity, which the writer stores as null.
    if (is_json_number(e) && e.get<double>() > 0 && std::isfinite(e.get<double>())) {
      out.push_back(e.get<double>());
    }
  }
  if (out.size() > max_len) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(max_len));
  }
  return out;
}

Json initial_tank_state() {
  Json s = Json::object();
  s["schema_version"] = wassertank_datenbank_version;
  s["cycle_id"] = 0;
  s["capture_started"] = false;
  s["score_accum_persisted"] = 0.0;
  s["corrected_score_persisted"] = 0.0;
  s["delta_score_persisted"] = 0.0;
  s["last_ts"] = nullptr;
  s["algo_version"] = "v3-learning-1";
  s["algo_params"] = nullptr;
  s["full_scores_window"] = Json::array();
  s["full_ref_ema"] = nullptr;
  s["full_ref_median"] = nullptr;
  s["full_ref_valid_count"] = 0;
  s["delta_full_scores_window"] = Json::array();
  s["delta_full_ref_median"] = nullptr;
  s["delta_full_ref_valid_count"] = 0;
  s["rejected_streak"] = 0;
  s["rejected_scores_window"] = Json::array();
  s["pending_full_cycle"] = nullptr;
  s["training_decisions"] = Json::object();
  s["active_measurement_anchor"] = nullptr;
  s["cycle_moisture_context"] = false;
  return s;
}

std::vector<std::string> sanitize_tank_state(Json& state) {
  const Json initial = initial_tank_state();
  for (const auto& [key, value] : initial.items()) {
    if (!state.contains(key)) {
      state[key] = value;
    }
  }
  // The algorithm version is the migration's to judge; the lists, objects and the moisture flag
  // are mended below.
  mend_state_members(state,
                     {{"schema_version", StateMemberKind::whole},
                      {"cycle_id", StateMemberKind::count},
                      {"capture_started", StateMemberKind::flag},
                      {"score_accum_persisted", StateMemberKind::number},
                      {"corrected_score_persisted", StateMemberKind::number},
                      {"delta_score_persisted", StateMemberKind::number},
                      {"last_ts", StateMemberKind::whole, true},
                      {"algo_params", StateMemberKind::object, true},
                      {"full_ref_ema", StateMemberKind::number, true},
                      {"full_ref_median", StateMemberKind::number, true},
                      {"full_ref_valid_count", StateMemberKind::count},
                      {"delta_full_ref_median", StateMemberKind::number, true},
                      {"delta_full_ref_valid_count", StateMemberKind::count},
                      {"rejected_streak", StateMemberKind::count}},
                     "", [&](const char* key) { return std::optional<Json>(initial[key]); });
  mend_state_members(state,
                     {{"elapsed_wall_s_persisted", StateMemberKind::whole},
                      {"cycle_started_ts", StateMemberKind::whole, true},
                      {"eta_rate_ema", StateMemberKind::number},
                      {"last_full_cycle_key", StateMemberKind::text}},
                     "", state_member_gone);
  std::vector<std::string> changed;
  auto put = [&](const char* key, Json value) {
    // By the written text: a stored 2 that becomes 2.0 is a change too.
    if (json_text(state[key]) != json_text(value)) {
      changed.emplace_back(key);
    }
    state[key] = std::move(value);
  };
  for (const auto& [key, max_len] : {std::pair{"full_scores_window", 200}, std::pair{"delta_full_scores_window", 200},
                                     std::pair{"rejected_scores_window", 50}}) {
    put(key, Json(_sanitize_float_list(state[key], static_cast<std::size_t>(max_len))));
  }
  for (const char* key : {"pending_full_cycle", "active_measurement_anchor"}) {
    if (!state[key].is_object()) {
      put(key, nullptr);
    }
  }
  if (!state["training_decisions"].is_object()) {
    put("training_decisions", Json::object());
  }
  put("cycle_moisture_context", truthy(state["cycle_moisture_context"]));
  mend_state_records(state);
  return changed;
}

std::optional<Json> read_json_object_file(const std::string& path, std::string& error, std::size_t max_bytes,
                                          const char* not_object) {
  const std::optional<std::string> text = read_file_text(path, &error, max_bytes);
  if (!text) {
    return std::nullopt;
  }
  try {
    Json read = parse_json(*text);
    if (read.is_object()) {
      return read;
    }
    error = not_object;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return std::nullopt;
}

std::optional<std::string> keep_damaged_file(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(dir.size());
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = name.substr(stem.size());
  const LocalTime t = platform().clock.local(platform().clock.wall());
  const std::string base = stem + "_corrupt_" + std::to_string(t.year) + two_digits(t.month) + two_digits(t.day) + "_" +
                           two_digits(t.hour) + two_digits(t.minute) + two_digits(t.second);
  std::string kept = base + ext;
  for (int n = 2; exists_no_follow(dir + kept); ++n) {
    kept = base + "_" + std::to_string(n) + ext;
  }
  if (platform().fs.rename(path, dir + kept) != 0) {
    return std::nullopt;
  }
  if (!dir.empty()) {
    platform().fs.sync_directory(dir);
  }
  return kept;
}

Json load_state(const std::string& base_dir) {
  _ensure_dir(base_dir);
  const std::string path = get_paths(base_dir).state;
  if (exists_no_follow(path)) {
    std::string error;
    std::optional<Json> read;
    if (const std::optional<std::string> text = read_file_text(path, &error)) {
      try {
        read = parse_json(*text);
        if (!read->is_object()) {
          error = "kein JSON-Objekt";
          read.reset();
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (read) {
      const std::vector<std::string> changed = sanitize_tank_state(*read);
      if (!changed.empty()) {
        std::string keys;
        for (const std::string& k : changed) {
          keys += (keys.empty() ? "" : ", ") + k;
        }
        attach_verboselog("[Tank-Status]: Statusdatei bereinigt: " + keys);
      }
      return *read;
    }
    // A start must not fail on it, and the learnt reference in it must not be lost.
    const std::optional<std::string> kept = keep_damaged_file(path);
    attach_verboselog("Tank-Statusdatei " + path + " unlesbar: " + error);
    if (!kept) {
      untouchable_states().with([&](std::set<std::string>& s) { s.insert(path); });
      try {
        throw Error("Tank-Statusdatei " + path + " unlesbar und nicht zu sichern; sie bleibt bis zum Neustart");
      } catch (const Error&) {
        attach_exception();
      }
      return initial_tank_state();
    }
    attach_bootlog("Tank-Statusdatei unlesbar, neu angelegt (alte Datei gesichert als " + *kept + ")");
  }
  Json state = initial_tank_state();
  try {
    save_state(base_dir, state);
    write_succeeded(tank_state_writer);
  } catch (...) {
    rethrow_if_process_ended();
    report_write_failure(tank_state_writer);
  }
  return state;
}

void save_state(const std::string& base_dir, const Json& state) {
  _ensure_dir(base_dir);
  const std::string path = get_paths(base_dir).state;
  if (untouchable_states().get().contains(path)) {
    return;
  }
  _atomic_write_json(path, state);
}

void append_event(const std::string& base_dir, const nlohmann::json& event) {
  _ensure_dir(base_dir);
  _append_jsonl(get_paths(base_dir).events, event);
}

}  // namespace damvex
