#include "platform/linux/linux_gpio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// Labels of the pin controllers whose line offsets are the BCM numbers of the 40-pin header:
// BCM2835/6/7 (Pi 1-3, Zero), BCM2711 (Pi 4), RP1 (Pi 5).
constexpr std::array<std::string_view, 3> header_chip_labels{"pinctrl-bcm2835", "pinctrl-bcm2711",
                                                             "pinctrl-rp1"};
constexpr std::string_view fallback_chip = "/dev/gpiochip0";
constexpr char consumer[] = "damvexkern";

int ioctl_retrying(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// "gpiochip12" -> 12; none for any other name.
std::optional<unsigned> chip_number(std::string_view name) {
  constexpr std::string_view prefix = "gpiochip";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) {
    return std::nullopt;
  }
  unsigned n = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9' || n > 100000) {
      return std::nullopt;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The chips present, in chip-number order, with their labels; chips that cannot be asked are
// left out.
std::vector<GpioChipLabel> present_chips() {
  std::vector<std::pair<unsigned, std::string>> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root_path("/dev"), ec)) {
    const std::string name = entry.path().filename().string();
    if (const auto n = chip_number(name)) {
      names.emplace_back(*n, name);
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<GpioChipLabel> chips;
  for (const auto& [n, name] : names) {
    const std::string device_path = "/dev/" + name;
    UniqueFd fd(::open(root_path(device_path).c_str(), O_RDWR | O_CLOEXEC));
    gpiochip_info info{};
    if (!fd || ioctl_retrying(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
      continue;
    }
    chips.push_back({device_path, std::string(info.label, strnlen(info.label, sizeof info.label))});
  }
  return chips;
}

void check_pin(int pin) {
  if (pin < 0) {
    throw GpioError("GPIO " + std::to_string(pin) + ": no such line");
  }
}

Level line_level(int fd, int pin) {
  gpio_v2_line_values values{};
  values.mask = 1U;
  if (ioctl_retrying(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) {
    throw GpioError("GPIO " + std::to_string(pin) + ": read failed: " + errno_text(errno));
  }
  return (values.bits & 1U) != 0 ? Level::high : Level::low;
}

// Reads the edge events that the kernel has queued for the line until none is left (the request
// is non-blocking), so that a wait counts only the edges that come after it began.
void drain_edge_events(int fd, int pin) {
  std::array<gpio_v2_line_event, 16> events{};
  while (true) {
    const ssize_t n = ::read(fd, events.data(), sizeof events);
    if (n > 0 || (n < 0 && errno == EINTR)) {
      continue;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    }
    throw GpioError("GPIO " + std::to_string(pin) + ": reading its edges failed: " + errno_text(errno));
  }
}

// poll() for at most `seconds`; an infinite time, or one beyond what poll() can count in
// milliseconds, has no limit. A signal resumes the wait with the time that is left.
int poll_for(std::span<pollfd> fds, double seconds) {
  using steady = std::chrono::steady_clock;
  constexpr double longest_s = INT_MAX / 1000.0;
  const bool unlimited = !(seconds < longest_s);
  const double limit_s = unlimited ? 0.0 : std::max(seconds, 0.0);
  const steady::time_point deadline =
      steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(limit_s));
  while (true) {
    int timeout_ms = -1;
    if (!unlimited) {
      const double left_s = std::chrono::duration<double>(deadline - steady::now()).count();
      // Rounded up: the wait must not end before its time.
      timeout_ms = left_s > 0 ? static_cast<int>(std::ceil(left_s * 1000.0)) : 0;
    }
    const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    if (rc >= 0 || errno != EINTR) {
      return rc;
    }
  }
}

}  // namespace

std::string choose_gpio_chip(const std::vector<GpioChipLabel>& chips) {
  for (const GpioChipLabel& chip : chips) {
    if (std::find(header_chip_labels.begin(), header_chip_labels.end(), chip.label) != header_chip_labels.end()) {
      return chip.device_path;
    }
  }
  return std::string(fallback_chip);
}

gpio_v2_line_config gpio_output_config(Level initial) {
  gpio_v2_line_config config{};
  config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
  // The initial value travels with the request, so the line never shows the other level.
  config.num_attrs = 1;
  config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
  config.attrs[0].attr.values = initial == Level::high ? 1U : 0U;
  config.attrs[0].mask = 1U;  // bit 0: the request's only line
  return config;
}

gpio_v2_line_config gpio_input_pullup_config() {
  gpio_v2_line_config config{};
  // The device's one input is the push button, whose thread waits for its edges; while nobody
  // waits, the kernel's queue keeps only the latest events.
  config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_EDGE_RISING |
                 GPIO_V2_LINE_FLAG_EDGE_FALLING;
  return config;
}

gpio_v2_line_request gpio_line_request(int pin, const gpio_v2_line_config& config) {
  gpio_v2_line_request request{};
  request.offsets[0] = static_cast<__u32>(pin);
  request.num_lines = 1;
  std::memcpy(request.consumer, consumer, sizeof consumer);
  request.config = config;
  return request;
}

int LinuxGpio::chip_locked() {
  if (!chip_) {
    const std::string path = choose_gpio_chip(present_chips());
    UniqueFd fd(::open(root_path(path).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
      throw GpioError("cannot open " + path + ": " + errno_text(errno));
    }
    chip_ = std::move(fd);
  }
  return chip_.get();
}

void LinuxGpio::configure_locked(int pin, const gpio_v2_line_config& config, bool output) {
  if (released_) {
    throw GpioReleased();
  }
  check_pin(pin);
  if (auto it = lines_.find(pin); it != lines_.end()) {
    // Reconfiguring the held request keeps the line claimed; giving it back in between would let
    // the pin controller float it.
    gpio_v2_line_config copy = config;
    if (ioctl_retrying(it->second.fd.get(), GPIO_V2_LINE_SET_CONFIG_IOCTL, &copy) < 0) {
      throw GpioError("GPIO " + std::to_string(pin) + ": reconfiguring failed: " + errno_text(errno));
    }
    it->second.output = output;
    return;
  }
  gpio_v2_line_request request = gpio_line_request(pin, config);
  if (ioctl_retrying(chip_locked(), GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
    throw GpioError("GPIO " + std::to_string(pin) + ": line request failed: " + errno_text(errno));
  }
  UniqueFd fd(request.fd);
  // An edge wait empties the event queue without blocking.
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) < 0) {
    throw GpioError("GPIO " + std::to_string(pin) + ": line request failed: " + errno_text(errno));
  }
  lines_[pin] = Line{std::move(fd), output};
}

int LinuxGpio::wake_locked() {
  if (!wake_) {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) {
      throw GpioError("cannot create the GPIO wake-up: " + errno_text(errno));
    }
    wake_ = std::move(fd);
  }
  return wake_.get();
}

LinuxGpio::Line& LinuxGpio::claimed_locked(int pin) {
  if (released_) {
    throw GpioReleased();
  }
  auto it = lines_.find(pin);
  if (it == lines_.end()) {
    throw GpioError("GPIO " + std::to_string(pin) + " is not set up");
  }
  return it->second;
}

void LinuxGpio::setup_output(int pin, Level initial) {
  std::lock_guard lock(mutex_);
  configure_locked(pin, gpio_output_config(initial), true);
}

void LinuxGpio::setup_input_pullup(int pin) {
  std::lock_guard lock(mutex_);
  configure_locked(pin, gpio_input_pullup_config(), false);
}

void LinuxGpio::write(int pin, Level level) {
  std::lock_guard lock(mutex_);
  Line& line = claimed_locked(pin);
  if (!line.output) {
    throw GpioError("GPIO " + std::to_string(pin) + " is an input");
  }
  gpio_v2_line_values values{};
  values.bits = level == Level::high ? 1U : 0U;
  values.mask = 1U;
  if (ioctl_retrying(line.fd.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0) {
    throw GpioError("GPIO " + std::to_string(pin) + ": write failed: " + errno_text(errno));
  }
}

Level LinuxGpio::read(int pin) {
  std::lock_guard lock(mutex_);
  return line_level(claimed_locked(pin).fd.get(), pin);
}

bool LinuxGpio::wait_for_edge(int pin, Level seen, double seconds) {
  int line_fd = -1;
  int wake_fd = -1;
  {
    std::lock_guard lock(mutex_);
    const Line& line = claimed_locked(pin);
    if (line.output) {
      throw GpioError("GPIO " + std::to_string(pin) + " is an output");
    }
    line_fd = line.fd.get();
    wake_fd = wake_locked();
    ++edge_waiters_;
  }
  // Other callers go on while this one waits; release() waits for it to leave before it closes
  // the descriptors used here.
  struct Leave {
    LinuxGpio& gpio;
    ~Leave() {
      {
        std::lock_guard lock(gpio.mutex_);
        --gpio.edge_waiters_;
      }
      gpio.edge_waiters_left_.notify_all();
    }
  } leave{*this};

  drain_edge_events(line_fd, pin);
  if (line_level(line_fd, pin) != seen) {
    return true;
  }
  std::array<pollfd, 2> fds{{{line_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
  const int rc = poll_for(fds, seconds);
  if (rc < 0) {
    throw GpioError("GPIO " + std::to_string(pin) + ": waiting for an edge failed: " + errno_text(errno));
  }
  if (fds[1].revents != 0) {
    throw GpioReleased();
  }
  if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    // The kernel reports a chip that has gone away this way.
    throw GpioError("GPIO " + std::to_string(pin) + ": the line is gone");
  }
  return (fds[0].revents & POLLIN) != 0;
}

void LinuxGpio::release() {
  std::unique_lock lock(mutex_);
  released_ = true;
  if (wake_) {
    // The counter stays set, so every waiter, present or just about to poll, sees it.
    const std::uint64_t one = 1;
    const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    (void)written;  // only an overflow of the counter fails, and it is written once
  }
  edge_waiters_left_.wait(lock, [&] { return edge_waiters_ == 0; });
  lines_.clear();
  chip_.reset();
  wake_.reset();
}

}  // namespace damvex
