/*
 * Reads a DHT11 or DHT22 through the files of the kernel's IIO driver. A read takes the lock, gets
 * the device directory (remembered, searched for, or created by loading the overlay), reads both
 * values and checks their range. Errors are thrown inside the helpers and end in _read_dht_iio,
 * which logs them and gives an empty reading. The retry variants repeat such reads and serve the
 * probes of the sensor search.
 */
#include "controller/sensors/dht_iio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

std::mutex dht_iio_lock;
std::string dht_iio_device_path;

namespace {

// Plausible range of the DHT11 and DHT22 (the DHT22's datasheet range; the DHT11's is narrower).
constexpr double dht_temperatur_min = -40.0;
constexpr double dht_temperatur_max = 80.0;
constexpr double dht_feuchte_min = 0.0;
constexpr double dht_feuchte_max = 100.0;
constexpr double dtoverlay_timeout_s = 10.0;
// Together with the pause below, the driver gets about 2 s to create its device after the overlay
// is loaded.
constexpr int device_searches_after_overlay = 20;
constexpr double device_search_pause_s = 0.1;
constexpr double retry_pause_s = 2.0;

std::string iio_devices_dir() { return root_path("/sys/bus/iio/devices/"); }

// A sysfs attribute as text. The dht11 driver measures while the file is read, and a failed
// measurement shows as a read error (EIO, ETIMEDOUT), so the errno text is kept.
std::string read_attribute(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes such as the overlay tool.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw Error(path + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[256];
  // Reads until the end of the file is reported, since a single read may deliver less than the
  // whole. A read interrupted by a signal is repeated and does not count as a failed measurement.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Error(path + ": " + std::strerror(errno));
    }
    if (n == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A value in thousandths (milli-degrees, milli-percent) as the driver writes it.
double read_milli_value(const std::string& path) {
  const std::string text = trim(read_attribute(path));
  const std::optional<double> value = parse_decimal(text);
  // Text that is no finite number is an error and not 0, which would pass as a plausible
  // temperature. A content of "23400" with its line end gives 23.4.
  if (!value || !std::isfinite(*value)) {
    throw Error(path + ": kein Zahlenwert '" + text + "'");
  }
  return *value / 1000.0;
}

// The first device directory whose trimmed `name` is the driver at our pin.
std::optional<std::string> search_device() {
  // With the pin at 4 this is "dht11@4". The DHT22 is searched under the same name, because one
  // driver serves both sensors.
  const std::string wanted = "dht11@" + std::to_string(dhtsensor_gpio);
  std::vector<std::string> candidates;
  std::error_code ec;
  // The error code variants keep a missing directory from throwing: the loop then ends without
  // candidates and the caller goes on to load the overlay.
  for (std::filesystem::directory_iterator it(iio_devices_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("iio:device")) {
      candidates.push_back(it->path().string());
    }
  }
  // A directory listing has no fixed order; sorting makes the choice repeatable. The order is that
  // of text, so "iio:device10" comes before "iio:device2".
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& dir : candidates) {
    try {
      if (trim(read_attribute(dir + "/name")) == wanted) {
        return dir;
      }
    } catch (const Error&) {
      // An unreadable name belongs to a device we cannot use anyway.
    }
  }
  return std::nullopt;
}

std::string reading_line(const std::string& name, const ClimateReading& r) {
  if (!r.has_value()) {
    return "Abfrage " + name + ": keine gueltigen Messwerte gelesen";
  }
  return "Abfrage " + name + ": Temperatur = " + float_text(p_round(r.temperatur, 2)) +
         ", Luftfeuchtigkeit = " + float_text(p_round(r.luftfeuchtigkeit, 2));
}

// Three failed tries take 6 s in pauses alone, which is a good part of the time a sensor search
// needs. With `max_tries` at 0 or below nothing is read and the result is empty.
ClimateReading read_with_retry(ClimateReading (*read)(), int max_tries) {
  for (int attempt = 0; attempt < max_tries; ++attempt) {
    ClimateReading r = read();
    if (r.has_value()) {
      return r;
    }
    pause(retry_pause_s);
  }
  return {};
}

}  // namespace

std::string _find_or_create_dht_iio_device() {
  std::error_code ec;
  // The remembered path counts as long as its directory exists; once the device is gone, the
  // search starts over. An error in this check counts as "gone" and does not throw.
  if (!dht_iio_device_path.empty() && std::filesystem::is_directory(dht_iio_device_path, ec)) {
    return dht_iio_device_path;
  }
  // Searching before loading lets a device that already exists, for example from before a restart
  // of the program, be used without loading the overlay a second time.
  if (std::optional<std::string> found = search_device()) {
    dht_iio_device_path = *found;
    return *found;
  }
  const CommandResult r = run_cmd({"dtoverlay", "dht11", "gpiopin=" + std::to_string(dhtsensor_gpio)},
                                  {.timeout_s = dtoverlay_timeout_s});
  if (r.rc != 0) {
    const std::string err = trim(r.err);
    // The tool's error output is preferred for the message, and its normal output is used when
    // that is empty.
    throw Error("DHT-IIO-Overlay konnte nicht geladen werden: " + (err.empty() ? trim(r.out) : err));
  }
  for (int search = 0; search < device_searches_after_overlay; ++search) {
    if (std::optional<std::string> found = search_device()) {
      dht_iio_device_path = *found;
      return *found;
    }
    // This wait runs with the caller's lock held, so another DHT read has to wait until the device
    // is there or the search has given up.
    platform().clock.sleep(device_search_pause_s);
  }
  throw Error("DHT-IIO-Geraet wurde nach dem Laden des Overlays nicht angelegt");
}

ClimateReading _read_dht_iio(const std::string& name) {
  attach_verboselog("GPIO/IIO: Frage " + name + "-Sensor ab");
  ClimateReading reading;
  try {
    double temperatur = 0.0;
    double feuchte = 0.0;
    {
      // The lock spans the search and both reads, so no other thread can load the overlay or start
      // a measurement in between. It is released before the range check and the logging.
      std::lock_guard lock(dht_iio_lock);
      const std::string dir = _find_or_create_dht_iio_device();
      temperatur = read_milli_value(dir + "/in_temp_input");
      feuchte = read_milli_value(dir + "/in_humidityrelative_input");
    }
    // Both limits are inclusive: 80.0 °C passes and 80.1 °C is rejected. One value out of range
    // discards the other too, which keeps the rule that a reading has both or neither.
    if (!(temperatur >= dht_temperatur_min && temperatur <= dht_temperatur_max && feuchte >= dht_feuchte_min &&
          feuchte <= dht_feuchte_max)) {
      throw Error("unplausible Messwerte: " + float_text(temperatur) + " Grad, " + float_text(feuchte) + "%");
    }
    reading.temperatur = temperatur;
    reading.luftfeuchtigkeit = feuchte;
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog(name + " IIO-Fehler: " + current_exception_text());
    reading = {};
  }
  attach_verboselog(reading_line(name, reading));
  return reading;
}

// Both names lead to the same device and the same range check; the name goes into the log lines
// and changes nothing in the measurement.
ClimateReading read_dht11() { return _read_dht_iio("DHT11"); }
ClimateReading read_dht22() { return _read_dht_iio("DHT22"); }

ClimateReading read_dht11_with_retry(int max_tries) { return read_with_retry(read_dht11, max_tries); }
ClimateReading read_dht22_with_retry(int max_tries) { return read_with_retry(read_dht22, max_tries); }

// One good reading out of the default three tries is enough, so a single failed measurement does
// not make a present sensor count as missing.
bool identify_dht11() {
  try {
    return read_dht11_with_retry().has_value();
  } catch (...) {
    rethrow_if_process_ended();
    return false;
  }
}

bool identify_dht22() {
  try {
    return read_dht22_with_retry().has_value();
  } catch (...) {
    rethrow_if_process_ended();
    return false;
  }
}

}  // namespace damvex
