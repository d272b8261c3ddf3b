/*
 * Fetches outdoor values from a neighbour device and from OpenWeather, against local servers with
 * the real HTTP client or against the fake client. Both sources take the same path: a short try,
 * then a ping to the host, then a long try only if the ping was answered. When that brings
 * nothing, a cached reading up to an hour old is returned, otherwise an empty one. The caches and
 * wlan_down are globals, so the fixture resets them before each test. The log lines checked tell
 * which branch was taken.
 */
#include "controller/sensors/outdoor_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/device/network_state.hpp"
#include "platform/linux/linux_http_client.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/local_http_server.hpp"
#include "support/smtp_test_server.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LocalHttpServer;

constexpr const char* outdoor_file = "10.06.2026 09:14:00\n80.0\n12.5\n";
constexpr const char* ping_answers = "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.1 ms\n";
constexpr const char* ping_silent = "1 packets transmitted, 0 received, 100% packet loss\n";

class OutdoorTest : public testing::LifecycleTest {
 protected:
  OutdoorTest() {
    wlan_down = false;
    outdoor_cache = {};
    // This message is what a caller gets when OpenWeather has neither an answer nor a usable
    // cache.
    openweather_cache = {.message = "err"};
  }
  // The client is a member of this class and is destroyed before the base with its root, so the
  // platform must drop its pointer first.
  ~OutdoorTest() override { root.fake().use_http_client(nullptr); }

  double now_s() {
    // Cache stamps are seconds of the fake wall clock, so a test sets an exact age by subtracting
    // from this value.
    return std::chrono::duration<double>(root.clock().wall().time_since_epoch()).count();
  }
  void ping_gets(bool answer) {
    // Sets output and exit code together, as ping itself does: 0 with an answer, 1 without.
    root.runner().on("ping", {.out = answer ? ping_answers : ping_silent, .rc = answer ? 0 : 1});
  }
  std::vector<std::string> pinged() {
    std::vector<std::string> targets;
    for (const auto& call : root.runner().calls_of("ping")) {
      // The target is the last argument of the ping command.
      targets.push_back(testing::last_of(call.args()));
    }
    return targets;
  }
  // Opt-in: tests that don't call this stay on the fake client and open no connection.
  void use_real_client() { root.fake().use_http_client(&http); }

  LinuxHttpClient http;
};

// ---- the neighbour's outdoor file

class NeighbourOutdoor : public OutdoorTest {};

TEST_F(NeighbourOutdoor, AFileInTheWrongFormGivesTheCacheWithoutPingOrSecondTry) {
  use_real_client();
  // One body lacks the temperature line, the other has a value that is not finite. Both arrive
  // with a good status, so the neighbour is reachable and another try would bring the same text.
  for (const char* body : {"10.06.2026 09:14:00\n80.0\n", "10.06.2026 09:14:00\n80.0\nnan\n"}) {
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(std::string(body) + (cached ? " with cache" : ""));
      outdoor_cache = {};
      if (cached) {
        outdoor_cache = {.temperatur = 4.5, .humidity = 70.0, .ts = now_s() - 10};
      }
      // A new server for each case, so its request count starts at zero.
      LocalHttpServer server([&](const HttpExchange&) { return HttpReply{.body = body, .content_type = "text/plain"}; });
      const OutdoorValues v = fetch_damvex_outdoor_values(server.url() + "/aktualwerte_outdoor.dat");
      EXPECT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(v.temperatur, cached ? std::optional<double>(4.5) : std::nullopt);
      // -1 is the mark for no humidity, while a missing temperature is an empty optional.
      EXPECT_EQ(v.luftfeuchtigkeit, cached ? 70.0 : -1.0);
      EXPECT_TRUE(logged(std::string("Parsing/Datenformat-Fehler bei Abfrage Aussenmesswerte") +
                         (cached ? " - nutze letzte gültige Aussenwerte aus Cache (Alter=10s)" : " - kein Cache vorhanden")))
          << verbose();
    }
  }
  EXPECT_TRUE(pinged().empty());
}

TEST_F(NeighbourOutdoor, ALateAnswerTimesOutInTheShortTryAndComesInTheLongOne) {
  use_real_client();
  ping_gets(true);
  int seen = 0;
  LocalHttpServer server([&](const HttpExchange&) {
    // Only the first request is delayed; the second is answered at once, so success depends on the
    // long try being made at all.
    return HttpReply{.body = outdoor_file, .content_type = "text/plain", .delay_s = ++seen == 1 ? 6.0 : 0.0};
  });
  const OutdoorValues v = fetch_damvex_outdoor_values(server.url() + "/aktualwerte_outdoor.dat");
  EXPECT_EQ(v.temperatur, 12.5);
  EXPECT_EQ(v.luftfeuchtigkeit, 80.0);
  EXPECT_EQ(outdoor_cache.temperatur, 12.5);
  EXPECT_EQ(outdoor_cache.humidity, 80.0);
  // A successful fetch stamps the cache with the current time, from which later ages are counted.
  EXPECT_EQ(outdoor_cache.ts, now_s());
  // The short try gave up after its 3 s, before the answer's 6 s: had it waited longer, the first
  // request would have brought the values. No bound on the real time, which a loaded host stretches.
  EXPECT_EQ(server.requests().size(), 2u);
  // An answered first echo is enough, so there is one ping call here, against two when the target
  // stays silent.
  EXPECT_THAT(pinged(), ElementsAre("127.0.0.1"));
  EXPECT_TRUE(logged("1. Versuch fehlgeschlagen (Timeout)")) << verbose();
  EXPECT_TRUE(logged("Abfrage Aussenmesswerte im 2. Versuch erfolgreich")) << verbose();
  EXPECT_TRUE(logged("Aussentemperatur (Nachbargerät) = 12.5 C, Aussenluftfeuchtigkeit = 80.0%"));
}

TEST_F(NeighbourOutdoor, AnErrorStatusAndASilentPingGiveTheCache) {
  use_real_client();
  ping_gets(false);
  outdoor_cache = {.temperatur = 4.5, .humidity = 70.0, .ts = now_s() - 100};
  // The body is a valid file on purpose: the status alone must make the try fail.
  LocalHttpServer server([](const HttpExchange&) { return HttpReply{.status = 500, .body = outdoor_file}; });
  const OutdoorValues v = fetch_damvex_outdoor_values(server.url() + "/aktualwerte_outdoor.dat");
  EXPECT_EQ(v.temperatur, 4.5);
  EXPECT_EQ(v.luftfeuchtigkeit, 70.0);
  // No second request, because the silent ping rules out the long try.
  EXPECT_EQ(server.requests().size(), 1u);
  // The "normal" ping: one echo, then four more.
  EXPECT_THAT(pinged(), ElementsAre("127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(logged("1. Versuch fehlgeschlagen (HTTP-Fehler): HTTP-Status 500")) << verbose();
  EXPECT_TRUE(logged("Ping-Test zum Outdoor-Ziel fehlgeschlagen oder übersprungen, langer Abrufversuch übersprungen"
                     " - nutze letzte gültige Aussenwerte aus Cache (Alter=100s)"))
      << verbose();
}

TEST_F(NeighbourOutdoor, WithoutAPingTargetThereIsNoPing) {
  // Fake client and fake resolver: no real name look-up runs.
  root.http().on("http://nachbar.invalid/", [](const FakeHttpClient::Request&) -> HttpResponse {
    throw HttpError(HttpError::Kind::resolve, "Could not resolve host: nachbar.invalid");
  });
  ping_gets(true);
  const OutdoorValues v = fetch_damvex_outdoor_values("http://nachbar.invalid/aktualwerte_outdoor.dat");
  EXPECT_FALSE(v.temperatur);
  EXPECT_EQ(v.luftfeuchtigkeit, -1);
  // The look-up serves the ping target. Since it finds no address, the ping is skipped although
  // the scripted one would answer.
  EXPECT_THAT(root.resolver().lookups(), ElementsAre("nachbar.invalid"));
  EXPECT_TRUE(logged("1. Versuch fehlgeschlagen (Namensauflösung fehlgeschlagen)")) << verbose();
  EXPECT_TRUE(logged("Ping-Test zum Outdoor-Ziel fehlgeschlagen oder übersprungen, langer Abrufversuch übersprungen"
                     " - kein Cache vorhanden"));

  // A URL with no host and slashes in it names no target at all.
  fetch_damvex_outdoor_values("nachbar/aktualwerte_outdoor.dat");
  EXPECT_TRUE(logged("Ping-Test übersprungen, kein gültiges Ping-Ziel aus URL ableitbar (nachbar/aktualwerte_outdoor.dat)"))
      << verbose();
  EXPECT_TRUE(pinged().empty());
  // One short try for each of the two fetches, and no long one.
  EXPECT_EQ(root.http().requests().size(), 2u);
}

// ---- the cache rule, shared by both sources

struct CacheCase {
  const char* name;
  bool cached;
  double age_s;
  double humidity;
  // Whether the cached values are returned or the empty result.
  bool served;
  std::string text;  // after the reason
};

TEST_F(OutdoorTest, TheCacheServesForAnHourAfterAFailedFetch) {
  ping_gets(false);
  // The age is cut to whole seconds before it is compared with 3600: 3600.75 counts as 3600 and is
  // served, 3601 is not. A negative age, after the clock was set back, passes as well. A cached
  // humidity of -1 means there is no usable value, however fresh the entry is. The # stands for
  // the source's own word and is filled in below.
  const CacheCase cases[] = {
      {"an hour old", true, 3600, 70.0, true, " - nutze letzte gültige # aus Cache (Alter=3600s)"},
      {"a second older", true, 3601, 70.0, false, " - Cache zu alt oder ungueltig (Alter=3601s)"},
      {"part of a second older", true, 3600.75, 70.0, true, " - nutze letzte gültige # aus Cache (Alter=3600s)"},
      {"without humidity", true, 10, -1, false, " - Cache zu alt oder ungueltig (Alter=10s)"},
      {"clock stepped back", true, -30, 70.0, true, " - nutze letzte gültige # aus Cache (Alter=-30s)"},
      {"none", false, 0, 0, false, " - kein Cache vorhanden"},
  };
  struct Source {
    const char* name;
    // A reference, so that the loop fills and empties the global cache which the fetch reads.
    OutdoorCache& cache;
    std::string values_word;
    std::function<OutdoorValues()> fetch;
    std::string reason;  // a refused connection, then a silent ping
    std::string wlan_reason;
  };
  const Source sources[] = {
      {"neighbour", outdoor_cache, "Aussenwerte", [] { return fetch_damvex_outdoor_values("http://nachbar.test/"); },
       "Ping-Test zum Outdoor-Ziel fehlgeschlagen oder übersprungen, langer Abrufversuch übersprungen",
       "WLAN als down markiert, Abfrage Aussenmesswerte übersprungen"},
      {"OpenWeather", openweather_cache, "OpenWeather-Werte",
       [] { return fetch_openweather_outdoor_values("24103", "Kiel", "DE", "0123456789abcdef0123456789abcdef"); },
       "Ping-Test fehlgeschlagen, langer OpenWeather-Abrufversuch übersprungen",
       "WLAN als down markiert, OpenWeather-Abfrage übersprungen"},
  };
  // Both names get an address, so the ping really runs and its silence, not a failed look-up, is
  // the reason for skipping the long try.
  root.resolver().set("nachbar.test", {"192.0.2.10"});
  root.resolver().set("api.openweathermap.org", {"192.0.2.20"});
  for (const Source& source : sources) {
    for (const CacheCase& c : cases) {
      for (const bool down : {false, true}) {
        SCOPED_TRACE(std::string(source.name) + ", " + c.name + (down ? ", WLAN down" : ""));
        wlan_down = down;
        // Emptied for each round, since several cases expect the same line and an old one would
        // match.
        root.write("/var/www/html/verbose.log", "");
        source.cache = {};
        if (c.cached) {
          source.cache = {.temperatur = 4.5, .humidity = c.humidity, .cityname = "Kiel", .message = "200",
                          .ts = now_s() - c.age_s};
        }
        const std::size_t requests = root.http().requests().size();
        const OutdoorValues v = source.fetch();
        // With the WLAN marked down the fetch goes straight to the cache; otherwise it makes the
        // short try only.
        EXPECT_EQ(root.http().requests().size(), requests + (down ? 0 : 1));
        EXPECT_EQ(v.temperatur, c.served ? std::optional<double>(4.5) : std::nullopt);
        EXPECT_EQ(v.luftfeuchtigkeit, c.served ? c.humidity : -1);
        std::string text = c.text;
        // Lines without the mark are the same for both sources and stay as they are.
        if (const std::size_t hash = text.find('#'); hash != std::string::npos) {
          text.replace(hash, 1, source.values_word);
        }
        EXPECT_TRUE(logged((down ? source.wlan_reason : source.reason) + text)) << verbose();
      }
    }
  }
}

// ---- OpenWeather over HTTPS

constexpr const char* apikey = "0123456789abcdef0123456789abcdef";

class OpenWeather : public OutdoorTest {
 protected:
  // This client accepts certificates of the test authority only. It replaces the platform's client
  // for all tests of this class.
  OpenWeather() : tls_client(certificates.ca_file) { root.fake().use_http_client(&tls_client); }

  // Runs after each test of this class, so every way a fetch can end, failures included, is
  // followed by a search of the device's files for the key.
  ~OpenWeather() override {
    // The key travels in the request only: no file of the device holds it but the installation's.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.dir())) {
      if (!entry.is_regular_file() || entry.path() == root.path("/etc/damvex/installation.json")) {
        continue;
      }
      // Read as raw bytes and in full, because the key could stand anywhere in a file of any
      // format.
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      EXPECT_EQ(content.str().find(apikey), std::string::npos) << entry.path();
    }
  }

  // The installation points the service at `server`.
  void service_at(const LocalHttpServer& server) {
    // Address and key both come from this file. It has to be written before the fetch, and again
    // for each new server, whose URL differs.
    root.write("/etc/damvex/installation.json",
               R"({"openweather_url": ")" + server.url() + R"(/", "openweather_apikey": ")" + apikey + R"("})");
  }
  static OutdoorValues fetch(const std::string& zip = "24103", const std::string& city = "Kiel") {
    // The key is taken from the installation file, as in the running program, and not from the
    // constant.
    return fetch_openweather_outdoor_values(zip, city, "DE", openweather_apikey());
  }
  LocalHttpServer serving(std::function<HttpReply(const HttpExchange&)> handler, bool rogue = false) {
    // The rogue identity has a certificate that the client's authority did not issue; the server
    // works the same otherwise.
    return LocalHttpServer(std::move(handler), rogue ? testing::TlsIdentity{certificates.rogue_cert, certificates.rogue_key}
                                                     : testing::TlsIdentity{certificates.server_cert, certificates.server_key});
  }

  testing::TestCertificates certificates;
  LinuxHttpClient tls_client;
};

HttpReply weather(int status, std::string body) { return HttpReply{.status = status, .body = std::move(body)}; }

TEST_F(OpenWeather, TheCodeDecidesAndOnlyValuesAreCached) {
  // The stamp of 1.0 and the odd city name make any overwriting visible.
  const OutdoorCache before{.temperatur = 4.5, .humidity = 70.0, .cityname = "Alt", .message = "200", .ts = 1.0};
  struct Case {
    int status;
    std::string body;
    std::optional<double> temperatur;
    double humidity;
    std::string cityname;
    std::string message;
    bool cached;
  };
  const Case cases[] = {
      {404, R"({"cod":"404","message":"city not found"})", std::nullopt, -1, "Kiel", "city not found", false},
      {401, R"({"cod":401,"message":"Invalid API key."})", std::nullopt, -1, "Kiel", "401", false},
      {200, R"({"cod":200,"name":"Kiel-Mitte","main":{"temp":12.5,"humidity":80}})", 12.5, 80.0, "Kiel-Mitte", "200",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    openweather_cache = before;
    LocalHttpServer server = serving([&](const HttpExchange&) { return weather(c.status, c.body); });
    service_at(server);
    const OutdoorValues v = fetch();
    EXPECT_EQ(v.temperatur, c.temperatur);
    EXPECT_EQ(v.luftfeuchtigkeit, c.humidity);
    EXPECT_EQ(v.cityname, c.cityname);
    EXPECT_EQ(v.message, c.message);
    // An HTTP error status does not fail the try here, unlike with the neighbour: a 404 or 401
    // with a readable code is a final answer, so there is neither a ping nor a second request.
    EXPECT_EQ(server.requests().size(), 1u);
    if (c.cached) {
      EXPECT_EQ(openweather_cache.temperatur, 12.5);
      EXPECT_EQ(openweather_cache.humidity, 80.0);
      EXPECT_EQ(openweather_cache.cityname, "Kiel-Mitte");
      EXPECT_EQ(openweather_cache.message, "200");
      EXPECT_EQ(openweather_cache.ts, now_s());
    } else {
      // An answer without values leaves the older reading in place, so it can still serve a later
      // failure.
      EXPECT_EQ(openweather_cache.temperatur, before.temperatur);
      EXPECT_EQ(openweather_cache.cityname, before.cityname);
      EXPECT_EQ(openweather_cache.ts, before.ts);
    }
  }
  EXPECT_TRUE(pinged().empty());
}

// Text that is no JSON may come from a gateway in between, so it counts as a failed try and leads
// to the ping and the long try. With the neighbour's file a format error ends the fetch at once.
TEST_F(OpenWeather, AnAnswerThatIsNoJsonFailsTheShortTry) {
  ping_gets(true);
  int seen = 0;
  LocalHttpServer server = serving([&](const HttpExchange&) {
    return ++seen == 1 ? weather(502, "<html>Bad Gateway</html>")
                       : weather(200, R"({"cod":200,"name":"Kiel","main":{"temp":-3.5,"humidity":91.5}})");
  });
  service_at(server);
  const OutdoorValues v = fetch();
  EXPECT_EQ(v.temperatur, -3.5);
  EXPECT_EQ(v.luftfeuchtigkeit, 91.5);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_THAT(pinged(), ElementsAre("127.0.0.1"));
  EXPECT_TRUE(logged("1. Versuch fehlgeschlagen (Datenformat-Fehler): Antwort ist kein JSON")) << verbose();
  EXPECT_TRUE(logged("Abfrage im 2. Versuch erfolgreich")) << verbose();
  EXPECT_EQ(openweather_cache.temperatur, -3.5);
}

TEST_F(OpenWeather, TheQueryNamesThePlaceAndTheKey) {
  struct Case {
    std::string zip;
    std::string city;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {"1", "Kiel, Nord & S\xC3\xBC" "d",
       {{"q", "Kiel, Nord & S\xC3\xBC" "d,DE"}, {"appid", apikey}, {"units", "metric"}}},
      {"24103", "Kiel", {{"zip", "24103,DE"}, {"appid", apikey}, {"units", "metric"}}},
  };
  for (const Case& c : cases) {
    // The 404 is final after one request, so the request examined below is the only one.
    LocalHttpServer server = serving([](const HttpExchange&) { return weather(404, R"({"cod":"404"})"); });
    service_at(server);
    fetch(c.zip, c.city);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].path, "/data/2.5/weather");
    // The fields are compared as a map, so their order doesn't matter. The city contains an
    // ampersand, which must be escaped in the URL; otherwise it would split the value into two
    // fields.
    EXPECT_EQ(server.requests()[0].query_fields(), c.fields) << server.requests()[0].query;
  }
}

TEST_F(OpenWeather, ARogueCertificateFailsTheTry) {
  ping_gets(false);
  LocalHttpServer server = serving([](const HttpExchange&) { return weather(200, R"({"cod":200})"); }, true);
  service_at(server);
  const OutdoorValues v = fetch();
  EXPECT_FALSE(v.temperatur);
  // The message from the reset cache, since no answer was ever read.
  EXPECT_EQ(v.message, "err");
  // The handshake fails before any HTTP is sent, so the key in the query never reaches the server.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(logged("1. Versuch fehlgeschlagen (Verbindungsfehler): Host 127.0.0.1")) << verbose();
  EXPECT_TRUE(logged("Ping-Test fehlgeschlagen, langer OpenWeather-Abrufversuch übersprungen - kein Cache vorhanden"));
  // Two calls for one silent target: the first echo and the repeat with four more.
  EXPECT_THAT(pinged(), ElementsAre("127.0.0.1", "127.0.0.1"));
}

}  // namespace
}  // namespace damvex
