#include "platform/cancel_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

class CancelTokenTest : public testing::RootTest {
 protected:
  double now() { return root.clock().monotonic(); }
};

// How a wait of 5 s ends, on the auto-advancing clock: each sleep moves time at once.
TEST_F(CancelTokenTest, AWaitEndsAtItsTimeOrRaisesAtTheFirstThingThatEndsIt) {
  struct Case {
    const char* name;
    bool cancelled;
    std::optional<double> limit;     // after the start
    std::optional<double> deadline;  // after the start
    std::optional<double> stop;      // the stop becomes true this long after the start
    std::string raises;
    double ends_after;
  };
  const std::vector<Case> cases = {
      {"nothing", false, std::nullopt, std::nullopt, std::nullopt, "", 5.0},
      {"cancelled before", true, std::nullopt, std::nullopt, std::nullopt, "damvex::OperationCancelled", 0.0},
      {"own deadline", false, std::nullopt, 2.0, std::nullopt, "damvex::OperationTimedOut", 2.0},
      {"the limit before the deadline", false, 1.5, 2.0, std::nullopt, "damvex::OperationCancelled", 1.5},
      // a stop has no wake of its own: it is seen at the next slice
      {"the stop", false, std::nullopt, std::nullopt, 0.5, "damvex::OperationCancelled", 0.6},
      {"limit after the wait", false, 9.0, std::nullopt, std::nullopt, "", 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double start = now();
    CancelToken token(c.stop ? std::function<bool()>([this, at = start + *c.stop] { return now() >= at - 1e-9; })
                             : std::function<bool()>());
    if (c.cancelled) {
      token.cancel();
    }
    if (c.limit) {
      token.cancel_at(start + *c.limit);
    }
    if (c.deadline) {
      token.set_deadline(start + *c.deadline);
    }
    std::string raised;
    try {
      token.wait(5.0);
    } catch (...) {
      raised = current_exception_type_name();
    }
    EXPECT_EQ(raised, c.raises);
    EXPECT_NEAR(now() - start, c.ends_after, 1e-9);
  }
}

// A cancel from another thread ends a wait at once.
TEST_F(CancelTokenTest, ACancelEndsAWaitAtOnce) {
  FakeClock& clock = root.clock();
  clock.set_mode(FakeClock::Mode::EventTime);
  ClockParticipation test = clock.participate("test");
  test.bind();
  CancelToken token([] { return false; });
  std::atomic<double> ended{0.0};
  std::jthread waiter([&, p = clock.participate("waiter")]() mutable {
    p.bind();
    EXPECT_THROW(token.wait(100), OperationCancelled);
    ended = platform().clock.monotonic();
  });
  clock.sleep(3.0);
  const double cancelled_at = now();
  token.cancel();
  clock.sleep(0.01);  // the waiter is back before this ends
  EXPECT_EQ(ended.load(), cancelled_at);
  waiter.join();
  test = ClockParticipation();
}

// A wake ends a wait for it without raising: one from another thread at once, one that came after
// the count was read before the wait began; an older wake, and a plain wait, go their full time.
TEST_F(CancelTokenTest, AWakeEndsAWaitForItWithoutRaising) {
  CancelToken token;
  double start = now();
  std::uint64_t seen = token.wake_count();
  token.wake();
  token.wait_for_wake(seen, 5.0);
  EXPECT_EQ(now(), start);
  seen = token.wake_count();
  token.wait_for_wake(seen, 5.0);
  EXPECT_EQ(now() - start, 5.0);
  start = now();
  token.wake();
  token.wait(2.0);
  EXPECT_EQ(now() - start, 2.0);

  FakeClock& clock = root.clock();
  clock.set_mode(FakeClock::Mode::EventTime);
  ClockParticipation test = clock.participate("test");
  test.bind();
  std::atomic<double> ended{0.0};
  std::jthread waiter([&, p = clock.participate("waiter")]() mutable {
    p.bind();
    token.wait_for_wake(token.wake_count(), 100);
    ended = platform().clock.monotonic();
  });
  clock.sleep(3.0);
  const double woken_at = now();
  token.wake();
  clock.sleep(0.01);
  EXPECT_EQ(ended.load(), woken_at);
  waiter.join();
  test = ClockParticipation();
}

// The idle hook is the waiting thread's own: it runs in every slice there and nowhere else.
TEST_F(CancelTokenTest, TheIdleHookRunsInEverySliceOfItsOwnThread) {
  int here = 0;
  CancelToken::set_thread_idle_hook([&] { ++here; });
  CancelToken token;
  token.wait(1.0);
  EXPECT_GE(here, 5);
  EXPECT_LE(here, 6);
  std::jthread other([] {
    CancelToken elsewhere;
    elsewhere.wait(1.0);
  });
  other.join();
  EXPECT_LE(here, 6);
  CancelToken::set_thread_idle_hook({});
  token.wait(1.0);
  EXPECT_LE(here, 6);
}

}  // namespace
}  // namespace damvex
