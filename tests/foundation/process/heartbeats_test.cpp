/*
 * Checks how kicks from supervised threads fill the heartbeat table and how the check turns that
 * table into "ok" or the reason for the first failing key. The first fixture sets a watchdog start
 * and places kicks and checks at chosen seconds after it. The second covers counting, throttling
 * and concurrent kicks, and the third runs started threads through long waits in virtual time. The
 * table and the watchdog's start time are shared by the whole process, so a test sets the start
 * before it checks.
 */
#include "foundation/process/heartbeats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process/threads.hpp"
#include "foundation/text/event.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

// The watchdog starts at 0 s of the test; `at` moves the clock to a time after that.
class HeartbeatCheckTest : public testing::RootTest {
 protected:
  HeartbeatCheckTest() { system_watchdog_started_monotonic = started_; }
  // Takes a time since the start, not a step: at(60) after at(55) advances the clock by 5 s. Calls
  // within a test must go forward in time.
  void at(double seconds) { root.clock().advance(started_ + seconds - root.clock().monotonic()); }
  static void kick_all_but(std::string_view left_out) {
    for (const HeartbeatConfig& cfg : THREAD_HEARTBEAT_CFG) {
      if (cfg.key != left_out) {
        heartbeat_kick(cfg.key);
      }
    }
  }
  // Initialized before the constructor body, which passes it on as the watchdog's start.
  const double started_ = root.clock().monotonic();
};

TEST_F(HeartbeatCheckTest, TheTableStartsWithEveryKeyNeverKicked) {
  const HeartbeatTable table = heartbeat_snapshot();
  ASSERT_EQ(table.size(), THREAD_HEARTBEAT_CFG.size());
  for (const HeartbeatConfig& cfg : THREAD_HEARTBEAT_CFG) {
    const auto it = table.find(cfg.key);
    ASSERT_NE(it, table.end()) << cfg.key;
    EXPECT_EQ(it->second.ts, 0.0);
    EXPECT_EQ(it->second.cnt, 0);
  }
}

TEST_F(HeartbeatCheckTest, AKeyNeverKickedPassesNear60AndFailsNear120) {
  at(55);
  // Kicked at 55 s, the other keys are 5 s old at the check, within even the 10 s of
  // tasten_thread, so the key left out decides the result. The kicks at 115 s do the same for the
  // check at 120 s.
  kick_all_but("sendmail_engine_thread");
  at(60);
  const HeartbeatCheck first = check_heartbeats();
  EXPECT_TRUE(first.ok) << first.reason;
  EXPECT_EQ(first.reason, "ok");
  at(115);
  kick_all_but("sendmail_engine_thread");
  at(120);
  const HeartbeatCheck second = check_heartbeats();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.reason, "Thread hat noch nie heartbeat_kick() gesetzt: sendmail_engine_thread");
}

TEST_F(HeartbeatCheckTest, TheButtonThreadKickedOnceAt10IsHungAt60) {
  at(10);
  heartbeat_kick("tasten_thread");
  // The last kick is 60 - 10 = 50 s old, over the limit of 10 s. The keys never kicked are still
  // in their grace time and do not fail first.
  at(60);
  const HeartbeatCheck c = check_heartbeats();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.reason, "Thread hängt: tasten_thread (letzter Heartbeat vor 50s, Timeout 10s, cnt=1)");
}

TEST_F(HeartbeatCheckTest, TheFirstFailingKeyInTableOrderDecides) {
  kick_all_but("");
  // The second kick at the same time leaves the age at 61 s but raises the count, which the
  // message shows as cnt=2.
  heartbeat_kick("ble_worker_thread");
  at(61);  // ble_worker_thread (60 s), led_watchdog_thread (30 s) and tasten_thread (10 s) are late
  EXPECT_EQ(check_heartbeats().reason,
            "Thread hängt: ble_worker_thread (letzter Heartbeat vor 61s, Timeout 60s, cnt=2)");
}

TEST_F(HeartbeatCheckTest, ExactlyTheTimeOutIsNotLate) {
  at(10);
  kick_all_but("");
  at(20);
  EXPECT_TRUE(check_heartbeats().ok) << check_heartbeats().reason;
  // The age of 10.001 s is over the limit, yet the message gives whole seconds, so it reads 10s
  // against a timeout of 10s.
  at(20.001);
  EXPECT_EQ(check_heartbeats().reason, "Thread hängt: tasten_thread (letzter Heartbeat vor 10s, Timeout 10s, cnt=1)");
}

TEST_F(HeartbeatCheckTest, AMissingEntryFails) {
  kick_all_but("");
  // With the other keys just kicked, the erased entry is the one thing left that can fail.
  THREAD_HEARTBEATS.with([](HeartbeatTable& t) { t.erase("wlan_scan_thread"); });
  EXPECT_EQ(check_heartbeats().reason, "Heartbeat-Eintrag fehlt: wlan_scan_thread");
}

TEST_F(HeartbeatCheckTest, WithoutARunningWatchdogThereIsNoGraceTime) {
  // A start of 0.0 means that no watchdog runs. Keys never kicked then fail at once, and the first
  // of them in table order is named.
  system_watchdog_started_monotonic = 0.0;
  EXPECT_EQ(check_heartbeats().reason, "Thread hat noch nie heartbeat_kick() gesetzt: ble_leistung_status_thread");
}

class HeartbeatKick : public testing::RootTest {};

TEST_F(HeartbeatKick, AThrottledKickWithinTheIntervalDoesNotCount) {
  heartbeat_kick("tasten_thread");
  const double first = root.clock().monotonic();
  // The default interval lies between these two steps: 0.4 s after the kick is too early, 0.4 +
  // 0.1 = 0.5 s is enough. A refused kick must leave the time stamp alone too, or steady early
  // kicks would keep pushing the next counted one away.
  root.clock().advance(0.4);
  heartbeat_kick_throttled("tasten_thread");
  EXPECT_EQ(heartbeat_snapshot().at("tasten_thread").cnt, 1);
  EXPECT_EQ(heartbeat_snapshot().at("tasten_thread").ts, first);
  root.clock().advance(0.1);
  heartbeat_kick_throttled("tasten_thread");
  EXPECT_EQ(heartbeat_snapshot().at("tasten_thread").cnt, 2);

  root.clock().advance(0.9);
  heartbeat_kick_throttled("led_watchdog_thread", 1.0);  // never kicked: counts
  // 0.9 s is within the interval of 1.0 s passed here, so the count stays at 1.
  root.clock().advance(0.9);
  heartbeat_kick_throttled("led_watchdog_thread", 1.0);
  EXPECT_EQ(heartbeat_snapshot().at("led_watchdog_thread").cnt, 1);
}

TEST_F(HeartbeatKick, AKeyOutsideTheTableGetsAnEntry) {
  heartbeat_kick("print_point_thread");
  EXPECT_EQ(heartbeat_snapshot().at("print_point_thread").cnt, 1);
}

TEST_F(HeartbeatKick, KicksFromManyThreadsDuringSnapshots) {
  constexpr int threads = 8;
  constexpr int kicks = 2000;
  std::vector<std::jthread> kickers;
  for (int i = 0; i < threads; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    kickers.emplace_back([i] {
      const std::string_view key = THREAD_HEARTBEAT_CFG[static_cast<std::size_t>(i % 2)].key;
      for (int k = 0; k < kicks; ++k) {
        if (i < 4) {
          heartbeat_kick(key);
        } else {
          // An interval of 0 holds nothing back, so these kicks count like the plain ones and the
          // total stays predictable.
          heartbeat_kick_throttled(key, 0.0);
        }
      }
    });
  }
  // Kicks on existing keys must not change the table's size, whatever moment the snapshot catches.
  // The check's result is ignored; it is there to read the table during the kicks.
  for (int s = 0; s < 200; ++s) {
    const HeartbeatTable snapshot = heartbeat_snapshot();
    EXPECT_EQ(snapshot.size(), THREAD_HEARTBEAT_CFG.size());
    check_heartbeats();
  }
  // The counts are final once the kickers have ended: 4 threads with 2000 kicks on either key,
  // 8000 + 8000 = 16000.
  for (auto& t : kickers) {
    t.join();
  }
  const HeartbeatTable table = heartbeat_snapshot();
  EXPECT_EQ(table.at(std::string(THREAD_HEARTBEAT_CFG[0].key)).cnt + table.at(std::string(THREAD_HEARTBEAT_CFG[1].key)).cnt,
            threads * kicks);
}

// Long waits of supervised threads, in event time with the test taking part.
class SupervisedWait : public testing::RootTest {
 protected:
  SupervisedWait() {
    root.clock().set_mode(FakeClock::Mode::EventTime);
    test_ = root.clock().participate("test");
    test_.bind();
    system_watchdog_started_monotonic = root.clock().monotonic();
  }
  ~SupervisedWait() override {
    // The test gives up its part in the clock, then waits for its threads. Their lambdas refer to
    // locals of the test body, which are gone by now, so a test must let its threads finish before
    // it returns.
    test_ = ClockParticipation();
    EXPECT_TRUE(await_started_threads());
  }
  double now() { return root.clock().monotonic(); }
  ClockParticipation test_;
};

TEST_F(SupervisedWait, AWorkerInASeventySecondWaitPassesTheCheckThroughout) {
  Event stop;
  // -1 means that the wait has not returned, 0 that its time ran out and 1 that the event came.
  std::atomic<int> came{-1};
  const double start = now();
  start_thread("ble_worker_thread", [&] { came = supervised_wait(stop, 70) ? 1 : 0; });
  // Runs 5 s past the wait. The worker's last kick is then 5 s old, within its 60 s, and the keys
  // never kicked are still in their grace time.
  for (int s = 1; s <= 75; ++s) {
    root.clock().sleep(1.0);
    const HeartbeatCheck check = check_heartbeats();
    EXPECT_TRUE(check.ok) << s << ": " << check.reason;
    if (s < 70) {
      EXPECT_LE(now() - heartbeat_snapshot().at("ble_worker_thread").ts, 1.0 + 1e-9) << s;
    }
  }
  EXPECT_EQ(came.load(), 0);
  // The last kick falls on the end of the wait, and none follows.
  EXPECT_NEAR(heartbeat_snapshot().at("ble_worker_thread").ts - start, 70.0, 1e-9);
}

TEST_F(SupervisedWait, AThreadOfAnotherNameKicksNothingAndTheEventEndsTheWait) {
  const HeartbeatTable before = heartbeat_snapshot();
  Event stop;
  std::atomic<double> returned{0.0};
  std::atomic<int> came{-1};
  start_thread("ble_loop_thread", [&] {
    came = supervised_wait(stop, 70) ? 1 : 0;
    returned = platform().clock.monotonic();
  });
  // Half a second off the full seconds: a wait that looked at the event once a second would return
  // at 6 s and miss set_at.
  root.clock().sleep(5.5);
  const double set_at = now();
  stop.set();
  EXPECT_TRUE(await_started_threads());
  EXPECT_EQ(came.load(), 1);
  EXPECT_EQ(returned.load(), set_at);
  heartbeat_kick_current_thread();  // the test's thread has no name
  const HeartbeatTable after = heartbeat_snapshot();
  // A kick under an unknown name would add an entry, so the size is compared before the counts.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [key, entry] : after) {
    EXPECT_EQ(entry.cnt, before.at(key).cnt) << key;
  }
}

}  // namespace
}  // namespace damvex
