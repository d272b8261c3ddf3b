/*
 * Runs the program's stop sequence on simulated hardware and clock and checks the result it
 * returns, the state it leaves and the order of its log lines. The sequence switches off the two
 * plug groups and the relay, then ends the threads and the BLE loop. It takes its input from
 * process-wide flags, events and device lists, which the tests set before the call. Further tests
 * cover repeated and concurrent callers, steps that fail, a call from a background thread and the
 * relay's refusal to switch on afterwards.
 */
#include "foundation/process/shutdown.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <memory>
#include <string>

#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/text/session_facts.hpp"
#include "network/internet_check.hpp"
#include "network/network_watchdog.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_record.hpp"
#include "plugs/plug_switching.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

class StopSequence : public testing::LifecycleTest {
 protected:
  // A plug in each group's list; without a BLE loop none can be reached.
  static void plugs_listed() {
    // The lists alone switch nothing: a group is tried when its detect flag is set as well.
    liste_sem6000_tp_devices.set({BleDeviceInfo{.address = "C1:00:00:00:00:01"}});
    liste_sem6000_devices.set({BleDeviceInfo{.address = "C1:00:00:00:00:02"}});
  }

  // Starting from high makes a later low level proof that the stop switched the relay. A failed
  // ASSERT here leaves this helper but not the calling test.
  void relay_on() {
    set_relais(true, false);
    ASSERT_EQ(root.gpio().level(relais_gpio), Level::high);
  }
};

TEST_F(StopSequence, WithoutPlugsAndBleLoopEverythingIsOff) {
  relay_on();
  const ShutdownResult r = geraete_und_threads_sicher_beenden();
  // The order is TP plugs, standard plugs, relay, BLE loop. A group that was never detected counts
  // as off.
  EXPECT_EQ(r, (ShutdownResult{true, true, true, true}));
  EXPECT_EQ(to_string(r), "tp_off=ja standard_off=ja relay_off=ja ble_loop_stopped=ja");
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
  // Completion is a flag of its own; the one for a stop in progress is cleared again at the end.
  EXPECT_TRUE(orderly_shutdown_complete.load());
  EXPECT_FALSE(shutdown_in_progress.load());
  EXPECT_TRUE(ble_normal_operations_blocked.is_set());
  EXPECT_FALSE(ausfuehrung_hauptprogramm.load());
  EXPECT_EQ(shutdown_ble_results.get(), r);

  // Compares positions in the log: the relay must be off before the threads are told to end.
  EXPECT_LT(logged_at("[shutdown] START – Verbraucher ausschalten, danach Threads und BLE-Loop beenden"),
            logged_at("Entfeuchter wurde ausgeschaltet"));
  EXPECT_LT(logged_at("Entfeuchter wurde ausgeschaltet"), logged_at("Prozesse werden beendet"));
  EXPECT_TRUE(logged("[shutdown] ENDE – Ergebnis tp_off=ja standard_off=ja relay_off=ja ble_loop_stopped=ja"))
      << verbose();
}

TEST_F(StopSequence, ASecondCallOnlyReturnsTheFirstResult) {
  // In event time the stop's wait for the loop thread ends when the thread does, not when a
  // sleep of the auto-advancing clock has used up its time.
  root.clock().set_mode(FakeClock::Mode::EventTime);
  ClockParticipation test = root.clock().participate("test");
  test.bind();
  ble_sensor_detect = true;  // with an empty list: nothing can be switched
  ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
  relay_on();
  const ShutdownResult first = geraete_und_threads_sicher_beenden();
  // A detected group with an empty list reports "nein", unlike an undetected one, which reports
  // "ja".
  EXPECT_EQ(to_string(first), "tp_off=ja standard_off=nein relay_off=ja ble_loop_stopped=ja");
  EXPECT_EQ(ble_loop.get(), nullptr);
  EXPECT_TRUE(logged("[Ble Loop]: Shutdown vollständig; thread_alive=False, loop_closed=True"));
  test = ClockParticipation();
  ASSERT_TRUE(await_started_threads());

  // Counted after the first stop, so that any relay drive, command or BLE connection made by the
  // second call would show as a difference.
  const std::size_t drives = root.gpio().drives(relais_gpio).size();
  const std::size_t calls = root.runner().calls().size();
  const int centrals = root.ble().centrals_opened();
  const ShutdownResult second = geraete_und_threads_sicher_beenden();
  EXPECT_EQ(second, first);
  EXPECT_TRUE(logged("[shutdown] bereits vollständig durchgeführt: tp_off=ja standard_off=nein relay_off=ja "
                     "ble_loop_stopped=ja"))
      << verbose();
  EXPECT_EQ(root.gpio().drives(relais_gpio).size(), drives);
  EXPECT_EQ(root.runner().calls().size(), calls);
  EXPECT_EQ(root.ble().centrals_opened(), centrals);
  EXPECT_EQ(count_logged("[shutdown] START"), 1);
  EXPECT_EQ(count_logged("Prozesse werden beendet"), 1);
}

TEST_F(StopSequence, AConcurrentCallerWaitsForTheFirstAndGetsItsResult) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  netzwerk_watchdog_thread_running = true;  // holds the first caller in the thread rounds
  auto first = std::async(std::launch::async, geraete_und_threads_sicher_beenden);
  // A sleeper on the manual clock shows that the first caller is already inside the sequence, so
  // the second cannot overtake it.
  ASSERT_TRUE(root.clock().await_sleepers(1));
  ASSERT_TRUE(shutdown_in_progress.load());
  auto second = std::async(std::launch::async, geraete_und_threads_sicher_beenden);
  // 50 ms of real time; the second caller must still be blocked, as the first has no result yet.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  netzwerk_watchdog_thread_running = false;
  // Clearing the flag is not enough: the first caller sleeps on the manual clock, which has to
  // move for it to wake and look again.
  run_advancing([&] { first.wait(); });
  const ShutdownResult a = first.get();
  const ShutdownResult b = second.get();
  EXPECT_EQ(a, b);
  EXPECT_EQ(count_logged("[shutdown] START"), 1);
  // After its wait the second caller takes the path of a finished stop, so it logs that line and
  // no second START.
  EXPECT_EQ(count_logged("[shutdown] bereits vollständig durchgeführt"), 1);
}

TEST_F(StopSequence, ABleStopAlreadySetLeavesThePlugsUnset) {
  ble_sensor_detect = true;
  ble_sensor_tp_detect = true;
  plugs_listed();
  // Set before the stop begins, this rules out any off command. The groups then stay nullopt, "-"
  // in the log, which keeps "not tried" apart from false, "tried and failed".
  ble_stop_event.set();
  const ShutdownResult r = geraete_und_threads_sicher_beenden();
  EXPECT_EQ(r.tp_off, std::nullopt);
  EXPECT_EQ(r.standard_off, std::nullopt);
  EXPECT_TRUE(r.relay_off);
  EXPECT_TRUE(logged("[shutdown] WARNUNG: BLE-Stop war bereits gesetzt; Ausschaltbefehle können nicht mehr gesendet "
                     "werden"));
  EXPECT_EQ(verbose().find("BLE OFF]"), std::string::npos);
  EXPECT_TRUE(logged("Ergebnis tp_off=- standard_off=- relay_off=ja ble_loop_stopped=ja"));
}

TEST_F(StopSequence, APlugGroupIsSwitchedOnlyWhenDetected) {
  // Both lists are filled but one flag is set, so the standard group reports true without a single
  // attempt.
  ble_sensor_tp_detect = true;
  plugs_listed();
  const ShutdownResult r = geraete_und_threads_sicher_beenden();
  EXPECT_EQ(r.tp_off, false);  // no BLE loop: no plug can be reached
  EXPECT_EQ(r.standard_off, true);
  EXPECT_TRUE(logged("[TP BLE OFF]: C1:00:00:00:00:01 nach 2 Versuch(en) nicht sicher geschaltet (status=30)"))
      << verbose();
  EXPECT_EQ(verbose().find("[Standard BLE OFF]"), std::string::npos);
}

TEST_F(StopSequence, ARunFlagAlreadyClearSetsOnlyTheBleStop) {
  ausfuehrung_hauptprogramm = false;
  geraete_und_threads_sicher_beenden();
  EXPECT_TRUE(ble_stop_event.is_set());
  // Together with the missing log line, this shows that the part which ends the threads was
  // skipped.
  EXPECT_FALSE(internet_check_stop_event.is_set());
  EXPECT_FALSE(logged("Prozesse werden beendet"));
}

TEST_F(StopSequence, ARelayThatCannotBeSwitchedIsReported) {
  relay_on();
  // The line fails after the relay was switched on, so the error strikes the stop's own attempt to
  // switch it off. It must end up in the result and the log, not in the caller.
  root.gpio().fail(relais_gpio, "line busy");
  const ShutdownResult r = geraete_und_threads_sicher_beenden();
  EXPECT_FALSE(r.relay_off);
  EXPECT_TRUE(logged("[shutdown] Relais konnte nicht sicher ausgeschaltet werden: damvex::GpioError: line busy"))
      << verbose();
  EXPECT_TRUE(orderly_shutdown_complete.load());  // the stop went on
  EXPECT_TRUE(logged("Prozesse werden beendet"));
}

TEST_F(StopSequence, OnABackgroundThreadItDoesNotWaitForThatThread) {
  // The mark for a self-call is looked for on the console, so the session is made interactive and
  // stdout is captured.
  interactive_session = true;
  ::testing::internal::CaptureStdout();
  double took = -1;
  start_thread("netzwerk_watchdog_thread", [&] {
    // The flag stays set until this lambda ends, and the stop runs inside it. Waiting for the flag
    // to clear could therefore never succeed.
    RunningFlagScope running(netzwerk_watchdog_thread_running);
    const double before = root.clock().monotonic();
    geraete_und_threads_sicher_beenden();
    took = root.clock().monotonic() - before;
  });
  // Must come before took is read: it is a plain double written by the other thread. Its -1 would
  // show that the stop never returned.
  ASSERT_TRUE(await_started_threads());
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(took, 0.0);
  EXPECT_LT(took, 20.0);  // the 20 s of the thread rounds would have passed waiting for itself
  EXPECT_NE(console.find("\x1b[14;32f(self-call)"), std::string::npos);
}

TEST_F(StopSequence, AfterAStopBeganTheRelayStaysOff) {
  // The first half sets the flag by hand to stand for a running stop, the second half tries again
  // after a finished one. Both attempts must be refused, which gives the two log lines counted at
  // the end.
  shutdown_in_progress = true;
  set_relais(true);
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
  EXPECT_FALSE(relais_status_alt.load());
  // Cleared by hand, so that the real stop below does not find another one in progress.
  shutdown_in_progress = false;

  geraete_und_threads_sicher_beenden();
  set_relais(true);
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
  EXPECT_FALSE(relais_status_alt.load());
  EXPECT_EQ(count_logged("Einschalten abgelehnt: das Programm wird beendet"), 2);
}

}  // namespace
}  // namespace damvex
