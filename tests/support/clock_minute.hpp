#pragma once

#include "controller/panel/clock_thread.hpp"
#include "foundation/logs/clock_values.hpp"

namespace damvex::testing {

// Publishes the clock at minute `minute` of 15 January 2025, as the clock thread would, for
// steps that read only the clock record.
inline void at_minute(int minute) {
  ClockValues clock;
  clock.lt_jahr = 2025;
  clock.lt_monat = 1;
  clock.lt_tag = 15;
  clock.lt_stunde = minute / 60;
  clock.lt_minute = minute % 60;
  clock.lt_zeitinminuten = minute;
  clock.lt_tag_id = {2025, 15};
  publish_clock_values(clock);
}

}  // namespace damvex::testing
