#include "plugs/ble_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_ble.hpp"
#include "support/event_time_fixture.hpp"
#include "plugs/ble_queue.hpp"

namespace damvex {
namespace {

class BleLoopTest : public testing::EventTimeTest {
 protected:
  // A job that waits `seconds` through its token and returns `value`.
  static std::function<int(BleContext&)> waiting(double seconds, int value = 1) {
    return [seconds, value](BleContext& c) {
      c.token.wait(seconds);
      return value;
    };
  }
  // A job stuck outside its token: it sees neither a cancel nor the stop.
  static std::function<int(BleContext&)> stuck(double seconds) {
    return [seconds](BleContext&) {
      platform().clock.sleep(seconds);
      return 1;
    };
  }

  std::unique_ptr<Background> call(BleLoop& loop, std::function<int(BleContext&)> job, std::optional<double> timeout,
                                   const std::string& tag, std::optional<int>* result = nullptr) {
    return in_background(tag, [&loop, job = std::move(job), timeout, tag, result] {
      const int r = loop.run_ble(job, timeout, tag);
      if (result != nullptr) {
        *result = r;
      }
    });
  }
};

// One caller, one job: what `run_ble` gives back, when, and what the loop logs.
TEST_F(BleLoopTest, OneCallerTable) {
  struct Case {
    const char* tag;
    std::function<int(BleLoop&, BleContext&)> job;
    std::optional<double> timeout;
    bool stop_first;
    std::string error;  // the type `run_ble` raises; empty: it returns the job's 7
    double returns_after;
    std::vector<std::string> lines;  // behind the case's tag
    std::vector<std::string> absent;
  };
  const auto wait_then_7 = [](double s) {
    return [s](BleLoop&, BleContext& c) {
      c.token.wait(s);
      return 7;
    };
  };
  const std::vector<Case> cases = {
      {"fertig", wait_then_7(1.5), 10.0, false, "", 1.5,
       {"warte auf Lock", "Lock erhalten nach 0.000s", "fertig nach 1.500s (im Lock)", "Lock frei"}, {}},
      {"stop", wait_then_7(1.0), 10.0, true, "damvex::OperationTimedOut", 0.0, {}, {"warte auf Lock"}},
      // the caller gives up at its limit plus 2 s, the job keeps the loop until it ends
      {"haengt", [](BleLoop&, BleContext&) { platform().clock.sleep(60); return 7; }, 10.0, false,
       "damvex::OperationTimedOut", 12.0,
       {"Timeout nach 10s (Future wartet) -> cancel", "inneres Timeout nach 10.0s"}, {"fertig nach"}},
      // without a limit the job gets 30 s and the caller waits as long as it takes
      {"ohne_limit", wait_then_7(100), std::nullopt, false, "damvex::OperationTimedOut", 30.0,
       {"inneres Timeout nach 30.0s – breche BLE-Operation ab", "Lock frei"}, {"CANCELLED"}},
      {"ohne_limit_haengt", [](BleLoop&, BleContext&) { platform().clock.sleep(45); return 7; }, std::nullopt, false,
       "damvex::OperationTimedOut", 45.0, {"inneres Timeout nach 30.0s"}, {"fertig nach"}},
      {"eigene_frist", [](BleLoop&, BleContext& c) {
         c.token.set_deadline(platform().clock.monotonic() + 4);
         c.token.wait(100);
         return 7;
       }, 10.0, false, "damvex::OperationTimedOut", 4.0, {"inneres Timeout nach 10.0s"}, {}},
      {"wirft", [](BleLoop&, BleContext&) -> int { throw std::runtime_error("kaputt"); }, 10.0, false,
       "std::runtime_error", 0.0, {"factory exception std::runtime_error: kaputt", "Lock frei"}, {"fertig nach"}},
      // a job may not hand work to its own loop: it would wait for itself
      {"rekursiv", [](BleLoop& loop, BleContext&) {
         try {
           loop.run_ble([](BleContext&) { return 1; }, 1.0, "innen");
         } catch (const std::logic_error&) {
           return 7;
         }
         return 0;
       }, 10.0, false, "", 0.0, {"fertig nach 0.000s (im Lock)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    BleLoop loop(ble_stop_event);
    if (c.stop_first) {
      ble_stop_event.set();
    }
    const double start = now();
    std::string error;
    std::string what;
    std::optional<int> result;
    try {
      result = loop.run_ble([&](BleContext& ctx) { return c.job(loop, ctx); }, c.timeout, c.tag);
    } catch (...) {
      error = current_exception_type_name();
      what = current_exception_text();
    }
    EXPECT_EQ(error, c.error) << what;
    if (c.error.empty()) {
      EXPECT_EQ(result, 7);
    }
    EXPECT_NEAR(now() - start, c.returns_after, 1e-9);
    if (c.stop_first) {
      EXPECT_EQ(what, "BLE stop active");
      ble_stop_event.clear();
    }
    while (!loop.current_holder_tag().empty()) {
      sleep(1);  // a job that its caller left runs on
    }
    EXPECT_TRUE(loop.stop(8.0));
    const std::string context = std::string("Ble Loop:") + c.tag;
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(logged_in(context, line)) << line << "\n" << verbose();
    }
    for (const std::string& line : c.absent) {
      EXPECT_FALSE(logged_in(context, line)) << line;
    }
  }
  EXPECT_FALSE(logged_in("Ble Loop:innen", "warte auf Lock"));
}

TEST_F(BleLoopTest, VoidJobsRunAndTheHolderIsTheRunningJob) {
  BleLoop loop(ble_stop_event);
  const double start = now();
  std::string tag_inside;
  std::optional<double> since_inside;
  loop.run_ble(
      [&](BleContext& c) {
        c.token.wait(2);
        tag_inside = loop.current_holder_tag();
        since_inside = loop.current_holder_since();
      },
      5.0, "void");
  EXPECT_EQ(tag_inside, "void");
  EXPECT_EQ(since_inside, start);
  EXPECT_EQ(loop.current_holder_tag(), "");
  EXPECT_EQ(loop.current_holder_since(), std::nullopt);
}

// Operations never interleave: the second waits for the first to release the loop.
TEST_F(BleLoopTest, ASecondCallerWaitsForTheFirstToFinish) {
  BleLoop loop(ble_stop_event);
  std::optional<int> first_result;
  std::optional<int> second_result;
  const double start = now();
  auto first = call(loop, waiting(3, 1), 10, "erster", &first_result);
  sleep(1);
  auto second = call(loop, waiting(2, 2), 10, "zweiter", &second_result);
  finish(*first);
  finish(*second);
  EXPECT_EQ(first_result, 1);
  EXPECT_EQ(second_result, 2);
  EXPECT_NEAR(first->returned_at - start, 3.0, 1e-9);
  EXPECT_NEAR(second->returned_at - start, 5.0, 1e-9);
  EXPECT_TRUE(logged_in("Ble Loop:zweiter", "Lock erhalten nach 2.000s"));
  EXPECT_LT(logged_in_at("Ble Loop:erster", "Lock erhalten"), logged_in_at("Ble Loop:zweiter", "warte auf Lock"));
  EXPECT_LT(logged_in_at("Ble Loop:zweiter", "warte auf Lock"), logged_in_at("Ble Loop:erster", "Lock frei"));
  EXPECT_LT(logged_in_at("Ble Loop:erster", "Lock frei"), logged_in_at("Ble Loop:zweiter", "Lock erhalten"));
}

// A caller whose job still waits at its limit gives up and takes its job with it; the running job
// is not touched.
TEST_F(BleLoopTest, ACallerStillWaitingAtItsLimitWithdrawsItsJob) {
  BleLoop loop(ble_stop_event);
  std::atomic<bool> queued_ran{false};
  std::optional<int> running_result;
  const double start = now();
  auto running = call(loop, waiting(20, 1), 30, "lang", &running_result);
  sleep(1);
  auto queued = call(
      loop,
      [&](BleContext&) {
        queued_ran = true;
        return 2;
      },
      10, "wartet");
  finish(*queued);
  EXPECT_EQ(queued->error, "damvex::OperationTimedOut");
  EXPECT_NEAR(queued->returned_at - start, 13.0, 1e-9);
  EXPECT_TRUE(logged_in("Ble Loop:wartet", "Timeout nach 10s (Future wartet) -> cancel"));
  EXPECT_TRUE(logged("[Ble Loop]: cancel_current reason=outer-timeout"));
  finish(*running);
  EXPECT_EQ(running->error, "");
  EXPECT_EQ(running_result, 1);
  EXPECT_NEAR(running->returned_at - start, 20.0, 1e-9);
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(logged_in("Ble Loop:wartet", "Lock erhalten"));
}

// The time limit cancels the job; its clean-up runs to its end before the next job starts.
TEST_F(BleLoopTest, AfterTheTimeLimitTheCleanUpEndsBeforeTheNextJob) {
  BleLoop loop(ble_stop_event);
  double cleanup_done = 0.0;
  double next_started = 0.0;
  const double start = now();
  auto limited = call(
      loop,
      [&](BleContext& c) {
        struct Disconnect {
          double& done;
          ~Disconnect() {
            CancelToken cleanup;  // ignores the cancel, bounded by its own deadline
            cleanup.set_deadline(platform().clock.monotonic() + 5);
            cleanup.wait(1.5);
            done = platform().clock.monotonic();
          }
        } disconnect{cleanup_done};
        c.token.wait(100);
        return 1;
      },
      5, "begrenzt");
  sleep(1);
  auto next = call(
      loop,
      [&](BleContext&) {
        next_started = platform().clock.monotonic();
        return 2;
      },
      30, "danach");
  finish(*limited);
  finish(*next);
  EXPECT_EQ(limited->error, "damvex::OperationTimedOut");
  EXPECT_NEAR(limited->returned_at - start, 6.5, 1e-9);
  EXPECT_NEAR(cleanup_done - start, 6.5, 1e-9);
  EXPECT_GE(next_started, cleanup_done);
  EXPECT_TRUE(logged_in("Ble Loop:begrenzt", "inneres Timeout nach 5.0s – breche BLE-Operation ab"));
  EXPECT_LT(logged_in_at("Ble Loop:begrenzt", "Lock frei"), logged_in_at("Ble Loop:danach", "Lock erhalten"));
}

// `cancel_current` sends the running job's caller away at once; a waiting job runs next. With the
// reason "shutdown" the waiting ones go too.
TEST_F(BleLoopTest, CancelCurrentReachesTheRunningJobAndAtShutdownEveryOne) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "test");
    BleLoop loop(ble_stop_event);
    std::optional<int> waiting_result;
    auto running = call(loop, waiting(100, 1), std::nullopt, "laeuft");
    sleep(1);
    auto queued = call(loop, waiting(1, 2), std::nullopt, "danach", &waiting_result);
    sleep(5);
    const double cancelled_at = now();
    loop.cancel_current(shutdown ? "shutdown" : "test");
    finish(*running);
    EXPECT_EQ(running->error, "damvex::OperationCancelled");
    EXPECT_EQ(running->returned_at, cancelled_at);
    finish(*queued);
    if (shutdown) {
      EXPECT_EQ(queued->error, "damvex::OperationCancelled");
      EXPECT_EQ(queued->returned_at, cancelled_at);
      EXPECT_EQ(waiting_result, std::nullopt);
    } else {
      EXPECT_EQ(queued->error, "");
      EXPECT_EQ(waiting_result, 2);
    }
    EXPECT_TRUE(loop.stop(8.0));
  }
  EXPECT_TRUE(logged("[Ble Loop]: cancel_current reason=test"));
  EXPECT_TRUE(logged("[Ble Loop]: cancel_current reason=shutdown"));
  EXPECT_TRUE(logged_in("Ble Loop:laeuft", "CANCELLED – Stop/Cancel angefordert"));
}

// The stop sends every caller away at once; the running job sees it within one slice of its
// wait, the waiting ones never run.
TEST_F(BleLoopTest, WithTheStopSetEveryCallerReturnsWithinAStep) {
  BleLoop loop(ble_stop_event);
  std::atomic<int> ran{0};
  const auto counted = [&](BleContext& c) {
    ++ran;
    c.token.wait(100);
    return 1;
  };
  std::vector<std::unique_ptr<Background>> callers;
  for (const char* tag : {"eins", "zwei", "drei"}) {
    callers.push_back(call(loop, counted, std::string(tag) == "zwei" ? std::optional<double>(60) : std::nullopt, tag));
    sleep(1);
  }
  sleep(0.05);
  const double stop_at = now();
  ble_stop_event.set();
  for (const auto& c : callers) {
    finish(*c);
    EXPECT_EQ(c->error, "damvex::OperationCancelled");
    EXPECT_EQ(c->returned_at, stop_at);
  }
  while (!loop.current_holder_tag().empty()) {
    sleep(0.01);
  }
  EXPECT_LE(now() - stop_at, CancelToken::slice_s + 0.01 + 1e-9);  // the running job's own end
  EXPECT_TRUE(loop.stop(8.0));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(logged_in("Ble Loop:eins", "CANCELLED – Stop/Cancel angefordert"));
}

// `stop` sends the caller away at once, gives the clean-up up to 0.65 of its time (5 s at most)
// and the thread's end the rest (0.5 s at least). A job stuck outside its token keeps the thread.
TEST_F(BleLoopTest, StopWaitsForTheCleanUpAndThenForTheEnd) {
  struct Case {
    const char* tag;
    std::function<int(BleContext&)> job;
    double timeout_s;
    bool ended;
    double takes;
  };
  const auto cleanup_of = [](double seconds) {
    return [seconds](BleContext& c) {
      struct Disconnect {
        double s;
        ~Disconnect() {
          CancelToken cleanup;
          cleanup.wait(s);
        }
      } disconnect{seconds};
      c.token.wait(100);
      return 1;
    };
  };
  const std::vector<Case> cases = {
      {"aufraeumen", cleanup_of(1.0), 8.0, true, 1.0},
      {"haengt", stuck(60), 8.0, false, 8.0},  // 5 s for the clean-up, 3 s for the end
      {"kurz", stuck(60), 1.0, false, 1.15},   // 0.65 s, then the least 0.5 s
      {"zu_kurz", stuck(60), 0.1, false, 0.825},  // counted as 0.5 s: 0.325 s and 0.5 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    BleLoop loop(ble_stop_event);
    auto caller = call(loop, c.job, std::nullopt, c.tag);
    sleep(2);
    const double stop_at = now();
    EXPECT_EQ(loop.stop(c.timeout_s), c.ended);
    EXPECT_NEAR(now() - stop_at, c.takes, 1e-9);
    finish(*caller);
    EXPECT_EQ(caller->error, "damvex::OperationCancelled");
    EXPECT_EQ(caller->returned_at, stop_at);
  }
  EXPECT_TRUE(logged("[Ble Loop]: cancel_current reason=stop()"));
  EXPECT_EQ(count_logged("[Ble Loop]: Shutdown vollständig; thread_alive=False, loop_closed=True"), 1);
  EXPECT_EQ(count_logged("[Ble Loop]: Shutdown unvollständig; thread_alive=True, loop_closed=False"), 3);
}

TEST_F(BleLoopTest, AStoppedLoopTakesNoMoreWork) {
  BleLoop loop(ble_stop_event);
  ASSERT_TRUE(loop.stop(8.0));
  EXPECT_THROW(loop.run_ble([](BleContext&) { return 1; }, 1.0, "spaet"), std::runtime_error);
  EXPECT_FALSE(logged_in("Ble Loop:spaet", "warte auf Lock"));
}

// Many callers, cancels and a stop at once: every caller returns, and (under ThreadSanitizer)
// without a race.
TEST_F(BleLoopTest, ConcurrentCallersCancelsAndAStop) {
  auto loop = std::make_shared<BleLoop>(ble_stop_event);
  std::vector<std::unique_ptr<Background>> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(call(*loop, waiting(0.5 + i), i % 2 == 0 ? std::optional<double>(3.0) : std::nullopt,
                           "c" + std::to_string(i)));
  }
  auto canceller = in_background("canceller", [&] {
    for (int i = 0; i < 4; ++i) {
      platform().clock.sleep(0.7);
      loop->cancel_current("test");
      (void)loop->current_holder_tag();
    }
  });
  sleep(2.5);
  EXPECT_TRUE(loop->stop(8.0));
  finish(*canceller);
  for (const auto& c : callers) {
    finish(*c);
    EXPECT_TRUE(c->error.empty() || c->error == "damvex::OperationCancelled" || c->error == "damvex::OperationTimedOut")
        << c->error;
  }
}

// A plug's answer that comes while the job waits on its token reaches the job's handler during the
// wait, on the loop thread, without the job pumping the central itself.
TEST_F(BleLoopTest, ANotificationReachesTheWaitingJobOnTheLoopThread) {
  FakeSem6000& plug = root.ble().add_plug("AA:BB:CC:DD:EE:01");
  plug.change([](FakeSem6000::Model& m) { m.chunk_delay_s = 1.0; });
  BleLoop loop(ble_stop_event);
  struct Seen {
    std::thread::id job_thread;
    std::vector<std::thread::id> handler_threads;
    std::vector<double> handled_after;
    std::size_t chunks_when_wait_ended = 0;
    int disconnects = 0;
  } seen;
  const BleBytes measure{0x0F, 0x05, 0x04, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF};
  loop.run_ble(
      [&](BleContext& c) {
        seen.job_thread = std::this_thread::get_id();
        BleCentral& central = c.central();
        const std::shared_ptr<BleClient> client = central.make_client(
            *central.find_device(plug.address(), 1.0, c.token), [&seen](BleClient&) { ++seen.disconnects; });
        client->connect(5.0, c.token);
        client->subscribe("0000fff4-0000-1000-8000-00805f9b34fb",
                          [&](const std::string&, std::span<const std::uint8_t>) {
                            seen.handler_threads.push_back(std::this_thread::get_id());
                            seen.handled_after.push_back(now());
                          },
                          c.token);
        const double written = now();
        client->write_without_response("0000fff3-0000-1000-8000-00805f9b34fb", measure, c.token);
        c.token.wait(3.0);
        seen.chunks_when_wait_ended = seen.handler_threads.size();
        for (double& t : seen.handled_after) {
          t -= written;
        }
        client->disconnect(c.token);
      },
      10.0, "notify");
  EXPECT_EQ(seen.chunks_when_wait_ended, 1u);
  ASSERT_EQ(seen.handler_threads.size(), 1u);
  EXPECT_EQ(seen.handler_threads[0], seen.job_thread);
  EXPECT_NE(seen.job_thread, std::this_thread::get_id());
  // Within one slice of the token's wait.
  EXPECT_GE(seen.handled_after[0], 1.0 - 1e-9);
  EXPECT_LE(seen.handled_after[0], 1.0 + CancelToken::slice_s + 1e-9);
  // The closing disconnect's callback ran between this job and the next.
  EXPECT_EQ(seen.disconnects, 1);
  EXPECT_EQ(root.ble().centrals_opened(), 1);
}

// Without an adapter a job gets the facility's error; once the adapter is back the next job gets a
// new central. A central that lived through the loss is not used again.
TEST_F(BleLoopTest, AJobReachesTheAdapterAgainOnceItIsBack) {
  root.ble().add_plug("AA:BB:CC:DD:EE:01");
  BleLoop loop(ble_stop_event);
  const auto finds = [](BleContext& c) {
    return c.central().find_device("AA:BB:CC:DD:EE:01", 1.0, c.token).has_value() ? 1 : 0;
  };
  EXPECT_EQ(loop.run_ble(finds, 5.0, "vorher"), 1);
  root.ble().set_adapter(FakeBleWorld::Adapter::unavailable);
  EXPECT_THROW(loop.run_ble(finds, 5.0, "ohne"), BleAdapterUnavailable);
  EXPECT_THROW(loop.run_ble(finds, 5.0, "ohne"), BleAdapterUnavailable);
  root.ble().set_adapter(FakeBleWorld::Adapter::available);
  EXPECT_EQ(loop.run_ble(finds, 5.0, "danach"), 1);
  EXPECT_EQ(loop.run_ble(finds, 5.0, "danach"), 1);
  EXPECT_EQ(root.ble().centrals_opened(), 2);
  EXPECT_TRUE(root.ble().violations().empty());
}

}  // namespace
}  // namespace damvex
