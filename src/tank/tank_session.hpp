#pragma once

// The guided tank measurement: the session's state machine on the main thread, the status file
// that the tank page reads, the per-second tick that confirms the switching and the restoration
// of an interrupted session at start-up. While a session holds the output (maintenance mode),
// `set_relais` switches off whatever the control logic wants and records that demand, so that
// the end of the session can give it back.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/text/guarded.hpp"

namespace damvex {

// The session's states.
inline constexpr std::string_view TANK_STATE_IDLE = "idle";
inline constexpr std::string_view TANK_STATE_PREPARING = "preparing";
inline constexpr std::string_view TANK_STATE_READY_FOR_REMOVAL = "ready_for_removal";
inline constexpr std::string_view TANK_STATE_AWAITING_MEASUREMENT = "awaiting_measurement";
inline constexpr std::string_view TANK_STATE_WAITING_REINSERT = "waiting_reinsert";
inline constexpr std::string_view TANK_STATE_COMPLETING = "completing";
inline constexpr std::string_view TANK_STATE_ERROR = "error";

// How long "preparing" and "completing" wait for the switching to be confirmed (monotonic
// seconds; only a longer wait fails).
inline constexpr double tankmessung_bestaetigung_timeout_s = 45.0;

// Main-thread state, guarded because the power calibration's start and the wait loop read its
// state through copies. `state` stays the first member: an empty one reads as "idle".
struct TankMeasurementSession {
  std::string state;
  std::string session_id;  // the start's request id, the restored one or "recovered-<Unix seconds>"
  std::string method;
  std::string planned_result;
  std::optional<double> state_since_monotonic;  // entry into "preparing" or "completing"
  std::string message;
  std::string last_request_id;
  // The reading of this session; {} after a restart without one; none when it holds none.
  std::optional<nlohmann::ordered_json> last_measurement;

  std::string state_or_idle() const { return state.empty() ? std::string(TANK_STATE_IDLE) : state; }
};
extern Guarded<TankMeasurementSession> tankmessung_sitzung;

// Tank maintenance mode: `set_relais` then switches off whatever the demand.
extern std::atomic<bool> tankmessung_wartungsmodus;
// The last demand of `set_relais`, which the tank measurement session restores.
extern std::atomic<bool> tankmessung_software_schaltwunsch;

// A measurement begins: maintenance mode on, then the new session.
void tankmessung_sitzung_beginnen(TankMeasurementSession session);
// A command's step of the session: its new state, handed over whole.
void tankmessung_sitzung_setzen(TankMeasurementSession session);
// A command failed: the session's message says so.
void tankmessung_meldung_setzen(std::string message);
// The tank is back in place and confirmed: maintenance mode ends.
void tankmessung_wartung_beenden();
// `set_relais` records the control logic's demand, whatever maintenance mode does with it.
void tankmessung_schaltwunsch_merken(bool demand);

// The session's members as the record routine of the readings takes them.
nlohmann::ordered_json tank_session_json(const TankMeasurementSession& session);

// `damvex_tankmessung_status.json` in the web root.
std::string dateiname_tankmessung_status();

// The status file's document, members in the page's order; none without a tracker.
using TankMeasurementStatus = nlohmann::ordered_json;
std::optional<TankMeasurementStatus> tankmessung_status_dokument();
// Writes the status file (indented by 4) and hands it to www-data. Nothing without a tracker;
// a failed write keeps the last whole file and is reported once, as the minute loop's writers do.
void tankmessung_status_schreiben();

// Whether the status file holds an interrupted session, which the start resumes with the output
// locked: until then nothing of the start may drive the relay pin (the lamp test). Reads only.
bool tank_session_to_resume();
// Once at start-up, after the threads have started: an interrupted session resumes locked in
// "waiting_reinsert" (the output off, its stored demand kept for the confirmation); anything else
// starts idle. Writes the status file.
void tankmessung_controller_initialisieren();
// Once per second of the wait loop while the state is "preparing" or "completing": confirms the
// safe switch-off or the restored demand, and gives up after 45 s. Writes the status file only
// at a transition.
void tankmessung_controller_tick();

// Locks the output for the tank: maintenance mode on, `set_relais(demand)` (which records the
// demand and switches off), the relay pin driven low directly, and the Standard plugs ordered off
// with `order_reason` when plugs are configured (and, with `order_needs_worker`, the worker runs).
void tank_lock_output(bool demand, const std::string& order_reason, bool order_needs_worker);

}  // namespace damvex
