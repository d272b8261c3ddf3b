/*
 * Sends the web commands for the tank to the controller and checks what each leaves behind in the
 * session, the tracker, the fault variables, the fill texts and the files. Most of that state is
 * global, so the cases set it up again before each command. command() returns an error text that
 * is empty on success. Session, reset and reference commands also report through the session's
 * message, whereas the exclusions leave the session untouched.
 */
#include "tank/tank_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "controller/climate/slow_decrease.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/humidity_curve_detection.hpp"
#include "support/tank_log.hpp"
#include "support/checked.hpp"
#include "tank/tank_session_fixture.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;

// Must equal the key of the cycle in which fresh_tracker() starts, because a confirmation compares
// it with the key stored in the reading.
const std::string current_key = "3:1773100000";
constexpr const char* referenz_dat = "/var/www/html/damvex_referenz.dat";
constexpr const char* referenz_bak = "/var/www/html/damvex_referenz.bak";

class TankCommands : public TankSessionTest {
 protected:
  // A fresh tracker in cycle 3 whose state holds `over` as well.
  void fresh_tracker(const Json& over = Json::object()) {
    // The first tracker only lays down the files. Its state is amended on disk and a second
    // tracker reads it, which is then registered as the global one; registering earlier would
    // leave the commands working on the replaced object.
    tracker = capturing_tracker(root);
    Json s = parse_json(root.read(tank_state_path));
    for (const auto& [key, value] : over.items()) {
      s[key] = value;
    }
    root.write(tank_state_path, json_text(s));
    tracker = std::make_shared<FillScoreTracker>(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
    set_wassertank_tracker(tracker, IncrementParams{});
  }

  // A session waiting for the tank with `measurement` as its reading, maintenance mode on.
  static void waiting_for_tank(const std::optional<Json>& measurement) {
    // Puts the session at the point just before the confirmation. Maintenance mode is on so that
    // its being off afterwards shows that the command ended it.
    TankMeasurementSession s = session_in("waiting_reinsert");
    s.last_measurement = measurement;
    tankmessung_sitzung.set(s);
    tankmessung_wartungsmodus = true;
  }

  // A full tank's fault as the minute loop leaves it.
  void device_fault() {
    // Each value differs from its cleared one, so fault_cleared() notices any that is left behind.
    // The pending flag starts out false because the confirmation is what may set it.
    geraetestoerung_status = true;
    geraetestoerung_dauer = 12;
    geraetestoerung_clear_streak = 2;
    geraetestoerung_verifikation_fault_streak = 3;
    geraetestoerung_verifikation_aktiv = true;
    geraetestoerung_verifikation_bestaetigt = true;
    luftfeuchtigkeit_minutenzaehler = 40;
    legacy_tank_post_full_peak_gm3 = 11.0;
    legacy_tank_manual_reset_pending = false;
    led_status_set(LED_STATUS_FAULT);
    root.write("/var/www/html/geraetestoerung.dat", "12\n0\n\n\n");
    root.write("/var/www/html/geraetestoerung.bak", "11\n0\n\n\n");
  }
  // True only when the status, the counters, the verification, the peak, the LED and both files
  // are all reset. A single leftover makes it false, so for the one case expecting no clearing it
  // is a weaker check than for the others.
  bool fault_cleared() {
    return !geraetestoerung_status && geraetestoerung_dauer == 0 && geraetestoerung_clear_streak == 0 &&
           geraetestoerung_verifikation_fault_streak == 0 && !geraetestoerung_verifikation_aktiv &&
           !geraetestoerung_verifikation_bestaetigt && luftfeuchtigkeit_minutenzaehler == 0 &&
           !legacy_tank_post_full_peak_gm3 && !led_status_has(LED_STATUS_FAULT) &&
           !root.exists("/var/www/html/geraetestoerung.dat") && !root.exists("/var/www/html/geraetestoerung.bak");
  }
};

// A confirmation after emptying reports one event to the tracker and ends the fault. Which event
// depends first on whether the reading's cycle is still the current one, then on the measured
// ratio, then on whether the tank was reported full or a fault is active.
TEST_F(TankCommands, TheConfirmationOfAnEmptiedTankTellsTheTrackerOnceAndEndsTheFault) {
  struct Case {
    const char* name;
    Json measurement;
    bool full;   // the current cycle was reported full
    bool fault;  // a device fault is active
    bool ad;     // a current sensor measures
    bool plugs;  // Standard plugs measure
    std::string event;
    Json context;  // the event's context
    std::string line;
    bool fault_cleared;
  };
  const Json c_base = {{"via", "tank_measurement"},
                       {"measurement_ts", 1773200000},
                       {"measurement_cycle_key", current_key},
                       {"current_cycle_key", current_key}};
  Json c_partial = c_base;
  c_partial["measured_fill_ratio"] = 0.5;
  c_partial["pending_full_discarded"] = false;
  Json c_premature = c_base;
  c_premature["pending_full_discarded"] = false;
  // The context for a tank emptied after being full holds the reason, the common members and the
  // outcome of the validation, which finds nothing here as no completed cycle was analysed.
  Json c_after_full = Json{{"reason", "tank_measurement_empty_after_full"}};
  for (const auto& [k, v] : c_base.items()) {
    c_after_full[k] = v;
  }
  c_after_full["validation"] = {{"found", false}, {"training_eligible", false}};
  Json c_changed = c_base;
  c_changed["measurement_cycle_key"] = "2:1773000000";

  // A null ratio leaves the member out altogether, as in a reading taken without a known full
  // volume.
  const auto emptied = [&](const char* key, Json ratio) {
    Json m = {{"ts", 1773200000}, {"cycle_key", key}, {"final_result", "emptied"}};
    if (!ratio.is_null()) {
      m["measured_fill_ratio"] = ratio;
    }
    return m;
  };
  // A changed cycle wins over the ratio of 0.5, so the tank is not emptied twice. In the current
  // cycle 0.5 discards the data even though the tank was reported full, while 0.8 lets the full
  // cycle stand. An active fault counts like a full report when no ratio contradicts it. With
  // neither, 0.7 is an early emptying. A tank that went back with its water changes neither
  // tracker nor fault.
  const Case cases[] = {
      {"the cycle changed since the reading", emptied("2:1773000000", 0.5), true, true, true, false,
       "tank_measurement_duplicate_reset_skipped", c_changed,
       "[Tank-Messung]: Zyklus wurde seit der Messung bereits autonom gewechselt; doppelte Leerung uebersprungen",
       true},
      {"a partly filled tank", emptied(current_key.c_str(), 0.5), true, true, false, true, "tank_manual_reset",
       c_partial, "[Tank-Messung]: gemessene Teilfuellung aus Lerndaten verworfen", true},
      {"a full cycle at 80 %", emptied(current_key.c_str(), 0.8), true, false, false, false, "tank_emptied",
       c_after_full, "[Tank-Messung]: bestaetigten Vollzyklus durch manuelle Leerung abgeschlossen", true},
      {"a fault without a full report", emptied(current_key.c_str(), nullptr), false, true, false, false,
       "tank_emptied", c_after_full, "[Tank-Messung]: bestaetigten Vollzyklus durch manuelle Leerung abgeschlossen",
       true},
      {"emptied early", emptied(current_key.c_str(), 0.7), false, false, true, true, "tank_manual_reset", c_premature,
       "[Tank-Messung]: vorzeitige manuelle Leerung an Tracker uebermittelt", true},
      {"a tank that went back", {{"ts", 1773200000}, {"cycle_key", current_key}, {"final_result", "returned"}}, true,
       true, false, false, "", Json(), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idle_device();
    fresh_tracker(c.full ? Json{{"last_full_cycle_key", current_key}} : Json::object());
    ad_sensor_detect = c.ad;
    ble_sensor_detect = c.plugs;
    device_fault();
    // Overrides the status that device_fault() has just set. In cases without an active fault the
    // counters and files are still there and must be cleared as well.
    geraetestoerung_status = c.fault;
    waiting_for_tank(c.measurement);
    // Two cases expect the same log line, so it is the increase that is checked, not the total.
    const int lines = c.line.empty() ? 0 : count_logged(c.line);

    ASSERT_EQ(command("tank_measurement_confirm_reinserted", with_session({})), "");

    const std::vector<std::string> types = tank_event_types(root);
    if (c.event.empty()) {
      EXPECT_TRUE(types.empty());
    } else {
      ASSERT_EQ(types.size(), 1U);
      EXPECT_EQ(types[0], c.event);
      const Json e = tank_events(root, c.event).at(0);
      EXPECT_EQ(e["cycle_id"], 3);
      // Converted to the sorting JSON type, since the order of members in the context is of no
      // interest here.
      EXPECT_EQ(nlohmann::json(e["context"]), nlohmann::json(c.context));
      EXPECT_EQ(count_logged(c.line) - lines, 1);
    }
    // Both a reset and an emptying open cycle 4. The skipped duplicate stays in cycle 3, because
    // the change of cycle had already happened before the confirmation.
    EXPECT_EQ(tracker->cycle_id(), c.event == "tank_manual_reset" || c.event == "tank_emptied" ? 4 : 3);
    EXPECT_EQ(fault_cleared(), c.fault_cleared);
    // The pending flag is needed only where neither the current sensor nor the plugs measure. That
    // applies to the full cycle at 80 % and to the fault without a full report.
    EXPECT_EQ(legacy_tank_manual_reset_pending, c.fault_cleared && !c.ad && !c.plugs);
    EXPECT_EQ(session().state, "completing");
    EXPECT_FALSE(tankmessung_wartungsmodus.load());
  }
}

// A failed write must not cost the owner the measurement: the session neither advances nor keeps a
// reading that is not on the card, and the same command can be sent again.
TEST_F(TankCommands, AReadingThatCannotBeStoredLeavesTheSessionWaitingForIt) {
  ASSERT_EQ(command("tank_measurement_start"), "");
  // The start command only requests the session; the controller's tick takes it to
  // ready_for_removal, the state in which a reading is accepted.
  tankmessung_controller_tick();
  ASSERT_EQ(session().state, "ready_for_removal");
  root.fs().set_no_space(true);
  const std::string error =
      command("tank_measurement_record", with_session({{"final_result", "returned"}, {"water_ml", 800}}));
  // Room is given back only after the command has failed, so the second attempt below meets an
  // ordinary disk.
  root.fs().set_no_space(false);
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(session().state, "ready_for_removal");
  EXPECT_EQ(session().message, "Auftrag fehlgeschlagen: " + error);
  EXPECT_FALSE(session().last_measurement);
  // Maintenance mode has to outlast the error, since the tank may still be out of the device.
  EXPECT_TRUE(tankmessung_wartungsmodus.load());
  EXPECT_EQ(pin(), Level::low);
  // The owner sends it again once the card has room.
  ASSERT_EQ(command("tank_measurement_record", with_session({{"final_result", "returned"}, {"water_ml", 800}})), "");
  EXPECT_EQ(session().state, "waiting_reinsert");
}

// The reset cannot be undone, so the confirmation has to be the JSON value true. The text "true"
// and the number 1 are refused, and so is a proper confirmation while a session is running.
TEST_F(TankCommands, OnlyAConfirmedResetInIdleDeletesTheTankData) {
  struct Case {
    const char* name;
    std::string_view state;
    Json payload;
    std::string error;
  };
  const Case cases[] = {
      {"confirmed missing", "idle", Json::object(), "Komplettreset wurde nicht bestaetigt"},
      {"confirmed as text", "idle", {{"confirmed", "true"}}, "Komplettreset wurde nicht bestaetigt"},
      {"confirmed as 1", "idle", {{"confirmed", 1}}, "Komplettreset wurde nicht bestaetigt"},
      {"during a session", "waiting_reinsert", {{"confirmed", true}}, "Komplettreset nur im Ruhezustand zulaessig"},
      {"confirmed", "idle", {{"confirmed", true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files and values are laid down anew for each case, because a reset deletes them and a
    // refusal has to be seen to keep them. The figures differ from the reset ones, 3.5 against 0.0
    // and 42 % against n/v, so the two outcomes cannot be confused.
    root.write(tank_measurements_path, R"({"water_ml": 800})" "\n");
    root.write(tank_references_path, R"({"schema_version": 1, "empty_weight_g": 450})");
    root.write(referenz_dat, "4\n14.0\n");
    root.write(referenz_bak, "3\n10.5\n");
    referenz_luftentfeuchtung = 3.5;
    fuellstand_wassertank_prozent.set("42 %");
    fuellstand_wassertank_prozent_html.set("<b>42 %</b>");
    TankMeasurementSession s;
    s.state = std::string(c.state);
    s.session_id = c.state == "idle" ? "" : "r1";
    s.message = "vorher";
    tankmessung_sitzung.set(s);

    EXPECT_EQ(command("tank_reset_all", c.payload, "r5"), c.error);

    const bool reset = c.error.empty();
    // The backup has to go together with its main file, or the old reference could be read back
    // from it.
    for (const std::string& path : {std::string(tank_measurements_path), std::string(tank_references_path),
                                    std::string(referenz_dat), std::string(referenz_bak)}) {
      EXPECT_EQ(root.exists(path), !reset) << path;
    }
    EXPECT_EQ(referenz_luftentfeuchtung, reset ? 0.0 : 3.5);
    EXPECT_EQ(fuellstand_wassertank_prozent.get(), reset ? "n/v" : "42 %");
    EXPECT_EQ(fuellstand_wassertank_prozent_html.get(), reset ? "n/v" : "<b>42 %</b>");
    const TankMeasurementSession after = session();
    EXPECT_EQ(after.state, reset ? "idle" : c.state);
    // A refusal is reported in the message as well, but leaves the session's state as it was.
    EXPECT_EQ(after.message, reset ? "Alle Tankmessungen, Referenzen und Lerndaten wurden geloescht. Einmessung "
                                     "beginnt neu."
                                   : "Auftrag fehlgeschlagen: " + c.error);
    EXPECT_EQ(status()["message"], after.message);
    if (reset) {
      EXPECT_EQ(after.last_request_id, "r5");
      // The running tracker is reset along with its files: it stands at cycle 0, and the event log
      // holds only the reset itself.
      EXPECT_EQ(tracker->cycle_id(), 0);
      EXPECT_EQ(tank_event_types(root), std::vector<std::string>{"reset_all"});
      EXPECT_TRUE(logged("[Tank-Messung]: KOMPLETTRESET - alle Tankdaten dauerhaft geloescht"));
    }
  }
}

// The integers 450 and 2000 come back as decimals, and the status shows the same object as the
// file. New references would change how a reading in progress is converted, so they are refused as
// soon as a session has left idle.
TEST_F(TankCommands, ReferencesChangeOnlyInIdle) {
  ASSERT_EQ(command("tank_reference_save", {{"references", {{"empty_weight_g", 450}, {"full_volume_ml", 2000}}}}, "r3"),
            "");
  Json saved = parse_json(root.read(tank_references_path));
  EXPECT_EQ(saved["empty_weight_g"], 450.0);
  EXPECT_EQ(saved["full_volume_ml"], 2000.0);
  EXPECT_EQ(saved["source"], "web_reference");
  EXPECT_EQ(session().message, "Tankreferenzen gespeichert und ab sofort aktiv.");
  EXPECT_EQ(session().last_request_id, "r3");
  EXPECT_EQ(status()["references"], saved);
  EXPECT_NE(verbose().find("Referenzen gespeichert {\"schema_version\":1,\"empty_weight_g\":450.0"), std::string::npos)
      << verbose();

  // No object: the weights stay, only the stamp and the source are written.
  ASSERT_EQ(command("tank_reference_save", {{"references", "leer"}}), "");
  EXPECT_EQ(parse_json(root.read(tank_references_path))["empty_weight_g"], 450.0);

  // Starting a session is enough to leave idle; no reading has been taken yet when the save is
  // refused.
  ASSERT_EQ(command("tank_measurement_start"), "");
  EXPECT_EQ(command("tank_reference_save", {{"references", {{"empty_weight_g", 300}}}}),
            "Referenzen nur im Ruhezustand aenderbar");
  EXPECT_EQ(parse_json(root.read(tank_references_path))["empty_weight_g"], 450.0);
  EXPECT_EQ(status()["message"], "Auftrag fehlgeschlagen: Referenzen nur im Ruhezustand aenderbar");
}

// Missing, the text "true" and the number 1 all fail as a confirmation, for cycles and for single
// readings. Unlike a refused reset, the error is returned to the caller only: the session's
// message stays and no status file is written, so a measurement in progress keeps its instructions
// on display.
TEST_F(TankCommands, AnOverrideNeedsItsConfirmationAndLeavesTheSessionAlone) {
  struct Case {
    const char* action;
    Json payload;
    std::string error;
  };
  const Case cases[] = {
      {"tank_cycle_exclude", {{"cycle_key", current_key}}, "Aenderung der Messreihenfreigabe wurde nicht bestaetigt"},
      {"tank_cycle_restore", {{"cycle_key", current_key}, {"confirmed", "true"}},
       "Aenderung der Messreihenfreigabe wurde nicht bestaetigt"},
      {"tank_measurement_exclude", {{"measurement_id", "x"}},
       "Aenderung der Tankmesswertfreigabe wurde nicht bestaetigt"},
      {"tank_measurement_restore", {{"measurement_id", "x"}, {"confirmed", 1}},
       "Aenderung der Tankmesswertfreigabe wurde nicht bestaetigt"},
  };
  const TankMeasurementSession s =
      session_in("ready_for_removal", "Geraet sicher ausgeschaltet. Tank kann entnommen werden.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(command(c.action, c.payload), c.error);
    EXPECT_EQ(session().message, s.message);
    EXPECT_FALSE(root.exists(status_path));
  }
}

// The running cycle of a tank with a learnt capacity, and a reading of it, for the exclusions to
// act on.
TEST_F(TankCommands, AnOverrideRefreshesTheFillTextsAndLogsItsResult) {
  struct Case {
    const char* action;
    Json payload;
    std::string line;
    bool excluded;       // afterwards
    const char* reason;  // the change's event names it
  };
  // The learnt reference gives the tracker a capacity to compute a fill level from, so the texts
  // have something to show.
  fresh_tracker({{"full_ref_median", 100.0}});
  const Json reading = {{"method", "weight"}, {"final_result", "returned"}, {"water_ml", 800}};
  const ManualTankMeasurement stored = tank_record_manual_measurement(*tracker, reading, {{"session_id", "s1"}});
  const std::string id = tank_measurement_id(stored);
  // The running cycle has no automatic decision yet, hence the null, and neither it nor the
  // reading is part of the model, hence the zeros.
  const std::string cycle_details =
      R"({"automatic_eligible":null,"restored_to_model":false,"training_cycles":0,"training_observations":0})";
  // The order matters, as each restore undoes the exclusion just before it. The first key has
  // blanks around it that must be trimmed, as the log line shows. Where the payload gives no
  // reason, the event names manual_user_decision; the second case brings its own.
  const Case cases[] = {
      {"tank_cycle_exclude", {{"confirmed", true}, {"cycle_key", " " + current_key + " "}},
       "[Tank-Analyse]: Webaktion abgeschlossen cycle_key=" + current_key + " ausgeschlossen=True details=" +
           cycle_details,
       true, "manual_user_decision"},
      {"tank_cycle_restore", {{"confirmed", true}, {"cycle_key", current_key}, {"reason", "doch gut"}},
       "[Tank-Analyse]: Webaktion abgeschlossen cycle_key=" + current_key + " ausgeschlossen=False details=" +
           cycle_details,
       false, "doch gut"},
      {"tank_measurement_exclude", {{"confirmed", true}, {"measurement_id", id}},
       "[Tank-Analyse]: Messwertaktion abgeschlossen measurement_id=" + id +
           R"( ausgeschlossen=True details={"excluded":true,"training_cycles":0,"training_observations":0})",
       true, "manual_user_decision"},
      {"tank_measurement_restore", {{"confirmed", true}, {"measurement_id", id}},
       "[Tank-Analyse]: Messwertaktion abgeschlossen measurement_id=" + id +
           R"( ausgeschlossen=False details={"excluded":false,"training_cycles":0,"training_observations":0})",
       false, "manual_user_decision"},
  };
  const TankMeasurementSession s =
      session_in("waiting_reinsert", "Messwert gespeichert. Tank jetzt wieder vollstaendig einsetzen.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The placeholders make a text that was not refreshed stand out, since the tracker never
    // produces "alt".
    fuellstand_wassertank_prozent.set("alt");
    fuellstand_wassertank_prozent_html.set("alt");
    fuellstand_wassertank_restzeit.set("alt");
    fuellstand_wassertank_score_details.set(TankDebugInfo::object());

    ASSERT_EQ(command(c.action, c.payload), "");

    // Computed after the command, from the tracker in its new state, so the globals must match the
    // situation after the exclusion or restoration.
    const FillLevelTexts texts = get_wassertank_fuellstand_text_html(tracker.get());
    EXPECT_EQ(fuellstand_wassertank_prozent.get(), texts.fill_text);
    // The texts straight from the tracker, without the minute pass's marks.
    EXPECT_EQ(fuellstand_wassertank_prozent_html.get(), texts.fill_html);
    EXPECT_EQ(fuellstand_wassertank_restzeit.get(), texts.remaining_text);
    EXPECT_EQ(fuellstand_wassertank_score_details.get(), tracker->get_debug());
    EXPECT_TRUE(logged(c.line)) << verbose();
    // The prefix of the action decides whether the exclusion is looked up by cycle key or by
    // measurement id.
    const bool cycle = std::string(c.action).starts_with("tank_cycle_");
    const TankPaths& paths = tracker->paths();
    EXPECT_EQ(cycle ? tank_cycle_is_excluded(paths, current_key) : tank_measurement_is_excluded(paths, id), c.excluded);
    // Reading the last line of the event log ties the reason to this change and not to one of the
    // earlier cases.
    EXPECT_EQ(testing::last_of(json_lines(root, tank_events_path))["context"]["reason"], c.reason);
    EXPECT_EQ(session().message, s.message);
    EXPECT_FALSE(root.exists(status_path));
  }
}

}  // namespace
}  // namespace damvex::testing
