/*
 * Keeps the process-wide platform pointer and the helpers built on it, converts between instants
 * and local time with the date library, and implements the ownership of a clock participation.
 * platform() is the single way to the pointer, so the clock and path helpers follow whatever was
 * installed last. The zone conversions take the zone by name and do not touch the installed
 * platform.
 */
#include "platform/platform.hpp"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <utility>

#include <date/tz.h>

namespace damvex {

namespace {
std::atomic<Platform*> installed{nullptr};
}

Platform& platform() {
  Platform* p = installed.load(std::memory_order_acquire);
  if (p == nullptr) {
    // No platform installed yet (a static initialiser or a tool): the real one.
    return linux_platform();
  }
  return *p;
}

// The pointer is not owned, so the object must outlive its use; null brings back the Linux
// platform. The release store pairs with the acquire load in platform().
void install_platform(Platform* p) { installed.store(p, std::memory_order_release); }

double monotonic_now() { return platform().clock.monotonic(); }

std::string root_path(std::string_view device_path) {
  const std::string& root = platform().fs.root();
  if (root == "/" || root.empty()) {
    return std::string(device_path);
  }
  std::string out = root;
  if (device_path.empty() || device_path.front() != '/') {
    out += '/';
  }
  out += device_path;
  return out;
}

// Call only from inside a catch block: a bare throw with no exception being handled terminates the
// program. ProcessEnded travels on to the caller's caller, while other exceptions are swallowed
// here and the caller's handler continues.
void rethrow_if_process_ended() {
  try {
    throw;
  } catch (const ProcessEnded&) {
    throw;
  } catch (...) {
  }
}

LocalDateTime LocalTime::naive() const {
  using namespace std::chrono;
  const date::local_days d{date::year{year} / month / day};
  return LocalDateTime{d} + hours{hour} + minutes{minute} + seconds{second} + microseconds{microsecond};
}

LocalTime local_time_in_zone(std::string_view zone, WallTime instant) {
  using namespace std::chrono;
  const date::time_zone* tz = date::locate_zone(std::string(zone));
  // Floor rounds towards the past, also for instants before 1970, where a plain cast would round
  // up.
  const auto us = date::floor<microseconds>(instant);
  const date::sys_info info = tz->get_info(us);
  const auto local = tz->to_local(us);
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<microseconds> tod{local - day};
  LocalTime lt;
  lt.year = static_cast<int>(ymd.year());
  lt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  lt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  lt.hour = static_cast<int>(tod.hours().count());
  lt.minute = static_cast<int>(tod.minutes().count());
  lt.second = static_cast<int>(tod.seconds().count());
  lt.microsecond = static_cast<int>(tod.subseconds().count());
  const date::weekday wd{day};
  // Shifts the library's Sunday = 0 to Monday = 0: Sunday gives (0 + 6) % 7 = 6, Monday (1 + 6) %
  // 7 = 0.
  lt.weekday = static_cast<int>((wd.c_encoding() + 6) % 7);
  const date::local_days jan1{ymd.year() / date::January / 1};
  // Counts from 1: for 1 February the difference is 31 days, giving 32.
  lt.yearday = static_cast<int>((day - jan1).count()) + 1;
  lt.dst = info.save != minutes{0} ? 1 : 0;
  lt.utc_offset_s = static_cast<long>(info.offset.count());
  lt.zone_abbrev = info.abbrev;
  return lt;
}

// A local time that occurs twice, as when clocks go back, yields the earlier instant; one skipped
// when clocks go forward yields the moment of the change.
WallTime wall_time_of_local(std::string_view zone, LocalDateTime local) {
  const date::time_zone* tz = date::locate_zone(std::string(zone));
  return tz->to_sys(local, date::choose::earliest);
}

// The source is left with a null clock, so its destructor does not call leave a second time for
// the same id.
ClockParticipation::ClockParticipation(ClockParticipation&& other) noexcept
    : clock_(std::exchange(other.clock_, nullptr)), id_(std::exchange(other.id_, -1)) {}

ClockParticipation& ClockParticipation::operator=(ClockParticipation&& other) noexcept {
  if (this != &other) {
    if (clock_ != nullptr) {
      clock_->leave(id_);
    }
    clock_ = std::exchange(other.clock_, nullptr);
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

ClockParticipation::~ClockParticipation() {
  if (clock_ != nullptr) {
    clock_->leave(id_);
  }
}

void ClockParticipation::bind() {
  if (clock_ != nullptr) {
    clock_->bind(id_);
  }
}

}  // namespace damvex
