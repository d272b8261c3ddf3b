#pragma once

#include <mutex>
#include <string>

#include "controller/sensors/climate_sensors.hpp"

// The DHT11 and DHT22 on data pin GPIO 4 through the kernel's dht11 IIO driver: the device is
// loaded with the device-tree overlay tool and read from its directory below /sys/bus/iio/devices/.

namespace damvex {

// The data pin (BCM) of the DHT sensors.
inline constexpr int dhtsensor_gpio = 4;

// Serialises every access to the kernel DHT device: the search, the overlay load and the reads.
extern std::mutex dht_iio_lock;
// The remembered device directory, empty until found; read and written under `dht_iio_lock`.
extern std::string dht_iio_device_path;

// The directory of the kernel DHT device; searches it and loads the overlay when needed. Throws
// Error when the overlay fails or leaves no device. Call with `dht_iio_lock` held.
std::string _find_or_create_dht_iio_device();

// One read of the kernel device under the sensor name "DHT11" or "DHT22"; never throws.
ClimateReading _read_dht_iio(const std::string& name);
ClimateReading read_dht11();
ClimateReading read_dht22();

// Up to `max_tries` reads, 2 s after each failed one (the last included); the first reading with a
// value, else an empty one.
ClimateReading read_dht11_with_retry(int max_tries = 3);
ClimateReading read_dht22_with_retry(int max_tries = 3);

bool identify_dht11();
bool identify_dht22();

}  // namespace damvex
