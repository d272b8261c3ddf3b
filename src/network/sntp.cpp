/*
 * Builds the 48-byte SNTP request, sends it through the platform's datagram exchange and reads the
 * clock values out of the answer. One path measures the offset and delay of the local clock and
 * accepts answers longer than 48 bytes; the other wants exactly 48 bytes and yields whole seconds
 * or a text in local time. Both refuse an answer whose transmit stamp is zero, and an exchange
 * that throws becomes a failed result.
 */
#include "network/sntp.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "foundation/device/panel_indications.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// First byte of the request: LI 0 (bits 7-6), VN 3 (bits 5-3), mode 3 (bits 2-0).
constexpr unsigned char sntp_client_first_byte = 0x1B;
// Receive and transmit time stamps: 32-bit seconds and 32-bit fraction, big-endian.
constexpr std::size_t receive_stamp_at = 32;
constexpr std::size_t transmit_stamp_at = 40;
// 2 to the power of 32, so a fraction word of 0x80000000 stands for 0.5 s.
constexpr double fraction_unit = 4294967296.0;
// Time-out of the text query.
constexpr double time_text_timeout_s = 5.0;

constexpr const char* weekday_names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// The caller makes sure that four bytes follow `at`. The cast to unsigned char keeps a byte from
// 0x80 up from being sign-extended over the bytes already shifted in.
std::uint32_t word_at(std::string_view bytes, std::size_t at) {
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    w = (w << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return w;
}

// Seconds word 2208988801 with fraction word 0x80000000 gives 1.5.
double stamp_at(std::string_view bytes, std::size_t at) {
  return static_cast<double>(word_at(bytes, at)) - static_cast<double>(ntp_to_unix_seconds) +
         static_cast<double>(word_at(bytes, at + 4)) / fraction_unit;
}

bool stamp_set(std::string_view bytes, std::size_t at) { return word_at(bytes, at) != 0 || word_at(bytes, at + 4) != 0; }

double sntp_unix_seconds(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

NtpMeasurement failed_measurement(std::string reason) {
  return {false, std::nullopt, std::nullopt, std::nullopt, std::move(reason)};
}

}  // namespace

std::string sntp_request() {
  std::string request(sntp_packet_size, '\0');
  request[0] = static_cast<char>(sntp_client_first_byte);
  return request;
}

NtpMeasurement sntp_measurement(std::string_view answer, double t1, double t4) {
  if (answer.size() < sntp_packet_size) {
    return failed_measurement("NTP response too short");
  }
  // A server that has no time to give leaves its transmit stamp zero (RFC 4330: discard it);
  // read as 1900 it would set the clock back by 70 years.
  if (!stamp_set(answer, transmit_stamp_at)) {
    return failed_measurement("EXCEPTION: transmit time stamp is zero");
  }
  const double t2 = stamp_at(answer, receive_stamp_at);
  const double t3 = stamp_at(answer, transmit_stamp_at);
  // With t1 = 100.0, t2 = 105.1, t3 = 105.2 and t4 = 100.3 the offset is (5.1 + 4.9) / 2 = 5.0 and
  // the delay 0.3 - 0.1 = 0.2. The halving cancels the travel time only as far as both ways take
  // equally long.
  return {true, ((t2 - t1) + (t3 - t4)) / 2.0, (t4 - t1) - (t3 - t2), t3, "ok"};
}

std::optional<std::int64_t> sntp_transmit_seconds(std::string_view answer) {
  // The size is tested first, since `stamp_set` reads up to byte 47 without a check of its own.
  if (answer.size() != sntp_packet_size || !stamp_set(answer, transmit_stamp_at)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(word_at(answer, transmit_stamp_at)) - ntp_to_unix_seconds;
}

NtpMeasurement _udp_ntp_measure(const std::string& server, double timeout_s) {
  try {
    const DatagramAnswer answer = platform().datagram.exchange(server, ntp_port, sntp_request(), timeout_s);
    return sntp_measurement(answer.bytes, sntp_unix_seconds(answer.sent), sntp_unix_seconds(answer.received));
  } catch (const std::exception& e) {
    return failed_measurement(std::string("EXCEPTION: ") + e.what());
  }
}

std::optional<std::int64_t> ntp_server_seconds(const std::string& zeitserver_ip) {
  wlan_activity_light(true);
  std::optional<std::int64_t> seconds;
  try {
    const DatagramAnswer answer =
        platform().datagram.exchange(zeitserver_ip, ntp_port, sntp_request(), time_text_timeout_s);
    seconds = sntp_transmit_seconds(answer.bytes);
  } catch (const std::exception&) {
    // No answer in time, or none at all.
  }
  // Placed after the catch, so that the light goes out after a failed exchange too.
  wlan_activity_light(false);
  return seconds;
}

std::string getNTPTime(const std::string& zeitserver_ip) {
  const std::optional<std::int64_t> seconds = ntp_server_seconds(zeitserver_ip);
  if (!seconds) {
    return std::string(ntp_time_failure_text);
  }
  const LocalTime t = platform().clock.local(WallTime(std::chrono::seconds(*seconds)));
  // `weekday` counts from 0 for Monday, `month` from 1, hence the -1 only there.
  return fmt::format("{} {} {} {:02}:{:02}:{:02} {}", weekday_names[t.weekday], ntp_month_names[t.month - 1], t.day,
                     t.hour, t.minute, t.second, t.year);
}

}  // namespace damvex
