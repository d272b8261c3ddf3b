/*
 * Tests the GPIO layer in two halves: the fake's behaviour in virtual time, and those parts of the
 * Linux implementation that can be exercised without a GPIO chip. The fake tests script an input
 * or drive an output, move the shared FakeClock, and then read back levels, recorded drives or the
 * result of a wait. One fixture adds a second thread that blocks in wait_for_edge while the test
 * holds time still, so it has to let go of the clock before it joins that thread. Chip choice and
 * line requests are checked as plain functions on values.
 */
#include "platform/gpio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/fake/fake_gpio.hpp"
#include "platform/linux/linux_gpio.hpp"
#include "support/temp_root.hpp"

namespace damvex {

// GoogleTest finds this printer by argument-dependent lookup, so it stands outside the unnamed
// namespace below, where that lookup would miss it.
void PrintTo(Level level, std::ostream* os) { *os << to_string(level); }

namespace {

using ::testing::HasSubstr;

constexpr int relais_pin = 8;
constexpr int led_pin = 7;
constexpr int tasten_pin = 22;

class FakeGpioTest : public testing::RootTest {
 protected:
  FakeGpio& gpio = root.gpio();
  FakeClock& clock = root.clock();
};

TEST_F(FakeGpioTest, OutputDrivesAreStampedOnTheMonotonicClockAndEdgesKeepOnlyChanges) {
  const double t0 = clock.monotonic();
  gpio.setup_output(relais_pin, Level::low);
  clock.sleep(2.0);
  gpio.write(relais_pin, Level::high);
  gpio.write(relais_pin, Level::high);
  clock.sleep(0.5);
  gpio.write(relais_pin, Level::low);

  // Four drives: the setup at t0, two highs at t0 + 2.0 and the low at t0 + 2.5. The second high
  // repeats the level, so edges() drops it and keeps three.
  const auto drives = gpio.drives(relais_pin);
  ASSERT_EQ(drives.size(), 4U);
  const auto edges = gpio.edges(relais_pin);
  ASSERT_EQ(edges.size(), 3U);
  EXPECT_EQ(edges[0].level, Level::low);
  EXPECT_DOUBLE_EQ(edges[0].at, t0);
  EXPECT_EQ(edges[1].level, Level::high);
  EXPECT_DOUBLE_EQ(edges[1].at, t0 + 2.0);
  EXPECT_EQ(edges[2].level, Level::low);
  EXPECT_DOUBLE_EQ(edges[2].at, t0 + 2.5);
  EXPECT_EQ(gpio.level(relais_pin), Level::low);
  EXPECT_EQ(gpio.read(relais_pin), Level::low);  // an output reads back its own level
}

// The level given to setup_output is itself recorded as the first drive, so an output that starts
// high shows no low before it.
TEST_F(FakeGpioTest, InitialLevelIsTheFirstDriveWithoutAnyOtherLevelBefore) {
  gpio.setup_output(led_pin, Level::high);
  const auto drives = gpio.drives(led_pin);
  ASSERT_EQ(drives.size(), 1U);
  EXPECT_EQ(drives[0].level, Level::high);
}

TEST_F(FakeGpioTest, PullUpInputFollowsItsScriptOverVirtualTime) {
  gpio.setup_input_pullup(tasten_pin);
  EXPECT_EQ(gpio.read(tasten_pin), Level::high);  // nothing scripted: the pull-up
  // A press from 1.0 s to 6.0 s with a 0.02 s bounce at its start.
  gpio.script_input(tasten_pin, {{1.0, Level::low}, {1.01, Level::high}, {1.03, Level::low}, {6.0, Level::high}});
  // The samples sit on and between the steps: 1.02 falls into the bounce between 1.01 and 1.03,
  // 5.99 is just before the button is let go, and 60.0 shows that the last step holds from then
  // on.
  const std::vector<std::pair<double, Level>> expected = {
      {0.5, Level::high}, {1.0, Level::low}, {1.02, Level::high}, {1.03, Level::low}, {5.99, Level::low},
      {6.0, Level::high}, {60.0, Level::high}};
  // Script times count from the script_input call. No virtual time has passed since then, so t0 is
  // the script's zero.
  const double t0 = clock.monotonic();
  for (const auto& [at, level] : expected) {
    // sleep() takes a duration, so the time already elapsed is subtracted: from the sample at 0.5
    // to the one at 1.0 it sleeps 0.5 s.
    clock.sleep(t0 + at - clock.monotonic());
    EXPECT_EQ(gpio.read(tasten_pin), level) << "at " << at;
  }
  gpio.set_input(tasten_pin, Level::low);
  EXPECT_EQ(gpio.read(tasten_pin), Level::low);
}

TEST_F(FakeGpioTest, ScriptSetBeforeSetupHoldsTheButtonDownFromTheStart) {
  // The level is set before the pin is configured, and the setup must keep it instead of starting
  // from the pull-up's high.
  gpio.set_input(tasten_pin, Level::low);
  gpio.setup_input_pullup(tasten_pin);
  EXPECT_EQ(gpio.read(tasten_pin), Level::low);
}

TEST_F(FakeGpioTest, MisuseIsAGpioError) {
  gpio.setup_input_pullup(tasten_pin);
  EXPECT_THROW(gpio.write(tasten_pin, Level::high), GpioError);
  // Pin 12 is not set up in this test, so write, read and the edge wait must all refuse it.
  EXPECT_THROW(gpio.write(12, Level::high), GpioError);
  EXPECT_THROW(gpio.read(12), GpioError);
  EXPECT_THROW(gpio.setup_output(-1, Level::low), GpioError);
  EXPECT_THROW(gpio.wait_for_edge(12, Level::high, 1.0), GpioError);
  gpio.setup_output(led_pin, Level::low);
  // This pin is set up, but as an output, and an edge wait accepts only inputs. The level asked
  // for is the one it already has.
  EXPECT_THROW(gpio.wait_for_edge(led_pin, Level::low, 1.0), GpioError);
}

TEST_F(FakeGpioTest, InjectedFailureHitsOnlyItsPinUntilCleared) {
  gpio.setup_output(12, Level::low);
  gpio.setup_input_pullup(tasten_pin);
  gpio.fail(tasten_pin, "read error");
  try {
    gpio.read(tasten_pin);
    FAIL() << "no error";
  } catch (const GpioReleased&) {
    FAIL() << "a failure is not a release";
  } catch (const GpioError& e) {
    EXPECT_STREQ(e.what(), "read error");
  }
  // A throw here would fail the test, which shows that the failure is tied to tasten_pin alone.
  gpio.write(12, Level::high);
  gpio.clear_failure(tasten_pin);
  EXPECT_EQ(gpio.read(tasten_pin), Level::high);
}

TEST_F(FakeGpioTest, ConcurrentCallersAreSafe) {
  gpio.setup_output(led_pin, Level::low);
  gpio.setup_output(12, Level::low);
  gpio.setup_input_pullup(tasten_pin);
  std::vector<std::jthread> threads;
  for (int pin : {led_pin, 12}) {
    // The pin is captured by value because the loop variable is gone before the thread ends; the
    // rest is captured by reference and outlives the joins below.
    threads.emplace_back([&, pin] {
      for (int i = 0; i < 200; ++i) {
        // Even rounds write high and odd ones low. As the setup left the pin low, each write
        // changes the level and counts as an edge too.
        gpio.write(pin, i % 2 == 0 ? Level::high : Level::low);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      gpio.read(tasten_pin);
    }
  });
  // The counts below are exact only once the writers have finished.
  for (auto& t : threads) {
    t.join();
  }
  // One drive from the setup and 200 writes make 201; a lost or doubled record would change the
  // number.
  EXPECT_EQ(gpio.drives(led_pin).size(), 201U);
  EXPECT_EQ(gpio.edges(12).size(), 201U);
}

// The edge wait on the test's own thread, where auto-advance moves time through each wait at once:
// it must stop at the first scripted step that changes the level, and only there.
TEST_F(FakeGpioTest, AnEdgeWaitEndsAtTheFirstScriptedChangeOrTimesOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, Level>> steps;
    Level seen;
    double timeout;
    bool edge;
    double after;  // virtual seconds until the wait returned
  };
  // In the second case the step at 1.0 repeats the high already seen, so the wait runs on to 2.5.
  // In the last one the caller saw low but the line is high, so the wait reports an edge at once,
  // with no time spent.
  const Case cases[] = {
      {"a press", {{2.5, Level::low}, {4.0, Level::high}}, Level::high, 10.0, true, 2.5},
      {"a step that keeps the level is no edge", {{1.0, Level::high}, {2.5, Level::low}}, Level::high, 10.0, true, 2.5},
      {"without a limit", {{2.5, Level::low}}, Level::high, Clock::forever, true, 2.5},
      {"nothing happens", {}, Level::high, 3.0, false, 3.0},
      {"the press comes too late", {{4.0, Level::low}}, Level::high, 3.0, false, 3.0},
      {"the line left the level seen before the wait", {}, Level::low, 3.0, true, 0.0},
  };
  gpio.setup_input_pullup(tasten_pin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case can leave the line low, as the one without a limit does, so the line is put
    // back to high before the next script is loaded.
    gpio.set_input(tasten_pin, Level::high);
    gpio.script_input(tasten_pin, c.steps);
    const double t0 = clock.monotonic();
    EXPECT_EQ(gpio.wait_for_edge(tasten_pin, c.seen, c.timeout), c.edge);
    // Virtual time keeps growing from case to case, and sums of doubles are not exact, hence the
    // small tolerance.
    EXPECT_NEAR(clock.monotonic() - t0, c.after, 1e-9);
  }
}

// A thread in an edge wait while event time stands still: the test takes part and keeps running,
// so only a wake through the clock ends the wait before the test lets time move.
class EventTimeEdgeWait : public FakeGpioTest {
 protected:
  // The order matters: event time is switched on and the test bound to the clock before the waiter
  // starts, so that time already stands still at t0_ when the wait begins.
  EventTimeEdgeWait() {
    gpio.setup_input_pullup(tasten_pin);
    clock.set_mode(FakeClock::Mode::EventTime);
    test_.bind();
    t0_ = clock.monotonic();
    // The init-capture runs on the test's thread, so the waiter takes part in the clock before its
    // thread exists. Only bind() is left to the thread itself.
    waiter_ = std::jthread([this, waiting = clock.participate("waiter")]() mutable {
      waiting.bind();
      try {
        outcome_ = gpio.wait_for_edge(tasten_pin, Level::high, 60.0) ? "edge" : "time-out";
      } catch (const GpioReleased&) {
        outcome_ = "released";
      }
      returned_after_ = clock.monotonic() - t0_;
      // Set last, so that whoever sees done_ also finds the outcome and the return time written.
      done_ = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // real time to reach the wait
  }
  // Needed although jthread joins by itself: members are destroyed in reverse order, so waiter_
  // would be joined while test_ still held time, and a waiter that got no wake would never reach
  // its deadline.
  ~EventTimeEdgeWait() override { join(); }

  // What ended the wait. A waiter that no wake reaches within 5 real seconds ends at its
  // deadline once the test no longer holds time.
  std::string outcome() {
    // Polls instead of joining at once, because join() gives up the test's hold on time. The
    // deadline at 60 s could then end the wait and hide a missing wake.
    for (int i = 0; i < 5000 && !done_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    join();
    return outcome_;
  }
  // Can be called twice, by outcome() and again by the destructor: after the first join the thread
  // is no longer joinable.
  void join() {
    if (waiter_.joinable()) {
      // Assigning an empty participation ends the test's part in the clock. It must come before
      // the join, or time could not move on to the waiter's deadline.
      test_ = ClockParticipation();
      waiter_.join();
    }
  }

  ClockParticipation test_ = clock.participate("test");
  std::jthread waiter_;
  std::atomic<bool> done_{false};
  std::string outcome_;
  double t0_ = 0.0;
  double returned_after_ = -1.0;
};

TEST_F(EventTimeEdgeWait, SetInputWakesTheWaiterOnlyWhenTheLevelChanges) {
  // The line is already high, so this changes nothing and must not end the wait.
  gpio.set_input(tasten_pin, Level::high);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done_.load()) << "woken without an edge";
  gpio.set_input(tasten_pin, Level::low);
  EXPECT_EQ(outcome(), "edge");
  // The test has not slept on the clock, so no virtual time has passed: the wake came from
  // set_input and not from a deadline.
  EXPECT_DOUBLE_EQ(returned_after_, 0.0);
}

TEST_F(EventTimeEdgeWait, AStepScriptedDuringTheWaitEndsItAtTheStepsTime) {
  gpio.script_input(tasten_pin, {{2.5, Level::low}});
  // With both threads waiting, the candidates are the step at 2.5 s, the test's own 10 s and the
  // waiter's 60 s limit, so the waiter returns at 2.5.
  clock.sleep(10.0);  // the test waits too, so time jumps to the earliest deadline
  EXPECT_EQ(outcome(), "edge");
  EXPECT_NEAR(returned_after_, 2.5, 1e-9);
}

TEST_F(EventTimeEdgeWait, ReleaseEndsTheWaitWithGpioReleased) {
  gpio.release();
  EXPECT_EQ(outcome(), "released");
  EXPECT_DOUBLE_EQ(returned_after_, 0.0);
  // Even a wait with no time to spend reports the release instead of a plain time-out.
  EXPECT_THROW(gpio.wait_for_edge(tasten_pin, Level::high, 0.0), GpioReleased);
}

// After release every call of either implementation raises GpioReleased, and a second release
// is harmless. Runs the same table over the fake and over the Linux one, which gets no chip here.
class ReleaseTest : public testing::RootTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReleaseTest, EveryCallAfterReleaseRaisesGpioReleased) {
  LinuxGpio linux_gpio;
  Gpio& gpio = GetParam() ? static_cast<Gpio&>(linux_gpio) : root.gpio();
  // The fake's pins are set up first, so that a GpioReleased below cannot be mixed up with the
  // error for a pin that was never configured. Without a chip, the Linux setup would fail before
  // the release.
  if (!GetParam()) {
    gpio.setup_output(led_pin, Level::low);
    gpio.setup_input_pullup(tasten_pin);
  }
  gpio.release();
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"setup_output", [&] { gpio.setup_output(led_pin, Level::low); }},
      {"setup_input_pullup", [&] { gpio.setup_input_pullup(tasten_pin); }},
      {"write", [&] { gpio.write(led_pin, Level::high); }},
      {"read", [&] { gpio.read(tasten_pin); }},
      {"wait_for_edge", [&] { gpio.wait_for_edge(tasten_pin, Level::high, 0.0); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_THROW(call(), GpioReleased) << name;
  }
  EXPECT_NO_THROW(gpio.release());
}

INSTANTIATE_TEST_SUITE_P(FakeAndLinux, ReleaseTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Linux" : "Fake"; });

// After a release read() throws, yet level() and drives() still answer: the two drives are the
// high of the setup and the low of the write.
TEST_F(FakeGpioTest, ReleaseKeepsTheLastDrivenLevelsForInspection) {
  gpio.setup_output(led_pin, Level::high);
  gpio.write(led_pin, Level::low);
  gpio.release();
  EXPECT_TRUE(gpio.released());
  EXPECT_EQ(gpio.level(led_pin), Level::low);
  EXPECT_EQ(gpio.drives(led_pin).size(), 2U);
}

TEST(GpioChipChoice, PinControllerOfTheSocElseGpiochip0) {
  struct Case {
    const char* board;
    std::vector<GpioChipLabel> chips;
    const char* expected;
  };
  // The label decides, not the device number: with the expander first, gpiochip1 is chosen. Labels
  // are compared whole, so the one with an added ending does not match and the choice falls back
  // to gpiochip0, even though only gpiochip1 is listed.
  const std::vector<Case> cases = {
      {"Pi 3", {{"/dev/gpiochip0", "pinctrl-bcm2835"}, {"/dev/gpiochip1", "raspberrypi-exp-gpio"}}, "/dev/gpiochip0"},
      {"Pi 4", {{"/dev/gpiochip0", "pinctrl-bcm2711"}, {"/dev/gpiochip1", "raspberrypi-exp-gpio"}}, "/dev/gpiochip0"},
      {"Pi 4, expander first", {{"/dev/gpiochip0", "raspberrypi-exp-gpio"}, {"/dev/gpiochip1", "pinctrl-bcm2711"}},
       "/dev/gpiochip1"},
      {"Pi 5, older kernel",
       {{"/dev/gpiochip0", "gpio-brcmstb@107d508500"},
        {"/dev/gpiochip1", "gpio-brcmstb@107d508520"},
        {"/dev/gpiochip2", "gpio-brcmstb@107d517c00"},
        {"/dev/gpiochip3", "gpio-brcmstb@107d517c20"},
        {"/dev/gpiochip4", "pinctrl-rp1"}},
       "/dev/gpiochip4"},
      {"Pi 5, newer kernel", {{"/dev/gpiochip0", "pinctrl-rp1"}, {"/dev/gpiochip10", "gpio-brcmstb@107d508500"}},
       "/dev/gpiochip0"},
      {"a label that only begins alike", {{"/dev/gpiochip1", "pinctrl-bcm2835-extra"}}, "/dev/gpiochip0"},
      {"unknown board", {{"/dev/gpiochip3", "gpio-mockup-A"}}, "/dev/gpiochip0"},
      {"no chip readable", {}, "/dev/gpiochip0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_gpio_chip(c.chips), c.expected) << c.board;
  }
}

TEST(GpioLineRequest, OutputCarriesItsInitialValueAndInputItsPullUp) {
  for (Level initial : {Level::low, Level::high}) {
    const gpio_v2_line_request r = gpio_line_request(relais_pin, gpio_output_config(initial));
    EXPECT_EQ(r.num_lines, 1U);
    EXPECT_EQ(r.offsets[0], 8U);  // the BCM number is the line offset
    EXPECT_STREQ(r.consumer, "damvexkern");
    EXPECT_EQ(r.config.flags, GPIO_V2_LINE_FLAG_OUTPUT);
    // The level travels as an attribute of the request, so the line is driven to it when it is
    // granted. Bit 0 of mask and values stands for the first and only offset, so high gives 1 and
    // low gives 0.
    ASSERT_EQ(r.config.num_attrs, 1U);
    EXPECT_EQ(r.config.attrs[0].attr.id, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
    EXPECT_EQ(r.config.attrs[0].mask, 1U);
    EXPECT_EQ(r.config.attrs[0].attr.values, initial == Level::high ? 1U : 0U);
  }
  const gpio_v2_line_request in = gpio_line_request(tasten_pin, gpio_input_pullup_config());
  EXPECT_EQ(in.offsets[0], 22U);
  // Both edges are requested, so that a press, which pulls the line low, and the return to high
  // can each end a wait.
  EXPECT_EQ(in.config.flags, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                GPIO_V2_LINE_FLAG_EDGE_FALLING);
  EXPECT_EQ(in.config.num_attrs, 0U);
}

TEST_F(FakeGpioTest, LinuxGpioWithoutAChipFailsWithAGpioError) {
  LinuxGpio linux_gpio;
  try {
    linux_gpio.setup_output(relais_pin, Level::low);
    FAIL() << "no error";
  } catch (const GpioReleased&) {
    FAIL() << "not released";
  } catch (const GpioError& e) {
    // With no chip to choose from, the fallback path is the one that gets named in the error.
    EXPECT_THAT(e.what(), HasSubstr("/dev/gpiochip0"));
  }
  // After the failed setup no line is held, so later calls must fail as a GpioError as well.
  EXPECT_THROW(linux_gpio.write(relais_pin, Level::low), GpioError);
  EXPECT_THROW(linux_gpio.wait_for_edge(tasten_pin, Level::high, 0.0), GpioError);
}

}  // namespace
}  // namespace damvex
