/*
 * Switches the dehumidifier relay through set_relais and checks what each switch leaves behind:
 * the pin level, global state, the saved switch-off time, tank events, queued plug orders and log
 * lines. The fixture runs on a simulated clock, GPIO and file system reached through root, so
 * times can be compared exactly and failures injected. The first tests cover a single switch and
 * the modes that override it. The later ones add a second thread that stops the program, holds
 * relais_lock or keeps the tracker busy.
 */
#include "controller/switching/relay.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/daily_adjustment.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/slow_decrease.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/device_off.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/text/numbers.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"
#include "plugs/plug_switching.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/tank_log.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {


const BleCommandItem order_on{"Standard", "on", "Relais Status - Entfeuchter einschalten"};
const BleCommandItem order_off{"Standard", "off", "Relais Status - Entfeuchter ausschalten"};

// A device at 14:05 with its relay off, a tank tracker and the room at 20 °C and 50 %.
class Relay : public testing::LifecycleTest {
 protected:
  static constexpr int minute_1405 = 14 * 60 + 5;

  // The clock is set before update_localtime_pass, which is handed its wall time; otherwise
  // switches would be stamped with another minute than 14 * 60 + 5 = 845. The tracker member is
  // declared further down but is already built when this body runs.
  Relay() {
    root.clock().set_local("2026-03-10 14:05:00");
    update_localtime_pass(platform().clock.wall());
    set_wassertank_tracker(tracker, IncrementParams{});
    sensor_temperatur = 20.0;
    sensor_luftfeuchtigkeit = 50.0;
  }

  std::size_t pin_drives() { return root.gpio().drives(relais_gpio).size(); }
  Level pin() { return *root.gpio().level(relais_gpio); }

  // Passes false for the plug part, so no plug order is queued on the way. A failed ASSERT_EQ in
  // here leaves the helper but not the calling test, which then goes on.
  void relay_on() {
    set_relais(true, false);
    ASSERT_EQ(pin(), Level::high);
  }

  std::shared_ptr<FillScoreTracker> tracker = testing::capturing_tracker(root);
};

// The relay is already off, so the off demand changes nothing at the pin. The demand flag starts
// at true and the switch minute at 99 rather than 845, which makes a write to either visible: the
// first must happen, the second must not.
TEST_F(Relay, AnUnchangedDemandOnlyRecordsItself) {
  tankmessung_software_schaltwunsch = true;
  relais_schaltzeit = 99;
  const std::size_t drives = pin_drives();
  set_relais(false);
  EXPECT_FALSE(tankmessung_software_schaltwunsch.load());
  EXPECT_EQ(pin_drives(), drives);
  EXPECT_EQ(relais_schaltzeit.load(), 99);
  EXPECT_FALSE(root.exists("/var/www/html/device_off.dat"));
  EXPECT_TRUE(testing::tank_event_types(root).empty());
  EXPECT_FALSE(logged("Entfeuchter wurde ausgeschaltet"));
}

TEST_F(Relay, MaintenanceModeAndCalibrationDecideBeforeTheSwitch) {
  struct Case {
    const char* name;
    bool relay_on_before;
    bool maintenance;
    bool calibration;
    bool demand;
    bool forced;
    Level pin;
    bool blocked_line;
  };
  // A calibration outranks maintenance mode, and a forced off outranks the calibration. In the
  // last case the demand is on, maintenance turns it into off, and the calibration then refuses
  // that off: the pin ends high and the blocked line is logged. The fourth case shows that the
  // refusal drives the relay high even if it was off before.
  const Case cases[] = {
      {"maintenance turns on into off", true, true, false, true, false, Level::low, false},
      {"maintenance keeps an off relay off", false, true, false, true, false, Level::low, false},
      {"calibration refuses an off demand", true, false, true, false, false, Level::high, true},
      {"calibration drives an off relay high", false, false, true, false, false, Level::high, true},
      {"a forced off passes the calibration", true, false, true, false, true, Level::low, false},
      {"maintenance during a calibration still holds it on", true, true, true, true, false, Level::high, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modes are cleared before the relay is brought to its starting state, because a mode
    // left from the previous case would alter that switch too.
    tankmessung_wartungsmodus = false;
    laufende_leistungskalibrierung = false;
    set_relais(c.relay_on_before, false);
    tankmessung_wartungsmodus = c.maintenance;
    laufende_leistungskalibrierung = c.calibration;
    const int blocked = count_logged("[Leistungskalibrierung]: Abschaltanforderung blockiert");

    set_relais(c.demand, false, c.forced);

    EXPECT_EQ(pin(), c.pin);
    EXPECT_EQ(relais_status_alt.load(), c.pin == Level::high);
    // The flag holds the demand as asked for, not the outcome: in the first case it is true
    // although maintenance leaves the pin low.
    EXPECT_EQ(tankmessung_software_schaltwunsch.load(), c.demand);
    EXPECT_EQ(count_logged("[Leistungskalibrierung]: Abschaltanforderung blockiert") - blocked,
              c.blocked_line ? 1 : 0);
  }
}

TEST_F(Relay, PlugOrdersFollowTheWorkerOnlyAtTheSwitchOff) {
  struct Case {
    bool worker;
    bool plugs;
    bool queue_ble;
    std::vector<BleCommandItem> expected;
  };
  // The on order needs plugs and a queue request but no running worker; the off order needs the
  // worker as well. With the worker false and the other two true, the pin goes high and then low,
  // yet the queue holds the on order alone.
  const Case cases[] = {
      {true, true, true, {order_on, order_off}},
      {false, true, true, {order_on}},  // "on" is queued for a worker still to start
      {true, false, true, {}},
      {true, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "worker " << c.worker << " plugs " << c.plugs << " queue " << c.queue_ble);
    ble_worker_thread_running = c.worker;
    ble_sensor_detect = c.plugs;
    // An earlier power reading. Queuing an on order has to replace it with -1, while a switch
    // without an order leaves it as it is.
    messung_leistungsaufnahme_ble = 230;
    const int marks = count_logged("[Standard BLE Schaltung]: Einschalten angefordert");
    set_relais(true, c.queue_ble);
    EXPECT_EQ(pin(), Level::high);
    const bool on_ordered = !c.expected.empty();
    EXPECT_EQ(count_logged("[Standard BLE Schaltung]: Einschalten angefordert") - marks, on_ordered ? 1 : 0);
    EXPECT_EQ(messung_leistungsaufnahme_ble.load(), on_ordered ? -1 : 230);
    set_relais(false, c.queue_ble);
    EXPECT_EQ(pin(), Level::low);
    EXPECT_EQ(queued_plug_orders(), c.expected);
  }
  ble_worker_thread_running = false;
}

TEST_F(Relay, TheSwitchOffEndsTheOnPeriodAndRecordsItself) {
  relay_on();
  // Moves the clock 75 minutes on. The local time values need their own update, as in the
  // constructor; the switch minute then becomes 15 * 60 + 20 = 920, with the seconds dropped.
  root.clock().set_local("2026-03-10 15:20:30");
  update_localtime_pass(platform().clock.wall());
  feuchtigkeitseintrag_einschaltreferenz_gueltig = true;
  geraetestoerung_verifikation_aktiv = true;
  geraetestoerung_verifikation_fault_streak = 2;
  geraetestoerung_verifikation_bestaetigt = true;
  geraetestoerung_clear_streak = 4;
  remote_entfeuchtung_html.set(" (remote TP-Alarm)");
  plomvar_auswertung_sperrzeit = 7;
  erkennung_feuchtigkeitseintrag = true;
  tageswechsel_blockierung_automatische_konfigurationsanpassung = true;
  blockierung_automatische_konfigurationsanpassung = true;
  entfeuchtungsdauer_minuten = 75;
  const double monotonic = root.clock().monotonic();

  set_relais(false);

  EXPECT_EQ(pin(), Level::low);
  EXPECT_FALSE(relais_status_alt.load());
  EXPECT_EQ(relais_schaltzeit.load(), 15 * 60 + 20);
  EXPECT_FALSE(feuchtigkeitseintrag_einschaltreferenz_gueltig.load());
  EXPECT_FALSE(geraetestoerung_verifikation_aktiv.load());
  EXPECT_EQ(geraetestoerung_verifikation_fault_streak.load(), 0);
  EXPECT_FALSE(geraetestoerung_verifikation_bestaetigt.load());
  EXPECT_EQ(geraetestoerung_clear_streak.load(), 0);
  EXPECT_EQ(root.read("/var/www/html/device_off.dat"), "2026-03-10T15:20:30+01:00");
  EXPECT_EQ(relais_ausschaltzeit.get(), root.clock().local_now().naive());
  EXPECT_EQ(relais_ausschaltzeit_monotonic.get(), monotonic);
  EXPECT_EQ(remote_entfeuchtung_html.get(), "");
  EXPECT_EQ(plomvar_auswertung_sperrzeit.load(), 0);
  EXPECT_EQ(testing::tank_event_types(root), std::vector<std::string>{"dehu_off"});
  EXPECT_EQ(testing::tank_events(root, "dehu_off").at(0)["reason"], "relay_off");
  EXPECT_EQ(fuellstand_wassertank_prozent_html.get(),
            "n/v &bull; <font color=\"blue\">C<sub><small>3</small></sub></font>");
  EXPECT_EQ(sperrzeit_feuchtigkeitseintrag.load(), 20);
  EXPECT_FALSE(erkennung_feuchtigkeitseintrag.load());
  EXPECT_FALSE(tageswechsel_blockierung_automatische_konfigurationsanpassung.load());
  EXPECT_FALSE(blockierung_automatische_konfigurationsanpassung.load());
  for (const char* line : {"merke letzte Ausschaltzeit: 2026-03-10 15:20:30", "setze Plomvar Sperrzeit auf 0 Minuten",
                           "Fuellstand Wassertank:    n/v", "netto Entfeuchtungszeit:  75 Minuten",
                           "der Sonderbetrieb nach Feuchtigkeitseintrag wird in den Normalzustand zurueckgesetzt"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_LT(logged_at("[save_device_off]: Speichere letzte Ausschaltzeit UTC: 2026-03-10 14:20:30 UTC"),
            logged_at("Entfeuchter wurde ausgeschaltet"));
}

TEST_F(Relay, ALimitBlockOfTheDayChangeSurvivesASwitchOffWithoutItsDeferral) {
  relay_on();
  // The same block as in the test above, but without
  // tageswechsel_blockierung_automatische_konfigurationsanpassung. That flag decides whether a
  // switch-off lifts the block.
  blockierung_automatische_konfigurationsanpassung = true;
  set_relais(false);
  EXPECT_TRUE(blockierung_automatische_konfigurationsanpassung.load());
}

TEST_F(Relay, TheSwitchOnStartsTheOnPeriodFromTheSensorValues) {
  minimaler_wassergehalt_zeitpunkt_absolut = 40;
  maximaler_wassergehalt_zeitpunkt_absolut = 50;
  entfeuchtungsdauer_minuten = 33;
  luftfeuchtigkeit_30_minuten = 55.0;
  luftfeuchtigkeit_60_minuten = 54.0;
  luftfeuchtigkeit_minutenzaehler = 45;
  geraetestoerung_voller_behaelter_geprueft = true;
  led_status_set(LED_STATUS_FORCED_PAUSE);
  // The third decimal tells rounded from raw values: the humidity fields of the period must hold
  // 48.12, while the log line still shows 48.123.
  sensor_temperatur = 21.456;
  sensor_luftfeuchtigkeit = 48.123;

  set_relais(true);

  EXPECT_EQ(relais_schaltzeit.load(), minute_1405);
  EXPECT_EQ(start_luftfeuchtigkeit_einschaltperiode, 48.12);
  EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode, 48.12);
  EXPECT_EQ(maximale_luftfeuchtigkeit_einschaltperiode, 48.12);
  EXPECT_EQ(minimale_luftfeuchtigkeit_zeitpunkt, minute_1405);
  EXPECT_EQ(maximale_luftfeuchtigkeit_zeitpunkt, minute_1405);
  const double wassergehalt = p_round(absolute_luftfeuchtigkeit(21.456, 48.123), 2);
  for (double v : {start_wassergehalt_einschaltperiode, minimaler_wassergehalt_einschaltperiode,
                   maximaler_wassergehalt_einschaltperiode, minimaler_wassergehalt_einschaltperiode_absolut,
                   maximaler_wassergehalt_einschaltperiode_absolut}) {
    EXPECT_DOUBLE_EQ(v, wassergehalt);
  }
  EXPECT_EQ(minimaler_wassergehalt_zeitpunkt, minute_1405);
  EXPECT_EQ(maximaler_wassergehalt_zeitpunkt, minute_1405);
  EXPECT_EQ(minimaler_wassergehalt_zeitpunkt_absolut, 0);
  EXPECT_EQ(maximaler_wassergehalt_zeitpunkt_absolut, 0);
  EXPECT_EQ(entfeuchtungsdauer_minuten.load(), 0);
  EXPECT_TRUE(feuchtigkeitseintrag_einschaltreferenz_gueltig.load());
  EXPECT_EQ(luftfeuchtigkeit_30_minuten, -1);
  EXPECT_EQ(luftfeuchtigkeit_60_minuten, -1);
  EXPECT_EQ(luftfeuchtigkeit_minutenzaehler, 0);
  EXPECT_FALSE(geraetestoerung_voller_behaelter_geprueft);
  EXPECT_FALSE(led_status_has(LED_STATUS_FORCED_PAUSE));
  EXPECT_TRUE(logged("Entfeuchter wurde eingeschaltet"));
  EXPECT_TRUE(logged("Luftfeuchtigkeit: 48.123%"));
  EXPECT_TRUE(logged("Wassergehalt:     " + float_text(wassergehalt) + " g/cbm"));
}

TEST_F(Relay, AFaultIsVerifiedAgainAfterASwitchOnOnlyWithAPowerMeter) {
  struct Case {
    bool fault;
    bool current_sensor;
    bool plugs;
    bool verified;
  };
  // Verification starts if there is a fault and at least one of the two meters. The third case has
  // a fault but no meter, the fourth has both meters but no fault.
  const Case cases[] = {
      {true, true, false, true}, {true, false, true, true}, {true, false, false, false}, {false, true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fault " << c.fault << " sensor " << c.current_sensor << " plugs " << c.plugs);
    set_relais(false, false);
    geraetestoerung_status = c.fault;
    ad_sensor_detect = c.current_sensor;
    ble_sensor_detect = c.plugs;
    geraetestoerung_verifikation_fault_streak = 1;
    geraetestoerung_verifikation_bestaetigt = true;
    geraetestoerung_clear_streak = 2;
    const int lines = count_logged("[Geraetestoerung]: erneute Verifikation nach Einschalten gestartet; Anlaufzeit 3");

    set_relais(true, false);

    EXPECT_EQ(geraetestoerung_verifikation_aktiv.load(), c.verified);
    EXPECT_EQ(geraetestoerung_verifikation_fault_streak.load(), 0);
    EXPECT_FALSE(geraetestoerung_verifikation_bestaetigt.load());
    EXPECT_EQ(geraetestoerung_clear_streak.load(), 0);
    EXPECT_EQ(count_logged("[Geraetestoerung]: erneute Verifikation nach Einschalten gestartet; Anlaufzeit 3") - lines,
              c.verified ? 1 : 0);
  }
}

TEST_F(Relay, AnUnsavedSwitchOffTimeIsLoggedAndTheSwitchGoesOnButAPinFailurePropagates) {
  relay_on();
  root.fs().fail_rename_to(root.path("/var/www/html/device_off.dat"), EIO);
  set_relais(false);
  EXPECT_EQ(pin(), Level::low);
  EXPECT_FALSE(root.exists("/var/www/html/device_off.dat"));
  EXPECT_TRUE(relais_device_off_dt.get().has_value());
  EXPECT_TRUE(logged("[save_device_off]: Fehler beim Speichern der letzten Ausschaltzeit in dateiname_device_off"));
  EXPECT_EQ(sperrzeit_feuchtigkeitseintrag.load(), 20);

  // The relay must be on again, otherwise the off demand would change nothing and leave the pin
  // untouched. The fault is armed after that, as relay_on drives the same pin.
  relay_on();
  root.gpio().fail(relais_gpio, "line busy");
  EXPECT_THROW(set_relais(false), GpioError);
}

// ---- the stop sequence on another thread

TEST_F(Relay, AStopOnAnotherThreadDuringSwitchingLeavesTheRelayOffForGood) {
  ble_sensor_detect = true;
  std::atomic<bool> stopped{false};
  std::jthread stop([&] {
    geraete_und_threads_sicher_beenden();
    stopped = true;
  });
  // Alternates on (even i) and off while the stop runs, and ends early once it is done. How far
  // the two threads overlap varies between runs, so the checks below must hold for any
  // interleaving.
  for (int i = 0; i < 400 && !stopped; ++i) {
    set_relais(i % 2 == 0);
  }
  stop.join();
  set_relais(true);
  EXPECT_EQ(pin(), Level::low);
  EXPECT_FALSE(relais_status_alt.load());
  EXPECT_TRUE(shutdown_ble_results.get().relay_off);
}

TEST_F(Relay, AStopDrivesThePinItselfWhenASwitchStallsBeyondItsWait) {
  relay_on();
  // locked tells that the other thread owns the lock, release lets it go. No ASSERT may stand
  // between the two waits: an early return would make the jthread destructor join a thread that is
  // never released.
  std::promise<void> locked;
  std::promise<void> release;
  std::jthread stalled([&] {
    std::lock_guard lock(relais_lock);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  const double before = root.clock().monotonic();

  const ShutdownResult r = geraete_und_threads_sicher_beenden();

  release.set_value();
  stalled.join();
  EXPECT_TRUE(r.relay_off);
  EXPECT_EQ(pin(), Level::low);
  EXPECT_FALSE(relais_status_alt.load());
  const auto edges = root.gpio().edges(relais_gpio);
  ASSERT_FALSE(edges.empty());
  // The last edge lies at least 5 s after the start of the stop, so the pin was driven after the
  // wait for the lock and not at once.
  EXPECT_GE(edges.back().at - before, 5.0);
  EXPECT_TRUE(logged("[shutdown] Relais-Sperre nach 5 s nicht frei; Relais-Pin direkt ausgeschaltet")) << verbose();
  EXPECT_FALSE(root.exists("/var/www/html/device_off.dat"));  // the bookkeeping belongs to the stalled switch
}

TEST_F(Relay, TheStopSwitchesThroughTheLockWhenItsOwnThreadHoldsIt) {
  relay_on();
  {
    // The stop takes the lock again on the same thread, so relais_lock has to let its owner
    // re-enter. The saved time and the absent warning show that the ordinary switch-off ran and
    // not the direct pin drive.
    std::lock_guard lock(relais_lock);
    geraete_und_threads_sicher_beenden();
  }
  EXPECT_EQ(pin(), Level::low);
  EXPECT_TRUE(root.exists("/var/www/html/device_off.dat"));
  EXPECT_FALSE(logged("Relais-Sperre"));
}

}  // namespace
}  // namespace damvex

namespace damvex {
namespace {

// The stop's switch-off must not hang behind a main thread that holds the tracker, here inside a
// full report whose analysis start does not come back.
TEST_F(Relay, ASwitchOffSkipsItsCheckpointBehindABusyTracker) {
  testing::capturing_tracker(root);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The third argument starts the analysis. This one reports that it was reached, waits for
  // release and then runs body on the calling thread, so on_tank_full stays inside the tracker
  // until the test lets go. entered can be set once; a second analysis start would throw.
  const auto busy = std::make_shared<FillScoreTracker>(
      root.path(testing::tank_dir), TrackerTuning{}, [&](const std::string&, std::function<void()> body) {
        entered.set_value();
        released.wait();
        body();
      });
  set_wassertank_tracker(busy, IncrementParams{});
  relay_on();
  busy->add_minute(5.0, true, true, false, 9.5, 20.0, 300);
  std::jthread main_loop([&] { busy->on_tank_full({{"full_detect_reason", "power_pattern"}}); });
  // Without this wait the switch-off could run before the tracker is busy and write its checkpoint
  // after all.
  entered.get_future().wait();
  set_relais(false);
  EXPECT_EQ(pin(), Level::low);
  EXPECT_TRUE(logged("Tracker belegt, Ausschalt-Checkpoint uebersprungen"));
  release.set_value();
  main_loop.join();
  // The checkpoint is dropped, not made up for later: even with the tracker free again there is no
  // dehu_off event, while the delayed full report is written once.
  EXPECT_TRUE(testing::tank_events(root, "dehu_off").empty());
  EXPECT_EQ(testing::tank_events(root, "tank_full").size(), 1U);
}

}  // namespace
}  // namespace damvex
