#include "foundation/logs/clock_values.hpp"

#include "foundation/text/guarded.hpp"

namespace damvex {

namespace {

// Never destroyed: threads that outlive static destruction still stamp their log lines.
Guarded<ClockValues>& published() {
  static Guarded<ClockValues>* values = new Guarded<ClockValues>();
  return *values;
}

}  // namespace

ClockValues clock_values() { return published().get(); }

void publish_clock_values(ClockValues values) {
  published().set(std::move(values));
  clock_values_published().poke();
}

Wakeup& clock_values_published() {
  static Wakeup* wakeup = new Wakeup();
  return *wakeup;
}

}  // namespace damvex
