// A weather station's upload to the TCP listener, as the connection delivers it: request line,
// headers and the query or body with the readings and the passkey, or whatever else a host of the
// LAN sends to the port. The receiver reads the bytes after their UTF-8 repair, drops a request
// that throws `Error` and waits on for the station, so nothing else may escape; the message names
// the field in a form fit for one log line.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "controller/sensors/weather_station.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/errors.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot::get();
  const std::string_view raw = as_text(data, size);
  const std::string repaired = repair_utf8(raw);
  no_exception_escapes("parse_wifi_upload", [&] {
    for (const auto& [text, passkey] : {std::pair<std::string_view, std::string_view>{raw, ""},
                                        {raw, "0123456789ABCDEF"},
                                        {repaired, ""},
                                        {repaired, "0123456789ABCDEF"}}) {
      try {
        const WifiUpload upload = parse_wifi_upload(text, passkey);
        for (const auto& value : {upload.reading.temperatur, upload.reading.luftfeuchtigkeit,
                                  upload.reading.temperatur_out, upload.reading.luftfeuchtigkeit_out}) {
          if (value && !std::isfinite(*value)) {
            fuzz_fail("parse_wifi_upload gave a reading that is no number");
          }
        }
      } catch (const Error& e) {
        // A missing or bad field: the receiver drops the request and logs the message, so it is one
        // line of sane length.
        const std::string_view message = e.what();
        if (message.size() > 1024 || message.find_first_of("\r\n") != std::string_view::npos) {
          fuzz_fail("parse_wifi_upload: the refusal would not log as one short line");
        }
      }
    }
  });
  return 0;
}
