/*
 * Drives one tank measurement session from outside, by commands, controller ticks and a simulated
 * program start, and checks what each leaves behind. The observed results are the session's state
 * and message, the lock flag, the relay pin, the orders queued for the plugs and the status file
 * for the page. Session, lock and demand are shared by the whole program, so the tests set them up
 * again before a new scenario or case. The step order inside a scenario matters, because each step
 * starts from what the one before left.
 */
#include "tank/tank_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/tank_log.hpp"
#include "tank/tank_session_fixture.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;

// The expected texts are spelled out here, not taken from the program, so a changed wording fails
// the tests. They are compared whole, both in the session and in the status file.
const std::string m_preparing = "Entfeuchter wird sicher ausgeschaltet. Tank noch nicht entnehmen.";
const std::string m_ready = "Geraet sicher ausgeschaltet. Tank kann entnommen werden.";
const std::string m_not_off = "Sicheres Ausschalten nicht bestaetigt. Tank nicht entnehmen.";
const std::string m_recorded = "Messwert gespeichert. Tank jetzt wieder vollstaendig einsetzen.";
const std::string m_abort =
    "Abbruch vorgemerkt. Tank einsetzen und bestaetigen; bis dahin bleibt der Entfeuchter gesperrt.";
const std::string m_confirmed = "Tank bestaetigt. Software-Schaltwunsch wird wiederhergestellt.";
const std::string m_done = "Tankmessung abgeschlossen. Regelbetrieb fortgesetzt.";
const std::string m_not_restored = "Regelzustand konnte nicht bestaetigt werden. Geraet pruefen.";
const std::string m_interrupted =
    "Unterbrochene Tankmessung erkannt. Der Entfeuchter bleibt gesperrt, bis der Tank eingesetzt und bestaetigt "
    "wurde.";

// A refusal shows twice: the command returns the bare reason, while the session's message carries
// it behind this prefix. Aborting in idle therefore returns "Keine aktive Messsitzung zum
// Abbrechen" and leaves "Auftrag fehlgeschlagen: Keine aktive Messsitzung zum Abbrechen".
std::string failed(const std::string& error) { return "Auftrag fehlgeschlagen: " + error; }

// The third text is what tells apart orders with the same command. When a start finds the output
// on, two "off" orders are expected, first relay_off and then safety_off, and only this text shows
// that both came and in which order.
const BleCommandItem safety_off{"Standard", "off", "Tankmessung - Sicherheitsabschaltung"};
const BleCommandItem restart_off{"Standard", "off", "Tankmessung - Wiederherstellung nach Programmstart"};
const BleCommandItem relay_off{"Standard", "off", "Relais Status - Entfeuchter ausschalten"};
const BleCommandItem relay_on{"Standard", "on", "Relais Status - Entfeuchter einschalten"};

class TankSession : public TankSessionTest {};

// Each scenario runs on one device from idle_device to its last step. An expectation in the middle
// of a list therefore holds only after the steps above it, and a step can't be moved or dropped
// alone.
TEST_F(TankSession, TheSessionLeadsThroughItsStatesAndHoldsTheOutputUntilTheConfirmation) {
  struct Step {
    const char* what;
    std::function<std::string()> act;  // the refusal's text, "" when carried out
    std::string error;
    std::string_view state;
    std::string message;
    bool maintenance;
    Level pin;
    // The order of the list counts. An empty list demands that the step queued nothing, so orders
    // of an earlier step must be gone from the queue by then.
    std::vector<BleCommandItem> orders;  // queued by this step
    // False is a demand too: the step must not write the file at all, as with a tick that changes
    // nothing while the plugs still switch.
    bool writes_status;
  };
  struct Scenario {
    const char* name;
    bool plugs;
    bool worker;
    // Runs after idle_device and before the first step, so what it causes isn't charged to a step.
    std::function<void()> before;
    std::vector<Step> steps;
  };
  const auto start = [] { return command("tank_measurement_start"); };
  // The payload is built inside the lambda, so with_session runs when the step runs and not when
  // the table is filled. At that earlier time no session has been started yet.
  const auto reading = [] {
    return command("tank_measurement_record",
                   with_session({{"method", "weight"}, {"final_result", "returned"}, {"water_ml", 800}}));
  };
  const auto abort = [] { return command("tank_measurement_abort", with_session({})); };
  const auto confirm = [] { return command("tank_measurement_confirm_reinserted", with_session({})); };
  // Returns a step that first moves the simulated clock and then ticks, since the passing of time
  // has no effect on the session until a tick looks at it. The seconds add up over the steps: 45.0
  // and then 0.5 make 45.5 since the start.
  const auto after = [this](double seconds) {
    return [this, seconds] {
      root.clock().advance(seconds);
      return tick();
    };
  };
  // The plugs' result has to be reported before the tick. A tick without it leaves the session in
  // completing, as the fourth scenario shows one step earlier.
  const auto plugs_confirm_on = [] {
    standard_ble_mark_switch_result("on", true);
    return tick();
  };
  // The control logic isn't a command and can't be refused, so the empty text stands for "no
  // error". While the lock holds, its wish is only remembered: the pin stays low, no order is
  // queued and no status is written until the confirmation.
  const auto demand_on = [] {
    control_logic(true);
    return std::string();
  };
  // The short names keep a table row readable. The views refer to string literals, so they stay
  // valid for as long as the steps do.
  const Level low = Level::low;
  const Level high = Level::high;
  const std::string_view idle = "idle", preparing = "preparing", ready = "ready_for_removal",
                         reinsert = "waiting_reinsert", completing = "completing", error = "error";

  // A row reads in the order of Step's members: name, action, refusal, state, message, lock, pin,
  // orders, status written. The first start thus returns no refusal, enters preparing with the
  // lock set and the pin low, queues nothing without plugs and writes the status. The rows also
  // fix the 45 s limit from both sides: after exactly 45 s the session still waits, at 45.5 s it
  // goes to error. On the switch-off side that error keeps the lock, on the restoring side the
  // lock is already lifted and the next abort sets it again.
  const Scenario scenarios[] = {
      {"no plugs and the output off: ready at the first tick", false, false, [] {},
       {{"start", start, "", preparing, m_preparing, true, low, {}, true},
        {"tick", tick, "", ready, m_ready, true, low, {}, true}}},
      {"plugs that never confirm the switch-off", true, true,
       [] {
         // Starts with the output on and the plugs reported on, so the start has something to
         // switch off. That is why its row expects relay_off ahead of safety_off, while scenarios
         // starting from an output that is off expect safety_off alone.
         control_logic(true);
         standard_ble_mark_switch_result("on", true);
         // The result is thrown away on purpose. The call empties the queue, as otherwise the
         // orders from switching on would appear in the first step's list.
         queued_plug_orders();
       },
       {{"start", start, "", preparing, m_preparing, true, low, {relay_off, safety_off}, true},
        {"45 s later", after(45.0), "", preparing, m_preparing, true, low, {}, false},
        {"then past 45 s", after(0.5), "", error, m_not_off, true, low, {}, true},
        {"abort keeps the lock", abort, "", reinsert, m_abort, true, low, {}, true}}},
      {"refusals leave the session and show on the page", false, false, [] {},
       {{"abort in idle", abort, "Keine aktive Messsitzung zum Abbrechen", idle,
         failed("Keine aktive Messsitzung zum Abbrechen"), false, low, {}, true},
        {"start", start, "", preparing, m_preparing, true, low, {}, true},
        {"a second start", [] { return command("tank_measurement_start", Json::object(), "r2"); },
         "Start im Zustand preparing unzulaessig", preparing, failed("Start im Zustand preparing unzulaessig"), true,
         low, {}, true},
        {"a reading while preparing", reading, "Messwert im Zustand preparing unzulaessig", preparing,
         failed("Messwert im Zustand preparing unzulaessig"), true, low, {}, true},
        {"tick", tick, "", ready, m_ready, true, low, {}, true},
        {"a reading of an older session",
         [] { return command("tank_measurement_record", with_session({{"final_result", "returned"}}, "r0")); },
         "Messsitzung nicht mehr aktuell", ready, failed("Messsitzung nicht mehr aktuell"), true, low, {}, true},
        {"a confirmation before the reading", confirm, "Tankbestaetigung im Zustand ready_for_removal unzulaessig",
         ready, failed("Tankbestaetigung im Zustand ready_for_removal unzulaessig"), true, low, {}, true},
        {"abort without a reading", abort, "", reinsert, m_abort, true, low, {}, true},
        {"confirm", confirm, "", completing, m_confirmed, false, low, {}, true},
        {"tick", tick, "", idle, m_done, false, low, {}, true}}},
      {"a demand switched on while the tank is out", true, true, [] {},
       {{"start", start, "", preparing, m_preparing, true, low, {safety_off}, true},
        {"tick", tick, "", ready, m_ready, true, low, {}, true},
        {"the control logic wants on", demand_on, "", ready, m_ready, true, low, {}, false},
        {"reading", reading, "", reinsert, m_recorded, true, low, {}, true},
        {"confirm", confirm, "", completing, m_confirmed, false, high, {relay_on}, true},
        {"tick while the plugs switch", tick, "", completing, m_confirmed, false, high, {}, false},
        {"the plugs confirm", plugs_confirm_on, "", idle, m_done, false, high, {}, true}}},
      {"an abort in completing locks again", true, true, [] {},
       {{"start", start, "", preparing, m_preparing, true, low, {safety_off}, true},
        {"tick", tick, "", ready, m_ready, true, low, {}, true},
        {"the control logic wants on", demand_on, "", ready, m_ready, true, low, {}, false},
        {"abort", abort, "", reinsert, m_abort, true, low, {}, true},
        {"confirm", confirm, "", completing, m_confirmed, false, high, {relay_on}, true},
        {"abort again", abort, "", reinsert, m_abort, true, low, {relay_off, safety_off}, true},
        {"confirm again", confirm, "", completing, m_confirmed, false, high, {relay_on}, true},
        {"the plugs confirm", plugs_confirm_on, "", idle, m_done, false, high, {}, true}}},
      {"an abort after the restored demand went unconfirmed", true, true, [] {},
       {{"start", start, "", preparing, m_preparing, true, low, {safety_off}, true},
        {"tick", tick, "", ready, m_ready, true, low, {}, true},
        {"the control logic wants on", demand_on, "", ready, m_ready, true, low, {}, false},
        {"abort", abort, "", reinsert, m_abort, true, low, {}, true},
        {"confirm", confirm, "", completing, m_confirmed, false, high, {relay_on}, true},
        {"past 45 s", after(45.5), "", error, m_not_restored, false, high, {}, true},
        {"abort", abort, "", reinsert, m_abort, true, low, {relay_off, safety_off}, true},
        {"confirm", confirm, "", completing, m_confirmed, false, high, {relay_on}, true}}},
  };
  // All scenarios share one test root, so the measurement log grows across them. The check after
  // the loop relies on that.
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    idle_device(sc.plugs, sc.worker);
    sc.before();
    for (const Step& step : sc.steps) {
      SCOPED_TRACE(step.what);
      // Removing the file first makes its existence after the step a proof that this very step
      // wrote it.
      std::filesystem::remove(root.path(status_path));
      // The action runs here, inside the comparison. Everything below looks at its effects and
      // must stay after it.
      EXPECT_EQ(step.act(), step.error);
      const TankMeasurementSession s = session();
      EXPECT_EQ(s.state_or_idle(), step.state);
      EXPECT_EQ(s.message, step.message);
      // The lock is read from the program's flag and not derived from the state, because error
      // occurs with the lock set and with it lifted.
      EXPECT_EQ(tankmessung_wartungsmodus.load(), step.maintenance);
      EXPECT_EQ(pin(), step.pin);
      EXPECT_EQ(queued_plug_orders(), step.orders);
      // Stops the test on a mismatch, since the block below would otherwise read a status file
      // that isn't there.
      ASSERT_EQ(root.exists(status_path), step.writes_status);
      if (step.writes_status) {
        const Json st = status();
        EXPECT_EQ(st["state"], std::string(step.state));
        EXPECT_EQ(st["message"], step.message);
        EXPECT_EQ(st["maintenance_active"], step.maintenance);
        // The page must be told the real output, not the wish. With a demand waiting behind the
        // lock the pin is low and this member has to be false.
        EXPECT_EQ(st["effective_output_on"], step.pin == high);
      }
    }
  }
  // The last session kept its id from start to end; the reading of the fourth went to the file.
  EXPECT_EQ(session().session_id, "r1");
  // Only the fourth scenario has a reading that is accepted. The third tries two, one while
  // preparing and one with the id of an older session, and neither may leave a line.
  const std::vector<Json> readings = json_lines(root, std::string(tank_dir) + "/damvex_fuellstand_measurements.jsonl");
  // Must hold before the element is used, because indexing an empty vector is undefined.
  ASSERT_EQ(readings.size(), 1U);
  EXPECT_EQ(readings[0]["session_id"], "r1");
  EXPECT_EQ(readings[0]["water_ml"], 800);
  // None of the sessions emptied the tank.
  EXPECT_TRUE(tank_events(root, "tank_manual_reset").empty());
  EXPECT_TRUE(tank_events(root, "tank_emptied").empty());
}

// Calls the check directly, without a command around it. The id "7" is chosen because the number 7
// looks the same when printed but is another JSON type.
TEST_F(TankSession, OnlyTheRunningSessionsIdQuotedAsTextPasses) {
  TankMeasurementSession s;
  s.state = "ready_for_removal";
  s.session_id = "7";
  tankmessung_sitzung.set(s);
  // Each payload misses in one way: no id, an empty one, a number, another id, a leading blank and
  // null. So the check neither converts nor trims, and a missing member is refused like a wrong
  // one.
  const nlohmann::json refused[] = {nlohmann::json::object(), {{"session_id", ""}}, {{"session_id", 7}},
                                    {{"session_id", "8"}}, {{"session_id", " 7"}}, {{"session_id", nullptr}}};
  for (const nlohmann::json& payload : refused) {
    SCOPED_TRACE(payload.dump());
    // EXPECT_THROW looks only at the type of the exception. The inner handler is there to compare
    // the text as well.
    EXPECT_THROW(
        {
          try {
            _tank_session_pruefen(payload);
          } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Messsitzung nicht mehr aktuell");
            // Passes the exception on to EXPECT_THROW, which would otherwise report that nothing
            // was thrown.
            throw;
          }
        },
        Error);
  }
  EXPECT_NO_THROW(_tank_session_pruefen({{"session_id", "7"}}));
  // Equal texts aren't enough when both are empty. A session without an id must not be matched by
  // a request that sends an empty one.
  s.session_id = "";
  tankmessung_sitzung.set(s);
  EXPECT_THROW(_tank_session_pruefen({{"session_id", ""}}), Error);
}

// Each case plants the status file an earlier run could have left, sets the program up like a new
// run and calls the initialisation. An interrupted session comes back in waiting_reinsert with the
// output locked, whatever state it was interrupted in. Completing, a missing file and an
// unreadable one lead to idle.
TEST_F(TankSession, ARestartResumesAnInterruptedSessionLockedAndForgetsAFinishedOne) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no status file
    std::string_view state;
    std::string session_id;
    std::string method;
    std::string message;
    // No value and an empty object differ. A resumed session without a usable reading holds {},
    // also when the file had the list [1], whereas an idle session holds none.
    std::optional<Json> measurement;
    // A resumed session takes the demand from the file, the others take the one of the new run.
    // The completing case shows it: its file says false, yet true is expected because
    // relais_status is true.
    bool demand;
    std::vector<BleCommandItem> orders;
    // When it is empty, the log isn't looked at.
    std::string line;  // a verbose line it writes
  };
  // Some expected values are derived. An interrupted session without an id gets "recovered-" and
  // the epoch seconds of the clock, here 1768467600. A demand stored as the text "true" counts as
  // false, since only a JSON boolean is taken. The cut file is 17 bytes long, so the parser
  // reports byte 18, the place just past its end.
  const Case cases[] = {
      {"taken out", R"({"state": "ready_for_removal", "session_id": "s7", "method": "volume", "planned_result": "",
          "software_demand_on": true, "last_measurement": {"water_ml": 800}})",
       "waiting_reinsert", "s7", "volume", m_interrupted, Json{{"water_ml", 800}}, true, {restart_off},
       "[Tank-Messung]: Sitzung wiederhergestellt; Ausgang bleibt AUS"},
      {"an error without id, a demand as text", R"({"state": "error", "software_demand_on": "true",
          "last_measurement": [1]})",
       "waiting_reinsert", "recovered-1768467600", "weight", m_interrupted, Json::object(), false, {restart_off},
       "[Tank-Messung]: Sitzung wiederhergestellt; Ausgang bleibt AUS"},
      {"never entered, read as interrupted", R"({"state": "awaiting_measurement", "session_id": "s8"})",
       "waiting_reinsert", "s8", "weight", m_interrupted, Json::object(), false, {restart_off},
       "[Tank-Messung]: Sitzung wiederhergestellt; Ausgang bleibt AUS"},
      {"completing", R"({"state": "completing", "session_id": "s9", "software_demand_on": false})", "idle", "",
       "weight", "Tankmessung ist bereit.", std::nullopt, true, {}, ""},
      {"no file", std::nullopt, "idle", "", "weight", "Tankmessung ist bereit.", std::nullopt, true, {}, ""},
      {"a cut file", R"({"state": "ready_)", "idle", "", "weight", "Tankmessung ist bereit.", std::nullopt, true, {},
       "[Tank-Messung]: Statusdatei unlesbar: kein gueltiges JSON (Byte 18)"},
      {"a list", R"(["ready_for_removal"])", "idle", "", "weight", "Tankmessung ist bereit.", std::nullopt, true, {},
       "[Tank-Messung]: Statusdatei unlesbar: kein JSON-Objekt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idle_device(true, false);
    // The control logic of the new run wants the dehumidifier on.
    relais_status = true;
    // Clears what the case before wrote, otherwise "no file" would find a status file.
    std::filesystem::remove(root.path(status_path));
    if (c.file) {
      root.write(status_path, *c.file);
    }
    // Starts with the pin high, so that a low pin afterwards shows the initialisation really
    // switched it off.
    root.gpio().write(relais_gpio, Level::high);
    // The log isn't cleared between cases and three of them expect the same line, so only the
    // increase is compared. The count is taken before tank_session_to_resume, so a line written by
    // that call would raise the difference to 2 for an unreadable file.
    const int lines = c.line.empty() ? 0 : count_logged(c.line);
    // The start's lamp test asks before the session is resumed, and says nothing of the file.
    const bool resumes = tank_session_to_resume();

    tankmessung_controller_initialisieren();

    const TankMeasurementSession s = session();
    EXPECT_EQ(s.state_or_idle(), c.state);
    EXPECT_EQ(s.session_id, c.session_id);
    // Method and planned result are read from the status file, which shows that the initialisation
    // writes one in each case, even when none was there. An empty or missing planned_result comes
    // out as "undecided".
    EXPECT_EQ(status()["method"], c.method);
    EXPECT_EQ(status()["planned_result"], "undecided");
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.last_measurement, c.measurement);
    const bool locked = c.state == "waiting_reinsert";
    // The early question and the later initialisation must agree on whether a session is resumed.
    EXPECT_EQ(resumes, locked);
    EXPECT_EQ(tankmessung_wartungsmodus.load(), locked);
    EXPECT_EQ(tankmessung_software_schaltwunsch.load(), c.demand);
    EXPECT_EQ(queued_plug_orders(), c.orders);
    EXPECT_EQ(status()["state"], std::string(c.state));
    if (!c.line.empty()) {
      EXPECT_EQ(count_logged(c.line) - lines, 1);
    }
    if (locked) {
      EXPECT_EQ(pin(), Level::low);
      // Only the confirmation gives the stored demand back.
      ASSERT_EQ(command("tank_measurement_confirm_reinserted", with_session({}, c.session_id)), "");
      // For "taken out" the stored demand is true and the pin goes high. For the demand stored as
      // text it was read as false, so the pin stays low although the lock is gone.
      EXPECT_EQ(pin(), c.demand ? Level::high : Level::low);
    }
  }
}

// Compares the file byte for byte, so the order of members, the indent and the spelling of numbers
// are all fixed here. A member added to the status has to be added to this text as well.
TEST_F(TankSession, TheStatusFileReadsAsThePageExpectsIt) {
  struct Case {
    const char* name;
    const char* local;
    // The seconds are whole and count from the epoch, while the text carries the local offset.
    // Both local times are 10:00, but July lies 181 days less one hour after January because of
    // summer time: 1768467600 + 15634800 = 1784102400. Microseconds appear only in the text, with
    // six digits, and are left out when zero.
    const char* stamps;  // updated_ts and updated_at
    std::optional<Json> measurement;
    // The reading is the last member and its presence varies: without a value the member is
    // missing, with an empty object it is written as {}. The comma therefore belongs to this part
    // and not to the line before.
    const char* tail;
  };
  const Case cases[] = {
      {"winter", "2026-01-15 10:00:00",
       R"(    "updated_ts": 1768467600,
    "updated_at": "2026-01-15T10:00:00+01:00",)",
       Json::object(), R"(,
    "last_measurement": {}
})"},
      {"summer with microseconds", "2026-07-15 10:00:00.250000",
       R"(    "updated_ts": 1784102400,
    "updated_at": "2026-07-15T10:00:00.250000+02:00",)",
       std::nullopt, "\n}"},
      {"a reading held", "2026-07-15 10:00:00.000001",
       R"(    "updated_ts": 1784102400,
    "updated_at": "2026-07-15T10:00:00.000001+02:00",)",
       Json{{"water_ml", 800.5}, {"final_result", "returned"}}, R"(,
    "last_measurement": {
        "water_ml": 800.5,
        "final_result": "returned"
    }
})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.clock().set_local(c.local);
    root.runner().clear_calls();
    // The owner changes are recorded across cases, and the comparison at the end expects exactly
    // one.
    root.fs().clear_owner_changes();
    // Lock and demand are both set, so the file has to show software_demand_on true next to
    // effective_output_on false.
    tankmessung_wartungsmodus = true;
    tankmessung_software_schaltwunsch = true;
    TankMeasurementSession s;
    s.state = "waiting_reinsert";
    s.session_id = "r1";
    s.method = "weight";
    s.message = "Messwert gespeichert. Tank jetzt wieder vollstaendig einsetzen.";
    // Differs from the session id on purpose, so that swapping the two would show in the file.
    s.last_request_id = "r2";
    s.last_measurement = c.measurement;
    tankmessung_sitzung.set(s);

    tankmessung_status_schreiben();

    // Only part of this comes from the session set above. The cycle, the score and the references
    // are not set in this test but come from what the fixture prepared.
    EXPECT_EQ(root.read(status_path), std::string(R"({
    "protocol_version": 2,
    "supported": true,
    "state": "waiting_reinsert",
    "session_id": "r1",
    "method": "weight",
    "planned_result": "undecided",
    "message": "Messwert gespeichert. Tank jetzt wieder vollstaendig einsetzen.",
)") + c.stamps + R"(
    "cycle_id": 3,
    "capture_started": true,
    "corrected_score": 0.0,
    "capacity_raw_score": null,
    "software_demand_on": true,
    "effective_output_on": false,
    "tank_full": false,
    "references": {
        "schema_version": 1
    },
    "maintenance_active": true,
    "last_request_id": "r2")" + c.tail);
    // The one owner change must name the finished file's path. A change on some other name would
    // fail as well.
    EXPECT_EQ(root.owner_changes(),
              (std::vector<testing::TempRoot::OwnerChange>{{"www-data", root.path(status_path)}}));
  }
}

// Covers the two ways in which no new status comes about: without a tracker nothing is written at
// all, and on a full card the former file survives unchanged.
TEST_F(TankSession, NoStatusFileWithoutATrackerAndAFullCardKeepsTheLastOne) {
  set_wassertank_tracker(nullptr, IncrementParams{});
  tankmessung_status_schreiben();
  EXPECT_FALSE(root.exists(status_path));

  set_wassertank_tracker(tracker, IncrementParams{});
  tankmessung_status_schreiben();
  const std::string before = root.read(status_path);
  // A transition of the tick on a full card: the loop goes on, the page keeps the last file.
  root.fs().set_no_space(true);
  // Sets only the first member, the state. A session in preparing with nothing left to wait for is
  // enough to make the next tick change the state and try to write.
  tankmessung_sitzung.set(TankMeasurementSession{"preparing"});
  EXPECT_NO_THROW(tankmessung_controller_tick());
  root.fs().set_no_space(false);
  // The state moves on in memory although the write failed, so for a while the session is ahead of
  // the file.
  EXPECT_EQ(session().state, "ready_for_removal");
  EXPECT_EQ(root.read(status_path), before);
  // The next write that succeeds brings the page up to date, with no need for another change of
  // state.
  tankmessung_status_schreiben();
  EXPECT_EQ(status()["state"], "ready_for_removal");
}

}  // namespace
}  // namespace damvex::testing
