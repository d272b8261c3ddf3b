// A time server's answer as it comes off the wire.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_root.hpp"
#include "network/sntp.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot::get();
  const std::string_view answer = as_text(data, size);
  no_exception_escapes("sntp_measurement", [&] {
    // Both local times are fixed, 0.05 s apart, so the result depends on the answer alone.
    const NtpMeasurement m = sntp_measurement(answer, 1'765'000'000.0, 1'765'000'000.05);
    // Each optional is tested before it is dereferenced, and `isfinite` turns away NaN as well as
    // infinity.
    if (m.ok && (!m.offset_sec || !std::isfinite(*m.offset_sec) || !m.delay_sec || !std::isfinite(*m.delay_sec))) {
      fuzz_fail("an answer taken as good gives no offset or delay");
    }
    // Runs whether or not `m.ok` is set; only an escaping exception counts.
    sntp_transmit_seconds(answer);
  });
  return 0;
}
