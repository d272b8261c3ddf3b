#pragma once

#include <condition_variable>
#include <mutex>

namespace damvex {

// A flag that threads can wait for; timed waits run on the platform clock.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when the flag is (or becomes) set within `timeout_s`.
  bool wait(double timeout_s);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace damvex
