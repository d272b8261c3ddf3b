#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/clock.hpp"
#include "platform/fake/fake_climate_sensors.hpp"
#include "sim_platform.hpp"
#include "sim_station.hpp"

// The simulated room and the simulator's own watchers: the climate that follows the relay and the
// weather, one line per simulated minute, and the stop after the requested minutes.

namespace damvex::sim {

struct HumidityStep {
  int minute_of_day = 0;  // local time
  double points = 0.0;    // % rH added at once
};

// Moisture that keeps coming in while the dehumidifier runs (wet walls, an open door), from a time
// of day on: it works against the drying.
struct Ingress {
  int minute_of_day = 0;  // local time
  double per_minute = 0.0;  // % rH per minute while the dehumidifier dries
};

// A full water tank: from `full` on the dehumidifier stops drawing current and stops drying, though
// its relay pin stays high; from `emptied` (the first such moment after `full`) it works again.
struct TankWindow {
  std::optional<WallTime> full;
  std::optional<WallTime> emptied;
  bool is_full(WallTime now) const { return full && now >= *full && !(emptied && now >= *emptied); }
};

// The water tank: full in its window, and with a capacity also once the dehumidifier has drawn
// power for that many minutes; then it draws no current and dries no more until the owner, that
// many minutes after it became full, empties it and holds the button for 7 s (action 2).
class SimTank {
 public:
  SimTank(TankWindow window, std::optional<double> capacity_min, std::optional<double> owner_empties_after_min);
  bool is_full(WallTime now) const;
  // One step of the room: `seconds` that passed with the relay pin high or low.
  void step(SimPlatform& sim, bool pin_high, double seconds);

 private:
  const TankWindow window_;
  const std::optional<double> capacity_min_;
  const std::optional<double> owner_empties_after_min_;
  mutable std::mutex mutex_;
  double drawn_s_ = 0.0;
  std::optional<WallTime> filled_at_;
};

struct RoomSettings {
  double weather_humidity = 60.0;     // % rH the room drifts to while the dehumidifier is off
  double weather_temperature = 18.0;  // °C likewise
  // A sudden moisture entry (a shower, a flooded floor): the room's humidity jumps once.
  std::optional<HumidityStep> humidity_step;
  // A leaky room: while the dehumidifier runs, moisture comes in as fast as it is taken out, in
  // pulses, so that the water content swings about a level that no longer falls.
  bool leaky = false;
  std::optional<Ingress> ingress;
  std::shared_ptr<SimTank> tank;
  // Plug mode: the dehumidifier dries only while one of these plugs is on as well.
  int plugs = 0;
  // The weather station, whose indoor sensor measures the room.
  std::shared_ptr<SimStation> station;
};

// The room's current sensor: the converter on the bus, whose amplitude is 300 counts while the
// relay pin is high and the tank is not full, and 0 otherwise, read at every conversion.
void attach_current_sensor(SimPlatform& sim, std::shared_ptr<SimTank> tank);

// Starts a thread that moves the room's climate every simulated 10 s and hands it to the sensor.
// Humidity and temperature drift toward the weather while the relay pin is low and fall while it
// is high and the tank is not full; at the humidity step's minute the humidity jumps by its
// points, and from the ingress's minute on it rises by its rate against the drying. In a leaky room the
// humidity holds while the pin is high and the sensor sees it swing with a 10-minute period.
// Without a sensor the room still runs, unseen; a weather station measures it as well.
void start_room(SimPlatform& sim, ClimateSensorModel* sensor, RoomSettings room);

// Starts a thread that, once the main loop has begun (`on_loop` runs then), prints one line per
// simulated minute (time, temperature, humidity, mean, water content, dew point, power, relay, LED
// mode, and in plug mode the watts of the last poll) from today's day file and the pins, and with
// the weather station's sensor type the time of the receiver's last reading while it holds values
// (`reading=HH:MM:SS`, else `reading=-`), to standard output and the trace; with `minutes`, it raises
// SIGTERM half a minute after the last of that many minute passes began, so that the program's own
// orderly end runs.
// After every 1440th minute line `on_day` runs with the number of the day that ended (from 1), and
// `before_stop` right before that SIGTERM, while virtual time stands still.
void start_watch(SimPlatform& sim, const std::filesystem::path& root, std::optional<int> minutes,
                 std::function<void()> on_loop, std::function<void(int)> on_day = {},
                 std::function<void()> before_stop = {});

}  // namespace damvex::sim
