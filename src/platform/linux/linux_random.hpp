#pragma once

#include <mutex>
#include <random>

#include "platform/random.hpp"

namespace damvex {

// A Mersenne twister seeded once from the system's random device.
class LinuxRandom final : public Random {
 public:
  LinuxRandom();
  double uniform(double lo, double hi) override;

 private:
  std::mutex mutex_;
  std::mt19937 generator_;
};

}  // namespace damvex
