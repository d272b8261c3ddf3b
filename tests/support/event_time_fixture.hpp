#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/logs/verbose_lines.hpp"
#include "platform/errors.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex::testing {

// Event time with the test's own thread taking part: virtual time moves only once every thread
// waits in the clock, so each wait of the loop, its callers and the radio lock ends exactly at
// its time, whatever the machine's load.
class EventTimeTest : public LifecycleTest {
 protected:
  EventTimeTest() {
    root.clock().set_mode(FakeClock::Mode::EventTime);
    test_thread_ = root.clock().participate("test");
    test_thread_.bind();
  }
  ~EventTimeTest() override { test_thread_ = ClockParticipation(); }

  double now() { return root.clock().monotonic(); }
  void sleep(double seconds) { root.clock().sleep(seconds); }

  // Whether a line of the verbose log, behind the caller's tag, begins with the context tag
  // `context` ("Ble Loop:poll") and goes on with `rest`.
  bool logged_in(std::string_view context, std::string_view rest) const {
    return verbose().find("[" + std::string(context) + "] : " + fold_verbose(rest)) != std::string::npos;
  }
  std::size_t logged_in_at(std::string_view context, std::string_view rest) const {
    return verbose().find("[" + std::string(context) + "] : " + fold_verbose(rest));
  }

  // Code run on a thread of its own that takes part in event time; `finish` waits for it in the
  // clock, so that time moves on while it runs.
  // A test that fails before its `finish` still waits for the thread in the clock, not in a join
  // that would hold virtual time.
  struct Background {
    Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
      if (thread.joinable()) {
        done.wait(Clock::forever);
        thread.join();
      }
    }
    Event done;
    std::string error;  // the type of what escaped, empty when nothing did
    std::string what;
    double returned_at = 0.0;
    std::thread thread;
  };
  std::unique_ptr<Background> in_background(std::string name, std::function<void()> body) {
    auto b = std::make_unique<Background>();
    Background* raw = b.get();
    b->thread = std::thread([raw, body = std::move(body), p = root.clock().participate(std::move(name))]() mutable {
      p.bind();
      try {
        body();
      } catch (...) {
        raw->error = current_exception_type_name();
        raw->what = current_exception_text();
      }
      raw->returned_at = platform().clock.monotonic();
      raw->done.set();
    });
    return b;
  }
  static void finish(Background& b) {
    b.done.wait(Clock::forever);
    b.thread.join();
  }

 private:
  ClockParticipation test_thread_;
};

}  // namespace damvex::testing
