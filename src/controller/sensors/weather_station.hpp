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
// Any host of the LAN can connect: connections are served side by side, each with this long to
// bring its upload, so that clients that stay silent cannot keep the station out of the window.
inline constexpr double messdaten_connection_timeout_s = 5.0;
inline constexpr int messdaten_tcp_backlog = 8;
// Connections served at once; further ones wait in the backlog until one ends.
inline constexpr std::size_t messdaten_connections_max = 32;
// Values that the sensor path can give; an upload outside them is refused and changes nothing.
inline constexpr double messdaten_temperatur_min = -40.0;
inline constexpr double messdaten_temperatur_max = 80.0;
inline constexpr double messdaten_luftfeuchtigkeit_min = 0.0;
inline constexpr double messdaten_luftfeuchtigkeit_max = 100.0;

// aktualwerte_outdoor.dat in the web root.
std::string dateiname_outdoor();

// What one connection brought.
struct WifiUpload {
  ClimateReading reading;
  // The upload did not carry the configured station passkey, or carried a value outside the
  // plausible ranges, and was dropped: the last good values stay.
  bool abgewiesen = false;
  // Why, for the verbose log (never the passkey).
  std::string grund;
};

// The readings of the text of one upload (request line and headers included), with the passkey
// the installation expects (`messdaten_passkey`; empty: any). Throws Error naming the missing or
// bad field.
WifiUpload parse_wifi_upload(std::string_view text, std::string_view passkey);

// Receives one upload on `self_ip` and `messdaten_tcp_port` (up to 45 s) and logs it; never throws.
// A connection that brings nothing within its own time, and an upload that is refused or cannot
// be read, leave the window open for the next connection; what the window dropped is one verbose
// line at its end. A refused upload decides a window without a good one; a window of unreadable
// ones only ends as a failed receive, with the empty reading.
WifiUpload receive_wifi_upload();
// The read function of the type: the reading of `receive_wifi_upload`.
ClimateReading read_wifi();
bool identify_wifisensor();

// Writes the outdoor file: the upload's local time stamp, then humidity and temperature with one
// decimal, right-aligned in four characters.
void writefile_outdoor(const std::string& zeitstempel, double luftfeuchtigkeit, double temperatur);

extern std::atomic<bool> messdaten_empfangen_thread_running;

// The receiver thread for the weather station; ends on the run flag or a type change. A failure
// inside a round (the outdoor file that cannot be written) is told once, and the next upload comes.
void messdaten_empfangen_thread();

}  // namespace damvex
