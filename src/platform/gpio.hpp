#pragma once

#include <string>

#include "platform/errors.hpp"

namespace damvex {

enum class Level : bool { low = false, high = true };

// A GPIO call that failed: a pin that cannot be claimed, driven or read.
class GpioError : public Error {
 public:
  using Error::Error;
};

// Every GPIO call after `release()`. The LED and button threads take it as "released during
// shutdown" and end quietly; it is a GpioError, so a caller that ignores GPIO errors ignores it
// too.
class GpioReleased : public GpioError {
 public:
  explicit GpioReleased(std::source_location where = std::source_location::current())
      : GpioError("GPIO has been released", where) {}
};

// The pins in BCM numbering. Safe for concurrent callers; every call either completes or throws.
class Gpio {
 public:
  virtual ~Gpio() = default;

  // Claims the pin as an output that takes `initial` at once (no glitch through another level).
  // A pin already claimed is reconfigured.
  virtual void setup_output(int pin, Level initial) = 0;
  // Claims the pin as an input with the pull-up bias: unconnected or released, it reads high.
  // Its edges can be waited for (`wait_for_edge`).
  virtual void setup_input_pullup(int pin) = 0;
  // Drives an output pin.
  virtual void write(int pin, Level level) = 0;
  // The level of a claimed pin; an output reads back its own level.
  virtual Level read(int pin) = 0;
  // Waits at most `seconds` (an infinite time, `Clock::forever`, has no limit) for the next edge
  // of an input; true when one came, false on time-out. Edges from before the call do not count,
  // so the caller reads the level after it. `seen` is the level the caller read last: when the
  // line no longer shows it, the wait returns true at once, so that an edge between that read
  // and this call is not lost. A wait that `release()` ends throws GpioReleased.
  virtual bool wait_for_edge(int pin, Level seen, double seconds) = 0;
  // Gives every pin back. Afterwards every other call throws GpioReleased; a further release has
  // nothing left to do and returns.
  virtual void release() = 0;
};

std::string to_string(Level level);

}  // namespace damvex
