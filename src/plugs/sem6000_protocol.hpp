#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The SEM6000 plug's wire protocol: command frames, request payloads and the decoding of its
// replies. Everything here is a pure function of its bytes, because the replies come from the
// radio: any nearby device can send them, so the decoders must take any input, and a fuzzer can
// drive them as they stand.

namespace damvex {

// GATT characteristics of the plug, 16-bit values FFF3 and FFF4 on the Bluetooth base UUID.
// Commands are written to the first without response; replies arrive as notifications on the
// second.
inline constexpr std::string_view SEM6000_COMMAND_UUID = "0000fff3-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view SEM6000_NOTIFY_UUID = "0000fff4-0000-1000-8000-00805f9b34fb";

// Result codes of every plug operation of the plug subsystem.
inline constexpr int BLE_OK = 0;
inline constexpr int BLE_AUTH_FAILED = 10;       // the plug rejected the PIN
inline constexpr int BLE_DEVICE_NOT_FOUND = 20;  // no plug with the address in time
inline constexpr int BLE_COMM_ERROR = 30;        // adapter, connection, lock wait, time-out, bad reply
inline constexpr int BLE_CANCELLED = 98;         // the BLE stop or a cancel

using Sem6000Bytes = std::vector<std::uint8_t>;

// Frame layout, both directions: 0F, L = payload length + 1, the payload, the checksum
// (1 + sum of the payload bytes, modulo 256), FF FF.
inline constexpr std::uint8_t sem6000_start_byte = 0x0F;
inline constexpr std::uint8_t sem6000_end_byte = 0xFF;
// L is one byte: 254 payload bytes at most.
inline constexpr std::size_t sem6000_max_payload = 254;

// The PIN's first four ASCII digits, filled up with "0" to four ("12a" gives "1200", none and ""
// give "0000"). Only the bytes '0' to '9' count: a digit of another script is no digit.
std::string _normalize_pin(std::optional<std::string_view> pin);

// The command frame of a payload; a payload over 254 bytes raises `Error` with "payload too long:
// length byte would overflow (size=<L>)".
Sem6000Bytes _sem6000_build_command_frame(std::span<const std::uint8_t> payload);

// Request payloads. PINs are normalised first and sent as digit values 0x00 to 0x09, not as
// characters.
Sem6000Bytes _payload_auth(std::optional<std::string_view> pin);
Sem6000Bytes _payload_change_pin(std::optional<std::string_view> new_pin);
Sem6000Bytes _payload_reset_pin();
Sem6000Bytes _payload_measurement();
Sem6000Bytes _payload_switch(bool on);

// One decoded measurement reply.
struct Measurement {
  int power = 0;        // relay: 1 on, 0 off
  double watt = 0.0;    // milliwatts / 1000
  int voltage = 0;      // volts
  double ampere = 0.0;  // milliamperes / 1000
  int frequency = 0;    // hertz
  std::string power_factor = "1.00";

  bool operator==(const Measurement&) const = default;
};

// Decodes a measurement reply payload: byte 2 the relay (1 on, anything else off), bytes 3-5 the
// milliwatts and bytes 7-8 the milliamperes big-endian, byte 6 the volts, byte 9 the hertz.
// Fewer than 10 bytes raise `Error` "measurement response too short".
Measurement _parse_measurement_bytes(std::span<const std::uint8_t> reply);

// watt / (voltage x ampere), clamped to 0..1, with two decimals; "1.00" for a plug that is off,
// for no apparent power and for a result that is no number.
std::string _calc_power_factor(int power, double voltage, double ampere, double watt);

// Joins the notifications of one reply into its payload. A chunk goes in; out comes "wait" (the
// frame is not complete yet), "sync lost" (the buffer did not begin with the start byte and was
// dropped whole, and reassembly starts again with the next chunk), "bad checksum" (the frame's
// checksum byte is not 1 + the sum of its payload modulo 256, or L = 0 leaves no room for one:
// the frame is dropped whole and counts as no reply, reassembly starts again with the next chunk)
// or, once only, "complete" with the reply payload (the L - 1 bytes after the length byte). Bytes
// after the frame, and chunks after the completion, are ignored (counted, not kept, so a plug
// that goes on sending cannot grow the buffer). The end bytes of a reply are not examined.
class Sem6000ReplyAssembler {
 public:
  enum class Kind { wait, sync_lost, bad_checksum, complete };
  struct Step {
    Kind kind = Kind::wait;
    std::size_t buffer_len = 0;     // the bytes received so far, this chunk included
    std::uint8_t first_byte = 0;    // sync lost: the byte in place of the start byte
    std::size_t expected_len = 0;   // complete, bad checksum: L
    Sem6000Bytes payload;           // complete: the reply
  };

  Step feed(std::span<const std::uint8_t> chunk);
  // The bytes received since the last sync loss (0 right after one).
  std::size_t buffer_len() const { return buffer_.size() + ignored_; }
  bool completed() const { return completed_; }

 private:
  Sem6000Bytes buffer_;
  std::size_t ignored_ = 0;  // arrived after the completion
  bool completed_ = false;
};

}  // namespace damvex
