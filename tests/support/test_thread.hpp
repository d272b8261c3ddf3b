#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace damvex::testing {

// A thread a test starts for itself. However the test leaves its body (a failed assertion
// returns early), the thread is first told to stop, when the test gives it a way to, and then
// awaited: the failure stays the test's own instead of ending the whole binary with a joinable
// std::thread. A thread that ends by itself needs no stop (std::jthread does as well).
class TestThread {
 public:
  TestThread() = default;
  template <class F>
  explicit TestThread(F&& body, std::function<void()> stop = {})
      : stop_(std::move(stop)), thread_(std::forward<F>(body)) {}
  TestThread(TestThread&&) noexcept = default;
  TestThread& operator=(TestThread&& other) noexcept {
    stop_and_join();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  ~TestThread() { stop_and_join(); }

  // Awaits the thread without telling it to stop, as a test that reached its end does.
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  void stop_and_join() {
    if (!thread_.joinable()) {
      return;
    }
    if (stop_) {
      stop_();
    }
    thread_.join();
  }

  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace damvex::testing
