/*
 * Builds the byte frames sent to the plug and turns its notifications back into checked values. A
 * request payload goes through `_sem6000_build_command_frame`, which wraps it with length,
 * checksum and end bytes; on the way back `Sem6000ReplyAssembler::feed` collects chunks until one
 * frame passes its checksum, and its payload can then go to `_parse_measurement_bytes`. The
 * assembler is the only part with state, and it serves a single reply: after completion it only
 * counts further bytes.
 */
#include "plugs/sem6000_protocol.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"

namespace damvex {

namespace {

// The command bytes of the request payloads.
constexpr std::uint8_t command_pin = 0x17;      // 17 00 <sub>: authenticate 00, change 01, reset 02
constexpr std::uint8_t command_switch = 0x03;   // 03 00 <01 on | 00 off> 00 00
constexpr std::uint8_t command_measure = 0x04;  // 04 00 00 00
constexpr std::uint8_t pin_authenticate = 0x00;
constexpr std::uint8_t pin_change = 0x01;
constexpr std::uint8_t pin_reset = 0x02;

// 17 00 <sub>, four PIN digits, 00 00 00 00: 11 bytes.
Sem6000Bytes pin_payload(std::uint8_t sub, std::optional<std::string_view> pin) {
  Sem6000Bytes payload{command_pin, 0x00, sub};
  for (const char digit : _normalize_pin(pin)) {
    // `_normalize_pin` yields nothing but '0' to '9', so the difference stays within 0 to 9: '7'
    // is sent as 0x07.
    payload.push_back(static_cast<std::uint8_t>(digit - '0'));
  }
  payload.insert(payload.end(), 4, 0x00);
  return payload;
}

}  // namespace

std::string _normalize_pin(std::optional<std::string_view> pin) {
  std::string digits;
  if (pin) {
    for (const char c : *pin) {
      // Other characters are skipped, not treated as the end, and digits after the fourth are
      // dropped: "1a2345" gives "1234".
      if (c >= '0' && c <= '9' && digits.size() < 4) {
        digits += c;
      }
    }
  }
  digits.resize(4, '0');
  return digits;
}

Sem6000Bytes _sem6000_build_command_frame(std::span<const std::uint8_t> payload) {
  const std::size_t length = payload.size() + 1;
  // The limit keeps `length` at 255 or less, the most its byte can hold; without it the cast below
  // would cut the value.
  if (payload.size() > sem6000_max_payload) {
    throw Error("payload too long: length byte would overflow (size=" + std::to_string(length) + ")");
  }
  // Example: the measurement payload 04 00 00 00 sums to 5 with this starting 1, and its frame is
  // 0F 05 04 00 00 00 05 FF FF.
  unsigned checksum = 1;
  for (const std::uint8_t b : payload) {
    checksum += b;
  }
  Sem6000Bytes frame;
  // Five bytes around the payload: start, length, checksum and two end bytes.
  frame.reserve(payload.size() + 5);
  frame.push_back(sem6000_start_byte);
  frame.push_back(static_cast<std::uint8_t>(length));
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(static_cast<std::uint8_t>(checksum & 0xFFu));
  frame.push_back(sem6000_end_byte);
  frame.push_back(sem6000_end_byte);
  return frame;
}

Sem6000Bytes _payload_auth(std::optional<std::string_view> pin) { return pin_payload(pin_authenticate, pin); }

Sem6000Bytes _payload_change_pin(std::optional<std::string_view> new_pin) { return pin_payload(pin_change, new_pin); }

Sem6000Bytes _payload_reset_pin() {
  Sem6000Bytes payload{command_pin, 0x00, pin_reset};
  // Eight zeros bring the payload to 11 bytes, the length of the other two PIN payloads.
  payload.insert(payload.end(), 8, 0x00);
  return payload;
}

Sem6000Bytes _payload_measurement() { return {command_measure, 0x00, 0x00, 0x00}; }

Sem6000Bytes _payload_switch(bool on) { return {command_switch, 0x00, static_cast<std::uint8_t>(on ? 1 : 0), 0x00, 0x00}; }

Measurement _parse_measurement_bytes(std::span<const std::uint8_t> reply) {
  if (reply.size() < 10) {
    throw Error("measurement response too short");
  }
  Measurement m;
  m.power = reply[2] == 1 ? 1 : 0;
  // Each byte is widened to unsigned before the shift. Example: 00 30 39 is 12345 milliwatts, so
  // 12.345 W.
  const unsigned milliwatt = (unsigned{reply[3]} << 16) | (unsigned{reply[4]} << 8) | unsigned{reply[5]};
  const unsigned milliampere = (unsigned{reply[7]} << 8) | unsigned{reply[8]};
  m.watt = milliwatt / 1000.0;
  m.voltage = reply[6];
  m.ampere = milliampere / 1000.0;
  m.frequency = reply[9];
  m.power_factor = _calc_power_factor(m.power, m.voltage, m.ampere, m.watt);
  return m;
}

std::string _calc_power_factor(int power, double voltage, double ampere, double watt) {
  const double apparent = voltage * ampere;
  // Written as a negated comparison so that a NaN product is caught as well as zero and negative
  // ones.
  if (power != 1 || !(apparent > 0.0)) {
    return "1.00";
  }
  const double factor = watt / apparent;
  if (!std::isfinite(factor)) {
    return "1.00";
  }
  // Example: 230 V at 0.1 A is 23 VA, and 11.5 W of that gives "0.50". The clamp hides ratios
  // above 1 that rounded readings can produce.
  return fixed_decimals(std::clamp(factor, 0.0, 1.0), 2);
}

Sem6000ReplyAssembler::Step Sem6000ReplyAssembler::feed(std::span<const std::uint8_t> chunk) {
  if (completed_) {
    ignored_ += chunk.size();
    return {.buffer_len = buffer_len()};
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  const std::size_t received = buffer_.size();
  // The start byte and the length are both needed before anything can be judged, so even a wrong
  // first byte is reported only once a second byte is there.
  if (received < 2) {
    return {.buffer_len = received};
  }
  if (buffer_[0] != sem6000_start_byte) {
    const Step step{.kind = Kind::sync_lost, .buffer_len = received, .first_byte = buffer_[0]};
    buffer_.clear();
    return step;
  }
  // An int, so that L = 0 gives an empty reply and never wraps below zero.
  const int length = buffer_[1];
  // L counts the payload and the checksum but not the end bytes, so a frame with L = 5 is judged
  // as soon as 7 bytes are in.
  if (received < static_cast<std::size_t>(2 + length)) {
    return {.buffer_len = received};
  }
  // Any device nearby may send on the characteristic; a frame whose checksum is wrong (or that has
  // no room for one) is no reply of the plug, and the wait for one goes on.
  const int payload_len = std::max(0, length - 1);
  unsigned checksum = 1;
  for (int i = 0; i < payload_len; ++i) {
    checksum += buffer_[static_cast<std::size_t>(2 + i)];
  }
  // L = 0 must be tested first: the index would then point at the length byte itself and take it
  // for a checksum. With L = 5 the checksum is byte 6.
  if (length == 0 || buffer_[static_cast<std::size_t>(1 + length)] != (checksum & 0xFFu)) {
    const Step step{.kind = Kind::bad_checksum, .buffer_len = received, .expected_len = static_cast<std::size_t>(length)};
    buffer_.clear();
    return step;
  }
  Step step{.kind = Kind::complete, .buffer_len = received, .expected_len = static_cast<std::size_t>(length)};
  step.payload.assign(buffer_.begin() + 2, buffer_.begin() + 2 + payload_len);
  // The buffer is kept after completion, so `buffer_len` goes on reporting all bytes received;
  // later chunks only raise `ignored_`.
  completed_ = true;
  return step;
}

}  // namespace damvex
