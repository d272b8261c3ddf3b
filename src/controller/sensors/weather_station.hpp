#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "controller/sensors/climate_sensors.hpp"

// The WiFi weather station: it pushes its readings to the device as an HTTP request whose body is
// a form-encoded list of fields in the Ecowitt custom-upload naming. The receiver thread takes
// one upload at a time and writes the outdoor file that neighbouring devices fetch.

namespace damvex {

// Bytes taken from one station connection at most.
inline constexpr std::size_t messdaten_tcp_buffer_size = 1024;
// One receive, connection included, takes at most this long.
inline constexpr double messdaten_tcp_timeout_s = 45.0;

// aktualwerte_outdoor.dat in the web root.
std::string dateiname_outdoor();

// What one connection brought.
struct WifiUpload {
  ClimateReading reading;
  // The upload did not carry the configured station passkey and was dropped.
  bool abgewiesen = false;
};

// The readings of the text of one upload (request line and headers included), with the passkey
// the installation expects (`messdaten_passkey`; empty: any). Throws Error naming the missing or
// bad field.
WifiUpload parse_wifi_upload(std::string_view text, std::string_view passkey);

// Receives one upload on `self_ip` and `messdaten_tcp_port` (up to 45 s) and logs it; never throws.
WifiUpload receive_wifi_upload();
// The read function of the type: the reading of `receive_wifi_upload`.
ClimateReading read_wifi();
bool identify_wifisensor();

// Writes the outdoor file: the upload's local time stamp, then humidity and temperature with one
// decimal, right-aligned in four characters.
void writefile_outdoor(const std::string& zeitstempel, double luftfeuchtigkeit, double temperatur);

extern std::atomic<bool> messdaten_empfangen_thread_running;

// The receiver thread for the weather station; ends on the run flag, a type change or an error.
void messdaten_empfangen_thread();

}  // namespace damvex
