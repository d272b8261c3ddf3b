#include "sim_station.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/settings/settings.hpp"

namespace damvex::sim {

namespace {

// Pushes at seconds 15 and 45 of every minute: an interval the station offers that is shorter than
// the receiver's window of 45 s, so that every window takes one, and moments at which neither the
// minute pass nor the simulator's minute line falls.
constexpr double push_interval_s = 30.0;
constexpr double push_phase_s = 15.0;

// The station's own key; the simulated installation accepts every upload, as a device without a
// configured passkey does.
constexpr const char* station_passkey = "A1B2C3D4E5F60718293A4B5C6D7E8F90";

double fahrenheit(double celsius) { return celsius * 9.0 / 5.0 + 32.0; }

// Virtual seconds to the next push moment, never now.
double seconds_to_next_push(FakeClock& clock) {
  const LocalTime t = clock.local_now();
  const double into = std::fmod(t.second + t.microsecond / 1e6 + push_interval_s - push_phase_s, push_interval_s);
  return push_interval_s - into;
}

std::string utc_text(WallTime now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> tod{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}+{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

}  // namespace

SimStation::SimStation(double outdoor_temperature_c, double outdoor_humidity_pct)
    : outdoor_temperature_c_(outdoor_temperature_c), outdoor_humidity_pct_(outdoor_humidity_pct) {}

void SimStation::set_room(double temperature_c, double humidity_pct) {
  std::lock_guard lock(mutex_);
  room_temperature_c_ = temperature_c;
  room_humidity_pct_ = humidity_pct;
}

std::string SimStation::upload(const std::string& host, int port, const std::string& date_utc) const {
  double t_in = 0;
  double h_in = 0;
  {
    std::lock_guard lock(mutex_);
    t_in = room_temperature_c_;
    h_in = room_humidity_pct_;
  }
  // The field order and form of an Ecowitt custom upload: one decimal in Fahrenheit, whole percent.
  const std::string body = fmt::format(
      "PASSKEY={}&stationtype=EasyWeatherPro_V5.1.6&runtime=1&dateutc={}&tempinf={:.1f}&humidityin={}"
      "&baromrelin=29.920&baromabsin=29.800&tempf={:.1f}&humidity={}&winddir=180&windspeedmph=2.2"
      "&windgustmph=3.4&solarradiation=0.00&uv=0&rainratein=0.000&wh65batt=0&freq=868M&model=WS2900_V2.01.18",
      station_passkey, date_utc, fahrenheit(t_in), static_cast<int>(std::lround(h_in)),
      fahrenheit(outdoor_temperature_c_), static_cast<int>(std::lround(outdoor_humidity_pct_)));
  return fmt::format(
      "POST /data/report/ HTTP/1.1\r\nHost: {}:{}\r\nConnection: keep-alive\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
      host, port, body.size(), body);
}

void start_station(SimPlatform& sim, std::shared_ptr<SimStation> station) {
  std::thread([&sim, station, participation = sim.fake.clock.participate("sim_station")]() mutable {
    participation.bind();
    FakeClock& clock = sim.fake.clock;
    for (;;) {
      clock.sleep(seconds_to_next_push(clock));
      const std::shared_ptr<const Settings> s = settings();
      const std::string host = s->self_ip;
      const int port = s->messdaten_tcp_port;
      // Sent whole and left open, as the station waits for an answer that the device never gives;
      // the device's end closes it.
      if (const std::shared_ptr<FakeTcpListening::Peer> peer = sim.fake.tcp_listening.connect(host, port)) {
        peer->send(station->upload(host, port, utc_text(clock.wall())));
        sim.trace.line("station push");
      } else {
        sim.trace.line("station refused");
      }
    }
  }).detach();
}

}  // namespace damvex::sim
