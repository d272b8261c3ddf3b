#pragma once

#include "platform/clock.hpp"

namespace damvex {

// steady_clock, system_clock and the system's local time zone.
class LinuxClock final : public Clock {
 public:
  double monotonic() override;
  WallTime wall() override;
  LocalTime local(WallTime instant) override;
  void sleep(double seconds) override;
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                double seconds) override;
  void notify_all(std::condition_variable& cv) override;
};

}  // namespace damvex
