/*
 * Exercises pausing, the event wait, the next-run arithmetic and the positioned console output
 * against the fake clock of a test root. The clock is used as it comes, where a wait moves time on
 * by itself, in manual mode, where a test advances time, and in event time, where registered
 * threads take part. The run flag is shared by the whole process, so a test that clears it sets it
 * again at its end.
 */
#include "foundation/process/timing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "foundation/process/threads.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/event.hpp"
#include "foundation/text/session_facts.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

// Cut to whole seconds first, since `%S` prints decimals for a finer time and the texts compared
// would no longer match.
std::string text_of(LocalDateTime t) {
  std::ostringstream s;
  s << date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(t));
  return s.str();
}

class TimingTest : public testing::RootTest {};

TEST_F(TimingTest, PauseSleepsItsTimeOnTheClock) {
  const double before = root.clock().monotonic();
  pause(10);
  EXPECT_NEAR(root.clock().monotonic() - before, 10.0, 1e-9);
  // Zero and negative lengths leave the clock where it was, so the total stays at 10.
  pause(0);
  pause(-3);
  EXPECT_NEAR(root.clock().monotonic() - before, 10.0, 1e-9);
}

TEST_F(TimingTest, PauseEndsWithinOneSliceOfTheRunFlagClearing) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  std::atomic<double> woke_at{0};
  std::jthread sleeper([&] {
    pause(10);
    woke_at = root.clock().monotonic();
  });
  // Time may move only once the sleeper is waiting. Advanced earlier, the 3 s could pass before
  // the pause had begun.
  ASSERT_TRUE(root.clock().await_sleepers(1));
  root.clock().advance(3.0);
  ASSERT_TRUE(root.clock().await_sleepers(1));
  const double cleared_at = root.clock().monotonic();
  ausfuehrung_hauptprogramm = false;
  // Manual time stands still by itself, so without this step the sleeper would not wake to see the
  // cleared flag and the join would hang.
  root.clock().advance(0.05);
  sleeper.join();
  // The flag clears 3 s into the pause, so the wake must come by 3.05 s and not at the 10 s
  // deadline.
  EXPECT_LE(woke_at - cleared_at, 0.05 + 1e-9);
  ausfuehrung_hauptprogramm = true;
}

// In event time a pause is one wait: it wakes once at its deadline when nothing happens, and at
// once, with time standing still, when the run flag clears.
TEST_F(TimingTest, InEventTimeAPauseWakesOnceAndEndsTheMomentTheRunFlagClears) {
  FakeClock& clock = root.clock();
  clock.set_mode(FakeClock::Mode::EventTime);
  const double before = clock.monotonic();
  // The capture runs on the test's thread, so the clock knows the participant before the new
  // thread starts. Binding has to happen inside that thread.
  std::jthread quiet([p = clock.participate("quiet")]() mutable {
    p.bind();
    pause(10);
  });
  quiet.join();
  EXPECT_NEAR(clock.monotonic() - before, 10.0, 1e-9);
  // A pause cut into slices of 0.05 s would wake about 200 times in these 10 s.
  EXPECT_EQ(clock.wake_counts()["quiet"], 1);

  // The test's own thread takes part and so holds time while the sleeper waits.
  ClockParticipation test_thread = clock.participate("test");
  test_thread.bind();
  std::atomic<double> woke_at{0};
  std::jthread cleared([&, p = clock.participate("cleared")]() mutable {
    p.bind();
    pause(10);
    woke_at = clock.monotonic();
  });
  // This polls in real time until the pause has begun waiting. If the flag cleared sooner, the
  // pause could return without ever having waited.
  while (clock.waiting() < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cleared_at = clock.monotonic();
  ausfuehrung_hauptprogramm = false;
  cleared.join();
  EXPECT_EQ(woke_at.load(), cleared_at);
  EXPECT_EQ(clock.wake_counts()["cleared"], 1);
  ausfuehrung_hauptprogramm = true;
}

TEST_F(TimingTest, PauseReturnsAtOnceWhileTheFlagIsClear) {
  ausfuehrung_hauptprogramm = false;
  const double before = root.clock().monotonic();
  pause(10);
  // The comparison is exact because the flag must be seen before the first sleep; even one slice
  // would show.
  EXPECT_EQ(root.clock().monotonic(), before);
  ausfuehrung_hauptprogramm = true;
}

TEST_F(TimingTest, NextRunAt) {
  struct Case {
    const char* now;
    int h, m;
    const char* expected;
  };
  // The result is strictly later than now. In the third case 23:59:30 is already past the run
  // time, so day, month and year all roll over.
  const Case cases[] = {
      {"2025-06-10 23:59:00", 23, 59, "2025-06-11 23:59:00"},  // exactly at the time: tomorrow
      {"2025-06-10 23:58:59", 23, 59, "2025-06-10 23:59:00"},
      {"2025-12-31 23:59:30", 23, 59, "2026-01-01 23:59:00"},
      {"2025-03-29 23:59:00", 23, 59, "2025-03-30 23:59:00"},  // over the spring-forward night
  };
  for (const auto& c : cases) {
    root.clock().set_local(c.now);
    EXPECT_EQ(text_of(next_run_at(c.h, c.m)), c.expected) << c.now;
  }
}

TEST_F(TimingTest, NextFullHourIsNaiveLocalArithmetic) {
  root.clock().set_local("2025-03-30 01:30:00");  // Berlin springs from 02:00 to 03:00
  // 02:00 does not exist in Berlin that night, yet it is the expected answer: the hour is added
  // without asking the time zone.
  EXPECT_EQ(text_of(next_full_hour_run_at()), "2025-03-30 02:00:00");
  root.clock().set_local("2025-10-26 23:00:00");
  // A time already on the full hour moves on by a whole one.
  EXPECT_EQ(text_of(next_full_hour_run_at()), "2025-10-27 00:00:00");
}

TEST_F(TimingTest, EventWaitsOnTheClock) {
  Event e;
  const double before = root.clock().monotonic();
  EXPECT_FALSE(e.wait(7.5));
  EXPECT_NEAR(root.clock().monotonic() - before, 7.5, 1e-9);
  e.set();
  // The event was set before this wait, which therefore reports true and not a timeout.
  EXPECT_TRUE(e.wait(100));
  e.clear();
  EXPECT_FALSE(e.is_set());
}

TEST_F(TimingTest, EventSetFromAnotherThreadEndsTheWait) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  Event e;
  std::jthread setter([&] {
    root.clock().await_sleepers(1);
    e.set();
  });
  // Nobody advances the manual clock, so only the set can end this wait.
  EXPECT_TRUE(e.wait(1000));
  setter.join();
}

TEST_F(TimingTest, LocateWritesOnlyInAnInteractiveSession) {
  ::testing::internal::CaptureStdout();
  locate("x", 3, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  interactive_session = true;
  struct Case {
    std::string text;
    int column, row;
    std::string expected;
  };
  // The escape takes the row before the column, the reverse of the arguments, and both are held
  // within 1 to 255. Text is padded through column 80: from column 71 there are ten cells, and the
  // two-byte ü fills one of them, which leaves nine spaces. Text that reaches or starts beyond
  // column 80 gets no padding.
  const Case cases[] = {
      {"abc", 1, 1, "\x1b[1;1fabc" + std::string(77, ' ') + "\n"},
      {"x", 0, 300, "\x1b[255;1fx" + std::string(79, ' ') + "\n"},
      {"\xc3\xbc", 71, 5, "\x1b[5;71f\xc3\xbc" + std::string(9, ' ') + "\n"},
      {std::string(80, 'a'), 1, 1, "\x1b[1;1f" + std::string(80, 'a') + "\n"},
      {"y", 300, 1, "\x1b[1;255fy\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    locate(c.text, c.column, c.row);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace damvex
