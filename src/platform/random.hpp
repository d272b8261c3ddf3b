#pragma once

namespace damvex {

// Random numbers for what must not run in step with other devices (the sensor's random wait).
// Not for secrets. Safe for concurrent callers.
class Random {
 public:
  virtual ~Random() = default;
  // A number from [lo, hi), uniformly distributed.
  virtual double uniform(double lo, double hi) = 0;
};

}  // namespace damvex
