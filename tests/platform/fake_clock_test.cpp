// The fake clock's event time: virtual time stands still while a participant runs, jumps once all
// of them wait, and a guard turns a thread that blocks outside the clock into a report.
#include "platform/fake/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace damvex {
namespace {

class EventTime : public ::testing::Test {
 protected:
  EventTime() { clock.set_mode(FakeClock::Mode::EventTime); }

  // A participant thread; it joins the clock before it starts, as `start_thread` does.
  std::thread participant(const std::string& name, std::function<void()> body) {
    return std::thread([p = clock.participate(name), body = std::move(body)]() mutable {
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
  std::vector<std::thread> threads;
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
  for (std::thread& t : threads) {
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
  std::thread waiter = participant("waiter", [&] {
    std::unique_lock lock(m);
    while (!ready) {
      clock.wait_for(cv, lock, Clock::forever);
    }
    note("waiter");
  });
  std::thread later = participant("later", [&] {
    clock.sleep(10);
    note("later");
  });
  std::thread worker = participant("worker", [&] {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NEAR(clock.monotonic() - start, 5.0, 1e-9);
  release = true;
  for (std::thread* t : {&waiter, &later, &worker}) {
    t->join();
  }
  // The waiter ran at 5, before time could move on to the later sleeper.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), "later@10");
}

struct ReportSink {
  std::mutex mutex;
  std::vector<std::string> reports;
};

TEST_F(EventTime, AThreadBlockedOutsideTheClockIsReportedByNameAndTimeGoesOn) {
  // The guard thread lives as long as the fixture's clock and may be inside the sink when the
  // test's body ends: the sink keeps what it writes to alive.
  auto sink = std::make_shared<ReportSink>();
  std::vector<std::string>& reports = sink->reports;
  std::mutex& reports_mutex = sink->mutex;
  clock.set_guard_limit(0.3);
  clock.set_guard_report([sink](const std::string& text) {
    std::lock_guard lock(sink->mutex);
    sink->reports.push_back(text);
  });
  ClockParticipation starter = clock.participate("starter");
  starter.bind();
  std::mutex shared;
  std::atomic<bool> held{false};
  // The fault: a mutex held across a clock sleep, while another participant waits for it.
  std::thread holder = participant("holder", [&] {
    std::lock_guard lock(shared);
    held = true;
    clock.sleep(10);
  });
  std::thread blocked = participant("blocked", [&] {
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
  std::lock_guard lock(reports_mutex);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.front().find("not in a clock wait: blocked"), std::string::npos) << reports.front();
  EXPECT_NE(reports.front().find("sleepers: holder at "), std::string::npos) << reports.front();
  EXPECT_NE(reports.front().find("waking holder"), std::string::npos) << reports.front();
}

TEST_F(EventTime, EveryoneWaitingWithoutADeadlineIsReportedAsAHang) {
  // The guard thread lives as long as the fixture's clock and may be inside the sink when the
  // test's body ends: the sink keeps what it writes to alive.
  auto sink = std::make_shared<ReportSink>();
  std::vector<std::string>& reports = sink->reports;
  std::mutex& reports_mutex = sink->mutex;
  clock.set_guard_limit(0.2);
  clock.set_guard_report([sink](const std::string& text) {
    std::lock_guard lock(sink->mutex);
    sink->reports.push_back(text);
  });
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread stuck = participant("stuck", [&] {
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

}  // namespace
}  // namespace damvex
