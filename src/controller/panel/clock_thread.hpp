#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "platform/clock.hpp"

namespace damvex {

// The local date and time as the whole program reads it. One thread writes them five times a
// second; each pass publishes the whole record, so a reader always sees the fields of one
// instant. Start values hold until the first pass.
struct ClockValues {
  int lt_jahr = 0;
  int lt_monat = 0;
  int lt_tag = 0;
  int lt_stunde = 0;
  int lt_minute = 0;
  int lt_sekunde = 0;
  int lt_wochentag = 0;                  // 0 = Monday
  std::pair<int, int> lt_tag_id{0, 0};   // (year, day of the year 1..366)
  int lt_zeitinminuten = 0;              // 0..1439
  int lt_zeitinsekunden = 86401;         // no real second of a day has this value
  int lt_dst = 0;                        // 1 summer time, 0 standard time, -1 unknown
  std::string bootlog_zeit_localtime_text;  // "DD.MM.YYYY HH:MM:SS"
};

// A copy of the last published record.
ClockValues clock_values();
void publish_clock_values(ClockValues values);

// Set when `lt_dst` changes; the moisture-entry check clears it too.
extern std::atomic<bool> lt_dst_change;
extern std::atomic<bool> update_localtime_thread_running;

// One pass of the clock thread: breaks `instant` down in the system's zone (through the platform
// clock), sets `lt_dst_change` when the daylight-saving flag differs from the published one, and
// publishes the new record. Throws what the conversion throws.
void update_localtime_pass(WallTime instant);

// The body of the clock thread: a pass every 0.2 s for the life of the process. It ignores the
// run flag and every stop event, so that log stamps and the minute loop's clock stay live through
// the stop sequence; a failure ends it for good, and the record keeps its last values.
void update_localtime_thread();

}  // namespace damvex
