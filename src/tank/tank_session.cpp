/*
 * Holds the tank measurement session with its maintenance flag and remembered switching demand,
 * and publishes them in a status file that also carries an interrupted session over a restart. At
 * start `tankmessung_controller_initialisieren` reads that file before writing it anew, and either
 * locks the output or returns to idle. From then on `tankmessung_controller_tick` moves the
 * preparing and completing states on once relay and plugs confirm, or into the error state after a
 * timeout.
 */
#include "tank/tank_session.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "foundation/device/zoned_time.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/front_end_files.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"
#include "plugs/plug_switching.hpp"
#include "tank/manual_measurements.hpp"
#include "tank/tank_hooks.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* status_writer = "tankmessung_status_schreiben";
constexpr const char* status_document = "damvex_tankmessung_status.json";

// Completing is left out on purpose of the list: a restart in that state begins idle, and the
// minute loop takes over the switching.
bool interrupted_state(const std::string& state) {
  return state == TANK_STATE_PREPARING || state == TANK_STATE_READY_FOR_REMOVAL ||
         state == TANK_STATE_AWAITING_MEASUREMENT || state == TANK_STATE_WAITING_REINSERT ||
         state == TANK_STATE_ERROR;
}

// An empty text counts as missing, so a member stored as "" also gets the fallback.
std::string text_or(const Json& object, const char* key, const char* fallback) {
  const std::string text = json_member_text_form(object, key);
  return text.empty() ? std::string(fallback) : text;
}

void status_file_unreadable(const std::string& reason) {
  attach_verboselog("[Tank-Messung]: Statusdatei unlesbar: " + reason);
}

// The status file as the last run left it; {} when it is missing, cannot be read or holds no
// JSON object, so that a damaged file counts as no session. Only the restoring read tells why.
Json read_stored_status(bool tell = true) {
  const std::string path = dateiname_tankmessung_status();
  const auto unreadable = [tell](const std::string& reason) {
    if (tell) {
      status_file_unreadable(reason);
    }
  };
  std::error_code ec;
  // Looks at the link itself, not its target: a dangling link counts as present and goes on to the
  // read. When the lookup fails, the file counts as missing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return Json::object();
  }
  std::string error;
  // What it holds is written back into the web root.
  const std::optional<std::string> text = read_file_for_copy(path, &error);
  if (!text) {
    unreadable(error);
    return Json::object();
  }
  try {
    Json document = parse_json(*text);
    if (document.is_object()) {
      return document;
    }
    unreadable("kein JSON-Objekt");
  } catch (const nlohmann::json::parse_error& e) {
    // Never the parser's message: it quotes the file's bytes.
    unreadable("kein gueltiges JSON (Byte " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    unreadable("kein gueltiges JSON");
  }
  return Json::object();
}

long long unix_seconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Guarded<TankMeasurementSession> tankmessung_sitzung;
// While this is set, `on_tank_full` drops full reports.
std::atomic<bool> tankmessung_wartungsmodus{false};
// The demand remembered for the time after the lock: completing ends when the output matches it.
std::atomic<bool> tankmessung_software_schaltwunsch{false};

// The flag is raised before the session appears, so nobody sees the new session with full
// detection still running. `tankmessung_sitzung_setzen` leaves the flag alone.
void tankmessung_sitzung_beginnen(TankMeasurementSession session) {
  tankmessung_wartungsmodus = true;
  tankmessung_sitzung.set(std::move(session));
}

void tankmessung_sitzung_setzen(TankMeasurementSession session) { tankmessung_sitzung.set(std::move(session)); }

// Changes the message in place under the guard, so the other members cannot be overwritten from an
// older copy.
void tankmessung_meldung_setzen(std::string message) {
  tankmessung_sitzung.with([&](TankMeasurementSession& s) { s.message = std::move(message); });
}

void tankmessung_wartung_beenden() { tankmessung_wartungsmodus = false; }

void tankmessung_schaltwunsch_merken(bool demand) { tankmessung_software_schaltwunsch = demand; }

// The start of the state and the last measurement are left out when unset, not written as null.
Json tank_session_json(const TankMeasurementSession& session) {
  Json j = Json::object();
  j["state"] = session.state_or_idle();
  j["session_id"] = session.session_id;
  j["method"] = session.method;
  j["planned_result"] = session.planned_result;
  if (session.state_since_monotonic) {
    j["state_since_monotonic"] = *session.state_since_monotonic;
  }
  j["message"] = session.message;
  j["last_request_id"] = session.last_request_id;
  if (session.last_measurement) {
    j["last_measurement"] = *session.last_measurement;
  }
  return j;
}

std::string dateiname_tankmessung_status() { return webserver_dateipfad() + "damvex_tankmessung_status.json"; }

// Without a tracker there is no document, and `tankmessung_status_schreiben` then leaves the file
// as it is. Empty session texts are replaced by defaults, so a page finds a method, a planned
// result and a message in any state.
std::optional<TankMeasurementStatus> tankmessung_status_dokument() {
  const std::shared_ptr<FillScoreTracker> tracker = wassertank_tracker();
  if (!tracker) {
    return std::nullopt;
  }
  const TankMeasurementSession s = tankmessung_sitzung.get();
  // One reading of the wall clock for both stamps, so that they never disagree by a second.
  const WallTime wall = platform().clock.wall();
  const LocalTime local = platform().clock.local(wall);
  const OffsetDateTime written{std::chrono::floor<std::chrono::microseconds>(wall),
                               std::chrono::seconds(local.utc_offset_s)};
  const std::optional<double> capacity = tracker->_active_capacity_score();

  Json d = Json::object();
  d["protocol_version"] = 2;
  d["supported"] = true;
  d["state"] = s.state_or_idle();
  d["session_id"] = s.session_id;
  d["method"] = s.method.empty() ? std::string("weight") : s.method;
  d["planned_result"] = s.planned_result.empty() ? std::string("undecided") : s.planned_result;
  d["message"] = s.message.empty() ? std::string("Tankmessung ist bereit.") : s.message;
  d["updated_ts"] = unix_seconds(wall);
  d["updated_at"] = iso_text(written);
  d["cycle_id"] = tracker->cycle_id();
  d["capture_started"] = tracker->capture_started();
  d["corrected_score"] = tracker->current_corrected_score();
  d["capacity_raw_score"] = capacity ? Json(*capacity) : Json(nullptr);
  // Two different things: the remembered demand, which a restart reads back from here, and the
  // output as last switched. During a lock the first may be true while the second is false.
  d["software_demand_on"] = tankmessung_software_schaltwunsch.load();
  d["effective_output_on"] = tank_relais_status_alt();
  d["tank_full"] = tracker->current_cycle_has_confirmed_full();
  d["references"] = tank_load_references(tracker->paths());
  d["maintenance_active"] = tankmessung_wartungsmodus.load();
  d["last_request_id"] = s.last_request_id;
  if (s.last_measurement) {
    d["last_measurement"] = *s.last_measurement;
  }
  return d;
}

void tankmessung_status_schreiben() {
  const std::optional<TankMeasurementStatus> document = tankmessung_status_dokument();
  if (!document) {
    return;
  }
  const std::string path = dateiname_tankmessung_status();
  // The tick runs inside the minute loop: a full card must not restart the device every second.
  try {
    _atomic_write_json(path, *document);
  } catch (const std::exception&) {
    report_write_failure(status_writer);
    return;
  }
  write_succeeded(status_writer);
  chown_file("www-data", path);
}

// The maintenance flag comes first, then the demand is handed on, then the pin goes low. The
// demand may be true, as after a restart; the pin is still driven low afterwards.
void tank_lock_output(bool demand, const std::string& order_reason, bool order_needs_worker) {
  tankmessung_wartungsmodus = true;
  tank_set_relais(demand);
  // Also when `set_relais` found the output off already: the pin is the last word.
  tank_relais_pin_aus();
  // With `order_needs_worker` false the off order is queued even before the plug worker runs,
  // which the restoring at program start relies on.
  if (ble_sensor_detect.load() && (!order_needs_worker || ble_worker_thread_running.load())) {
    queue_normal_ble_command({"Standard", "off", order_reason});
  }
}

// Reads quietly, because `tankmessung_controller_initialisieren` reads the same file and logs why
// it is unreadable.
bool tank_session_to_resume() { return interrupted_state(text_or(read_stored_status(false), "state", "idle")); }

void tankmessung_controller_initialisieren() {
  const Json stored = read_stored_status();
  const std::string state = text_or(stored, "state", "idle");
  // All interrupted states, the error included, become waiting for reinsertion, because the stored
  // state does not tell where the tank is now. The output stays locked until the user confirms.
  if (interrupted_state(state)) {
    // Only our own boolean counts: whatever else stands there never switches the output on.
    const bool demand = json_flag_of(stored, "software_demand_on", status_document).value_or(false);
    const Json* measurement = json_object_of(stored, "last_measurement", status_document);
    // The start of the state is left unset: a monotonic time from before the restart would mean
    // nothing now.
    TankMeasurementSession s;
    s.state = TANK_STATE_WAITING_REINSERT;
    s.session_id = json_member_text_form(stored, "session_id");
    // Session commands refuse an empty id, so without a substitute this session could not be
    // confirmed. At 1700000000 it becomes "recovered-1700000000".
    if (s.session_id.empty()) {
      s.session_id = "recovered-" + std::to_string(unix_seconds(platform().clock.wall()));
    }
    s.method = text_or(stored, "method", "weight");
    s.planned_result = text_or(stored, "planned_result", "undecided");
    s.message =
        "Unterbrochene Tankmessung erkannt. Der Entfeuchter bleibt gesperrt, bis der Tank eingesetzt und "
        "bestaetigt wurde.";
    s.last_measurement = measurement != nullptr ? *measurement : Json::object();
    tankmessung_sitzung.set(std::move(s));
    tank_lock_output(demand, "Tankmessung - Wiederherstellung nach Programmstart", false);
    attach_verboselog("[Tank-Messung]: Sitzung wiederhergestellt; Ausgang bleibt AUS");
  } else {
    tankmessung_wartungsmodus = false;
    // No `set_relais` here: the demand is only recorded, the minute loop switches.
    tankmessung_software_schaltwunsch = tank_relais_status();
    TankMeasurementSession s;
    s.state = TANK_STATE_IDLE;
    s.message = "Tankmessung ist bereit.";
    tankmessung_sitzung.set(std::move(s));
  }
  // Written in both branches and last, so the file shows the restored or idle session together
  // with the flag and demand set above.
  tankmessung_status_schreiben();
}

// Acts on preparing and completing alone; the other states wait for a command. Confirmation is
// tested before the timeout, so a late one still counts if it has arrived by this tick.
void tankmessung_controller_tick() {
  TankMeasurementSession s = tankmessung_sitzung.get();
  const std::string state = s.state_or_idle();
  // Without a start time the age is 0 and the state does not time out.
  const double age = s.state_since_monotonic ? platform().clock.monotonic() - *s.state_since_monotonic : 0.0;
  const bool timed_out = age > tankmessung_bestaetigung_timeout_s;
  const bool plugs = ble_sensor_detect.load();
  if (state == TANK_STATE_PREPARING) {
    // The relay's output must be off and, where plugs are in use, their snapshot must say "off"
    // too; one of them alone does not release the tank for removal.
    const bool switched_off = !tank_relais_status_alt() && (!plugs || standard_ble_switch_snapshot().state == "off");
    if (switched_off) {
      s.state = TANK_STATE_READY_FOR_REMOVAL;
      s.message = "Geraet sicher ausgeschaltet. Tank kann entnommen werden.";
    } else if (timed_out) {
      s.state = TANK_STATE_ERROR;
      s.message = "Sicheres Ausschalten nicht bestaetigt. Tank nicht entnehmen.";
    } else {
      return;
    }
  } else if (state == TANK_STATE_COMPLETING) {
    const bool desired = tankmessung_software_schaltwunsch.load();
    const std::string expected_plugs = desired ? "confirmed" : "off";
    // Without plugs the expected state stands in for the real one, so the relay alone decides.
    // With plugs, a demand for on needs "confirmed" and a demand for off needs "off".
    const std::string plug_state = plugs ? standard_ble_switch_snapshot().state : expected_plugs;
    if (tank_relais_status_alt() == desired && plug_state == expected_plugs) {
      // Starting from an empty session drops the id, the planned result and the last measurement,
      // so commands that still carry the old id are refused.
      s = TankMeasurementSession{};
      s.state = TANK_STATE_IDLE;
      s.message = "Tankmessung abgeschlossen. Regelbetrieb fortgesetzt.";
    } else if (timed_out) {
      s.state = TANK_STATE_ERROR;
      s.message = "Regelzustand konnte nicht bestaetigt werden. Geraet pruefen.";
    } else {
      return;
    }
  } else {
    return;
  }
  // Reached just when the state has changed; the waiting paths returned above, which spares the
  // card a write on each tick.
  tankmessung_sitzung.set(std::move(s));
  tankmessung_status_schreiben();
}

}  // namespace damvex
