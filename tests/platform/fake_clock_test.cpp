// The fake clock's event time: virtual time stands still while a participant runs, jumps once all
// of them wait, and a guard turns a thread that blocks outside the clock into a report.
#include "platform/fake/fake_clock.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace damvex {
namespace {

struct ReportSink {
  std::mutex mutex;
  std::vector<std::string> reports;
  std::function<void()> on_report;

  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return reports;
  }
  // The guard wakes the sleeper before it hands its report over, so a test whose threads have
  // ended may still have to wait a moment for it.
  std::vector<std::string> await_report() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taken().empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return taken();
  }
};

extern "C" char** environ;

class EventTime : public ::testing::Test {
 protected:
  EventTime() { clock.set_mode(FakeClock::Mode::EventTime); }

  // The guard's reports from now on, after `limit_s` real seconds without progress. The guard
  // thread lives as long as the fixture's clock and may be inside the sink when the test's body
  // ends: the sink keeps what it writes to alive.
  std::shared_ptr<ReportSink> collect_reports(double limit_s) {
    auto sink = std::make_shared<ReportSink>();
    clock.set_guard_limit(limit_s);
    clock.set_guard_report([sink](const std::string& text) {
      std::function<void()> then;
      {
        std::lock_guard lock(sink->mutex);
        sink->reports.push_back(text);
        then = sink->on_report;
      }
      if (then) {
        then();
      }
    });
    return sink;
  }

  // A participant thread; it joins the clock before it starts, as `start_thread` does.
  std::jthread participant(const std::string& name, std::function<void()> body) {
    return std::jthread([p = clock.participate(name), body = std::move(body)]() mutable {
      p.bind();
      body();
    });
  }

  // Blocks in real time until `n` threads wait in the clock.
  void await_waiting(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock.waiting() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(clock.waiting(), n);
  }

  FakeClock clock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  void note(const std::string& what) {
    std::lock_guard lock(order_mutex);
    order.push_back(what + "@" + std::to_string(static_cast<long>(clock.monotonic() - start)));
  }
  const double start = clock.monotonic();
};

TEST_F(EventTime, JumpsToTheEarliestDeadlineAndWakesEqualDeadlinesInJoinOrder) {
  // The test's thread holds time until all three have started, as the program's main thread does.
  ClockParticipation starter = clock.participate("starter");
  starter.bind();
  std::vector<std::jthread> threads;
  threads.push_back(participant("a", [&] {
    clock.sleep(5);
    note("a");
    clock.sleep(5);
    note("a");
  }));
  threads.push_back(participant("b", [&] {
    clock.sleep(10);
    note("b");
  }));
  threads.push_back(participant("c", [&] {
    clock.sleep(3);
    note("c");
  }));
  starter = ClockParticipation();
  for (std::jthread& t : threads) {
    t.join();
  }
  // a and b both wake at 10: a joined first.
  EXPECT_EQ(order, (std::vector<std::string>{"c@3", "a@5", "a@10", "b@10"}));
  EXPECT_EQ(clock.wake_counts()["a"], 2);
  EXPECT_EQ(clock.wake_counts()["b"], 1);
}

TEST_F(EventTime, TimeStandsStillWhileAParticipantRunsAndANotifyWakesWithoutAJump) {
  ClockParticipation starter = clock.participate("starter");
  starter.bind();
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<bool> release{false};
  std::jthread waiter = participant("waiter", [&] {
    std::unique_lock lock(m);
    while (!ready) {
      clock.wait_for(cv, lock, Clock::forever);
    }
    note("waiter");
  });
  std::jthread later = participant("later", [&] {
    clock.sleep(10);
    note("later");
  });
  std::jthread worker = participant("worker", [&] {
    clock.sleep(5);
    // Runnable: however long it works in real time, the clock waits for it.
    while (!release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard lock(m);
      ready = true;
    }
    clock.notify_all(cv);
    note("worker");
  });
  starter = ClockParticipation();
  // On a loaded machine the threads may take a while to reach their waits; once time has come to
  // the worker, it must stay there while the worker runs.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clock.monotonic() - start < 5.0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NEAR(clock.monotonic() - start, 5.0, 1e-9);
  release = true;
  for (std::jthread* t : {&waiter, &later, &worker}) {
    t->join();
  }
  // The waiter ran at 5, before time could move on to the later sleeper.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), "later@10");
}

TEST_F(EventTime, AThreadBlockedOutsideTheClockIsReportedByNameAndTimeGoesOn) {
  auto sink = collect_reports(0.3);
  ClockParticipation starter = clock.participate("starter");
  starter.bind();
  std::mutex shared;
  std::atomic<bool> held{false};
  // The fault: a mutex held across a clock sleep, while another participant waits for it.
  std::jthread holder = participant("holder", [&] {
    std::lock_guard lock(shared);
    held = true;
    clock.sleep(10);
  });
  std::jthread blocked = participant("blocked", [&] {
    while (!held.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(shared);
    note("blocked");
  });
  starter = ClockParticipation();
  holder.join();
  blocked.join();
  EXPECT_EQ(order, (std::vector<std::string>{"blocked@10"}));
  const std::vector<std::string> reports = sink->await_report();
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.front().find("not in a clock wait: blocked"), std::string::npos) << reports.front();
  EXPECT_NE(reports.front().find("sleepers: holder at "), std::string::npos) << reports.front();
  EXPECT_NE(reports.front().find("waking holder"), std::string::npos) << reports.front();
}

TEST_F(EventTime, EveryoneWaitingWithoutADeadlineIsReportedAsAHang) {
  auto sink = collect_reports(0.2);
  std::vector<std::string>& reports = sink->reports;
  std::mutex& reports_mutex = sink->mutex;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::jthread stuck = participant("stuck", [&] {
    std::unique_lock lock(m);
    while (!done) {
      clock.wait_for(cv, lock, Clock::forever);
    }
  });
  await_waiting(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(reports_mutex);
      if (!reports.empty() || std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(m);
    done = true;
  }
  clock.notify_all(cv);
  stuck.join();
  std::lock_guard lock(reports_mutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports.front().find("no deadline: hang"), std::string::npos) << reports.front();
  EXPECT_EQ(clock.monotonic(), start);
}

// Busy in real time for `seconds`, as a slow host computes a backup's archive.
void compute_for(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  volatile double x = 1.0;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1000; ++i) {
      x = x * 1.0000001 + 1e-9;
    }
  }
}

// Each case works outside the clock for several guard limits; the guard tells what does from what
// merely blocks.
TEST_F(EventTime, AParticipantThatComputesIsWaitedForHoweverLongTheHostTakes) {
  // A limit of four of the guard's looks, so that a thread that a loaded machine starts late is
  // not taken for a stuck one before its CPU shows.
  auto sink = collect_reports(1.0);
  ClockParticipation starter = clock.participate("starter");
  starter.bind();
  std::jthread worker = participant("worker", [&] {
    compute_for(3.0);
    note("worker");
  });
  std::jthread later = participant("later", [&] {
    clock.sleep(10);
    note("later");
  });
  starter = ClockParticipation();
  worker.join();
  later.join();
  EXPECT_EQ(order, (std::vector<std::string>{"worker@0", "later@10"}));
  EXPECT_EQ(sink->taken(), std::vector<std::string>{});
}

TEST_F(EventTime, AParticipantWaitingForAComputingChildProcessIsWaitedFor) {
  // A limit of four of the guard's looks, so that a thread that a loaded machine starts late is
  // not taken for a stuck one before its CPU shows.
  auto sink = collect_reports(1.0);
  ClockParticipation starter = clock.participate("starter");
  starter.bind();
  std::jthread monitor = participant("monitor", [&] {
    // A worker process that computes for 3 s, waited for outside the clock.
    // Debian's interpreter itself: a version manager's shim on PATH runs it as a grandchild, whose
    // CPU the guard does not count.
    const char* argv[] = {"/usr/bin/python3", "-c", "import time\nt = time.time() + 3\nwhile time.time() < t: pass",
                          nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    note("monitor");
  });
  std::jthread later = participant("later", [&] {
    clock.sleep(10);
    note("later");
  });
  starter = ClockParticipation();
  monitor.join();
  later.join();
  EXPECT_EQ(order, (std::vector<std::string>{"monitor@0", "later@10"}));
  EXPECT_EQ(sink->taken(), std::vector<std::string>{});
}

TEST_F(EventTime, AParticipantPollingInRealSleepsIsReportedThoughItWakesOften) {
  auto sink = collect_reports(0.3);
  std::atomic<bool> reported{false};
  sink->on_report = [&reported] { reported = true; };
  ClockParticipation starter = clock.participate("starter");
  starter.bind();
  // The fault: a wait in real time, outside the clock, for what only a clock sleeper will do.
  std::jthread poller = participant("poller", [&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reported.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    note("poller");
  });
  std::jthread later = participant("later", [&] {
    clock.sleep(10);
    note("later");
  });
  starter = ClockParticipation();
  poller.join();
  later.join();
  const std::vector<std::string> reports = sink->taken();
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.front().find("not in a clock wait: poller"), std::string::npos) << reports.front();
  EXPECT_NE(reports.front().find("waking later"), std::string::npos) << reports.front();
}

}  // namespace
}  // namespace damvex
