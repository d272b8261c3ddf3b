/*
 * Checks how a radio lock passes between threads and how `ble_call` turns each outcome of the
 * function it runs into a status and a result. A background thread usually takes the lock first;
 * the thread under test then waits, gives up or is stopped, and return times, counters and log
 * text are compared. The lock tests work on locks of their own, while the `ble_call` tests go
 * through the shared `radio`, so the outcome table measures against counters and log positions
 * taken just before each call. Background threads refer to objects of the test and are finished
 * before those objects go out of scope.
 */
#include "plugs/ble_call.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/cancel_token.hpp"
#include "support/event_time_fixture.hpp"
#include "plugs/ble_queue.hpp"

namespace damvex {
namespace {

class RadioLockTest : public testing::EventTimeTest {
 protected:
  // Another thread holds `lock` for `seconds` under `reason`; `finish` waits for its release.
  std::unique_ptr<Background> hold_elsewhere(RadioLock& lock, double seconds, std::string reason = "WLAN Umgebungsscan") {
    // Owned jointly by this function and the thread: the function may return while the thread is
    // still inside `set()`.
    const auto held = std::make_shared<Event>();
    // `lock` is captured by reference, so the caller must keep it alive until the returned thread
    // is finished.
    auto b = in_background("holder", [&lock, held, seconds, reason] {
      EXPECT_TRUE(lock.acquire(reason));
      held->set();
      platform().clock.sleep(seconds);
      lock.release(reason);
    });
    // Returning only once the lock is taken makes the caller's next acquire meet a held lock,
    // whatever the thread scheduling.
    held->wait(Clock::forever);
    return b;
  }
  // `from` must be an earlier size of the verbose log; `substr` throws if it lies beyond the end.
  std::string rest_since(std::size_t from) const { return verbose().substr(from); }

  // Declared before `lock_`, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  RadioMutex mutex_;
  RadioLock lock_{mutex_};
};

// A waiter against a holder that keeps the lock for `hold` s: with or without a limit, and with a
// stop that comes during the wait.
TEST_F(RadioLockTest, WaitingForTheLock) {
  struct Case {
    const char* name;
    double hold;
    double timeout;
    // Seconds after the start of the wait at which the stop is set; none means that no stop comes.
    std::optional<double> stop_after;
    bool acquired;
    double waited;
    long timeouts;
    std::string line;  // behind the source tag; empty: no line of the waiter
  };
  // A timeout of 0 means no limit. The pair of 5 s and 0.25 s shows that only a long enough wait
  // earns a log line, and the last case sets stop and limit both to 3 s, where the stop must win
  // and no timeout is counted.
  const std::vector<Case> cases = {
      {"no limit: until the release", 5, 0, std::nullopt, true, 5, 0,
       R"(Acquire OK nach wait=5.000s: reason="Leistung")"},
      {"a short wait is not logged", 0.25, 0, std::nullopt, true, 0.25, 0, ""},
      {"limit 3", 10, 3, std::nullopt, false, 3, 1,
       R"(TIMEOUT: reason="Leistung", waited=3.000s, owner=tid=)"},
      {"stop during the wait", 10, 0, 2.0, false, 2, 0,
       R"(STOP vor Acquire: reason="Leistung", waited=2.000s, owner=tid=)"},
      {"stop as the time is up: a stop", 10, 3, 3.0, false, 3, 0, "STOP vor Acquire: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mutex and lock for each case start the counters at zero, so the figures below belong
    // to this case alone.
    RadioMutex mutex;
    RadioLock lock(mutex);
    Event stop;
    const std::size_t log_from = verbose().size();
    auto holder = hold_elsewhere(lock, c.hold);
    const double start = now();
    std::unique_ptr<Background> stopper;
    if (c.stop_after) {
      // The delay is copied into the thread, but `stop` is shared by reference and has to outlive
      // it.
      stopper = in_background("stopper", [&stop, after = *c.stop_after] {
        platform().clock.sleep(after);
        stop.set();
      });
    }
    // Started after the stopper: of two wakes at one time, the stopper's comes first.
    bool acquired = false;
    auto waiter = in_background("waiter", [&] {
      acquired = lock.acquire("Leistung", c.timeout, &stop);
      if (acquired) {
        EXPECT_TRUE(lock.is_owned_by_current_thread());
        lock.release("Leistung");
      }
    });
    // `acquired` is a plain bool written by the waiter, so it may be read only after that thread
    // is finished.
    finish(*waiter);
    EXPECT_EQ(acquired, c.acquired);
    // Taken from the waiter's own return time, so that nothing this thread does afterwards counts
    // as waiting.
    EXPECT_NEAR(waiter->returned_at - start, c.waited, 1e-9);
    const RadioLockStats stats = lock.stats();
    EXPECT_EQ(stats.timeouts, c.timeouts);
    // The holder found the lock free; only the waiter's acquire counts as contended, even when it
    // gives up.
    EXPECT_EQ(stats.contended, 1);
    EXPECT_NEAR(stats.wait_max_s, c.waited, 1e-9);
    // With a limit of 3 s against a hold of 10 s the holder still has 7 s to go here; it must
    // release before the local lock and mutex are destroyed.
    finish(*holder);
    if (stopper) {
      finish(*stopper);
    }
    const std::string log = rest_since(log_from);
    if (c.line.empty()) {
      EXPECT_EQ(log.find("Leistung"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
  }
}

// The lock counts its depth per owner: the first reason stays as `outer`, the newest becomes
// `last`, and one hold runs from the first acquire to the last release. The reasons given on
// release need not match those of the acquires.
TEST_F(RadioLockTest, TheOwnerReentersAndOnlyTheOutermostReleaseFrees) {
  ASSERT_TRUE(lock_.acquire("Leistung"));
  ASSERT_TRUE(lock_.acquire("Recovery Geraetecheck"));
  EXPECT_NE(lock_.owner_info().find(R"(depth=2, held=0.000s, outer="Leistung", last="Recovery Geraetecheck")"),
            std::string::npos)
      << lock_.owner_info();
  sleep(2.5);
  lock_.release("innen");
  // Even the owning thread is refused here, so the re-entry is counted by the lock and not by the
  // mutex below it.
  EXPECT_FALSE(mutex_.try_lock());  // still held
  EXPECT_EQ(lock_.last_info(), "none");
  lock_.release("aussen");
  EXPECT_EQ(lock_.owner_info(), "none");
  EXPECT_NE(lock_.last_info().find(
                R"(hold=2.500s, outer="Leistung", last="Recovery Geraetecheck", release_reason="aussen")"),
            std::string::npos)
      << lock_.last_info();
  const RadioLockStats stats = lock_.stats();
  // Nested acquires count as attempts of their own, but the hold time is added once: 2.5 s, not
  // twice that.
  EXPECT_EQ(stats.attempts, 2);
  EXPECT_EQ(stats.acquired, 2);
  EXPECT_EQ(stats.contended, 0);
  EXPECT_DOUBLE_EQ(stats.hold_total_s, 2.5);
  EXPECT_EQ(count_logged("[RadioLock] Release LANG: hold=2.500s | tid="), 1);
  EXPECT_TRUE(logged(R"(| outer="Leistung" | last="Recovery Geraetecheck" | release_reason="aussen")"));
  // Taking the bare mutex proves that it is really free and not merely reported so; it is given
  // back at once.
  EXPECT_TRUE(mutex_.try_lock());
  mutex_.unlock();
}

// A release by a thread that holds nothing changes nothing: at depth 0 silently, and while
// another thread holds the lock with the warning (that release used to free the holder's lock).
TEST_F(RadioLockTest, AStrayReleaseChangesNothing) {
  lock_.release("niemand");
  EXPECT_EQ(lock_.stats().hold_total_s, 0.0);
  EXPECT_EQ(lock_.last_info(), "none");
  EXPECT_FALSE(logged("[RadioLock] WARN"));

  auto holder = hold_elsewhere(lock_, 4);
  lock_.release("fremd");
  EXPECT_TRUE(logged(R"([RadioLock] WARN: release ohne underlying lock? reason="fremd")"));
  EXPECT_NE(lock_.owner_info().find(R"(depth=1)"), std::string::npos);
  // The limit of 1 s ends well inside the 4 s hold, so success here could only mean that the stray
  // release had freed the lock.
  EXPECT_FALSE(lock_.acquire("Leistung", 1.0));  // still the holder's
  finish(*holder);
  EXPECT_EQ(lock_.owner_info(), "none");
  // The full 4 s under the holder's own reason show that the stray release did not disturb its
  // record.
  EXPECT_NE(lock_.last_info().find(R"(hold=4.000s, outer="WLAN Umgebungsscan")"), std::string::npos);
}

TEST_F(RadioLockTest, AReportComesAtMostOncePerIntervalWithTheThreeLongestRecentHolds) {
  // Twelve holds: the ring keeps the last ten, so the two longest, the first, are gone.
  for (const double hold : {20.0, 19.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0}) {
    ASSERT_TRUE(lock_.acquire("Poll"));
    sleep(hold);
    lock_.release("fertig");
  }
  // The holds add up to 20 + 19 + (1 + ... + 10) = 94 s, less than the interval of 600 s.
  lock_.report("[RadioLock]", 600);
  EXPECT_FALSE(logged("[RadioLock] stats"));  // 94 s since the first use
  sleep(600);
  lock_.report("[RadioLock]", 600);
  sleep(10);
  lock_.report("[RadioLock]", 600);
  EXPECT_EQ(count_logged("[RadioLock] stats: "), 1);
  // The totals cover all twelve holds, unlike the ring: 94 s / 12 = 7.833 s on average, with the
  // 20 s hold still the maximum.
  EXPECT_TRUE(logged("[RadioLock] stats: attempts=12, acquired=12, contended=0, timeouts=0, wait_avg=0.000s, "
                     "wait_max=0.000s, hold_avg=7.833s, hold_max=20.000s, owner=none, last=tid="))
      << verbose();
  const std::size_t at = verbose().find("top_holds: ");
  ASSERT_NE(at, std::string::npos);
  const std::string top = verbose().substr(at, verbose().find('\n', at) - at);
  // "top_holds: " has 11 characters, so the longest entry follows directly. Ages run from the
  // release: at 694 s the 10 s hold, released at 94 s, is 600 s old, and the 9 s hold, released at
  // 84 s, is 610 s old.
  EXPECT_EQ(top.find("(hold=10.000s, age=600.0s, tid="), 11u) << top;
  const std::size_t second = top.find(" | (hold=9.000s, age=610.0s");
  const std::size_t third = top.find(" | (hold=8.000s, age=619.0s");
  EXPECT_NE(second, std::string::npos) << top;
  EXPECT_GT(third, second) << top;
  EXPECT_EQ(top.find("hold=20.000s"), std::string::npos);
  // The fourth longest in the ring, so it is cut from the list of three.
  EXPECT_EQ(top.find("hold=7.000s"), std::string::npos);
  EXPECT_NE(top.find(R"(, outer="Poll", last="Poll", rel="fertig"))"), std::string::npos) << top;

  // 610 s after the report that was logged: the suppressed call in between did not restart the
  // interval.
  sleep(600);
  lock_.report("[RadioLock]", 600);
  EXPECT_EQ(count_logged("[RadioLock] stats: "), 2);
}

class BleCallTest : public RadioLockTest {};

TEST_F(BleCallTest, EveryOutcomeIsAResult) {
  struct Case {
    const char* name;
    std::function<int()> function;
    BleCallOptions options;
    bool scan_holds;    // the WLAN scan holds `radio` for 20 s
    bool stop_first;
    bool hold_it_first;  // the caller holds `radio` already
    BleCallStatus status;
    int result;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  Event stop;
  // An exception counts as `exc` only without a stop: once the stop is set, or when the function
  // throws `OperationCancelled`, the status is `cancel` and nothing is logged. In each outcome
  // other than `ok` the result is the fallback -1.
  const std::vector<Case> cases = {
      {"free", [] { return 5; }, {}, false, false, false, BleCallStatus::ok, 5, {}, {"[BLE_CALL]"}},
      {"busy", [] { return 5; }, {.timeout_s = 2}, true, false, false, BleCallStatus::skip, -1,
       {R"([BLE_CALL] Funk belegt – skip: Leistung | owner=tid=)",
        R"(, depth=1, held=2.000s, outer="WLAN Umgebungsscan", last="WLAN Umgebungsscan")"},
       {}},
      {"busy, quiet", [] { return 5; }, {.timeout_s = 2, .log_skip = false}, true, false, false, BleCallStatus::skip,
       -1, {}, {"Funk belegt"}},
      {"stop at entry", [] { return 5; }, {}, false, true, false, BleCallStatus::cancel, -1, {},
       {"[BLE_CALL]", "Leistung"}},
      {"a raise after the stop", [&stop]() -> int {
         stop.set();
         throw std::runtime_error("Verbindung weg");
       }, {}, false, false, false, BleCallStatus::cancel, -1, {}, {"[BLE_CALL]"}},
      {"cancelled", []() -> int { throw OperationCancelled("abgebrochen"); }, {}, false, false, false,
       BleCallStatus::cancel, -1, {}, {"[BLE_CALL]"}},
      {"re-entrant", [] { return radio.is_owned_by_current_thread() ? 6 : 0; }, {}, false, false, true,
       BleCallStatus::ok, 6, {}, {"[BLE_CALL]"}},
      {"a raise", []() -> int { throw std::runtime_error("kaputt"); }, {}, false, false, false, BleCallStatus::exc, -1,
       {"[BLE_CALL] exception in Leistung: std::runtime_error: kaputt"}, {}},
      {"a raise, re-entrant", []() -> int { throw std::runtime_error("kaputt"); }, {}, false, false, true,
       BleCallStatus::exc, -1, {"[BLE_CALL] exception (reentrant) in Leistung: std::runtime_error: kaputt"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave the stop set, one of them from inside its function.
    stop.clear();
    BleCallOptions options = c.options;
    options.stop_event = &stop;
    std::unique_ptr<Background> scan;
    if (c.scan_holds) {
      scan = hold_elsewhere(radio, 20);
    }
    if (c.stop_first) {
      stop.set();
    }
    if (c.hold_it_first) {
      ASSERT_TRUE(radio.acquire("Leistung aussen"));
    }
    // Read after the caller's own acquire, so that a difference later can come only from
    // `ble_call`.
    const RadioLockStats before = radio.stats();
    const std::size_t log_from = verbose().size();
    const std::string errors_before = root.read("/var/www/html/damvex_err.log");
    bool ran = false;
    const BleCallResult<int> r = ble_call(
        "Leistung",
        [&] {
          ran = true;
          return c.function();
        },
        -1, options);
    EXPECT_EQ(to_string(r.status), to_string(c.status));
    EXPECT_EQ(r.result, c.result);
    // The function runs unless the call is refused beforehand; a function that throws has still
    // run.
    EXPECT_EQ(ran, !c.stop_first && !c.scan_holds);
    if (c.hold_it_first) {
      EXPECT_EQ(radio.stats().attempts, before.attempts);  // the lock was not touched
      EXPECT_TRUE(radio.is_owned_by_current_thread());
      radio.release("Leistung aussen");
    }
    // Holds for each outcome, so an exception in the function must not leave the lock with the
    // caller.
    EXPECT_FALSE(radio.is_owned_by_current_thread());
    const std::string log = rest_since(log_from);
    for (const std::string& line : c.lines) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    for (const std::string& line : c.absent) {
      EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    }
    const bool error_logged = root.read("/var/www/html/damvex_err.log") != errors_before;
    EXPECT_EQ(error_logged, c.status == BleCallStatus::exc);
    // The call gave up after 2 s of the 20 s hold; the rest is waited out so that the next case
    // finds `radio` free.
    if (scan) {
      finish(*scan);
    }
  }
}

TEST_F(BleCallTest, WithoutAStopEventItWatchesTheBleStop) {
  ble_stop_event.set();
  bool ran = false;
  // The comma expression sets `ran` and returns 1, so a call that wrongly went ahead would show.
  const BleCallResult<int> r = ble_call("Leistung", [&] { return ran = true, 1; }, -1);
  EXPECT_EQ(r.status, BleCallStatus::cancel);
  EXPECT_FALSE(ran);
}

// Threads that take `radio` through `ble_call` and directly, with a stop: under ThreadSanitizer
// without a race, and the lock ends free.
TEST_F(BleCallTest, ConcurrentUsersAndAStop) {
  std::vector<std::unique_ptr<Background>> users;
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop variable changes while the threads run.
    users.push_back(in_background("user" + std::to_string(i), [i] {
      for (int k = 0; k < 5; ++k) {
        if (i % 2 == 0) {
          ble_call("Poll", [] { return platform().clock.sleep(0.3), 1; }, 0, {.timeout_s = 1});
        } else if (radio.acquire("WLAN ping", 2, &ble_stop_event)) {
          platform().clock.sleep(0.2);
          radio.release("WLAN ping");
        }
        (void)radio.owner_info();
      }
    }));
  }
  // If every turn got the lock, the holds alone would take 10 × 0.3 s + 10 × 0.2 s = 5 s, so a
  // stop at 1.5 s arrives while users are still competing.
  sleep(1.5);
  ble_stop_event.set();
  for (const auto& u : users) {
    finish(*u);
  }
  EXPECT_EQ(radio.owner_info(), "none");
  // An interval of 0 lets the report through at once.
  radio.report("[RadioLock]", 0);
  EXPECT_TRUE(logged("[RadioLock] stats: attempts="));
}

}  // namespace
}  // namespace damvex
