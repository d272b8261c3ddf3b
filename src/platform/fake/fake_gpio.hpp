#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/gpio.hpp"

namespace damvex {

// Pins in memory. Every drive of an output is recorded with the clock's monotonic time; inputs
// follow a script of levels over virtual time; any pin can be made to fail. An edge wait waits
// on the clock: `set_input` wakes it, and it looks at each scripted step of its pin at the step's
// time, so that it returns with a scripted edge when the edge is due.
class FakeGpio final : public Gpio {
 public:
  enum class Mode { unset, output, input_pullup };

  struct Drive {
    double at;  // monotonic seconds of the clock
    Level level;
  };

  explicit FakeGpio(Clock& clock);

  void setup_output(int pin, Level initial) override;
  void setup_input_pullup(int pin) override;
  void write(int pin, Level level) override;
  Level read(int pin) override;
  bool wait_for_edge(int pin, Level seen, double seconds) override;
  void release() override;

  Mode mode(int pin) const;
  // What the line shows now: an output's driven level (also the last one after release), an
  // input's scripted level; none for a pin never claimed.
  std::optional<Level> level(int pin) const;
  // Every drive of the pin, the one of its setup first, repeats included (the latest
  // `kept_records` at least, for long simulator runs).
  std::vector<Drive> drives(int pin) const;
  // The drives that changed the level (the first drive always counts).
  std::vector<Drive> edges(int pin) const;
  bool released() const;

  // The input level from now on; it replaces the whole script. A change of level wakes the
  // pin's edge waiter.
  void set_input(int pin, Level level);
  // Adds input steps, each (seconds from now, level). Before the first step, an input without a
  // script reads high (the pull-up). A step that changes the level ends an edge wait at its time.
  void script_input(int pin, const std::vector<std::pair<double, Level>>& steps);
  // Every call on the pin throws GpioError(message) until cleared; release() is never refused.
  void fail(int pin, std::string message);
  void clear_failure(int pin);

 private:
  struct Pin {
    Mode mode = Mode::unset;
    std::vector<Drive> drives;
    std::map<double, Level> input_steps;  // monotonic time -> level from then on
    long input_changes = 0;               // changes of level by `set_input`
    std::optional<std::string> failure;
  };

  Pin& usable_locked(int pin);
  Pin& input_locked(int pin);
  Level input_level_locked(const Pin& p, double now) const;
  void drive_locked(Pin& p, Level level);

  Clock& clock_;
  mutable std::mutex mutex_;
  bool released_ = false;
  std::map<int, Pin> pins_;
  std::condition_variable inputs_changed_;  // edge waiters wait on it through the clock
};

}  // namespace damvex
