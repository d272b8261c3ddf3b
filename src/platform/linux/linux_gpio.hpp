#pragma once

#include <linux/gpio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gpio.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

struct GpioChipLabel {
  std::string device_path;  // "/dev/gpiochip4"
  std::string label;        // the driver's label from GPIO_GET_CHIPINFO_IOCTL
};

// The chip whose lines are the header's BCM numbers: the first one labelled by the SoC's pin
// controller (Pi 1-3 and Zero, Pi 4, Pi 5), else /dev/gpiochip0. `chips` is in chip-number order.
std::string choose_gpio_chip(const std::vector<GpioChipLabel>& chips);

// The uAPI v2 records of one line, built apart from the ioctls so that they can be checked.
gpio_v2_line_config gpio_output_config(Level initial);
// An input with the pull-up bias that reports both edges.
gpio_v2_line_config gpio_input_pullup_config();
gpio_v2_line_request gpio_line_request(int pin, const gpio_v2_line_config& config);

// The kernel GPIO character device (uAPI v2), one line request per pin; no libgpiod, whose API
// changed between Debian 12 and 13.
class LinuxGpio final : public Gpio {
 public:
  void setup_output(int pin, Level initial) override;
  void setup_input_pullup(int pin) override;
  void write(int pin, Level level) override;
  Level read(int pin) override;
  // poll() on the line request and on an eventfd that `release()` signals; the facility's lock is
  // not held while it waits.
  bool wait_for_edge(int pin, Level seen, double seconds) override;
  void release() override;

 private:
  struct Line {
    UniqueFd fd;  // the line request; closing it gives the line back to the kernel
    bool output = false;
  };

  void configure_locked(int pin, const gpio_v2_line_config& config, bool output);
  Line& claimed_locked(int pin);
  int chip_locked();
  int wake_locked();

  std::mutex mutex_;
  bool released_ = false;
  UniqueFd chip_;
  std::map<int, Line> lines_;
  // Signalled once by `release()`; every edge wait polls it beside its line.
  UniqueFd wake_;
  // Edge waits that use a line descriptor outside the lock; `release()` closes the lines only
  // once they have left.
  int edge_waiters_ = 0;
  std::condition_variable edge_waiters_left_;
};

}  // namespace damvex
