#pragma once

#include <atomic>
#include <string>

#include "foundation/text/guarded.hpp"

// The device's public IPv4 address and, from it, its approximate place, asked of public services
// whose addresses and keys are installation values.

namespace damvex {

// (ok, country code, postal code, city), "-" for a field that is unknown. Ok: the country is
// known, and the postal code or the city.
struct GeoLocationResult {
  bool ok = false;
  std::string country_code = "-";
  std::string postal_code = "-";
  std::string city = "-";

  bool operator==(const GeoLocationResult&) const = default;
};

// The first ok location of the start-up, from which the settings reader fills the defaults of
// the OpenWeather place.
extern std::atomic<bool> ip2location_abfrage;
extern Guarded<std::string> ip2location_countrycode;
extern Guarded<std::string> ip2location_zip;
extern Guarded<std::string> ip2location_cityname;
// A location service answered the start-up: its answer stands, and one that is ok ends the
// search.
void standort_uebernehmen(const GeoLocationResult& ort);

// Asks four services in turn (a request echo, ipify, Amazon's checkip, ipinfo), each within
// 3.05 s to connect and 9 s between received bytes; an HTTP error status, a body without an
// address and an answer that is no IPv4 address count as that service's failure, with a verbose
// line. "127.0.0.1" when none answered.
std::string get_public_ip();

// The three geolocation services, each within 3.05 s to connect and 9 s between received bytes;
// the HTTP status is not checked, the body is read as JSON. A refusal gives (false, "-", "-",
// "-"); a missing field an error-log record and false with the fields read before it; no answer
// or no JSON a verbose line and (false, "-", "-", "-").
GeoLocationResult get_location_ipgeolocation(const std::string& ip);
GeoLocationResult get_location_ipinfo(const std::string& ip);
GeoLocationResult get_location_ip2location(const std::string& ip);

}  // namespace damvex
