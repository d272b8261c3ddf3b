#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mdns.hpp"

namespace damvex::testing {

// A listener that records every callback with the thread it came on; tests wait (real time) for
// the ones they expect.
class RecordingMdnsListener final : public MdnsListener {
 public:
  struct Call {
    std::string event;  // "added", "updated", "removed"
    std::string full_name;
    std::thread::id thread;
    bool operator==(const Call& other) const { return event == other.event && full_name == other.full_name; }
  };

  void service_added(const std::string& full_name) override { record("added", full_name); }
  void service_updated(const std::string& full_name) override { record("updated", full_name); }
  void service_removed(const std::string& full_name) override { record("removed", full_name); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // True once `event` for `full_name` has come, waiting at most `real_timeout_s`.
  bool await(const std::string& event, const std::string& full_name, double real_timeout_s = 10.0) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(real_timeout_s), [&] {
      for (const Call& c : calls_) {
        if (c.event == event && c.full_name == full_name) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  void record(const char* event, const std::string& full_name) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{event, full_name, std::this_thread::get_id()});
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
};

}  // namespace damvex::testing
