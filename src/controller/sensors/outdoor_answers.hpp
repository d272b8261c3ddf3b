#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "controller/sensors/outdoor_values.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"

// The readers of what the outdoor sources send: a neighbouring device's outdoor file and the
// OpenWeather answer. Both come from outside, so they are pure functions over the received text
// that a fuzz target can call; the only failure they report is `OutdoorFormatError`.

namespace damvex {

// Text that does not have the form the reader expects; the message is the reader's own and
// quotes nothing of the input.
class OutdoorFormatError : public Error {
 public:
  using Error::Error;
};

// A body as UTF-8: valid UTF-8 as it stands, anything else read byte by byte as Latin-1.
struct DecodedBody {
  std::string text;
  bool latin1 = false;
};
DecodedBody decode_outdoor_body(std::string_view bytes);

// Lines 2 (relative humidity in %) and 3 (temperature in °C) of an outdoor file, lines split at
// LF, each value trimmed and read as a finite decimal; line 1 and any further lines are not read.
// Throws `OutdoorFormatError` for fewer than three lines or a value that is no such number.
struct OutdoorFileValues {
  double luftfeuchtigkeit = -1;
  double temperatur = 0;
};
OutdoorFileValues parse_outdoor_file(std::string_view text);

// The query of the current-weather request: `zip` = postal code + "," + country code when the
// postal code's number is above 1, else `q` = city name + "," + country code; then `appid` and
// `units` = "metric". Throws `OutdoorFormatError` for a postal code that is no number.
HttpFields openweather_query(std::string_view zip, std::string_view cityname, std::string_view countrycode,
                             std::string_view apikey);

// The OpenWeather answer, whatever its HTTP status: a JSON object whose `cod` (a JSON integer or
// a text of digits) decides. 200: `main.temp` and `main.humidity` (finite numbers), `name` (else
// `cityname`), message "200"; 404: no values, `cityname`, the answer's `message` text (else
// "404"); any other code: no values, `cityname`, the code as message. Throws
// `OutdoorFormatError` for text that is no JSON object, a missing or unreadable `cod`, and a 200
// without both numbers.
OutdoorValues parse_openweather_answer(std::string_view text, const std::string& cityname);

// The host of a URL with an authority ("scheme://[user@]host[:port]/..."), in lower case and
// without the brackets of an IPv6 literal; none without one.
std::optional<std::string> url_host(std::string_view url);

}  // namespace damvex
