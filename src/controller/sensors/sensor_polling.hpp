#pragma once

#include <array>
#include <atomic>

#include "controller/sensors/climate_sensors.hpp"

// The polling thread of the sensors attached to the device (types 11, 20, 22, 31 and 40): five
// reads at fixed seconds of the minute make one batch, whose trimmed means are published when the
// batch looks plausible.

namespace damvex {

// The seconds of each minute at which the sensor is read.
inline constexpr std::array<int, 10> sensor_read_slots{9, 14, 19, 24, 29, 34, 39, 44, 49, 54};
// Failed reads in a row of one sample after which the device reboots.
inline constexpr int sensor_max_fehlversuche = 20;

struct SensorSample {
  double temperatur = 0.0;
  double luftfeuchtigkeit = 0.0;
};
using SensorBatch = std::array<SensorSample, 5>;

// Five humidities in the order they were read form a steady series: all four steps rise, or all
// fall, and none is larger than 4.0.
bool stetige_reihe(const std::array<double, 5>& feuchten);

// Evaluates one batch: trimmed means, plausibility, and either the publication of the means (the
// humidity with `korrektur_luftfeuchtigkeit`) or the count of the day's rejected batches with,
// from the 10th on every 5th, the boot-log line and the error mail. True when published.
bool messreihe_auswerten(const SensorBatch& batch);

extern std::atomic<bool> sensor_abfragen_thread_running;

// The polling thread; ends on the run flag or a type change, and reboots the device when one
// sample fails 20 times in a row.
void sensor_abfragen_thread();

}  // namespace damvex
