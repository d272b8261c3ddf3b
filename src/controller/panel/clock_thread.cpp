#include "controller/panel/clock_thread.hpp"

#include <fmt/format.h>

#include <exception>

#include "foundation/logs/logs.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// The wait to just after the start of the next wall-clock second: the clock thread wakes only
// then, so that a new second shows at once and nothing polls in between. The millisecond keeps a
// wake that rounds down from landing in the second before.
constexpr double past_second_start_s = 0.001;

double seconds_to_next_second(WallTime now) {
  using namespace std::chrono;
  const auto into = now.time_since_epoch() - floor<seconds>(now.time_since_epoch());
  return 1.0 - duration<double>(into).count() + past_second_start_s;
}

}  // namespace

std::atomic<bool> lt_dst_change{false};
std::atomic<bool> update_localtime_thread_running{false};

void zeitumstellung_abgewartet() { lt_dst_change.exchange(false); }

void update_localtime_pass(WallTime instant) {
  const LocalTime lt = platform().clock.local(instant);
  ClockValues v;
  v.lt_jahr = lt.year;
  v.lt_monat = lt.month;
  v.lt_tag = lt.day;
  v.lt_stunde = lt.hour;
  v.lt_minute = lt.minute;
  v.lt_sekunde = lt.second;
  v.lt_wochentag = lt.weekday;
  v.lt_tag_id = {lt.year, lt.yearday};
  v.lt_zeitinminuten = lt.hour * 60 + lt.minute;
  v.lt_zeitinsekunden = v.lt_zeitinminuten * 60 + lt.second;
  v.lt_dst = lt.dst;
  v.bootlog_zeit_localtime_text =
      fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", lt.day, lt.month, lt.year, lt.hour, lt.minute, lt.second);
  // The start value 0 makes the first pass in summer time count as a change, which the
  // moisture-entry check relies on to wait out the start.
  if (clock_values().lt_dst != v.lt_dst) {
    lt_dst_change.store(true);
  }
  publish_clock_values(std::move(v));
}

void update_localtime_thread() {
  update_localtime_thread_running.store(true);
  Clock& clock = platform().clock;
  try {
    for (;;) {
      update_localtime_pass(clock.wall());
      clock.sleep(seconds_to_next_second(clock.wall()));
    }
  } catch (const ProcessEnded&) {
    update_localtime_thread_running.store(false);
    throw;
  } catch (const std::exception& e) {
    attach_verboselog("[update_localtime_thread]: exception " + current_exception_type_name() + ": " + e.what());
    attach_exception();
  } catch (...) {
    attach_verboselog("[update_localtime_thread]: exception " + current_exception_type_name() + ": ");
    attach_exception();
  }
  update_localtime_thread_running.store(false);
  attach_verboselog("[update_localtime_thread]: beendet");
}

}  // namespace damvex
