/*
 * Draws from one mutex-guarded generator; the distribution is built anew per call, so reseeding
 * alone restarts the sequence.
 */
#include "platform/fake/fake_random.hpp"

namespace damvex {

double FakeRandom::uniform(double lo, double hi) {
  std::lock_guard lock(mutex_);
  return std::uniform_real_distribution<double>(lo, hi)(generator_);
}

void FakeRandom::set_seed(std::uint32_t seed) {
  std::lock_guard lock(mutex_);
  generator_.seed(seed);
}

}  // namespace damvex
