#include "sim_room.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/panel/led_status.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/process/stop_request.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/fake/fake_ads1015.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/plug_switching.hpp"
#include "sim_plugs.hpp"

namespace damvex::sim {

namespace {

constexpr double room_step_s = 10.0;
// Button action 2 (the tank was emptied) is a hold of 5 to 10 s.
constexpr double owner_button_hold_s = 7.0;
// While the dehumidifier runs: % rH and °C per minute.
constexpr double drying_humidity_per_min = 0.5;
constexpr double drying_temperature_per_min = 0.02;
// While it is off, the room approaches the weather with this time constant.
constexpr double drift_time_constant_min = 30.0;
constexpr double lowest_humidity = 20.0;
// The leaky room's swing while the dehumidifier runs: about 0.1 g/m³ of water content from low
// to high in the 5-minute mean of the humidity, low points 10 minutes apart that never fall.
constexpr double leak_swing_humidity = 0.5;
constexpr double leak_swing_period_s = 600.0;
constexpr double two_pi = 6.283185307179586;
// The running dehumidifier's swing at the converter: 192 W with the calibration's defaults.
constexpr int running_amplitude = 300;

bool relay_high(FakeGpio& gpio) { return gpio.level(relais_gpio).value_or(Level::low) == Level::high; }

constexpr int minutes_per_day = 1440;

void sleep_until(FakeClock& clock, double monotonic_target) {
  const double left = monotonic_target - clock.monotonic();
  if (left > 0) {
    clock.sleep(left);
  }
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) {
    fields.push_back(field);
  }
  return fields;
}

// The day file's row of the minute (without its minute number), empty when there is none yet.
std::vector<std::string> day_file_row(const std::filesystem::path& root, const LocalTime& now) {
  char name[64];
  std::snprintf(name, sizeof name, "messdaten_%04d.%02d.%02d.csv", now.year, now.month, now.day);
  std::ifstream in(root / "var/www/html" / name);
  const int wanted = now.hour * 60 + now.minute;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields = split(line, ',');
    if (!fields.empty() && fields.front().find_first_not_of("0123456789") == std::string::npos &&
        std::stoi(fields.front()) == wanted) {
      return fields;
    }
  }
  return {};
}

std::string minute_line(SimPlatform& sim, const std::filesystem::path& root) {
  const LocalTime now = sim.fake.clock.local_now();
  const std::vector<std::string> row = day_file_row(root, now);
  // zeitinminuten, schaltzustand, temperatur, taupunkt, luftfeuchtigkeit, mittelwert, leistung, wassergehalt
  const auto field = [&](std::size_t i) { return i < row.size() ? row[i] : std::string("-"); };
  char text[256];
  std::snprintf(text, sizeof text,
                "minute %02d:%02d T=%s RH=%s mean=%s AH=%s DP=%s P=%s table=%s relay=%s led=%s tank=%s", now.hour,
                now.minute, field(2).c_str(), field(4).c_str(), field(5).c_str(), field(7).c_str(), field(3).c_str(),
                field(6).c_str(), field(1).c_str(), relay_high(sim.fake.gpio) ? "on" : "off",
                std::string(get_led_mode(ledwatchdog_status.load())).c_str(), fuellstand_wassertank_prozent.get().c_str());
  std::string line = text;
  if (settings()->dhtSensorTyp == wifi_sensor_typ) {
    // The time ("DD.MM.YYYY HH:MM:SS") of the receiver's last reading, while it holds values: a
    // window without an upload leaves them empty.
    const std::string stamp = sensor_zeitstempel_verbose.get();
    const bool values = !std::isnan(sensor_luftfeuchtigkeit.load());
    line += " reading=" + (values && stamp.size() == 19 ? stamp.substr(11) : std::string("-"));
  }
  if (ble_sensor_detect.load()) {
    return line + " plugW=" + std::to_string(messung_leistungsaufnahme_ble.load());
  }
  return line;
}

// SIGTERM, as systemd would send it. Until the program's signal thread has taken it this thread
// stays runnable (it waits in real time, not in the clock), so that virtual time cannot run on
// before the stop request is known.
void raise_stop(SimPlatform& sim) {
  sim.trace.line("sigterm");
  ::kill(::getpid(), SIGTERM);
  while (!shutdown_event.is_set()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

SimTank::SimTank(TankWindow window, std::optional<double> capacity_min, std::optional<double> owner_empties_after_min)
    : window_(window), capacity_min_(capacity_min), owner_empties_after_min_(owner_empties_after_min) {}

bool SimTank::is_full(WallTime now) const {
  std::lock_guard lock(mutex_);
  return window_.is_full(now) || filled_at_.has_value();
}

void SimTank::step(SimPlatform& sim, bool pin_high, double seconds) {
  const WallTime now = sim.fake.clock.wall();
  std::lock_guard lock(mutex_);
  if (!capacity_min_) {
    return;
  }
  if (!filled_at_) {
    if (pin_high && !window_.is_full(now)) {
      drawn_s_ += seconds;
    }
    if (drawn_s_ >= *capacity_min_ * 60.0) {
      filled_at_ = now;
      sim.trace.line("tank full");
    }
    return;
  }
  if (owner_empties_after_min_ &&
      now - *filled_at_ >= std::chrono::duration_cast<WallTime::duration>(
                               std::chrono::duration<double>(*owner_empties_after_min_ * 60.0))) {
    filled_at_.reset();
    drawn_s_ = 0.0;
    sim.trace.line("tank emptied");
    sim.fake.gpio.script_input(tasten_gpio, {{0.0, Level::low}, {owner_button_hold_s, Level::high}});
  }
}

void attach_current_sensor(SimPlatform& sim, std::shared_ptr<SimTank> tank) {
  FakeAds1015& adc = sim.fake.i2c.add<FakeAds1015>();
  adc.set_amplitude_source([&sim, tank] {
    return relay_high(sim.fake.gpio) && !(tank && tank->is_full(sim.fake.clock.wall())) ? running_amplitude : 0;
  });
}

void start_room(SimPlatform& sim, ClimateSensorModel* sensor, RoomSettings room) {
  std::thread([&sim, sensor, room, participation = sim.fake.clock.participate("sim_room")]() mutable {
    participation.bind();
    double humidity = room.weather_humidity;
    double temperature = room.weather_temperature;
    FakeClock& clock = sim.fake.clock;
    bool stepped = false;
    bool ingress = false;
    while (true) {
      const LocalTime now = clock.local_now();
      if (room.humidity_step && !stepped && now.hour * 60 + now.minute == room.humidity_step->minute_of_day) {
        humidity = std::min(100.0, humidity + room.humidity_step->points);
        stepped = true;
      }
      ingress = ingress || (room.ingress && now.hour * 60 + now.minute == room.ingress->minute_of_day);
      const bool pin_high = relay_high(sim.fake.gpio);
      const bool tank_ok = !(room.tank && room.tank->is_full(clock.wall()));
      const bool plug_on = room.plugs == 0 || update_sim_plug_power(sim, room.plugs, pin_high, tank_ok);
      const bool drying = pin_high && tank_ok && plug_on;
      const bool leaking = room.leaky && drying;
      const double swing =
          leaking ? leak_swing_humidity * std::sin(two_pi * clock.monotonic() / leak_swing_period_s) : 0.0;
      if (sensor != nullptr) {
        sensor->set_climate(temperature, humidity + swing);
      }
      if (room.station) {
        room.station->set_room(temperature, humidity + swing);
      }
      clock.sleep(room_step_s);
      if (room.tank) {
        room.tank->step(sim, pin_high, room_step_s);
      }
      const double minutes = room_step_s / 60.0;
      if (leaking) {
        // What comes in makes up for what the dehumidifier takes out, so the water content holds.
      } else if (drying) {
        const double coming_in = ingress ? room.ingress->per_minute : 0.0;
        humidity = std::clamp(humidity - (drying_humidity_per_min - coming_in) * minutes, lowest_humidity, 100.0);
        temperature -= drying_temperature_per_min * minutes;
      } else {
        const double share = minutes / drift_time_constant_min;
        humidity += (room.weather_humidity - humidity) * share;
        temperature += (room.weather_temperature - temperature) * share;
      }
    }
  }).detach();
}

void start_watch(SimPlatform& sim, const std::filesystem::path& root, std::optional<int> minutes,
                 std::function<void()> on_loop, std::function<void(int)> on_day,
                 std::function<void()> before_stop) {
  std::thread([&sim, root, minutes, on_loop, on_day, before_stop,
               participation = sim.fake.clock.participate("sim_watch")]() mutable {
    participation.bind();
    FakeClock& clock = sim.fake.clock;
    // A start that never reaches the loop still ends, as a stop request would end it.
    const double give_up = clock.monotonic() + 60.0 * (minutes.value_or(0) + 10);
    // The loop begins in the second in which the flag shows; the watch looks at each published second.
    while (!led_status_has(LED_STATUS_NORMAL)) {
      if (minutes && clock.monotonic() > give_up) {
        raise_stop(sim);
        return;
      }
      const std::uint64_t seen = clock_values_published().generation();
      if (!led_status_has(LED_STATUS_NORMAL)) {
        clock_values_published().wait_after(seen, 1.0);
      }
    }
    const double loop_start = clock.monotonic();
    sim.trace.line("loop");
    if (on_loop) {
      on_loop();
    }
    for (int k = 0;; ++k) {
      // Half a minute in, the minute's pass has written its row.
      sleep_until(clock, loop_start + 60.0 * k + 30.0);
      const std::string line = minute_line(sim, root);
      std::cout << line << std::endl;
      sim.trace.line(line);
      if (on_day && (k + 1) % minutes_per_day == 0) {
        on_day((k + 1) / minutes_per_day);
      }
      if (minutes && k + 1 == *minutes) {
        if (before_stop) {
          before_stop();
        }
        raise_stop(sim);
        return;
      }
    }
  }).detach();
}

}  // namespace damvex::sim
