/*
 * Covers the pure text functions behind the outdoor values: reading a neighbour's file, decoding
 * its bytes, reading an OpenWeather answer, building the query for it and taking the host from a
 * URL. None of them needs a network or a device. Input in the wrong form raises
 * OutdoorFormatError, except in url_host, which returns no value, and in the decoder, which falls
 * back to Latin-1.
 */
#include "controller/sensors/outdoor_answers.hpp"
#include "support/checked.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace damvex {
namespace {

TEST(OutdoorFile, LinesTwoAndThreeAreReadStrictly) {
  struct Case {
    std::string text;
    std::optional<std::pair<double, double>> values;  // humidity, temperature; none: format error
  };
  // A number must fill its line and be finite. So a decimal comma, an underscore, a unit after the
  // number, nan, inf and 1e999, which overflows a double, are all format errors, as is a missing
  // or empty line. A missing newline at the end is accepted.
  const Case cases[] = {
      // As the weather-station receiver writes it.
      {"09.06.2026 10:00:00\n80.0\n12.5\n", {{80.0, 12.5}}},
      {"09.06.2026 10:00:00\n 8.0\n-3.4\n", {{8.0, -3.4}}},
      // Line 1 and further lines are not read, CR and blanks are trimmed.
      {"kaputt\r\n  55.5 \r\n\t-0.5\r\nnoch etwas\n", {{55.5, -0.5}}},
      {"\n80\n12", {{80.0, 12.0}}},
      {"09.06.2026 10:00:00\n80.0\n", std::nullopt},
      {"09.06.2026 10:00:00\n80.0\n\n", std::nullopt},
      {"", std::nullopt},
      {"x\nnan\n12.5\n", std::nullopt},
      {"x\n80.0\nnan\n", std::nullopt},
      {"x\n80.0\ninf\n", std::nullopt},
      {"x\n80.0\n1e999\n", std::nullopt},
      {"x\n80,0\n12.5\n", std::nullopt},
      {"x\n80.0\n1_2\n", std::nullopt},
      {"x\n80.0\n12.5 C\n", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.values) {
      const OutdoorFileValues v = parse_outdoor_file(c.text);
      EXPECT_EQ(v.luftfeuchtigkeit, c.values->first) << c.text;
      EXPECT_EQ(v.temperatur, c.values->second) << c.text;
    } else {
      EXPECT_THROW(parse_outdoor_file(c.text), OutdoorFormatError) << c.text;
    }
  }
}

TEST(OutdoorFile, ABodyThatIsNoUtf8IsReadAsLatin1) {
  // The literal is split because a hex escape takes every hex digit that follows, and d is one.
  const DecodedBody utf8 = decode_outdoor_body("S\xC3\xBC" "d");
  EXPECT_EQ(utf8.text, "S\xC3\xBC" "d");
  EXPECT_FALSE(utf8.latin1);
  const DecodedBody latin1 = decode_outdoor_body("S\xFC" "d\x80");
  // A lone 0xFC is no valid UTF-8, so the whole body is read byte by byte as code points: 0xFC
  // becomes C3 BC and 0x80 becomes C2 80.
  EXPECT_EQ(latin1.text, "S\xC3\xBC" "d\xC2\x80");
  EXPECT_TRUE(latin1.latin1);
}

TEST(OpenWeatherAnswer, TheCodeDecides) {
  struct Case {
    std::string body;
    std::optional<double> temperatur;
    double luftfeuchtigkeit;
    std::string cityname;
    std::string message;
  };
  // The code may be a number or a string of digits. Only a 404 passes on the service's own text,
  // and only if that is a string; otherwise the message is the code itself. Without values the
  // humidity is -1, and without a name in the answer the city is the one passed in.
  const Case cases[] = {
      {R"({"cod":200,"name":"Kiel","main":{"temp":12.5,"humidity":80}})", 12.5, 80.0, "Kiel", "200"},
      {R"({"cod":"200","main":{"temp":-3,"humidity":81.5}})", -3.0, 81.5, "Heimat", "200"},
      {R"({"cod":"404","message":"city not found"})", std::nullopt, -1, "Heimat", "city not found"},
      {R"({"cod":404})", std::nullopt, -1, "Heimat", "404"},
      {R"({"cod":404,"message":7})", std::nullopt, -1, "Heimat", "404"},
      {R"({"cod":401,"message":"Invalid API key"})", std::nullopt, -1, "Heimat", "401"},
      {R"({"cod":"429"})", std::nullopt, -1, "Heimat", "429"},
  };
  for (const Case& c : cases) {
    const OutdoorValues v = parse_openweather_answer(c.body, "Heimat");
    EXPECT_EQ(v.temperatur, c.temperatur) << c.body;
    EXPECT_EQ(v.luftfeuchtigkeit, c.luftfeuchtigkeit) << c.body;
    EXPECT_EQ(v.cityname, c.cityname) << c.body;
    EXPECT_EQ(v.message, c.message) << c.body;
  }
  // Refused are answers that are no JSON object, codes that are missing, negative, fractional,
  // null, too large or not all digits (2OO has two letters), and a 200 whose temperature or
  // humidity is missing or not a number.
  for (const char* broken : {"", "<html>Bad Gateway</html>", "[200]", R"({"message":"x"})", R"({"cod":"2OO"})",
                             R"({"cod":"-1"})", R"({"cod":200.5})", R"({"cod":null})",
                             R"({"cod":"99999999999999999999"})", R"({"cod":18446744073709551615})",
                             R"({"cod":200,"main":{"temp":"12","humidity":80}})",
                             R"({"cod":200,"main":{"humidity":80}})", R"({"cod":200,"main":[12,80]})",
                             R"({"cod":200})"}) {
    EXPECT_THROW(parse_openweather_answer(broken, "Heimat"), OutdoorFormatError) << broken;
  }
}

TEST(OpenWeatherAnswer, TheFormatErrorQuotesNothingOfTheAnswer) {
  try {
    // The text breaks off after the key, so parsing fails with the secret already read. A parser's
    // own message may quote its input and must not be passed on as it is.
    parse_openweather_answer(R"({"cod":200,"appid":"geheim", "main":)", "Heimat");
    ADD_FAILURE() << "a broken answer was read";
  } catch (const OutdoorFormatError& e) {
    EXPECT_EQ(std::string(e.what()).find("geheim"), std::string::npos) << e.what();
  }
}

TEST(OpenWeatherQuery, PostalCodeOneMeansTheCityName) {
  const HttpFields by_city = {{"q", "Kiel, Nord & S\xC3\xBC" "d,DE"}, {"appid", "k"}, {"units", "metric"}};
  const HttpFields by_zip = {{"zip", "24103,DE"}, {"appid", "k"}, {"units", "metric"}};
  EXPECT_EQ(openweather_query("1", "Kiel, Nord & S\xC3\xBC" "d", "DE", "k"), by_city);
  // The postal code is compared as a number, so 0 and 0001 select the city name just as 1 does.
  // The larger values tried here, 10 and 24103, are sent as postal codes.
  EXPECT_EQ(openweather_query("0", "Kiel, Nord & S\xC3\xBC" "d", "DE", "k"), by_city);
  EXPECT_EQ(openweather_query("0001", "Kiel, Nord & S\xC3\xBC" "d", "DE", "k"), by_city);
  EXPECT_EQ(openweather_query("24103", "Kiel", "DE", "k"), by_zip);
  EXPECT_EQ(testing::first_of(openweather_query("10", "Kiel", "DE", "k")),
            (std::pair<std::string, std::string>{"zip", "10,DE"}));
  for (const char* zip : {"", "-5", "24 103", "1e3", "abc"}) {
    EXPECT_THROW(openweather_query(zip, "Kiel", "DE", "k"), OutdoorFormatError) << zip;
  }
}

TEST(OutdoorUrl, HostOfTheUrl) {
  // The host is what follows the double slash, without user, port, brackets, path and query, and
  // in lower case. Text without a double slash has no host, even if it looks like one.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://nachbar.test/aktualwerte_outdoor.dat", "nachbar.test"},
      {"http://Nachbar.TEST:8080/x", "nachbar.test"},
      {"http://user:pw@192.168.1.7/", "192.168.1.7"},
      {"https://[fe80::1]:443/", "fe80::1"},
      {"http://192.168.1.7?x=/", "192.168.1.7"},
      {"//nachbar.test/", "nachbar.test"},
      {"nachbar.test", std::nullopt},
      {"nachbar.test/aktualwerte_outdoor.dat", std::nullopt},
      {"http:///aktualwerte_outdoor.dat", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, host] : cases) {
    EXPECT_EQ(url_host(url), host) << url;
  }
}

}  // namespace
}  // namespace damvex
