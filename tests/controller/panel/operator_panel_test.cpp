#include "controller/panel/operator_panel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "controller/panel/led_status.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "maintenance/program_update.hpp"
#include "network/network_status.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

constexpr double eps = 1e-6;

// A stretch of one level on a pin: from when, how long.
struct Segment {
  Level level;
  double at;
  double s;
};

class OperatorPanel : public testing::LifecycleTest {
 protected:
  OperatorPanel() {
    root.gpio().setup_output(wlanactivity_gpio, Level::low);
    root.gpio().setup_input_pullup(tasten_gpio);
  }

  double now() { return root.clock().monotonic(); }
  static void set_dark_mode(bool dark) {
    change_settings([&](Settings& s) { s.led_dark_mode_flag = dark; });
  }

  // The levels that the pin took from `from` to `to`, each with how long it held.
  std::vector<Segment> segments(int pin, double from, double to) {
    std::vector<Segment> out;
    std::vector<FakeGpio::Drive> edges;
    for (const FakeGpio::Drive& d : root.gpio().edges(pin)) {
      if (d.at >= from - eps && d.at < to - eps) {
        edges.push_back(d);
      }
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const double end = i + 1 < edges.size() ? edges[i + 1].at : to;
      if (end - edges[i].at > eps) {
        out.push_back({edges[i].level, edges[i].at, end - edges[i].at});
      }
    }
    return out;
  }
  // The seconds of the lit stretches.
  static std::vector<double> lit(const std::vector<Segment>& segs) {
    std::vector<double> out;
    for (const Segment& s : segs) {
      if (s.level == Level::high) {
        out.push_back(s.s);
      }
    }
    return out;
  }
  static void expect_durations(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], want[i], eps) << "at " << i;
    }
  }

  // Runs the LED thread on the manual clock, wake by wake, for `seconds` of virtual time;
  // `during` sees the elapsed time at every wake. Returns the start time.
  double run_led_thread(double seconds, const std::function<void(double)>& during = {}) {
    root.clock().set_mode(FakeClock::Mode::Manual);
    ausfuehrung_hauptprogramm = true;
    const double t0 = now();
    start_thread("led_watchdog_thread", led_watchdog_thread);
    while (now() - t0 < seconds - eps) {
      if (!root.clock().advance_to_next_wake()) {
        ADD_FAILURE() << "the LED thread does not wait";
        break;
      }
      if (during) {
        during(now() - t0);
      }
    }
    stop_threads();
    return t0;
  }
  void stop_threads() {
    ausfuehrung_hauptprogramm = false;
    root.clock().set_mode(FakeClock::Mode::AutoAdvance);
    ASSERT_TRUE(await_started_threads());
  }
};

// --- status LED ------------------------------------------------------------------------------

TEST_F(OperatorPanel, TheModeGoesByPriorityNotByBitValue) {
  struct Case {
    int flags;
    const char* mode;
  };
  const Case cases[] = {
      {LED_STATUS_SOS | LED_STATUS_FORCED_PAUSE | LED_STATUS_FAULT, "sos"},
      {LED_STATUS_FAULT | LED_STATUS_PLOMVAR | LED_STATUS_NORMAL, "fault"},
      {LED_STATUS_FORCED_PAUSE | LED_STATUS_NORMAL, "plomvar"},
      {LED_STATUS_PLOMVAR, "plomvar"},
      {LED_STATUS_NORMAL | LED_STATUS_BOOT_NTP | LED_STATUS_BOOT_WIFI, "normal"},
      {LED_STATUS_BOOT_NTP | LED_STATUS_BOOT_WIFI, "boot_ntp"},
      {LED_STATUS_BOOT_WIFI, "boot_wifi"},
      {0, "idle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_led_mode(c.flags), c.mode) << c.flags;
  }
}

TEST_F(OperatorPanel, OneSosPassLastsTenPointTwoSeconds) {
  const double t0 = now();
  pattern_sos();
  const double t1 = now();
  EXPECT_NEAR(t1 - t0, 10.2, eps);
  const std::vector<Segment> segs = segments(ledwatchdog_gpio, t0, t1);
  expect_durations(lit(segs), {0.3, 0.3, 0.3, 0.9, 0.9, 0.9, 0.3, 0.3, 0.3});
  std::vector<double> dark;
  for (const Segment& s : segs) {
    if (s.level == Level::low) {
      dark.push_back(s.s);
    }
  }
  expect_durations(dark, {0.3, 0.3, 0.9, 0.3, 0.3, 0.9, 0.3, 0.3, 2.1});
}

TEST_F(OperatorPanel, SosOutranksTheForcedPauseAndGivesWayOnlyAfterItsPass) {
  ledwatchdog_status = LED_STATUS_SOS | LED_STATUS_FORCED_PAUSE;
  bool cleared = false;
  const double t0 = run_led_thread(16.0, [&](double elapsed) {
    if (!cleared && elapsed >= 5.0) {
      led_status_clear(LED_STATUS_SOS);
      cleared = true;
    }
  });
  expect_durations(lit(segments(ledwatchdog_gpio, t0, t0 + 10.2)), {0.3, 0.3, 0.3, 0.9, 0.9, 0.9, 0.3, 0.3, 0.3});
  const std::vector<Segment> after = segments(ledwatchdog_gpio, t0 + 10.2, t0 + 16.0);
  ASSERT_GE(after.size(), 3U);
  EXPECT_EQ(after[0].level, Level::high);
  EXPECT_NEAR(after[0].s, 4.0, eps);
  EXPECT_EQ(after[1].level, Level::low);
  EXPECT_NEAR(after[1].s, 0.12, eps);
  EXPECT_TRUE(logged("[led_watchdog_thread] mode -> sos (status=96)")) << verbose();
  EXPECT_TRUE(logged("[led_watchdog_thread] mode -> plomvar (status=64)")) << verbose();
  EXPECT_FALSE(led_watchdog_thread_running.load());
  EXPECT_EQ(root.gpio().level(ledwatchdog_gpio), Level::low);
}

TEST_F(OperatorPanel, BootFlagsPlayTheMorseDigitOfTheTimeSetUp) {
  struct Case {
    int flags;
    std::vector<double> lit;  // one Morse digit
    double pass_s;
  };
  const Case cases[] = {
      {LED_STATUS_BOOT_WIFI | LED_STATUS_BOOT_NTP, {0.3, 0.9, 0.9, 0.9, 0.9}, 7.2},  // "1"
      {LED_STATUS_BOOT_WIFI, {0.9, 0.9, 0.9, 0.9, 0.9}, 7.8},                        // "0"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ledwatchdog_status = c.flags;
    const double t0 = run_led_thread(c.pass_s);
    expect_durations(lit(segments(ledwatchdog_gpio, t0, t0 + c.pass_s)), c.lit);
  }
}

TEST_F(OperatorPanel, NothingSetKeepsTheLedDark) {
  const double t0 = run_led_thread(3.0);
  EXPECT_TRUE(lit(segments(ledwatchdog_gpio, t0, t0 + 3.0)).empty());
  EXPECT_TRUE(logged("[led_watchdog_thread] mode -> idle (status=0)")) << verbose();
}

TEST_F(OperatorPanel, NormalFlashesAtTheStartOfEachTenSecondSlotOfTheWallClock) {
  struct Case {
    bool update_staged;
    std::vector<double> flash;  // the lit stretches of one slot
  };
  const Case cases[] = {{false, {1.0}}, {true, {1.0, 1.0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update_staged);
    programm_update_flag = c.update_staged;
    ledwatchdog_status = LED_STATUS_NORMAL | LED_STATUS_BOOT_WIFI;
    // Three seconds into a slot: a first flash at once, then one at each slot start.
    using namespace std::chrono;
    const std::int64_t unix_s = duration_cast<seconds>(root.clock().wall().time_since_epoch()).count();
    root.clock().set_wall(WallTime{} + seconds{(unix_s / 10 + 1) * 10 + 3});
    const double t0 = run_led_thread(25.0);

    const std::vector<FakeGpio::Drive> edges = root.gpio().edges(ledwatchdog_gpio);
    std::vector<double> starts;
    for (const FakeGpio::Drive& d : edges) {
      if (d.at >= t0 - eps && d.level == Level::high) {
        starts.push_back(d.at - t0);
      }
    }
    const std::size_t per_slot = c.flash.size();
    ASSERT_EQ(starts.size(), 3 * per_slot);
    const double slot_starts[] = {0.0, 7.0, 17.0};
    for (std::size_t slot = 0; slot < 3; ++slot) {
      // The LED looks at the slot every 0.2 s.
      EXPECT_GE(starts[slot * per_slot], slot_starts[slot] - eps);
      EXPECT_LE(starts[slot * per_slot], slot_starts[slot] + 0.2 + eps);
      const double from = t0 + starts[slot * per_slot];
      expect_durations(lit(segments(ledwatchdog_gpio, from, from + 2.5)), c.flash);
    }
    if (c.update_staged) {
      EXPECT_NEAR(starts[1] - starts[0], 1.15, eps);
    }
  }
}

TEST_F(OperatorPanel, DarkModeKeepsBothLedsDark) {
  set_dark_mode(true);
  ledwatchdog_status = LED_STATUS_SOS | LED_STATUS_NORMAL;
  wlanactivity_led_set(true);
  const double t0 = run_led_thread(12.0);
  EXPECT_TRUE(lit(segments(ledwatchdog_gpio, t0, t0 + 12.0)).empty());
  EXPECT_EQ(root.gpio().level(wlanactivity_gpio), Level::low);
}

TEST_F(OperatorPanel, TheWlanLedFollowsRequestsDarkModeAndAnOutage) {
  struct Case {
    const char* name;
    bool dark;
    bool wlan_is_down;
    Level before;
    bool request;
    Level after;
  };
  const Case cases[] = {
      {"on", false, false, Level::low, true, Level::high},
      {"off", false, false, Level::high, false, Level::low},
      {"on in dark mode goes dark", true, false, Level::high, true, Level::low},
      {"off while the WLAN is down keeps it lit", false, true, Level::high, false, Level::high},
      {"on while the WLAN is down", false, true, Level::low, true, Level::high},
      {"on in dark mode while the WLAN is down keeps it", true, true, Level::high, true, Level::high},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_dark_mode(c.dark);
    wlan_down = c.wlan_is_down;
    root.gpio().write(wlanactivity_gpio, c.before);
    wlanactivity_led_set(c.request);
    EXPECT_EQ(root.gpio().level(wlanactivity_gpio), c.after);
  }
  root.gpio().fail(wlanactivity_gpio, "Leitung belegt");
  EXPECT_NO_THROW(wlanactivity_led_set(true));
}

// --- push button -----------------------------------------------------------------------------

// Feeds the button logic. Times are chosen so that the debounce stretches are exact binary
// fractions: a press held from 0 to h has the length h to the last bit.
class Button : public ::testing::Test {
 protected:
  static constexpr double debounce = 0.0625;  // just past the 0.05 s the logic wants

  Button() {
    step(-1.0, Level::high);
    step(-0.9, Level::high);  // released long enough: the logic counts presses from now on
  }
  void step(double t, Level level) {
    ButtonStep s = machine.step(t, level);
    if (s.action != 0) {
      actions.push_back(s.action);
    }
    for (const LedPulse& p : s.pulses) {
      pulses.push_back(p);
    }
  }
  // Samples every 0.01 s from `from` (inclusive) to `to` (exclusive).
  void level_for(double from, double to, Level level) {
    for (int i = 0; from + i * 0.01 < to - 1e-9; ++i) {
      step(from + i * 0.01, level);
    }
  }
  // A clean press: low from `at` for `hold` seconds, then released.
  void press(double at, double hold) {
    step(at, Level::low);
    step(at + debounce, Level::low);
    level_for(at + debounce + 0.01, at + hold, Level::low);
    step(at + hold, Level::high);
    step(at + hold + debounce, Level::high);
  }

  ButtonMachine machine;
  std::vector<int> actions;
  std::vector<LedPulse> pulses;
};

TEST_F(Button, ThePressLengthChoosesTheAction) {
  struct Case {
    double hold;
    int action;
  };
  const Case cases[] = {{0.2, 1}, {4.99, 1}, {5.0, 2}, {9.99, 2}, {10.0, 3}, {14.99, 3}, {15.0, 4}, {40.0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    ButtonMachine fresh;
    machine = fresh;
    actions.clear();
    step(-1.0, Level::high);
    step(-0.9, Level::high);
    press(0.0, c.hold);
    EXPECT_EQ(actions, std::vector<int>{c.action});
  }
}

TEST_F(Button, ShortGlitchesNeitherStartNorEndAPress) {
  level_for(0.0, 0.04, Level::low);  // a LOW glitch
  level_for(0.04, 2.0, Level::high);
  EXPECT_TRUE(actions.empty());

  level_for(2.0, 5.0, Level::low);
  level_for(5.0, 5.04, Level::high);  // a HIGH glitch inside the press
  level_for(5.04, 8.0, Level::low);
  level_for(8.0, 8.2, Level::high);
  EXPECT_EQ(actions, std::vector<int>{2});
}

TEST_F(Button, TheLockOutIgnoresAPressRightAfterAnAction) {
  press(0.0, 1.0);
  ASSERT_EQ(actions, std::vector<int>{1});
  const double done = 1.0 + debounce;
  EXPECT_TRUE(machine.locked_out(done + 0.7));
  EXPECT_FALSE(machine.locked_out(done + 0.9));
  level_for(done, done + 0.2, Level::high);
  level_for(done + 0.2, done + 0.6, Level::low);  // pressed and released within the lock-out
  level_for(done + 0.6, done + 3.0, Level::high);
  EXPECT_EQ(actions, std::vector<int>{1});
  press(done + 3.0, 1.0);
  EXPECT_EQ(actions, (std::vector<int>{1, 1}));
}

TEST_F(Button, AButtonHeldAtTheStartCountsNothingUntilReleased) {
  ButtonMachine fresh;
  machine = fresh;
  level_for(0.0, 20.0, Level::low);
  level_for(20.0, 21.0, Level::high);
  EXPECT_TRUE(actions.empty());
  EXPECT_TRUE(pulses.empty());
  press(21.0, 1.0);
  EXPECT_EQ(actions, std::vector<int>{1});
}

TEST_F(Button, EachFeedbackSeriesComesOncePerPress) {
  press(0.0, 16.0);
  const std::vector<LedPulse> series = {{0.15, 0.0, 1}, {0.2, 0.2, 2}, {0.2, 0.2, 3}, {0.12, 0.12, 8}};
  EXPECT_EQ(pulses, series);
  press(20.0, 0.1);  // too short for any feedback
  EXPECT_EQ(pulses, series);
}

// The button thread on the fake clock and the fake GPIO.
class ButtonThread : public OperatorPanel {
 protected:
  // Starts the thread, holds the button from 0.5 s for `hold` seconds and waits until the thread
  // has acted (or 120 s of real time have passed); returns the start time. The eight flashes from
  // 15 s on can hold the thread up to 2 s past the release, and a stop before the action would
  // drop it.
  double hold_button(double hold) {
    tasten_stop_event.clear();
    const double t0 = now();
    root.gpio().script_input(tasten_gpio, {{0.5, Level::low}, {0.5 + hold, Level::high}});
    start_thread("tasten_thread", tasten_thread);
    wait_until([&] { return now() - t0 > 0.5 + hold + 3.0; });
    tasten_stop_event.set();
    EXPECT_TRUE(await_started_threads());
    return t0;
  }
  static void wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(ButtonThread, ASixteenSecondHoldFlashesOneTwoThreeAndEightTimesAndResets) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    set_dark_mode(dark);
    taste_aktion = 0;
    const double t0 = hold_button(16.0);
    EXPECT_EQ(taste_aktion.load(), 4);
    EXPECT_FALSE(tasten_thread_running.load());

    const std::vector<Segment> segs = segments(wlanactivity_gpio, t0, now());
    std::vector<double> on_s;
    std::vector<double> starts;
    for (const Segment& s : segs) {
      if (s.level == Level::high) {
        on_s.push_back(s.s);
        starts.push_back(s.at - t0);
      }
    }
    expect_durations(on_s, {0.15, 0.2, 0.2, 0.2, 0.2, 0.2, 0.12, 0.12, 0.12, 0.12, 0.12, 0.12, 0.12, 0.12});
    ASSERT_EQ(starts.size(), 14U);
    // The press counts from the end of its debounce (0.55 s); the series begin at 0.2, 5, 10 and
    // 15 s of it, to a sample or two.
    const double series_starts[][2] = {{0, 0.75}, {1, 5.55}, {3, 10.55}, {6, 15.55}};
    for (const auto& [index, expected] : series_starts) {
      EXPECT_NEAR(starts[static_cast<std::size_t>(index)], expected, 0.03) << index;
    }
    EXPECT_NEAR(starts[2] - starts[1], 0.4, eps);
    EXPECT_NEAR(starts[7] - starts[6], 0.24, eps);
  }
}

TEST_F(ButtonThread, ASecondActionWhileOneIsPendingIsDropped) {
  taste_aktion = 3;
  hold_button(1.0);
  EXPECT_EQ(taste_aktion.load(), 3);
  taste_aktion = 0;
  hold_button(1.0);
  EXPECT_EQ(taste_aktion.load(), 1);
}

TEST_F(ButtonThread, GlitchesShorterThanTheDebounceNeitherStartNorEndAPress) {
  ausfuehrung_hauptprogramm = true;
  tasten_stop_event.clear();
  taste_aktion = 0;
  const double t0 = now();
  // Each LOW glitch wakes the resting thread; one taken for a press would fill the action slot
  // and the real press would be dropped. The HIGH glitch would cut the press to 3 s (action 1).
  root.gpio().script_input(tasten_gpio, {{0.5, Level::low},
                                         {0.505, Level::high},
                                         {1.5, Level::low},
                                         {1.52, Level::high},
                                         {2.5, Level::low},
                                         {2.545, Level::high},
                                         {4.0, Level::low},
                                         {7.0, Level::high},
                                         {7.04, Level::low},
                                         {10.0, Level::high}});
  start_thread("tasten_thread", tasten_thread);
  wait_until([&] { return now() - t0 > 11.5; });
  tasten_stop_event.set();
  ASSERT_TRUE(await_started_threads());
  EXPECT_EQ(taste_aktion.load(), 2);
}

// Event time with the test taking part: virtual time moves only when every thread waits, and the
// wake counter sees each return of the button thread from a clock wait.
TEST_F(ButtonThread, ARestingButtonWakesItsThreadOnlyToBeatAndSeesTheStopWithinTheWait) {
  ausfuehrung_hauptprogramm = true;
  tasten_stop_event.clear();
  FakeClock& clock = root.clock();
  clock.set_mode(FakeClock::Mode::EventTime);
  ClockParticipation test = clock.participate("test");
  test.bind();
  start_thread("tasten_thread", tasten_thread);
  clock.sleep(60.0);  // the wait for the released level at the start, then rest
  const long before = clock.wake_counts()["tasten_thread"];
  double oldest_beat_s = 0.0;
  for (int s = 0; s < 60; ++s) {
    clock.sleep(1.0);
    oldest_beat_s = std::max(oldest_beat_s, now() - heartbeat_snapshot()["tasten_thread"].ts);
  }
  EXPECT_LE(clock.wake_counts()["tasten_thread"] - before, 60 / tasten_idle_wait_s + 1);
  EXPECT_LE(oldest_beat_s, tasten_idle_wait_s + eps);  // well inside its time-out of 10 s

  const double stop_at = now();
  ausfuehrung_hauptprogramm = false;
  while (tasten_thread_running.load() && now() - stop_at < 30.0) {
    clock.sleep(0.1);
  }
  EXPECT_FALSE(tasten_thread_running.load());
  EXPECT_LE(now() - stop_at, tasten_idle_wait_s + 0.1 + eps);
  test = ClockParticipation();
  EXPECT_TRUE(await_started_threads());
}

// --- ends of the threads ---------------------------------------------------------------------

TEST_F(OperatorPanel, AReleasedGpioEndsBothThreadsQuietly) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  ledwatchdog_status = LED_STATUS_NORMAL;
  start_thread("led_watchdog_thread", led_watchdog_thread);
  start_thread("tasten_thread", tasten_thread);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(root.clock().advance_to_next_wake(2));
  }
  root.gpio().release();
  for (int i = 0; i < 1000 && (led_watchdog_thread_running.load() || tasten_thread_running.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    root.clock().advance(0.05);
  }
  EXPECT_FALSE(led_watchdog_thread_running.load());
  EXPECT_FALSE(tasten_thread_running.load());
  EXPECT_TRUE(ausfuehrung_hauptprogramm.load());
  EXPECT_EQ(verbose().find("exception"), std::string::npos) << verbose();
  EXPECT_FALSE(root.exists("/var/www/html/damvex_err.log"));
  stop_threads();
}

TEST_F(OperatorPanel, AnUnexpectedGpioErrorEndsTheThreadWithItsLogLines) {
  root.gpio().fail(ledwatchdog_gpio, "Leitung belegt");
  root.gpio().fail(tasten_gpio, "Leitung belegt");
  ledwatchdog_status = LED_STATUS_NORMAL;
  start_thread("led_watchdog_thread", led_watchdog_thread);
  start_thread("tasten_thread", tasten_thread);
  ASSERT_TRUE(await_started_threads());
  EXPECT_FALSE(led_watchdog_thread_running.load());
  EXPECT_FALSE(tasten_thread_running.load());
  EXPECT_TRUE(logged("[led_watchdog_thread][inner]: exception damvex::GpioError: Leitung belegt")) << verbose();
  EXPECT_TRUE(logged("[led_watchdog_thread]: exception damvex::GpioError: Leitung belegt")) << verbose();
  EXPECT_TRUE(logged("[tasten_thread]: exception damvex::GpioError: Leitung belegt")) << verbose();
  // The LED thread records its failure twice, the button thread once.
  const std::string errors = root.read("/var/www/html/damvex_err.log");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 3) << errors;
}

}  // namespace
}  // namespace damvex
