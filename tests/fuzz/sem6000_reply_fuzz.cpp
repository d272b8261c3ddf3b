// Radio frames from a plug: the input is cut into notification chunks by its own bytes, fed to
// the reply assembler, and a complete reply is decoded as a measurement.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/support/fuzz_root.hpp"
#include "platform/errors.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/sem6000_connection.hpp"
#include "plugs/sem6000_operations.hpp"
#include "plugs/sem6000_protocol.hpp"
#include "foundation/text/text.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot::get();
  // The first byte gives the chunk length (1 to 20, as BLE notifications are).
  const std::size_t chunk = data[0] % 20 + 1;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  Sem6000ReplyAssembler assembler;
  int completions = 0;
  no_exception_escapes("Sem6000ReplyAssembler", [&] {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const auto step = assembler.feed(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
      if (step.buffer_len > bytes.size()) {
        fuzz_fail("the assembler holds more than it was fed");
      }
      if (step.kind != Sem6000ReplyAssembler::Kind::complete) {
        continue;
      }
      if (++completions > 1) {
        fuzz_fail("a reply completed twice");
      }
      if (step.payload.size() > bytes.size()) {
        fuzz_fail("a payload longer than the input");
      }
      _auth_reply_code(step.payload);
      _status_reply_relay(step.payload);
      try {
        const Measurement m = _parse_measurement_bytes(step.payload);
        if (!std::isfinite(m.watt) || !std::isfinite(m.ampere) || m.power_factor.size() != 4) {
          fuzz_fail("a measurement that is no number: " + m.power_factor);
        }
      } catch (const Error&) {
        // too short for a measurement: the caller reports it
      }
    }
    // The same bytes as an advertised name: what reaches a log line is one line of valid text.
    BleAdvertisement ad;
    ad.address = "C0:FF:EE:00:00:01";
    ad.name = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (const char replacement : {'?', ' '}) {
      const std::string logged = _name_for_log(_advertised_name(ad), replacement);
      if (logged.find_first_of("\r\n") != std::string::npos || repair_utf8(logged) != logged) {
        fuzz_fail("an advertised name that breaks its log line");
      }
    }
    // And as the name and address of a scan result that the plug filter judges.
    BleDeviceInfo heard;
    heard.name = _advertised_name(ad);
    heard.address = *ad.name;
    if (filter_sem6000_devices({heard}).size() > 1) {
      fuzz_fail("the plug filter made more of one result");
    }
  });
  return 0;
}
