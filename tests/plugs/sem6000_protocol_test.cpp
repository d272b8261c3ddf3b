/*
 * Checks the plug's byte protocol without any link: building request frames, normalising PINs,
 * joining notification chunks into a reply, and decoding a measurement with its power factor. A
 * frame is 0x0F, a length byte L, the payload, a checksum and two 0xFF bytes, where L counts the
 * payload plus the checksum. The checksum is 1 plus the payload bytes, modulo 256. The tests are
 * tables of inputs and expected results, and the reassembly table feeds a fresh assembler for each
 * row.
 */
#include "plugs/sem6000_protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace damvex {
namespace {

using Bytes = Sem6000Bytes;

// The text of the `Error` that `call` raises; empty when it raises none.
template <class F>
std::string error_of(F&& call) {
  // Only Error is caught; another exception escapes and fails the test. An Error with an empty
  // text would look the same as none.
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The request frames as the plug's documentation gives them, byte for byte.
TEST(Sem6000Frames, RequestFramesAreTheDocumentedOnes) {
  struct Case {
    const char* name;
    Bytes payload;
    Bytes frame;
  };
  // Switch on, worked through: five payload bytes give L = 6, and 1 + 0x03 + 0x01 gives the
  // checksum 0x05.
  const std::vector<Case> cases = {
      {"measure", _payload_measurement(), {0x0F, 0x05, 0x04, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF}},
      {"switch on", _payload_switch(true), {0x0F, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x05, 0xFF, 0xFF}},
      {"switch off", _payload_switch(false), {0x0F, 0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFF, 0xFF}},
      {"PIN reset", _payload_reset_pin(),
       {0x0F, 0x0C, 0x17, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1A, 0xFF, 0xFF}},
      // 1 + 0xFF wraps to 0x00
      {"checksum wrap", {0xFF}, {0x0F, 0x02, 0xFF, 0x00, 0xFF, 0xFF}},
      {"checksum wrap, longer", {0x80, 0x7F}, {0x0F, 0x03, 0x80, 0x7F, 0x00, 0xFF, 0xFF}},
      {"empty payload", {}, {0x0F, 0x01, 0x01, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_sem6000_build_command_frame(c.payload), c.frame);
  }
}

// L is one byte: 254 payload bytes fit, 255 would overflow it.
TEST(Sem6000Frames, APayloadMustFitTheLengthByte) {
  const Bytes longest(254, 0x01);
  const Bytes frame = _sem6000_build_command_frame(longest);
  // 0x0F and L, 254 payload bytes, the checksum and two end bytes make 259. The checksum therefore
  // sits at index 2 + 254 = 256.
  ASSERT_EQ(frame.size(), 259u);
  EXPECT_EQ(frame[1], 0xFF);
  EXPECT_EQ(frame[256], (1 + 254) % 256);
  // The size in the message is L itself, 255 payload bytes plus the checksum, and not the
  // payload's length.
  EXPECT_EQ(error_of([] { _sem6000_build_command_frame(Bytes(255, 0x01)); }),
            "payload too long: length byte would overflow (size=256)");
}

// Only the ASCII digits count, the first four, filled up with zeros; each goes out as its value.
TEST(Sem6000Frames, PinsAreNormalisedToFourDigitValues) {
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::string normalised;
  };
  // In the fullwidth row the escape ends after four hex digits, so the text is 1, a fullwidth two,
  // and a plain 3. The middle character is skipped and 13 is filled up to 1300.
  const std::vector<Case> cases = {
      {"four digits", "9876", "9876"},
      {"a letter", "12a", "1200"},
      {"too many digits", "123456", "1234"},
      {"digits among other characters", " 1-2 3.4 ", "1234"},
      {"empty", "", "0000"},
      {"none", std::nullopt, "0000"},
      {"Arabic-Indic digits", "\u0661\u0662\u0663\u0664", "0000"},
      {"a fullwidth digit", "1\uFF123", "1300"},
      {"superscript two", "\u00B2", "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps a missing PIN distinct from an empty one. The view points into the row's string, which
    // outlives the calls below.
    const std::optional<std::string_view> pin = c.pin ? std::optional<std::string_view>(*c.pin) : std::nullopt;
    EXPECT_EQ(_normalize_pin(pin), c.normalised);
    Bytes digits;
    for (const char d : c.normalised) {
      // The plug gets the number and not the character: '9' goes out as 0x09, not 0x39.
      digits.push_back(static_cast<std::uint8_t>(d - '0'));
    }
    Bytes auth{0x17, 0x00, 0x00};
    auth.insert(auth.end(), digits.begin(), digits.end());
    auth.insert(auth.end(), 4, 0x00);
    EXPECT_EQ(_payload_auth(pin), auth);
    Bytes change = auth;
    // The third byte tells the 0x17 commands apart: 0 authenticates, 1 changes the PIN, and the
    // reset frame above carries 2. The rest of the layout is the same for authentication and
    // change.
    change[2] = 0x01;
    EXPECT_EQ(_payload_change_pin(pin), change);
  }
}

// Notifications join into one reply; the kinds of step per chunk, then the reply.
TEST(Sem6000Reassembly, ChunksJoinIntoOneReply) {
  using Kind = Sem6000ReplyAssembler::Kind;
  // A measurement reply of 14 bytes: 100 W, 230 V, 0.5 A, 50 Hz, relay on.
  const Bytes reply{0x04, 0x00, 0x01, 0x01, 0x86, 0xA0, 0xE6, 0x01, 0xF4, 0x32, 0x00, 0x00, 0x00, 0x00};
  // L is 0x0F here too, since 14 payload bytes and the checksum make 15; the two equal bytes mean
  // different things.
  Bytes frame{0x0F, 0x0F};
  frame.insert(frame.end(), reply.begin(), reply.end());
  // The payload bytes add up to 825; with the 1 that is 826, and 826 modulo 256 is 58, or 0x3A.
  frame.insert(frame.end(), {0x3A, 0xFF, 0xFF});
  const auto part = [&](std::size_t from, std::size_t n) {
    // The end is capped at the frame's 19 bytes, so a count of 99 means the rest. The start is not
    // capped and must lie within the frame.
    return Bytes(frame.begin() + from, frame.begin() + std::min(frame.size(), from + n));
  };
  const auto joined = [](std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Kind> steps;
    std::optional<Bytes> payload;  // none: no completion
    std::vector<std::uint8_t> lost_bytes = {};  // the first byte of each sync loss
  };
  // Sync is judged once two bytes are there, and a loss drops the whole buffer, including a good
  // frame behind the garbage. With L = 3 the checksum is expected after two payload bytes: 1 +
  // 0x04 + 0x00 = 5, but the third reply byte is 0x01, so it fails. With L = 0x20 the frame needs
  // 32 bytes after the length byte and has 17, so it waits.
  const std::vector<Case> cases = {
      {"one chunk", {frame}, {Kind::complete}, reply},
      {"split 3, 4, rest", {part(0, 3), part(3, 4), part(7, 99)}, {Kind::wait, Kind::wait, Kind::complete}, reply},
      {"byte by byte up to the length", {part(0, 1), part(1, 1), part(2, 99)}, {Kind::wait, Kind::wait, Kind::complete},
       reply},
      {"garbage, then the frame", {{0xAA, 0xBB, 0xCC}, frame}, {Kind::sync_lost, Kind::complete}, reply, {0xAA}},
      {"garbage and the frame in one chunk: all dropped", {joined({{0xAA}, frame}), part(0, 3)},
       {Kind::sync_lost, Kind::wait}, std::nullopt, {0xAA}},
      {"one garbage byte waits for a second one, which drops the frame behind it", {{0x55}, frame},
       {Kind::wait, Kind::sync_lost}, std::nullopt, {0x55}},
      {"L = 0 has no room for a checksum", {{0x0F, 0x00}}, {Kind::bad_checksum}, std::nullopt},
      {"L = 1", {{0x0F, 0x01}, {0x01}}, {Kind::wait, Kind::complete}, Bytes{}},
      {"trailing bytes ignored", {joined({frame, {0xDE, 0xAD}})}, {Kind::complete}, reply},
      {"complete only once", {frame, frame, {0x0F}}, {Kind::complete, Kind::wait, Kind::wait}, reply},
      {"short frame waits", {part(0, 2), part(2, 5)}, {Kind::wait, Kind::wait}, std::nullopt},
      // The length byte rules, and the checksum behind the payload it gives; the end bytes are not read.
      {"length byte too small: the checksum does not fit", {joined({{0x0F, 0x03}, reply})}, {Kind::bad_checksum},
       std::nullopt},
      {"length byte too small, its checksum right", {{0x0F, 0x03, 0x04, 0x00, 0x05}}, {Kind::complete},
       Bytes{0x04, 0x00}},
      {"length byte too large waits", {joined({{0x0F, 0x20}, reply, {0x3A, 0xFF, 0xFF}})}, {Kind::wait}, std::nullopt},
      {"bad checksum is no reply", {joined({{0x0F, 0x0F}, reply, {0x00, 0x12, 0x34}})}, {Kind::bad_checksum},
       std::nullopt},
      {"bad checksum, then the reply", {joined({{0x0F, 0x0F}, reply, {0x3B, 0xFF, 0xFF}}), frame},
       {Kind::bad_checksum, Kind::complete}, reply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sem6000ReplyAssembler assembler;
    std::vector<Kind> steps;
    std::vector<std::uint8_t> lost;
    std::optional<Bytes> payload;
    // Mirrors how many bytes the assembler should hold. Completion does not reset it: in the row
    // that completes once, the lengths run 19, 38 and 39.
    std::size_t received = 0;
    for (const Bytes& chunk : c.chunks) {
      received += chunk.size();
      const Sem6000ReplyAssembler::Step step = assembler.feed(chunk);
      steps.push_back(step.kind);
      // The step reports the length before a drop, so this holds even for a chunk that empties the
      // buffer; the assembler's own length is 0 afterwards.
      EXPECT_EQ(step.buffer_len, received);
      if (step.kind == Kind::bad_checksum) {
        received = 0;
        EXPECT_EQ(assembler.buffer_len(), 0u);
      } else if (step.kind == Kind::sync_lost) {
        lost.push_back(step.first_byte);
        received = 0;
        EXPECT_EQ(assembler.buffer_len(), 0u);
      } else if (step.kind == Kind::complete) {
        EXPECT_FALSE(payload) << "completed twice";
        payload = step.payload;
        // The expected length is L, which includes the checksum: 15 stands for 14 payload bytes,
        // and 1 for an empty payload.
        EXPECT_EQ(step.payload.size(), step.expected_len == 0 ? 0 : step.expected_len - 1);
      }
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(payload, c.payload);
    EXPECT_EQ(lost, c.lost_bytes);
    EXPECT_EQ(assembler.completed(), c.payload.has_value());
  }
}

// The reply's fields as the plug sends them: big-endian power and current, one byte each for the
// relay, the volts and the hertz.
TEST(Sem6000Measurement, RepliesDecodeIntoAMeasurement) {
  struct Case {
    const char* name;
    Bytes reply;
    Measurement m;
  };
  // Byte 2 is the relay, bytes 3 to 5 the milliwatts, byte 6 the volts, bytes 7 and 8 the
  // milliamperes, and byte 9 the hertz. 0x0186A0 is 100000 mW, so 100 W, and 0x01F4 is 500 mA.
  // Only relay value 1 counts as on, and bytes after the tenth do not change the result.
  const std::vector<Case> cases = {
      {"on, 100 W at 230 V and 0.5 A", {0x04, 0x00, 0x01, 0x01, 0x86, 0xA0, 0xE6, 0x01, 0xF4, 0x32, 0, 0, 0, 0},
       {1, 100.0, 230, 0.5, 50, "0.87"}},
      {"24-bit power, 16-bit current", {0x04, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3C},
       {1, 16777.215, 255, 65.535, 60, "1.00"}},
      {"relay 0 is off", {0x04, 0x00, 0x00, 0x00, 0x30, 0x39, 0xE6, 0x00, 0x10, 0x32}, {0, 12.345, 230, 0.016, 50, "1.00"}},
      {"relay 2 is off", {0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0xE6, 0x00, 0x00, 0x32}, {0, 0.0, 230, 0.0, 50, "1.00"}},
      {"relay FF is off", {0x04, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xE6, 0x00, 0x00, 0x32}, {0, 0.0, 230, 0.0, 50, "1.00"}},
      {"on, drawing nothing", {0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE6, 0x00, 0x00, 0x32}, {1, 0.0, 230, 0.0, 50, "1.00"}},
      {"16 bytes", {0x04, 0x00, 0x01, 0x00, 0x03, 0xE8, 0xE6, 0x00, 0x05, 0x32, 1, 2, 3, 4, 5, 6},
       {1, 1.0, 230, 0.005, 50, "0.87"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_parse_measurement_bytes(c.reply), c.m);
  }
  // Nine bytes lack the hertz; the ten-byte rows above show the shortest reply that decodes.
  for (const std::size_t length : {0u, 1u, 9u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(error_of([length] { _parse_measurement_bytes(Bytes(length, 0x04)); }), "measurement response too short");
  }
}

TEST(Sem6000Measurement, PowerFactor) {
  struct Case {
    const char* name;
    // This is the relay state and not a wattage; any value but 1 is treated as off.
    int power;
    double voltage, ampere, watt;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 230 V x 0.5 A is 115 VA, so 100 W gives 0.8696, shown as 0.87, and 200 W would give 1.74 and
  // is capped. Zero watts with current flowing is a real 0.00, unlike the rows without voltage or
  // current.
  const std::vector<Case> cases = {
      {"plug off", 0, 230, 0.5, 100, "1.00"},
      {"100 W of 115 VA", 1, 230, 0.5, 100, "0.87"},
      {"watt above V x A", 1, 230, 0.5, 200, "1.00"},
      {"no current", 1, 230, 0.0, 5, "1.00"},
      {"no voltage", 1, 0, 0.5, 5, "1.00"},
      {"no power drawn", 1, 230, 0.5, 0, "0.00"},
      {"no number", 1, 230, 0.5, nan, "1.00"},
      {"relay 2 counts as off", 2, 230, 0.5, 100, "1.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_calc_power_factor(c.power, c.voltage, c.ampere, c.watt), c.text);
  }
}

}  // namespace
}  // namespace damvex
