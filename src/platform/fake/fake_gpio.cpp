/*
 * Outputs keep a list of timed drives whose last entry is the present level; inputs keep steps by
 * virtual time, from which the level is worked out when asked. The program's calls pass through
 * `usable_locked`, which turns a release or a scripted failure into an exception. `wait_for_edge`
 * waits on `inputs_changed_` through the clock, so whatever changes what a waiter should see must
 * notify it. The test's queries skip those checks and still answer after a release.
 */
#include "platform/fake/fake_gpio.hpp"

#include <algorithm>

#include "platform/fake/fake_records.hpp"

namespace damvex {

namespace {

// Virtual time is a sum of doubles: a wait that ended on its deadline may read a hair before it,
// and waiting out that hair would wake the waiter twice.
constexpr double deadline_slack_s = 1e-9;

}  // namespace

FakeGpio::FakeGpio(Clock& clock) : clock_(clock) {}

// The caller holds the mutex. A release takes precedence over every other error, and a negative
// number is refused before the lookup, which would create an entry for it.
FakeGpio::Pin& FakeGpio::usable_locked(int pin) {
  if (released_) {
    throw GpioReleased();
  }
  if (pin < 0) {
    throw GpioError("GPIO " + std::to_string(pin) + ": no such line");
  }
  Pin& p = pins_[pin];
  if (p.failure) {
    throw GpioError(*p.failure);
  }
  return p;
}

FakeGpio::Pin& FakeGpio::input_locked(int pin) {
  Pin& p = usable_locked(pin);
  if (p.mode == Mode::unset) {
    throw GpioError("GPIO " + std::to_string(pin) + " is not set up");
  }
  if (p.mode != Mode::input_pullup) {
    throw GpioError("GPIO " + std::to_string(pin) + " is an output");
  }
  return p;
}

// The last step at or before `now` counts. With steps low at 1.0 and high at 3.0, the level is low
// from 1.0 until just before 3.0; before the first step the pull-up makes it high.
Level FakeGpio::input_level_locked(const Pin& p, double now) const {
  auto it = p.input_steps.upper_bound(now);
  if (it == p.input_steps.begin()) {
    return Level::high;
  }
  return std::prev(it)->second;
}

void FakeGpio::drive_locked(Pin& p, Level level) {
  keep_recent(p.drives);
  p.drives.push_back({clock_.monotonic(), level});
}

void FakeGpio::setup_output(int pin, Level initial) {
  std::lock_guard lock(mutex_);
  Pin& p = usable_locked(pin);
  p.mode = Mode::output;
  // The initial level is recorded as a drive, so an output has at least one entry, which `read`
  // relies on when it takes the last.
  drive_locked(p, initial);
}

void FakeGpio::setup_input_pullup(int pin) {
  std::lock_guard lock(mutex_);
  usable_locked(pin).mode = Mode::input_pullup;
}

void FakeGpio::write(int pin, Level level) {
  std::lock_guard lock(mutex_);
  Pin& p = usable_locked(pin);
  if (p.mode == Mode::unset) {
    throw GpioError("GPIO " + std::to_string(pin) + " is not set up");
  }
  if (p.mode != Mode::output) {
    throw GpioError("GPIO " + std::to_string(pin) + " is an input");
  }
  drive_locked(p, level);
}

Level FakeGpio::read(int pin) {
  std::lock_guard lock(mutex_);
  Pin& p = usable_locked(pin);
  switch (p.mode) {
    case Mode::unset:
      break;
    case Mode::output:
      return p.drives.back().level;
    case Mode::input_pullup:
      return input_level_locked(p, clock_.monotonic());
  }
  throw GpioError("GPIO " + std::to_string(pin) + " is not set up");
}

// Returns at once if the level already differs from `seen`. The deadline is fixed at the start, so
// wakes in between do not lengthen the wait.
bool FakeGpio::wait_for_edge(int pin, Level seen, double seconds) {
  std::unique_lock lock(mutex_);
  const double deadline = clock_.monotonic() + seconds;
  // The count reveals a pulse that the level alone would hide: an input set low and back to high
  // before the waiter looks again has the old level but two more changes.
  const long changes = input_locked(pin).input_changes;
  while (true) {
    // Checked anew after each wake, so that a release, or a failure set during the wait, throws
    // here.
    const Pin& p = input_locked(pin);
    const double now = clock_.monotonic();
    if (p.input_changes != changes || input_level_locked(p, now) != seen) {
      return true;
    }
    // Tested after the level, so a step that falls on the deadline still counts as an edge.
    if (now >= deadline - deadline_slack_s) {
      return false;
    }
    double wait_s = deadline - now;
    // A scripted step may be an edge: wake at its time to look.
    if (const auto next = p.input_steps.upper_bound(now); next != p.input_steps.end()) {
      // At 2.0 with a deadline of 5.0 and a step at 3.5, the wait is 1.5 and not 3.0. If that step
      // leaves the level as it was, the loop waits on for the rest.
      wait_s = std::min(wait_s, next->first - now);
    }
    clock_.wait_for(inputs_changed_, lock, wait_s);
  }
}

// Final for this object: later calls of the program throw, and the notify lets blocked waiters do
// so at once.
void FakeGpio::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  clock_.notify_all(inputs_changed_);
}

FakeGpio::Mode FakeGpio::mode(int pin) const {
  std::lock_guard lock(mutex_);
  auto it = pins_.find(pin);
  return it == pins_.end() ? Mode::unset : it->second.mode;
}

// Unlike `read` this does not throw: a pin never touched, or not an input and never driven, gives
// no level.
std::optional<Level> FakeGpio::level(int pin) const {
  std::lock_guard lock(mutex_);
  auto it = pins_.find(pin);
  if (it == pins_.end()) {
    return std::nullopt;
  }
  const Pin& p = it->second;
  if (p.mode == Mode::input_pullup) {
    return input_level_locked(p, clock_.monotonic());
  }
  if (p.drives.empty()) {
    return std::nullopt;
  }
  return p.drives.back().level;
}

std::vector<FakeGpio::Drive> FakeGpio::drives(int pin) const {
  std::lock_guard lock(mutex_);
  auto it = pins_.find(pin);
  return it == pins_.end() ? std::vector<Drive>{} : it->second.drives;
}

std::vector<FakeGpio::Drive> FakeGpio::edges(int pin) const {
  std::vector<Drive> out;
  for (const Drive& d : drives(pin)) {
    // High, high, low, low, high gives high, low, high, each with the time of the first drive in
    // its run.
    if (out.empty() || out.back().level != d.level) {
      out.push_back(d);
    }
  }
  return out;
}

bool FakeGpio::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

void FakeGpio::set_input(int pin, Level level) {
  std::lock_guard lock(mutex_);
  Pin& p = pins_[pin];
  const double now = clock_.monotonic();
  // Read before the steps are cleared, as the old level comes from them. Clearing also drops
  // scripted steps that still lie ahead.
  const Level before = input_level_locked(p, now);
  p.input_steps.clear();
  p.input_steps[now] = level;
  if (level != before) {
    ++p.input_changes;
    clock_.notify_all(inputs_changed_);
  }
}

void FakeGpio::script_input(int pin, const std::vector<std::pair<double, Level>>& steps) {
  std::lock_guard lock(mutex_);
  const double now = clock_.monotonic();
  Pin& p = pins_[pin];
  for (const auto& [after, level] : steps) {
    // Times count from this call: at 10.0, a step after 0.5 falls at 10.5. Earlier steps stay,
    // except that one at the same time is replaced.
    p.input_steps[now + after] = level;
  }
  // A waiter takes the new steps into its wait.
  clock_.notify_all(inputs_changed_);
}

void FakeGpio::fail(int pin, std::string message) {
  std::lock_guard lock(mutex_);
  pins_[pin].failure = std::move(message);
  // Wakes a waiter on the pin so that it throws now and not at its deadline.
  clock_.notify_all(inputs_changed_);
}

void FakeGpio::clear_failure(int pin) {
  std::lock_guard lock(mutex_);
  // Mode, drives and steps are untouched, so the pin carries on as it was set up.
  pins_[pin].failure.reset();
}

}  // namespace damvex
