/*
 * Draws uniform doubles from one shared generator, locking because each draw changes the
 * generator's state.
 */
#include "platform/linux/linux_random.hpp"

namespace damvex {

LinuxRandom::LinuxRandom() : generator_(std::random_device{}()) {}

double LinuxRandom::uniform(double lo, double hi) {
  std::lock_guard lock(mutex_);
  return std::uniform_real_distribution<double>(lo, hi)(generator_);
}

}  // namespace damvex
