/*
 * Carries out the owner's commands on a tank measurement, from switching the device off to
 * confirming the tank back in place, and those on references, learning exclusions and the full
 * reset. Commands check the session state, the session id or a confirmation before they change
 * anything, and refuse by throwing `Error`. A measurement starts from idle, takes its reading
 * while the tank is out, waits for reinsertion and then completes. Commands that advance it edit a
 * copy of the shared session and store it back whole, while fill and learning data stay with the
 * tracker.
 */
#include "tank/tank_commands.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "foundation/files/front_end_files.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "plugs/plug_switching.hpp"
#include "tank/log_values.hpp"
#include "tank/manual_measurements.hpp"
#include "tank/tank_hooks.hpp"
#include "tank/tank_services.hpp"
#include "tank/tank_session.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// The commands run only after the start-up created the tracker; a missing one is refused rather
// than reached through.
std::shared_ptr<FillScoreTracker> tracker_or_refuse() {
  // The shared pointer keeps the tracker alive until the command is done with it, even if the
  // global one is replaced meanwhile.
  std::shared_ptr<FillScoreTracker> tracker = wassertank_tracker();
  if (!tracker) {
    throw Error("Tank-Tracker nicht verfuegbar");
  }
  return tracker;
}

// The fill texts and debug values straight from the tracker, without the minute pass's marks of
// an unlearnt tank: the page shows the reading's effect at once.
std::string refresh_fill_display(FillScoreTracker& tracker) {
  // Call this after the tracker has taken the change, since the texts are computed here and now.
  // The returned fill text only serves the caller's log.
  const FillLevelTexts texts = get_wassertank_fuellstand_text_html(&tracker);
  fuellstand_texte_setzen(texts);
  fuellstand_details_setzen(tracker.get_debug());
  return texts.fill_text;
}

// A command's step of the session: its new state and message, and the command as the last one.
void session_moves_to(TankMeasurementSession s, std::string_view state, std::string message,
                      const std::string& request_id) {
  // Only these three fields change here, so whatever else the caller put into its copy, such as
  // the last measurement, is stored with them. The start time of the state is left to the caller.
  s.state = state;
  s.message = std::move(message);
  s.last_request_id = request_id;
  tankmessung_sitzung_setzen(std::move(s));
}

// Never returns, so the code after a call can rely on the state being a permitted one.
[[noreturn]] void refuse_in_state(const char* what, const std::string& state) {
  throw Error(std::string(what) + " im Zustand " + state + " unzulaessig");
}

// Tells the tracker of the tank that the reading found emptied, unless the cycle has changed
// since the reading: then the tracker has already seen the emptying.
void report_emptied_tank(FillScoreTracker& tracker, const Json& measurement) {
  const std::string measured_key = json_member_text_form(measurement, "cycle_key");
  const std::string current_key = tracker._cycle_learning_key();
  Json context = Json::object();
  context["via"] = "tank_measurement";
  context["measurement_ts"] = measurement.value("ts", Json(nullptr));
  context["measurement_cycle_key"] = measured_key;
  context["current_cycle_key"] = current_key;
  const Json ratio = measurement.value("measured_fill_ratio", Json(nullptr));
  // Tested first, because an emptying reported now would be charged to the new cycle. An empty
  // measured key proves no change of cycle and goes on to the cases below.
  if (!measured_key.empty() && measured_key != current_key) {
    append_event(tracker.base_dir(), {{"schema_version", wassertank_datenbank_version},
                                      {"ts", _utc_ts()},
                                      {"type", "tank_measurement_duplicate_reset_skipped"},
                                      {"cycle_id", tracker.cycle_id()},
                                      {"context", context}});
    attach_verboselog(
        "[Tank-Messung]: Zyklus wurde seit der Messung bereits autonom gewechselt; doppelte Leerung uebersprungen");
  } else if (ratio.is_number() && ratio.get<double>() < tracker.tuning().manual_full_min_capacity_ratio) {
    // With the default limit of 0.7, a ratio of 0.5 comes here, while 0.7 or a missing ratio goes
    // on to the next test. Standing before that test, a low reading outweighs both a device fault
    // and a confirmed full tank.
    context["measured_fill_ratio"] = ratio;
    tracker.on_tank_manually_emptied(context);
    attach_verboselog("[Tank-Messung]: gemessene Teilfuellung aus Lerndaten verworfen");
  } else if (tank_geraetestoerung_aktiv() || tracker.current_cycle_has_confirmed_full()) {
    // The ordered JSON keeps insertion order, so the reason leads the entry. The context has no
    // key of that name, so the loop cannot overwrite it.
    Json validated = Json{{"reason", "tank_measurement_empty_after_full"}};
    for (const auto& [key, value] : context.items()) {
      validated[key] = value;
    }
    tracker.on_tank_emptied(validated);
    attach_verboselog("[Tank-Messung]: bestaetigten Vollzyklus durch manuelle Leerung abgeschlossen");
  } else {
    // Reached when the reading is not low and nothing marks the tank as full. The context then
    // carries no measured ratio.
    tracker.on_tank_manually_emptied(context);
    attach_verboselog("[Tank-Messung]: vorzeitige manuelle Leerung an Tracker uebermittelt");
  }
}

// What both kinds of exclusion take from their payload: the confirmation first, then the cycle key
// or reading id (blanks stripped) and the owner's reason.
struct OverrideRequest {
  std::shared_ptr<FillScoreTracker> tracker;
  std::string target;
  std::string reason;
};

// Checks the confirmation before it fetches the tracker, so an unconfirmed request gets its own
// refusal text even when there is no tracker.
OverrideRequest override_request(const nlohmann::json& payload, const char* member, const char* unconfirmed) {
  const Json in(payload);
  if (!json_member_exactly_true(in, "confirmed")) {
    throw Error(unconfirmed);
  }
  OverrideRequest r{tracker_or_refuse(), trim(json_member_text_form(in, member)), json_member_text_form(in, "reason")};
  // The tracker thus gets a non-empty reason with each override.
  if (r.reason.empty()) {
    r.reason = "manual_user_decision";
  }
  return r;
}

// Shared end of both kinds of override. It runs only after the tracker has accepted the change; if
// the tracker throws, the display and the log stay untouched.
void override_done(FillScoreTracker& tracker, const std::string& what, bool exclude, const Json& details) {
  refresh_fill_display(tracker);
  attach_verboselog("[Tank-Analyse]: " + what + " ausgeschlossen=" + tank_log_value(Json(exclude)) +
                    " details=" + tank_log_value(details));
}

// `exclude` is true to exclude and false to restore. The tracker makes the change, and its result
// is used for the log line alone.
void set_cycle_override(const std::string& request_id, const nlohmann::json& payload, bool exclude) {
  const OverrideRequest r =
      override_request(payload, "cycle_key", "Aenderung der Messreihenfreigabe wurde nicht bestaetigt");
  const CycleOverrideResult result = r.tracker->set_cycle_learning_override(r.target, exclude, request_id, r.reason);
  override_done(*r.tracker, "Webaktion abgeschlossen cycle_key=" + r.target, exclude, result.json());
}

void set_measurement_override(const std::string& request_id, const nlohmann::json& payload, bool exclude) {
  const OverrideRequest r =
      override_request(payload, "measurement_id", "Aenderung der Tankmesswertfreigabe wurde nicht bestaetigt");
  const MeasurementOverrideResult result =
      r.tracker->set_measurement_learning_override(r.target, exclude, request_id, r.reason);
  override_done(*r.tracker, "Messwertaktion abgeschlossen measurement_id=" + r.target, exclude, result.json());
}

}  // namespace

// Compares with the session stored now, not with the copy a command holds. An empty id is refused
// outright, so it cannot match a session whose own id is empty.
void _tank_session_pruefen(const nlohmann::json& payload) {
  const std::string current = tankmessung_sitzung.get().session_id;
  const auto it = payload.find("session_id");
  // The type is tested before `get_ref`, which throws the library's own type error on anything but
  // a string. A payload that is no object yields `end()` and is refused in the same way.
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>() != current) {
    throw Error("Messsitzung nicht mehr aktuell");
  }
}

// The id of this request becomes the session id, which the commands to record, abort and confirm
// must send back as `session_id`.
void action_tank_measurement_start(const std::string& request_id, const nlohmann::json& payload) {
  const std::string state = tankmessung_sitzung.get().state_or_idle();
  if (state != TANK_STATE_IDLE) {
    refuse_in_state("Start", state);
  }
  const Json in(payload);
  // Read before the output is locked, because locking may change what the relay reports. The lock
  // takes this value as the demand to keep.
  const bool demand = tank_relais_status();
  TankMeasurementSession s;
  s.state = TANK_STATE_PREPARING;
  s.session_id = request_id;
  s.method = json_member_text_form(in, "method");
  if (s.method.empty()) {
    s.method = "weight";
  }
  s.planned_result = json_member_text_form(in, "planned_result");
  if (s.planned_result.empty()) {
    s.planned_result = "undecided";
  }
  // Monotonic time, so a correction of the wall clock cannot distort how long the state has
  // lasted.
  s.state_since_monotonic = platform().clock.monotonic();
  s.message = "Entfeuchter wird sicher ausgeschaltet. Tank noch nicht entnehmen.";
  s.last_request_id = request_id;
  // The session is stored before the output is locked, so a throw from the lock leaves it in the
  // preparing state.
  tankmessung_sitzung_beginnen(std::move(s));
  tank_lock_output(demand, "Tankmessung - Sicherheitsabschaltung", true);
}

void action_tank_measurement_record(const std::string& request_id, const nlohmann::json& payload) {
  TankMeasurementSession s = tankmessung_sitzung.get();
  const std::string state = s.state_or_idle();
  if (state != TANK_STATE_READY_FOR_REMOVAL && state != TANK_STATE_AWAITING_MEASUREMENT) {
    refuse_in_state("Messwert", state);
  }
  _tank_session_pruefen(payload);
  const std::shared_ptr<FillScoreTracker> tracker = tracker_or_refuse();
  // The reading is stored before the session moves on. If this throws, the session keeps its state
  // and the command can be sent again, though steps already done are not undone.
  const ManualTankMeasurement measurement =
      tank_record_manual_measurement(*tracker, Json(payload), tank_session_json(s));
  const std::string fill_text = refresh_fill_display(*tracker);
  attach_verboselog("[Tank-Messung]: Anzeige nach Messanker " + fill_text);
  // Kept in the session because the confirmation later reads `final_result` from it to decide
  // whether the tank was emptied.
  s.last_measurement = measurement;
  session_moves_to(std::move(s), TANK_STATE_WAITING_REINSERT,
                   "Messwert gespeichert. Tank jetzt wieder vollstaendig einsetzen.", request_id);
}

// Works from each state but idle and leads to waiting for reinsertion rather than to idle, since
// the tank may be out. A reading already recorded stays in the session, so the confirmation still
// acts on its result.
void action_tank_measurement_abort(const std::string& request_id, const nlohmann::json& payload) {
  TankMeasurementSession s = tankmessung_sitzung.get();
  if (s.state_or_idle() == TANK_STATE_IDLE) {
    throw Error("Keine aktive Messsitzung zum Abbrechen");
  }
  _tank_session_pruefen(payload);
  // In "completing" (or an "error" reached from it) the output already follows the control
  // logic; the message below promises it locked until the tank is confirmed, so it is locked
  // again as at the start, keeping the demand that the confirmation gives back.
  if (!tankmessung_wartungsmodus.load()) {
    tank_lock_output(tankmessung_software_schaltwunsch.load(), "Tankmessung - Sicherheitsabschaltung", true);
  }
  session_moves_to(std::move(s), TANK_STATE_WAITING_REINSERT,
                   "Abbruch vorgemerkt. Tank einsetzen und bestaetigen; bis dahin bleibt der Entfeuchter gesperrt.",
                   request_id);
}

void action_tank_measurement_confirm_reinserted(const std::string& request_id, const nlohmann::json& payload) {
  TankMeasurementSession s = tankmessung_sitzung.get();
  const std::string state = s.state_or_idle();
  if (state != TANK_STATE_WAITING_REINSERT) {
    refuse_in_state("Tankbestaetigung", state);
  }
  _tank_session_pruefen(payload);
  // After an abort without a reading there is no measurement; the empty object then skips the
  // report to the tracker.
  const Json measurement = s.last_measurement && s.last_measurement->is_object() ? *s.last_measurement : Json::object();
  // The tracker learns of the emptying before maintenance ends and the relay is set, so the old
  // cycle is dealt with before the demand returns. Without an emptied tank, no tracker is needed
  // here.
  if (json_member_text_form(measurement, "final_result") == "emptied") {
    report_emptied_tank(*tracker_or_refuse(), measurement);
    tank_geraetestoerung_beenden_nach_tankleerung();
  }
  tankmessung_wartung_beenden();
  // Set here because the common session step leaves the start time alone.
  s.state_since_monotonic = platform().clock.monotonic();
  session_moves_to(std::move(s), TANK_STATE_COMPLETING,
                   "Tank bestaetigt. Software-Schaltwunsch wird wiederhergestellt.", request_id);
  // The demand as the control logic holds it now, which may have changed while the tank was out.
  tank_set_relais(tankmessung_software_schaltwunsch.load());
}

void action_tank_reference_save(const std::string& request_id, const nlohmann::json& payload) {
  TankMeasurementSession s = tankmessung_sitzung.get();
  if (s.state_or_idle() != TANK_STATE_IDLE) {
    throw Error("Referenzen nur im Ruhezustand aenderbar");
  }
  const std::shared_ptr<FillScoreTracker> tracker = tracker_or_refuse();
  const auto it = payload.find("references");
  // Missing references, or ones that are no object, become an empty update, which keeps the stored
  // numbers.
  const Json updates = it != payload.end() && it->is_object() ? Json(*it) : Json::object();
  const TankReferences saved = tank_save_references(tracker->paths(), updates, "web_reference");
  // The state stays idle; only the message and the last request change.
  session_moves_to(std::move(s), TANK_STATE_IDLE, "Tankreferenzen gespeichert und ab sofort aktiv.", request_id);
  attach_verboselog("[Tank-Messung]: Referenzen gespeichert " + tank_log_value(saved));
}

void action_tank_reset_all(const std::string& request_id, const nlohmann::json& payload) {
  if (tankmessung_sitzung.get().state_or_idle() != TANK_STATE_IDLE) {
    throw Error("Komplettreset nur im Ruhezustand zulaessig");
  }
  if (!json_member_exactly_true(Json(payload), "confirmed")) {
    throw Error("Komplettreset wurde nicht bestaetigt");
  }
  // The tracker goes first: if it is missing or its reset throws, the reference, the display and
  // the session stay as they were.
  tracker_or_refuse()->reset_all();
  tank_referenz_luftentfeuchtung_loeschen();
  fuellstand_unbekannt();
  // A fresh session instead of the usual copy, so the old id and last measurement are dropped too.
  session_moves_to(TankMeasurementSession{}, TANK_STATE_IDLE,
                   "Alle Tankmessungen, Referenzen und Lerndaten wurden geloescht. Einmessung beginnt neu.",
                   request_id);
  attach_verboselog("[Tank-Messung]: KOMPLETTRESET - alle Tankdaten dauerhaft geloescht");
}

// Excluding and restoring share one path and differ only in the flag, so both need the
// confirmation. Neither looks at the session state, so they also work during a measurement.
void action_tank_cycle_exclude(const std::string& request_id, const nlohmann::json& payload) {
  set_cycle_override(request_id, payload, true);
}
void action_tank_cycle_restore(const std::string& request_id, const nlohmann::json& payload) {
  set_cycle_override(request_id, payload, false);
}
void action_tank_measurement_exclude(const std::string& request_id, const nlohmann::json& payload) {
  set_measurement_override(request_id, payload, true);
}
void action_tank_measurement_restore(const std::string& request_id, const nlohmann::json& payload) {
  set_measurement_override(request_id, payload, false);
}

void tankmessung_action_erfolgreich(const nlohmann::json&) { tankmessung_status_schreiben(); }

// The message is set before the status is written, so that the status can carry it. The session
// state is not rolled back here.
void tankmessung_action_fehler(const nlohmann::json&, const std::string& error) {
  tankmessung_meldung_setzen("Auftrag fehlgeschlagen: " + error);
  tankmessung_status_schreiben();
}

}  // namespace damvex
