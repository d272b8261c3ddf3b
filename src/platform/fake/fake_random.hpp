#pragma once

#include <cstdint>
#include <mutex>
#include <random>

#include "platform/random.hpp"

namespace damvex {

// A Mersenne twister with a seed of the test's or the simulator's choosing (0 unless set), so
// that two runs draw the same numbers.
class FakeRandom final : public Random {
 public:
  double uniform(double lo, double hi) override;
  void set_seed(std::uint32_t seed);

 private:
  std::mutex mutex_;
  std::mt19937 generator_{0};
};

}  // namespace damvex
