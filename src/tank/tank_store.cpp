/*
 * Turns the tank's state file into a `TankState` and back, and appends events as lines of JSON.
 * Reading goes through `load_state`, which parses the file and lets `sanitize_tank_state` bring
 * the members into their kinds; `tank_state_of` then relies on that mending for its typed reads.
 * Writing runs the other way through `tank_state_json`, which follows the record's member order,
 * so that unknown members and the spelling of unchanged stored numbers survive. The table in
 * `first_block` drives both directions. An unreadable file is put aside before a new one takes its
 * place; where that fails, the path goes into `untouchable_states` and `save_state` leaves it
 * alone. Appends take turns behind one process-wide lock.
 */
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
#include "foundation/logs/planted_entries.hpp"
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

// Allocated once and not freed, so that a thread still appending while the process exits does not
// meet a destroyed mutex.
std::mutex& append_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// State files whose damaged bytes could not be kept: they are not overwritten in this run.
Guarded<std::set<std::string>>& untouchable_states() {
  static auto* paths = new Guarded<std::set<std::string>>();
  return *paths;
}

// Reads a flag from whatever type the file holds: null, 0, 0.0, "", [] and {} count as false,
// everything else as true. A text is judged by its length alone, so "false" counts as true.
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

// With `nullable` a null is a value of its own and stays. Without it a null counts as a missing
// member: it takes the fallback or goes, and is not reported.
struct StateMemberRule {
  const char* key;
  StateMemberKind kind;
  bool nullable = false;
};

constexpr double state_whole_limit = 9007199254740992.0;  // 2^53
constexpr double state_count_limit = 2147483646.0;

// Judges the value and not its spelling: 2 and 2.0 both pass as whole, 2.5 does not. An infinite
// number equals its own truncation and so gets past the whole test, but then fails the range.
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

// The wording of the expected kind for the type report, in German as the other log texts are.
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
  // Three cases need no mending: the member is absent, it is a permitted null, or it already fits.
  for (const StateMemberRule& rule : rules) {
    const auto it = object.find(rule.key);
    if (it == object.end() || (rule.nullable && it->is_null()) || state_member_fits(*it, rule.kind)) {
      continue;
    }
    // A null stands for a missing member, as the other readers of outside documents take it.
    if (!it->is_null()) {
      // `where` is the path in front of the key, so the report names the place, such as
      // "pending_full_cycle.cycle_id"; for the outermost members it is empty.
      report_json_member_type(tank_state_document, where + rule.key, state_kind_name(rule.kind));
    }
    if (std::optional<Json> value = fallback(rule.key)) {
      *it = std::move(*value);
    } else {
      // Erasing from an ordered object shifts the members behind it, so `it` is not used
      // afterwards; the next rule looks its key up anew.
      object.erase(it);
    }
  }
}

// The fallback for members without a default: giving no value makes `mend_state_members` erase the
// member, which the record then reads as none.
std::optional<Json> state_member_gone(const char*) { return std::nullopt; }

// The inner records: the pending full, each training decision and the measurement anchor.
void mend_state_records(Json& state) {
  // `[]` would add a missing key as null. `sanitize_tank_state` has filled in the first block
  // before it calls this, so the lookups here only find members. A value that is no object has no
  // inner members to mend and is passed over.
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
    // The iterator advances by hand, because `erase` already returns the next decision; a step in
    // the loop head would skip that one.
    for (auto it = decisions.begin(); it != decisions.end();) {
      // Copied before the erase below, which takes the key away with the entry.
      const std::string where = "training_decisions." + it.key();
      if (!it->is_object()) {
        report_json_member_type(tank_state_document, where, "Objekt");
        it = decisions.erase(it);
        continue;
      }
      // A decision with a wrong member loses only that member and stays under its cycle key. Only
      // an entry that is no object goes as a whole.
      mend_state_members(*it,
                         {{"eligible", StateMemberKind::flag},
                          {"reason", StateMemberKind::text},
                          {"ts", StateMemberKind::number},
                          {"context", StateMemberKind::object}},
                         where + ".", state_member_gone);
      ++it;
    }
  }
  // In the anchor only `capacity_score_at_measurement` may be null and keeps it; a null in another
  // member listed here is removed without a report.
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


// The state's members as the load has mended them: each is of its kind, a whole number within 2^53.
long long whole_value(const Json& v) {
  // Counts on the mended range: a decimal such as 2.0 has no fraction left to lose, and within the
  // limits of `state_member_fits` the conversions to long long cannot overflow. An unchecked value
  // must not come here.
  if (v.is_number_unsigned()) {
    return static_cast<long long>(v.get<unsigned long long>());
  }
  if (v.is_number_integer()) {
    return v.get<long long>();
  }
  return static_cast<long long>(v.get<double>());
}

// Keeps the file's JSON value beside the number: 2.0 is calculated with as 2 and still goes back
// as 2.0 while nobody sets the member.
StoredNumber<long long> read_whole(const Json& v) { return StoredNumber<long long>::as_read(whole_value(v), v); }
StoredNumber<double> read_number(const Json& v) { return StoredNumber<double>::as_read(v.get<double>(), v); }
// A null is kept as the spelling too, so it goes back as null until a value is set.
StoredNumber<std::optional<long long>> read_optional_whole(const Json& v) {
  return StoredNumber<std::optional<long long>>::as_read(
      v.is_null() ? std::nullopt : std::optional<long long>(whole_value(v)), v);
}
StoredNumber<std::optional<double>> read_optional_number(const Json& v) {
  return StoredNumber<std::optional<double>>::as_read(
      v.is_null() ? std::nullopt : std::optional<double>(v.get<double>()), v);
}
std::optional<Json> read_record(const Json& v) { return v.is_object() ? std::optional<Json>(v) : std::nullopt; }

// A value the program set: a whole number as an integer, any other as a decimal.
Json plain_json(long long v) { return Json(v); }
Json plain_json(double v) { return Json(v); }
template <class T>
Json plain_json(const std::optional<T>& v) {
  return v ? plain_json(*v) : Json(nullptr);
}
template <class T>
Json number_json(const StoredNumber<T>& n) {
  // The spelling wins as long as it is there, and assigning a value clears it. A `cycle_id` read
  // as 2.0 is written as 2.0; after `cycle_id = 3` it is written as 3.
  return n.spelling() ? *n.spelling() : plain_json(n.get());
}
Json record_json(const std::optional<Json>& record) { return record ? *record : Json(nullptr); }

// One row ties a key to the field it fills and to the way back. `read` expects a value that has
// been mended, since the typed `get` calls throw on another type.
struct FirstBlockMember {
  const char* key;
  void (*read)(TankState&, const Json&);
  Json (*write)(const TankState&);
};

// The first block in its order.
const std::vector<FirstBlockMember>& first_block() {
  // Built on first use and not freed. The row order is the member order of a new state, and of the
  // members that `tank_state_of` has to add. A new first-block member needs its field in
  // `TankState` and a row here; without the row a key in the file would land among the unknown
  // members. Members that need a type check also need their rule in `sanitize_tank_state`.
  static const auto* members = new std::vector<FirstBlockMember>{
      {"schema_version", [](TankState& s, const Json& v) { s.schema_version = read_whole(v); },
       [](const TankState& s) { return number_json(s.schema_version); }},
      {"cycle_id", [](TankState& s, const Json& v) { s.cycle_id = read_whole(v); },
       [](const TankState& s) { return number_json(s.cycle_id); }},
      {"capture_started", [](TankState& s, const Json& v) { s.capture_started = v.get<bool>(); },
       [](const TankState& s) { return Json(s.capture_started); }},
      {"score_accum_persisted", [](TankState& s, const Json& v) { s.score_accum_persisted = read_number(v); },
       [](const TankState& s) { return number_json(s.score_accum_persisted); }},
      {"corrected_score_persisted", [](TankState& s, const Json& v) { s.corrected_score_persisted = read_number(v); },
       [](const TankState& s) { return number_json(s.corrected_score_persisted); }},
      {"delta_score_persisted", [](TankState& s, const Json& v) { s.delta_score_persisted = read_number(v); },
       [](const TankState& s) { return number_json(s.delta_score_persisted); }},
      {"last_ts", [](TankState& s, const Json& v) { s.last_ts = read_optional_whole(v); },
       [](const TankState& s) { return number_json(s.last_ts); }},
      {"algo_version", [](TankState& s, const Json& v) { s.algo_version = v; },
       [](const TankState& s) { return s.algo_version; }},
      {"algo_params", [](TankState& s, const Json& v) { s.algo_params = v; },
       [](const TankState& s) { return s.algo_params; }},
      {"full_scores_window", [](TankState& s, const Json& v) { s.full_scores_window = v.get<std::vector<double>>(); },
       [](const TankState& s) { return Json(s.full_scores_window); }},
      {"full_ref_ema", [](TankState& s, const Json& v) { s.full_ref_ema = read_optional_number(v); },
       [](const TankState& s) { return number_json(s.full_ref_ema); }},
      {"full_ref_median", [](TankState& s, const Json& v) { s.full_ref_median = read_optional_number(v); },
       [](const TankState& s) { return number_json(s.full_ref_median); }},
      {"full_ref_valid_count", [](TankState& s, const Json& v) { s.full_ref_valid_count = read_whole(v); },
       [](const TankState& s) { return number_json(s.full_ref_valid_count); }},
      {"delta_full_scores_window",
       [](TankState& s, const Json& v) { s.delta_full_scores_window = v.get<std::vector<double>>(); },
       [](const TankState& s) { return Json(s.delta_full_scores_window); }},
      {"delta_full_ref_median", [](TankState& s, const Json& v) { s.delta_full_ref_median = read_optional_number(v); },
       [](const TankState& s) { return number_json(s.delta_full_ref_median); }},
      {"delta_full_ref_valid_count", [](TankState& s, const Json& v) { s.delta_full_ref_valid_count = read_whole(v); },
       [](const TankState& s) { return number_json(s.delta_full_ref_valid_count); }},
      {"rejected_streak", [](TankState& s, const Json& v) { s.rejected_streak = read_whole(v); },
       [](const TankState& s) { return number_json(s.rejected_streak); }},
      {"rejected_scores_window",
       [](TankState& s, const Json& v) { s.rejected_scores_window = v.get<std::vector<double>>(); },
       [](const TankState& s) { return Json(s.rejected_scores_window); }},
      {"pending_full_cycle",
       [](TankState& s, const Json& v) {
         // Only an object becomes a record. Anything else means that no report is waiting, which
         // the writer below turns into null again.
         s.pending_full_cycle = v.is_object() ? std::optional(pending_full_cycle_of(v)) : std::nullopt;
       },
       [](const TankState& s) {
         return s.pending_full_cycle ? pending_full_cycle_json(*s.pending_full_cycle) : Json(nullptr);
       }},
      {"training_decisions", [](TankState& s, const Json& v) { s.training_decisions = v; },
       [](const TankState& s) { return s.training_decisions; }},
      {"active_measurement_anchor", [](TankState& s, const Json& v) { s.active_measurement_anchor = read_record(v); },
       [](const TankState& s) { return record_json(s.active_measurement_anchor); }},
      {"cycle_moisture_context", [](TankState& s, const Json& v) { s.cycle_moisture_context = v.get<bool>(); },
       [](const TankState& s) { return Json(s.cycle_moisture_context); }},
  };
  return *members;
}

// A null pointer means that the key is one of the later members or unknown to the program; the
// callers test for those next. The search is linear over the short table.
const FirstBlockMember* first_block_member(std::string_view key) {
  for (const FirstBlockMember& m : first_block()) {
    if (key == m.key) {
      return &m;
    }
  }
  return nullptr;
}

// A member after the first block as the state holds it; none while absent or for another key.
std::optional<Json> later_member_json(const TankState& s, std::string_view key) {
  // The key alone does not decide: a later member that is not set gives none, so that
  // `tank_state_json` writes nothing for it instead of a null.
  if (key == "elapsed_wall_s_persisted" && s.elapsed_wall_s_persisted()) {
    return number_json(*s.elapsed_wall_s_persisted());
  }
  if (key == "cycle_started_ts" && s.cycle_started_ts()) {
    return number_json(*s.cycle_started_ts());
  }
  if (key == "eta_rate_ema" && s.eta_rate_ema()) {
    return number_json(*s.eta_rate_ema());
  }
  if (key == "last_full_cycle_key" && s.last_full_cycle_key()) {
    return Json(*s.last_full_cycle_key());
  }
  return std::nullopt;
}

}  // namespace

// The folder name is joined without a separator, so the web server's path has to end in a slash.
std::string verzeichnis_tankberechnung() { return webserver_dateipfad() + "damvex_fuellstand"; }

// Only puts the names together; nothing on the disk is looked at or created. `base_dir` comes
// without a trailing slash, as one is added here.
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

// A failure is only logged and not returned. A caller that needs the folder notices at its own
// file operation, or checks for itself as `prepare_tank_folder` does.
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

// Makes sure that a real folder lies at `path`: something else at that name is put aside first,
// then the folder is created if it is missing. False tells the caller that the folder cannot be
// used; the boot log then has the reason.
bool prepare_tank_folder(const std::string& path) {
  const auto real_folder = [&] {
    struct stat st{};
    // `lstat` looks at the entry itself, so a link that leads to a folder does not count as one
    // and is put aside like a file.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (exists_no_follow(path) && !real_folder()) {
    const std::optional<std::string> kept = keep_damaged_file(path);
    // Must come before the creation, which cannot succeed while another entry holds the name.
    if (!kept) {
      attach_bootlog("Tankdaten: " + base_name(path) + " ist kein Verzeichnis und nicht beiseitezulegen");
      return false;
    }
    attach_bootlog("Tankdaten: " + base_name(path) + " war kein Verzeichnis, beiseitegelegt als " + *kept);
  }
  if (!real_folder()) {
    _ensure_dir(path);
  }
  // Looks again, because `_ensure_dir` does not tell whether it succeeded.
  if (!real_folder()) {
    attach_bootlog("Tankdaten: Verzeichnis " + base_name(path) + " nicht anlegbar");
    return false;
  }
  return true;
}

// Appends one object as one line with sorted keys and syncs it to the disk. Throws when the file
// cannot be opened, written or synced; the caller decides whether the event may be lost.
void _append_jsonl(const std::string& path, const Json& obj) {
  // Formatted before the lock is taken, so that other writers wait only for the file work.
  const std::string line = json_text(obj, JsonFormat{.indent = std::nullopt, .sort_keys = true, .newline = true});
  // The analysis thread appends too; one writer at a time keeps the cut-back below sound.
  const std::lock_guard lock(append_lock());
  clear_hard_link(path);
  const UniqueFd fd = open_for_appending(path);
  if (!fd) {
    throw Error("Ereignisprotokoll " + path + " nicht beschreibbar: " + std::strerror(errno));
  }
  // The length before the write is the point to cut back to. With 500 bytes in the file and 70 of
  // 120 new ones written, the file goes back to 500. If the position cannot be read it is -1, and
  // the cut-back is left out.
  const off_t before = ::lseek(fd.get(), 0, SEEK_END);
  if (const int err = platform().fs.write(fd.get(), line); err != 0) {
    // A line cut short (a full card) would glue the next good line to its fragment.
    if (before >= 0 && ::ftruncate(fd.get(), before) == 0) {
      // The shortened length is synced as well; its result is not looked at, since the write error
      // is thrown in either case.
      platform().fs.sync_file(fd.get());
    }
    throw Error("Schreiben in " + path + " fehlgeschlagen: " + std::strerror(err));
  }
  // The line stays in the file when only the sync fails. A caller that simply repeated the append
  // after this error would have the event in it twice.
  if (const int err = platform().fs.sync_file(fd.get()); err != 0) {
    throw Error("Sync von " + path + " fehlgeschlagen: " + std::strerror(err));
  }
}

// Whole seconds of the wall clock, the fraction cut off. This clock can be set, so two readings
// may lie further apart than the time that passed, or even run backwards.
long long _utc_ts() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform().clock.wall().time_since_epoch()).count();
}

// Splits "<cycle id>:<start>" at the first colon: "12:1700000000" gives 12 and 1700000000. Both
// halves must be positive whole numbers, or there is no result.
std::optional<std::pair<long long, long long>> parse_cycle_key(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto whole = [](std::string_view part) -> std::optional<long long> {
    // The first character must be 1 to 9, which rules out zero, signs, blanks and leading zeros.
    // So each pair of numbers has exactly one key text that is accepted: "7:5" is, "07:5" is not.
    if (part.empty() || part[0] < '1' || part[0] > '9') {
      return std::nullopt;
    }
    long long v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // `from_chars` stops at the first character that is no digit, so the end has to be compared
    // too. In "1:2:3" the second half is "2:3", where it stops after the 2, and the key is
    // refused. A number too large for long long shows in `ec`.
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

// A NaN fails both comparisons and comes back unchanged, so the caller has to rule it out
// beforehand.
double clamp(double x, double lo, double hi) {
  if (x < lo) {
    return lo;
  }
  if (x > hi) {
    return hi;
  }
  return x;
}

// Takes its own copy, because sorting would destroy the time order of the caller's window. An odd
// count gives the middle value, an even one the mean of the middle two: {4, 1, 2, 3} gives 2.5. An
// empty list has no median.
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

// `alpha` is the weight of the new value: 10 followed by 20 with 0.25 gives 0.75 * 10 + 0.25 * 20
// = 12.5. Without an old average the first value is taken whole, so that it is not pulled towards
// an invented start.
double _ema_update(std::optional<double> old_ema, double new_value, double alpha) {
  if (!old_ema) {
    return new_value;
  }
  return (1 - alpha) * *old_ema + alpha * new_value;
}

// Elements that are no numbers are dropped one by one and the rest is kept; a value that is no
// array gives an empty list. The other overload then applies the range and the length.
std::vector<double> _sanitize_float_list(const Json& v, std::size_t max_len) {
  std::vector<double> out;
  if (!v.is_array()) {
    return out;
  }
  for (const Json& e : v) {
    if (is_json_number(e)) {
      out.push_back(e.get<double>());
    }
  }
  return _sanitize_float_list(std::move(out), max_len);
}

// Keeps finite values above zero and of those the newest `max_len`. The condition is put as a
// negated "greater than zero", so that a NaN, which fails every comparison, is dropped as well.
std::vector<double> _sanitize_float_list(std::vector<double> values, std::size_t max_len) {
  // A number too large for a double reads as infinity, which the writer stores as null.
  std::erase_if(values, [](double x) { return !(x > 0 && std::isfinite(x)); });
  // New values stand at the end, so the surplus is taken from the front: of 203 values with a
  // limit of 200 the first three go. This comes after the filter, so that dropped values do not
  // use up places.
  if (values.size() > max_len) {
    values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(max_len));
  }
  return values;
}

// Its members are read from the object it writes, as from a stored one, so that the two never differ.
PendingFullCycle::PendingFullCycle(const Report& r) {
  // An ordered object keeps its members as they are inserted, so the order of these assignments is
  // the order in the file.
  Json d = Json::object();
  d["schema_version"] = 1;
  d["status"] = "pending_validation";
  d["cycle_key"] = r.cycle_key;
  d["cycle_id"] = r.cycle_id;
  d["cycle_started_ts"] = r.cycle_started_ts;
  d["full_ts"] = r.full_ts;
  d["full_score"] = r.full_score;
  d["corrected_full_score"] = r.corrected_full_score;
  d["delta_full_score"] = r.delta_full_score;
  d["full_detect_reason"] = r.full_detect_reason;
  d["context"] = r.context;
  *this = pending_full_cycle_of(d);
}

// Expects an object whose members are of their kinds, as `mend_state_records` leaves them or the
// constructor builds them; the typed reads throw on another type. An absent member stays none.
PendingFullCycle pending_full_cycle_of(const Json& mended) {
  PendingFullCycle p;
  auto member = [&](const char* key) -> const Json* {
    const auto it = mended.find(key);
    return it != mended.end() ? &*it : nullptr;
  };
  if (const Json* v = member("cycle_key")) {
    p.cycle_key_ = v->get<std::string>();
  }
  if (const Json* v = member("cycle_id")) {
    p.cycle_id_ = whole_value(*v);
  }
  if (const Json* v = member("cycle_started_ts")) {
    p.cycle_started_ts_ = whole_value(*v);
  }
  if (const Json* v = member("full_ts")) {
    p.full_ts_ = whole_value(*v);
  }
  if (const Json* v = member("full_score")) {
    p.full_score_ = v->get<double>();
  }
  if (const Json* v = member("delta_full_score")) {
    p.delta_full_score_ = v->get<double>();
  }
  // Has no rule in the mending and may be of any type, so it is copied as it is and not converted.
  if (const Json* v = member("full_detect_reason")) {
    p.full_detect_reason_ = *v;
  }
  // The whole object is kept, not only the members read above. `corrected_full_score`, `status`
  // and `context`, for example, have no field of their own and reach the file again only through
  // this copy.
  p.document_ = mended;
  return p;
}

// The reference points into the record, so it must not outlive it.
const Json& pending_full_cycle_json(const PendingFullCycle& record) { return record.document_; }

// Lists only the first block. The later members join when they are set, so a new state is written
// without them.
TankState::TankState() {
  for (const FirstBlockMember& m : first_block()) {
    member_order_.emplace_back(m.key);
  }
}

// A key that is already listed keeps its place, so setting a member again does not move it in the
// file.
void TankState::place(const char* key) {
  if (std::find(member_order_.begin(), member_order_.end(), key) == member_order_.end()) {
    member_order_.emplace_back(key);
  }
}

// Assigning a plain number also clears the spelling read from the file, as for the first block.
// The key has to be placed too, since `tank_state_json` writes only what `member_order_` lists.
void TankState::set_elapsed_wall_s_persisted(long long seconds) {
  elapsed_wall_s_persisted_ = seconds;
  place("elapsed_wall_s_persisted");
}

void TankState::set_cycle_started_ts(std::optional<long long> ts) {
  // Handing in none sets the member to null and does not remove it: the file then holds
  // "cycle_started_ts": null, which is not the same as a state without the member.
  cycle_started_ts_ = ts;
  place("cycle_started_ts");
}

void TankState::set_eta_rate_ema(double rate) {
  eta_rate_ema_ = rate;
  place("eta_rate_ema");
}

void TankState::set_last_full_cycle_key(std::string key) {
  last_full_cycle_key_ = std::move(key);
  place("last_full_cycle_key");
}

// Sorts each member of the object into its typed field or among the unknown ones, and notes the
// keys in the order they come. The object must have been through `sanitize_tank_state`, or the
// typed reads can throw.
TankState tank_state_of(const Json& mended) {
  TankState s;
  // The constructor has listed the first block in its own order. That list must go, so that the
  // order of the file takes its place.
  s.member_order_.clear();
  for (const auto& [key, value] : mended.items()) {
    s.member_order_.push_back(key);
    if (const FirstBlockMember* m = first_block_member(key)) {
      m->read(s, value);
    } else if (key == "elapsed_wall_s_persisted") {
      s.elapsed_wall_s_persisted_ = read_whole(value);
    } else if (key == "cycle_started_ts") {
      s.cycle_started_ts_ = read_optional_whole(value);
    } else if (key == "eta_rate_ema") {
      s.eta_rate_ema_ = read_number(value);
    } else if (key == "last_full_cycle_key") {
      s.last_full_cycle_key_ = value.get<std::string>();
    } else {
      // Kept by its key without looking at the type, so that a member the program does not know is
      // still there after the next write.
      s.unknown_members_[key] = value;
    }
  }
  // The load back-fills the first block; a record of another object still writes all of it.
  for (const FirstBlockMember& m : first_block()) {
    s.place(m.key);
  }
  return s;
}

// The reverse of `tank_state_of`: the member order decides what is written and where. A listed key
// with no value behind it is left out.
Json tank_state_json(const TankState& s) {
  Json out = Json::object();
  for (const std::string& key : s.member_order()) {
    if (const FirstBlockMember* m = first_block_member(key)) {
      out[key] = m->write(s);
    } else if (std::optional<Json> later = later_member_json(s, key)) {
      out[key] = std::move(*later);
    } else if (const auto it = s.unknown_members().find(key); it != s.unknown_members().end()) {
      out[key] = *it;
    }
  }
  return out;
}

Json stored_number_json(const StoredNumber<double>& number) { return number_json(number); }

// Made from the defaults of `TankState` by the normal writer, so that the default values are not
// kept in a second list.
Json initial_tank_state() { return tank_state_json(TankState{}); }

// Mends the object in place, from the outside in: missing members first, then single values, the
// lists and containers, and last what lies inside the records. The result names only the keys that
// `put` changed; filled gaps and the members replaced by `mend_state_members` are not among them.
std::vector<std::string> sanitize_tank_state(Json& state) {
  const Json initial = initial_tank_state();
  // Comes first, because everything below reads with `state[key]` and expects the first block to
  // be there. Missing members are added behind those the file has, whose order stays.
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
  // These have no default to fall back on: a wrong one is removed, and the state then reads as one
  // that does not hold it yet.
  mend_state_members(state,
                     {{"elapsed_wall_s_persisted", StateMemberKind::whole},
                      {"cycle_started_ts", StateMemberKind::whole, true},
                      {"eta_rate_ema", StateMemberKind::number},
                      {"last_full_cycle_key", StateMemberKind::text}},
                     "", state_member_gone);
  std::vector<std::string> changed;
  // Writes the mended value and notes the key only if the text of it differs, so that a file in
  // order gives an empty result and no log line.
  auto put = [&](const char* key, Json value) {
    // By the written text: a stored 2 that becomes 2.0 is a change too.
    if (json_text(state[key]) != json_text(value)) {
      changed.emplace_back(key);
    }
    state[key] = std::move(value);
  };
  for (const auto& [key, max_len] : {std::pair{"full_scores_window", 200}, std::pair{"delta_full_scores_window", 200},
                                     std::pair{"rejected_scores_window", 50}}) {
    // An example: [5.0, 0, "x", 7.0] becomes [5.0, 7.0], and the key is reported as changed.
    put(key, Json(_sanitize_float_list(state[key], static_cast<std::size_t>(max_len))));
  }
  for (const char* key : {"pending_full_cycle", "active_measurement_anchor"}) {
    // A null comes here too, but is replaced by the same null, which `put` does not count as a
    // change.
    if (!state[key].is_object()) {
      put(key, nullptr);
    }
  }
  if (!state["training_decisions"].is_object()) {
    put("training_decisions", Json::object());
  }
  // Other types are converted and not reset to false: a stored 1 becomes true and is reported as
  // changed.
  put("cycle_moisture_context", truthy(state["cycle_moisture_context"]));
  // Last, as the containers now are either objects or null.
  mend_state_records(state);
  return changed;
}

// The tank's files lie in the web root, and what they hold goes back into it, into the night's
// archive and into the logs: each is read only as the web server's user could read it itself, so
// that a link or hard link planted at its name to a root file brings none of its bytes there.
std::optional<Json> read_json_object_file(const std::string& path, std::string& error, std::size_t max_bytes,
                                          const char* not_object) {
  // Each way to none leaves its reason in `error`: the failed read, the parser's message, or the
  // caller's `not_object` text for valid JSON of another type.
  const std::optional<std::string> text = read_file_for_copy(path, &error, max_bytes);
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

std::optional<std::string> keep_damaged_file(const std::string& path) { return keep_aside(path); }

// Gives a mended state object in each case where it returns. A readable file is only read; a
// missing one is created with the initial state; an unreadable one is put aside first. If it
// cannot be put aside, the program works on an initial state in memory.
Json load_state(const std::string& base_dir) {
  _ensure_dir(base_dir);
  const std::string path = get_paths(base_dir).state;
  // The entry itself counts, not what a link leads to: a link to nowhere is handled as an
  // unreadable file and not as a missing one.
  if (exists_no_follow(path)) {
    std::string error;
    std::optional<Json> read;
    if (const std::optional<std::string> text = read_file_for_copy(path, &error)) {
      try {
        read = parse_json(*text);
        if (!read->is_object()) {
          error = "kein JSON-Objekt";
          // `read` already holds the value at this point and has to be emptied, or the list or
          // number would be taken for a state below.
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
      // The mended object is not written back here; the mending reaches the file with the next
      // `save_state`.
      return *read;
    }
    // A start must not fail on it, and the learnt reference in it must not be lost.
    const std::optional<std::string> kept = keep_damaged_file(path);
    attach_verboselog("Tank-Statusdatei " + path + " unlesbar: " + error);
    if (!kept) {
      // Must happen before the return, since the caller goes on with an initial state and its next
      // save would otherwise overwrite the only copy of the old one.
      untouchable_states().with([&](std::set<std::string>& s) { s.insert(path); });
      try {
        // `attach_exception` takes no argument and works on the exception being handled, so the
        // error is thrown and caught on the spot to be reported.
        throw Error("Tank-Statusdatei " + path + " unlesbar und nicht zu sichern; sie bleibt bis zum Neustart");
      } catch (const Error&) {
        attach_exception();
      }
      return initial_tank_state();
    }
    attach_bootlog("Tank-Statusdatei unlesbar, neu angelegt (alte Datei gesichert als " + *kept + ")");
  }
  // Reached when there was no file or the damaged one has been put aside, so the name is free for
  // the new state.
  Json state = initial_tank_state();
  try {
    save_state(base_dir, state);
    write_succeeded(tank_state_writer);
  } catch (...) {
    // Stands before the report, as the handler catches everything. Other failures end here, and
    // the caller still gets its state.
    rethrow_if_process_ended();
    report_write_failure(tank_state_writer);
  }
  return state;
}

void save_state(const std::string& base_dir, const Json& state) {
  _ensure_dir(base_dir);
  const std::string path = get_paths(base_dir).state;
  // Returns as if it had saved, so the caller does not learn that the file was left alone. The
  // path is compared as text, so the same folder has to be given in the same spelling as to
  // `load_state`.
  if (untouchable_states().get().contains(path)) {
    return;
  }
  _atomic_write_json(path, state);
}

// `load_state` has mended the object, which is what `tank_state_of` needs.
TankState read_tank_state(const std::string& base_dir) { return tank_state_of(load_state(base_dir)); }

// Writes the whole state and not a difference: changes that another writer made to the file since
// this state was read are replaced.
void write_tank_state(const std::string& base_dir, const TankState& state) {
  save_state(base_dir, tank_state_json(state));
}

// Errors of the append reach the caller, unlike a folder that cannot be created, which is only
// logged before the append then fails.
void append_event(const std::string& base_dir, const nlohmann::json& event) {
  _ensure_dir(base_dir);
  _append_jsonl(get_paths(base_dir).events, event);
}

}  // namespace damvex
