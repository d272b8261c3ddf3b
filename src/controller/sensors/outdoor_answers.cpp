/*
 * Decodes what other sources say about the outdoor climate and prepares the request to
 * OpenWeather. A body is first brought to UTF-8, then read either as a file of lines or as a JSON
 * answer. Content that breaks the expected form ends in an OutdoorFormatError, so a caller gets
 * checked, finite numbers or an exception; an answer with another code than 200 comes back without
 * a temperature. The functions work on their arguments alone and share no state. url_host stands
 * apart and extracts the host name from a URL.
 */
#include "controller/sensors/outdoor_answers.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

namespace {

// Python's float() would also take "nan", "inf" and "1_0"; a neighbour's file holds plain decimals.
std::optional<double> finite_decimal(std::string_view text) {
  const std::optional<double> value = parse_decimal(trim(text));
  if (!value || !std::isfinite(*value)) {
    return std::nullopt;
  }
  return value;
}

// Accepts plain ASCII digits only. An empty text, a sign or a decimal point gives false.
bool ascii_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A text of digits as a whole number; none when it does not fit.
std::optional<std::int64_t> digits_value(std::string_view digits) {
  std::int64_t value = 0;
  for (const char c : digits) {
    // The check comes before the multiplication because a signed overflow is undefined. For a
    // value of 922337203685477580 the next digit 7 still fits and reaches the maximum, while 8
    // gives no result.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

std::int64_t answer_code(const nlohmann::ordered_json& answer) {
  const auto cod = answer.find("cod");
  if (cod == answer.end()) {
    throw OutdoorFormatError("Antwort ohne cod");
  }
  // The JSON library counts unsigned numbers as integers too, so a value above the signed range
  // has to be refused here, before the conversion below would change it.
  if (cod->is_number_unsigned() && cod->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw OutdoorFormatError("cod ist keine ganze Zahl");
  }
  if (cod->is_number_integer()) {
    return cod->get<std::int64_t>();
  }
  // The code may arrive as a number or as text: 404 and "404" give the same result. Text such as
  // "" or "-1" falls through to the error.
  if (cod->is_string()) {
    const std::string& text = cod->get_ref<const std::string&>();
    if (ascii_digits(text)) {
      if (const std::optional<std::int64_t> value = digits_value(text)) {
        return *value;
      }
    }
  }
  throw OutdoorFormatError("cod ist keine ganze Zahl");
}

// A number in quotes is refused as well, since is_number looks at the JSON type and not at the
// content.
double finite_number(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number() || !std::isfinite(it->get<double>())) {
    throw OutdoorFormatError(std::string("main.") + key + " fehlt oder ist keine Zahl");
  }
  return it->get<double>();
}

}  // namespace

DecodedBody decode_outdoor_body(std::string_view bytes) {
  // An unchanged length after the repair is taken as the sign that the bytes are UTF-8 already,
  // and they are passed on as they came.
  if (repair_utf8(bytes).size() == bytes.size()) {
    return {.text = std::string(bytes)};
  }
  std::u32string code_points;
  code_points.reserve(bytes.size());
  for (const char byte : bytes) {
    // In Latin-1 the byte value is the code point, so 0xFC becomes U+00FC. The step through
    // unsigned char is needed where char is signed: 0xFC would otherwise be negative and turn into
    // a huge code point.
    code_points.push_back(static_cast<char32_t>(static_cast<unsigned char>(byte)));
  }
  return {.text = encode_utf8(code_points), .latin1 = true};
}

OutdoorFileValues parse_outdoor_file(std::string_view text) {
  const std::vector<std::string> lines = split_lines(text);
  if (lines.size() < 3) {
    throw OutdoorFormatError("weniger als 3 Zeilen");
  }
  const std::optional<double> luftfeuchtigkeit = finite_decimal(lines[1]);
  const std::optional<double> temperatur = finite_decimal(lines[2]);
  if (!luftfeuchtigkeit || !temperatur) {
    throw OutdoorFormatError(luftfeuchtigkeit ? "Zeile 3 ist keine Zahl" : "Zeile 2 ist keine Zahl");
  }
  return {.luftfeuchtigkeit = *luftfeuchtigkeit, .temperatur = *temperatur};
}

HttpFields openweather_query(std::string_view zip, std::string_view cityname, std::string_view countrycode,
                             std::string_view apikey) {
  if (!ascii_digits(zip)) {
    throw OutdoorFormatError("Postleitzahl ist keine Zahl");
  }
  // Compares the number as text, so its length cannot cause an overflow. "0", "1" and "001" lead
  // to a search by city name; "01067" counts as a postal code and is sent with its leading zero.
  const std::size_t first_digit = zip.find_first_not_of('0');
  const bool above_one = first_digit != std::string_view::npos && zip.substr(first_digit) != "1";
  HttpFields query;
  if (above_one) {
    query.emplace_back("zip", std::string(zip) + "," + std::string(countrycode));
  } else {
    query.emplace_back("q", std::string(cityname) + "," + std::string(countrycode));
  }
  query.emplace_back("appid", std::string(apikey));
  query.emplace_back("units", "metric");
  return query;
}

OutdoorValues parse_openweather_answer(std::string_view text, const std::string& cityname) {
  nlohmann::ordered_json answer;
  try {
    answer = parse_json(text);
  } catch (const nlohmann::json::exception&) {
    // The parser's message quotes the text around the fault.
    throw OutdoorFormatError("Antwort ist kein JSON");
  }
  if (!answer.is_object()) {
    throw OutdoorFormatError("Antwort ist kein JSON-Objekt");
  }
  const std::int64_t cod = answer_code(answer);
  // These starting values remain for codes other than 200 and 404: no temperature, a humidity of
  // -1 and the code as the message, for example "401".
  OutdoorValues values{.temperatur = std::nullopt, .luftfeuchtigkeit = -1, .cityname = cityname,
                       .message = std::to_string(cod)};
  if (cod == 404) {
    const auto message = answer.find("message");
    if (message != answer.end() && message->is_string()) {
      values.message = message->get<std::string>();
    }
  } else if (cod == 200) {
    const auto main = answer.find("main");
    if (main == answer.end() || !main->is_object()) {
      throw OutdoorFormatError("Antwort ohne main");
    }
    // Both numbers must be there; if one is missing, the exception prevents a half-filled result.
    values.temperatur = finite_number(*main, "temp");
    values.luftfeuchtigkeit = finite_number(*main, "humidity");
    const auto name = answer.find("name");
    if (name != answer.end() && name->is_string()) {
      values.cityname = name->get<std::string>();
    }
  }
  return values;
}

std::optional<std::string> url_host(std::string_view url) {
  std::size_t at = 0;
  const std::size_t colon = url.find(':');
  // A colon ends a scheme if text stands before it and no "/", "?" or "#" does. In "//name:80" it
  // belongs to the port, and the host is still found; "name:80" is read as a scheme without "//"
  // and gives no result.
  const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                          url.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
  if (has_scheme) {
    at = colon + 1;
  }
  if (url.substr(at, 2) != "//") {
    return std::nullopt;
  }
  at += 2;
  std::string_view authority = url.substr(at, url.find_first_of("/?#", at) - at);
  // The last "@" separates the user part, so a further "@" within that part does not end up in the
  // host.
  if (const std::size_t user = authority.rfind('@'); user != std::string_view::npos) {
    authority.remove_prefix(user + 1);
  }
  std::string_view host;
  // A host in brackets may contain colons itself, so it ends at the bracket: "[a:b]:80" gives
  // "a:b". Without a closing bracket the rest of the authority is taken.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) {
    return std::nullopt;
  }
  std::string lower(host);
  // Host names do not depend on case, so lower case makes them comparable. Bytes outside A to Z
  // stay as they are, whatever the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

}  // namespace damvex
