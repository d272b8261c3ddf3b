/*
 * Keeps one guarded set of clock values, replaced and read as a whole, beside two atomic flags.
 */
#include "controller/clock.hpp"

#include "foundation/guarded.hpp"

namespace damvex {

namespace {
Guarded<ClockValues>& published() {
  // Created at the first call and never deleted, so threads still running at program exit can use
  // it.
  static Guarded<ClockValues>* values = new Guarded<ClockValues>();
  return *values;
}
}  // namespace

std::atomic<bool> lt_dst_change{false};
std::atomic<bool> update_localtime_thread_running{false};

ClockValues clock_values() { return published().get(); }

void publish_clock_values(ClockValues values) { published().set(std::move(values)); }

}  // namespace damvex
