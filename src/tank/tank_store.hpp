#pragma once

// The tank data directory: its file names, the state file with its defaults and its mending on
// load, the append-only event log, and the small numeric routines every tank routine shares.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tank/tank_state.hpp"

namespace damvex {

// The state file's name, as the journal lines of its mended members give it.
inline constexpr const char* tank_state_document = "damvex_fuellstand_status.json";

// The tank directory below the web root.
std::string verzeichnis_tankberechnung();

struct TankPaths {
  std::string base;
  std::string state;
  std::string events;
  std::string raw;
  std::string classes;
  std::string overrides;
  std::string measurement_overrides;
  std::string candidates;
  std::string measurements;
  std::string references;
};
TankPaths get_paths(const std::string& base_dir);

// Makes the directory with its parents when no directory stands there; a failure only goes to
// the verbose log (the write that follows fails on its own).
void _ensure_dir(const std::string& path);
// Makes `path` a real folder for the tank's files: a file, link or FIFO that stands at the name
// (the web server's user, a restored backup) is first moved aside as `keep_damaged_file` keeps a
// damaged file, with a boot-log line. False, with a boot-log line, when still no folder stands
// there itself.
bool prepare_tank_folder(const std::string& path);
// Appends `obj` as one compact line, keys sorted at every depth, and syncs it before it returns.
// A failed write cuts the file back to its former length, so no fragment spoils the next line;
// the error throws `Error`. Appends of all threads are serialised.
void _append_jsonl(const std::string& path, const nlohmann::ordered_json& obj);
// The current Unix time in whole seconds, the time stamp of every tank record.
long long _utc_ts();

// The two numbers of a cycle key "<cycle_id>:<cycle_started_ts>", when the text is exactly
// `[1-9][0-9]*:[1-9][0-9]*` and both fit 64 bits.
std::optional<std::pair<long long, long long>> parse_cycle_key(std::string_view key);

double clamp(double x, double lo, double hi);
std::optional<double> _median(std::vector<double> values);
double _ema_update(std::optional<double> old_ema, double new_value, double alpha);
// The elements of `v` that are finite numbers (never booleans) above 0, as decimals, the last `max_len`
// of them; [] when `v` is no list.
std::vector<double> _sanitize_float_list(const nlohmann::ordered_json& v, std::size_t max_len = 200);
// The same of a list of decimals, as a window of the state reads again.
std::vector<double> _sanitize_float_list(std::vector<double> values, std::size_t max_len = 200);

// The state's JSON object as the file holds it: every member in its place, a number the program
// has not set since the load in the file's spelling, the others as the program writes them.
nlohmann::ordered_json tank_state_json(const TankState& state);
// A number member as the state writes it, for the events that quote it.
nlohmann::ordered_json stored_number_json(const StoredNumber<double>& number);

// The first block of a new state, in its order.
nlohmann::ordered_json initial_tank_state();
// Mends a read state object in place: back-fills absent keys of the first block and repairs the
// lists, objects and the moisture flag. Returns the keys whose stored value was changed. A member
// of another type, at the top or inside the pending full, a training decision or the measurement
// anchor, reads as missing (a key of the first block takes its initial value), with one journal
// line naming it; a training decision that is no object goes.
std::vector<std::string> sanitize_tank_state(nlohmann::ordered_json& state);

// The state's writer in the write-failure reports.
inline constexpr const char* tank_state_writer = "Tank-Statusdatei";
// Reads the state (creating it when missing). A file that is unreadable, no JSON or no object is
// first kept under `keep_damaged_file`'s name; the load then goes on as for a missing file. A new
// state that cannot be written (a full card) is reported as the tracker's failed saves are and
// returned all the same; the next good save writes it.
nlohmann::ordered_json load_state(const std::string& base_dir);
// Writes the whole state atomically; an `Error` passes on.
void save_state(const std::string& base_dir, const nlohmann::ordered_json& state);
// `load_state` and `save_state` with the record.
TankState read_tank_state(const std::string& base_dir);
void write_tank_state(const std::string& base_dir, const TankState& state);
// Appends one event to the event log below `base_dir` (made when missing).
void append_event(const std::string& base_dir, const nlohmann::json& event);

// The JSON object a tank document holds, or none with the reason in `error`: the read's, the
// parser's message, or `not_object` for a root of another kind. A missing file is the caller's
// case to tell first.
std::optional<nlohmann::ordered_json> read_json_object_file(const std::string& path, std::string& error,
                                                            std::size_t max_bytes,
                                                            const char* not_object = "kein JSON-Objekt");

// Renames a damaged file within its folder to "<stem>_corrupt_<YYYYmmdd_HHMMSS><ext>" (local
// time, "_2", "_3" ... when taken; `keep_aside`) and returns the new name (without folder); none
// when the rename failed.
std::optional<std::string> keep_damaged_file(const std::string& path);

}  // namespace damvex
