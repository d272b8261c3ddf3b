#include "platform/fake/fake_clock.hpp"

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace damvex {

namespace {

constexpr double monotonic_start = 1000.0;

double real_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

WallTime::duration to_wall_duration(double seconds) {
  return std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

FakeClock::FakeClock() {
  // A Wednesday in winter, noon in Berlin.
  wall_base_ = WallTime{} + std::chrono::seconds{1736938800};  // 2025-01-15 11:00:00 UTC
}

double FakeClock::offset_locked() {
  if (mode_ == Mode::FreeRunning) {
    return free_base_offset_ + speed_ * (real_seconds() - free_base_real_);
  }
  return offset_;
}

double FakeClock::monotonic() {
  std::lock_guard lock(mutex_);
  return monotonic_start + offset_locked();
}

WallTime FakeClock::wall() {
  std::lock_guard lock(mutex_);
  return wall_base_ + to_wall_duration(offset_locked());
}

LocalTime FakeClock::local(WallTime instant) {
  std::string zone;
  {
    std::lock_guard lock(mutex_);
    zone = zone_;
  }
  if (zone.empty()) {
    LocalTime lt = local_time_in_zone("UTC", instant);
    lt.dst = -1;
    return lt;
  }
  return local_time_in_zone(zone, instant);
}

void FakeClock::sleep(double seconds) {
  if (seconds <= 0) {
    return;
  }
  std::unique_lock lock(mutex_);
  switch (mode_) {
    case Mode::AutoAdvance:
      offset_ += seconds;
      advanced_.notify_all();
      return;
    case Mode::FreeRunning: {
      const double speed = speed_;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds / speed));
      return;
    }
    case Mode::Manual: {
      const double target = offset_ + seconds;
      auto slot = wake_targets_.insert(target);
      advanced_.notify_all();
      advanced_.wait(lock, [&] { return mode_ != Mode::Manual || offset_ >= target; });
      wake_targets_.erase(slot);
      return;
    }
  }
}

void FakeClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds) {
  if (seconds <= 0) {
    return;
  }
  Mode mode;
  double speed;
  std::multiset<double>::iterator slot;
  {
    std::lock_guard own(mutex_);
    mode = mode_;
    speed = speed_;
    if (mode == Mode::AutoAdvance) {
      offset_ += seconds;
      advanced_.notify_all();
      return;
    }
    if (mode == Mode::Manual) {
      slot = wake_targets_.insert(offset_ + seconds);
      advanced_.notify_all();
    }
  }
  if (mode == Mode::FreeRunning) {
    cv.wait_for(lock, std::chrono::duration<double>(seconds / speed));
    return;
  }
  // Manual: virtual time moves only by `advance`; poll for it in short real slices.
  cv.wait_for(lock, std::chrono::milliseconds(2));
  std::lock_guard own(mutex_);
  wake_targets_.erase(slot);
}

void FakeClock::set_mode(Mode mode, double speed) {
  std::lock_guard lock(mutex_);
  const double now = offset_locked();
  mode_ = mode;
  speed_ = speed > 0 ? speed : 1.0;
  offset_ = now;
  free_base_offset_ = now;
  free_base_real_ = real_seconds();
  advanced_.notify_all();
}

FakeClock::Mode FakeClock::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::FreeRunning) {
    free_base_offset_ += seconds;
  } else {
    offset_ += seconds;
  }
  advanced_.notify_all();
}

void FakeClock::set_wall(WallTime instant) {
  std::lock_guard lock(mutex_);
  wall_base_ = instant - to_wall_duration(offset_locked());
}

void FakeClock::set_local(LocalDateTime local) {
  const std::string z = zone();
  set_wall(wall_time_of_local(z.empty() ? "UTC" : z, local));
}

void FakeClock::set_local(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) {
    throw std::invalid_argument("FakeClock::set_local: " + text);
  }
  long micro = 0;
  if (static_cast<std::size_t>(used) < text.size() && text[static_cast<std::size_t>(used)] == '.') {
    std::string frac = text.substr(static_cast<std::size_t>(used) + 1, 6);
    frac.resize(6, '0');
    micro = std::stol(frac);
  }
  using namespace std::chrono;
  const date::local_days day{date::year{y} / mo / d};
  set_local(LocalDateTime{day} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micro});
}

void FakeClock::set_zone(std::string zone) {
  std::lock_guard lock(mutex_);
  zone_ = std::move(zone);
}

std::string FakeClock::zone() const {
  std::lock_guard lock(mutex_);
  return zone_;
}

int FakeClock::sleepers_locked() const {
  // A sleeper whose time has come but that has not run yet is awake already: a test that waits
  // for it to sleep again must not count it.
  return static_cast<int>(std::distance(wake_targets_.upper_bound(offset_), wake_targets_.end()));
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_locked();
}

bool FakeClock::await_sleepers(int n, double real_timeout_s) {
  std::unique_lock lock(mutex_);
  return advanced_.wait_for(lock, std::chrono::duration<double>(real_timeout_s), [&] { return sleepers_locked() >= n; });
}

bool FakeClock::advance_to_next_wake(int n, double real_timeout_s) {
  std::unique_lock lock(mutex_);
  if (!advanced_.wait_for(lock, std::chrono::duration<double>(real_timeout_s),
                          [&] { return sleepers_locked() >= n; })) {
    return false;
  }
  offset_ = *wake_targets_.upper_bound(offset_);
  advanced_.notify_all();
  return true;
}

}  // namespace damvex
