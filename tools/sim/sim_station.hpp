#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sim_platform.hpp"

// The WiFi weather station of the room (`--weather-station`, and every run whose settings choose
// sensor type 29): it measures the room indoors and the weather outdoors and pushes its readings
// to the device as an Ecowitt custom upload twice a minute, at seconds 15 and 45 of the local
// clock, through the fake's listening sockets. A push is a clock event like any other: it is
// taken at the virtual moment it is made, so a run with the station stays the same run however
// loaded the machine is. A push while the receiver does not listen is refused, as a real
// station's connection is, and the station tries again at its next push.

namespace damvex::sim {

class SimStation {
 public:
  SimStation(double outdoor_temperature_c, double outdoor_humidity_pct);

  // The room's climate as its indoor sensor measures it.
  void set_room(double temperature_c, double humidity_pct);
  // The upload of this moment: the request line, the headers and the form fields, with the
  // temperatures in degrees Fahrenheit as the station sends them.
  std::string upload(const std::string& host, int port, const std::string& date_utc) const;

 private:
  const double outdoor_temperature_c_;
  const double outdoor_humidity_pct_;
  mutable std::mutex mutex_;
  double room_temperature_c_ = 20.0;
  double room_humidity_pct_ = 50.0;
};

// Starts the station's thread. Each push goes to the address and port that the device's settings
// name (the owner set the station up with them); the trace gets `station push` for a connection
// the receiver's listener took, `station refused` for one it did not.
void start_station(SimPlatform& sim, std::shared_ptr<SimStation> station);

}  // namespace damvex::sim
