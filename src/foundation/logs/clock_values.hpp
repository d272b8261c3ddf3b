#pragma once

#include <string>
#include <utility>

#include "foundation/text/event.hpp"

namespace damvex {

// The local date and time as the whole program reads it. One thread writes them once a second, at
// the start of each second; each pass publishes the whole record, so a reader always sees the
// fields of one instant. Start values hold until the first pass.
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
// Publishes a new record and pokes `clock_values_published`.
void publish_clock_values(ClockValues values);
// Poked at every published record, once a second: readers that act on a new second (the main
// loop, the sensor thread) sleep on it instead of polling the record. Take its generation before
// reading the record, so that a second published in between is not missed.
Wakeup& clock_values_published();

}  // namespace damvex
