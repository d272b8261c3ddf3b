/*
 * Checks how the public address is found and how an address is turned into a place, with a fake
 * HTTP client in place of the services. The address lookup asks four services in turn until one
 * gives a usable IPv4 address. The three place lookups are called directly, and their results, log
 * files and request URLs are compared. The service URLs and keys come from an installation file
 * that each test writes first.
 */
#include "foundation/settings/public_address.hpp"

#include <gtest/gtest.h>

#include "support/temp_root.hpp"
#include "support/text_count.hpp"

namespace damvex {
namespace {

using testing::TempRoot;
using testing::count_of;

// Each service has its own host name, so a handler can be attached to one of them by the start of
// its URL.
const char* installation = R"({
  "public_ip_httpbin_url": "http://echo.test",
  "public_ip_ipify_url": "https://ipify.test/",
  "public_ip_amazon_url": "https://checkip.test",
  "public_ip_ipinfo_url": "https://ipinfo.test",
  "ipgeolocation_url": "https://geo.test",
  "ipgeolocation_api_key": "0123456789abcdef0123456789abcdef",
  "ipinfo_url": "https://info.test",
  "ipinfo_api_key": "0123456789abcd",
  "ip2location_url": "https://i2l.test",
  "ip2location_api_key": "fedcba9876543210fedcba9876543210"
})";

HttpResponse answer(long status, std::string body) { return {status, std::move(body)}; }

TEST(PublicAddress, FirstServiceWithAnIpv4AnswerWins) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, HttpResponse>> answers;  // by URL prefix; missing: no connection
    std::string address;
    // One line is expected for each service that failed before the winner, so the count also shows
    // how far the search went.
    std::size_t failure_lines;
  };
  // The answer has to be an address as a whole: two addresses joined by a comma are refused, and
  // so is a text that merely contains one. Surrounding white space is trimmed. In the fourth case
  // the first two services have no handler, which gives two failure lines before the third
  // answers. With none answering there are four lines and the loopback address is returned.
  const Case cases[] = {
      {"the request echo", {{"http://echo.test/ip", answer(200, R"({"origin": "203.0.113.7"})")}}, "203.0.113.7", 0},
      {"an echo through a proxy is no address, ipify answers",
       {{"http://echo.test/ip", answer(200, R"({"origin": "203.0.113.7, 10.0.0.1"})")},
        {"https://ipify.test/?format=json", answer(200, R"({"ip": "198.51.100.2"})")}},
       "198.51.100.2", 1},
      {"an error status and a non-address answer move on",
       {{"http://echo.test/ip", answer(503, R"({"origin": "203.0.113.7"})")},
        {"https://ipify.test/", answer(200, "<html>")},
        {"https://checkip.test/", answer(200, "-c 1000 127.0.0.1\n")},
        {"https://ipinfo.test/ip", answer(200, " 192.0.2.44\n")}},
       "192.0.2.44", 3},
      {"plain text trimmed", {{"https://checkip.test/", answer(200, "192.0.2.9\n")}}, "192.0.2.9", 2},
      {"no service", {}, "127.0.0.1", 4},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps handlers, recorded requests and log lines from leaking into
    // the next one.
    TempRoot root;
    root.write("/etc/damvex/installation.json", installation);
    for (const auto& [prefix, response] : c.answers) {
      root.http().on(prefix, [response](const FakeHttpClient::Request&) { return response; });
    }
    EXPECT_EQ(get_public_ip(), c.address) << c.name;
    const std::string verbose = root.read("/var/www/html/verbose.log");
    EXPECT_EQ(count_of(verbose, "unbekannter Fehler bei Abfrage oeffentlichen IP v4-Adresse, Quelle: "), c.failure_lines)
        << c.name << "\n" << verbose;
    for (const auto& request : root.http().requests()) {
      // The limits for connecting and for idling are checked on each request made, including those
      // to services that failed.
      EXPECT_EQ(request.connect_timeout_s, 3.05);
      EXPECT_EQ(request.idle_timeout_s, 9.0);
      EXPECT_EQ(request.timeout_s, 0.0);
    }
  }
}

TEST(PublicAddress, AllFourServicesInOrder) {
  TempRoot root;
  root.write("/etc/damvex/installation.json", installation);
  // No handler is registered, so each service fails and the search has to go through the whole
  // list.
  EXPECT_EQ(get_public_ip(), "127.0.0.1");
  std::vector<std::string> urls;
  for (const auto& request : root.http().requests()) {
    urls.push_back(request.url);
  }
  // The paths are added to the configured base URLs. One base ends in a slash and the others do
  // not, yet the joined URLs must have exactly one there.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://echo.test/ip", "https://ipify.test/?format=json",
                                            "https://checkip.test/", "https://ipinfo.test/ip"}));
}

TEST(Geolocation, AnswersOfTheThreeServices) {
  using Lookup = GeoLocationResult (*)(const std::string&);
  struct Case {
    std::string name;
    Lookup lookup;
    // Without a body no handler is registered, which the fake client treats as a failed
    // connection.
    std::optional<std::string> body;  // none: no connection
    GeoLocationResult result;
    // The two flags tell kinds of failure apart. A missing field goes to the error log, while an
    // unreadable answer or no connection gives a line in the verbose log. A refusal sent by the
    // service itself causes neither.
    bool error_record = false;
    bool verbose_line = false;
  };
  // A result holds the success flag, country, postal code and city, with "-" for unknown. Fields
  // are read in that order and a missing one ends the reading: without a postal code the city
  // stays "-" although the answer names Wien. The services differ on empty texts: ipgeolocation
  // turns them into "-", ipinfo keeps them and still reports success.
  const Case cases[] = {
      {"ipgeolocation: an empty postal code is unknown, the city suffices", get_location_ipgeolocation,
       R"({"country_code2": "DE", "zipcode": "", "city": "Berlin"})", {true, "DE", "-", "Berlin"}},
      {"ipgeolocation: country only is not ok", get_location_ipgeolocation,
       R"({"country_code2": "DE", "zipcode": "", "city": ""})", {false, "DE", "-", "-"}},
      {"ipgeolocation refuses with a message", get_location_ipgeolocation,
       R"({"message": "Provided API key is not valid.", "country_code2": "DE"})", {false, "-", "-", "-"}},
      {"ipinfo keeps empty texts, which count as known", get_location_ipinfo,
       R"({"ip": "203.0.113.7", "country": "DE", "postal": "", "city": ""})", {true, "DE", "", ""}},
      {"ipinfo refuses a bogon", get_location_ipinfo, R"({"ip": "10.0.0.1", "bogon": true})", {false, "-", "-", "-"}},
      {"ipinfo refuses with a status", get_location_ipinfo, R"({"status": 403, "error": {}})", {false, "-", "-", "-"}},
      {"ip2location", get_location_ip2location,
       R"({"country_code": "AT", "zip_code": "1010", "city_name": "Wien"})", {true, "AT", "1010", "Wien"}},
      {"ip2location refuses with an error", get_location_ip2location, R"({"error": {"error_code": 10000}})",
       {false, "-", "-", "-"}},
      {"a missing field keeps what came before it", get_location_ip2location,
       R"({"country_code": "AT", "city_name": "Wien"})", {false, "AT", "-", "-"}, true},
      {"a postal code sent as a number is its text", get_location_ip2location,
       R"({"country_code": "AT", "zip_code": 1010, "city_name": "Wien"})", {true, "AT", "1010", "Wien"}},
      {"a field that is an object reads as missing", get_location_ip2location,
       R"({"country_code": "AT", "zip_code": "1010", "city_name": {"de": "Wien"}})", {false, "AT", "1010", "-"}, true},
      {"no JSON", get_location_ipinfo, "<html>busy</html>", {false, "-", "-", "-"}, false, true},
      {"no connection", get_location_ipgeolocation, std::nullopt, {false, "-", "-", "-"}, false, true},
  };
  for (const Case& c : cases) {
    // The checks below look at whether log files exist and what they hold, so each case needs an
    // untouched root.
    TempRoot root;
    root.write("/etc/damvex/installation.json", installation);
    if (c.body) {
      // The status is not looked at.
      root.http().on("https://", [&c](const FakeHttpClient::Request&) { return answer(404, *c.body); });
    }
    EXPECT_EQ(c.lookup("203.0.113.7"), c.result) << c.name;
    // The error log must be absent unless the case expects a record; its mere existence is the
    // signal.
    EXPECT_EQ(root.exists("/var/www/html/damvex_err.log"), c.error_record) << c.name;
    EXPECT_EQ(root.read("/var/www/html/verbose.log")
                      .find("unbekannter Fehler bei Abfrage Geraetestandort anhand der oeffentlichen IP-Adresse, Quelle: ") !=
                  std::string::npos,
              c.verbose_line)
        << c.name;
  }
}

TEST(Geolocation, RequestsCarryTheKeysEncoded) {
  TempRoot root;
  root.write("/etc/damvex/installation.json", installation);
  // The results are ignored here. With no handler the lookups fail, but their requests are still
  // recorded.
  get_location_ipgeolocation("203.0.113.7");
  get_location_ipinfo("203.0.113.7");
  get_location_ip2location("203.0.113.7");
  std::vector<std::string> urls;
  for (const auto& request : root.http().requests()) {
    urls.push_back(request.url);
    EXPECT_EQ(request.connect_timeout_s, 3.05);
    EXPECT_EQ(request.idle_timeout_s, 9.0);
  }
  // The address goes into the path for ipinfo and into the query for the other two. The text
  // searched for afterwards is the whole ipinfo key and also the start of the ipgeolocation key,
  // so one search covers both.
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://geo.test/ipgeo?apiKey=0123456789abcdef0123456789abcdef&ip=203.0.113.7",
                      "https://info.test/203.0.113.7?token=0123456789abcd",
                      "https://i2l.test/?key=fedcba9876543210fedcba9876543210&ip=203.0.113.7"}));
  // The keys stay out of every log.
  EXPECT_EQ(root.read("/var/www/html/verbose.log").find("0123456789abcd"), std::string::npos);
}

}  // namespace
}  // namespace damvex
