// A weather station's upload to the TCP listener, as the connection delivers it: request line,
// headers and the query or body with the readings and the passkey. A refusal names the field in
// a message fit for one log line.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "controller/sensors/weather_station.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/errors.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot::get();
  const std::string_view text = as_text(data, size);
  no_exception_escapes("parse_wifi_upload", [&] {
    for (std::string_view passkey : {"", "0123456789ABCDEF"}) {
      try {
        const WifiUpload upload = parse_wifi_upload(text, passkey);
        for (const auto& value : {upload.reading.temperatur, upload.reading.luftfeuchtigkeit,
                                  upload.reading.temperatur_out, upload.reading.luftfeuchtigkeit_out}) {
          if (value && !std::isfinite(*value)) {
            fuzz_fail("parse_wifi_upload gave a reading that is no number");
          }
        }
      } catch (const Error& e) {
        // A missing or bad field: the receiver logs it, so the message is one line of sane length.
        const std::string_view message = e.what();
        if (message.size() > 1024 || message.find_first_of("\r\n") != std::string_view::npos) {
          fuzz_fail("parse_wifi_upload: the refusal would not log as one short line");
        }
      }
    }
  });
  return 0;
}
