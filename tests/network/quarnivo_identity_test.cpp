/*
 * Covers both sides of the identity exchange: publishing this device's JSON document into the web
 * root, and judging the document a peer serves. The publishing tests set the device's global
 * values or the heartbeat, then read the written file back. The judging tests share one clock
 * time, one expected device id and peer_document, which builds a valid document that a case can
 * alter. PeerIdentityCheck sends such documents through the real client and a local server, while
 * the confirmation tests use fake clients to count and time the repeated requests.
 */
#include "network/quarnivo_identity.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/version.hpp"
#include "foundation/process/threads.hpp"
#include "network/neighbour_discovery.hpp"
#include "platform/linux/linux_http_client.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::gzip;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LocalHttpServer;
using testing::RootTest;

class QuarnivoIdentity : public RootTest {};

// A serial of nothing but zeros counts as missing, like an empty one, and the MAC address takes
// its place. Either source is put in lower case, and blanks around the MAC address are dropped: "
// b827eb001122\n" becomes qv-b827eb001122.
TEST_F(QuarnivoIdentity, TheDeviceIdComesFromTheSerialOrElseTheMacAddress) {
  struct Case {
    const char* serial;
    const char* mac;
    const char* id;
  };
  const Case cases[] = {
      {"00000000ABCDEF12", "b827eb001122", "qv-00000000abcdef12"},
      {"0000000000000000", "B827EB001122", "qv-b827eb001122"},
      {"", " b827eb001122\n", "qv-b827eb001122"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    sn_hex.set(c.serial);
    mac_hex.set(c.mac);
    EXPECT_EQ(get_quarnivo_device_id(), c.id);
  }
}

TEST_F(QuarnivoIdentity, TheDocumentIsOneCompactAsciiLineInItsKeyOrder) {
  sn_hex.set("00000000abcdef12");
  self_ip_hostname.set("küche.local");
  // The extra 900 ms must be cut off, not rounded: the heartbeat below is 1773151500 and not
  // 1773151501.
  root.clock().set_wall(WallTime{std::chrono::seconds{1773151500}} + std::chrono::milliseconds{900});

  EXPECT_TRUE(publish_quarnivo_identity());

  const std::string expected_front = R"({"schema":1,"product":"Quarnivo","protocol":"1","device_id":"qv-00000000abcdef12",)"
                                     R"("hostname":"k\u00fcche.local","version":")" +
                                     version + R"(","boot_id":")";
  const std::string text = root.read("/var/www/html/quarnivo_identity.json");
  // Asserted, since the boot id is cut out by the length of this front part.
  ASSERT_TRUE(text.starts_with(expected_front)) << text;
  EXPECT_TRUE(text.ends_with(R"(","heartbeat":1773151500})"
                             "\n"))
      << text;
  const std::string boot_id = text.substr(expected_front.size(), 36);
  // A version-4 UUID in its canonical form.
  for (std::size_t i = 0; i < boot_id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? boot_id[i] == '-' : std::string_view("0123456789abcdef").find(boot_id[i]) != std::string_view::npos)
        << boot_id;
  }
  // Index 14 holds the version digit, and the digit at index 19 carries the variant, whose top
  // bits 10 allow 8 to b.
  EXPECT_EQ(boot_id[14], '4') << boot_id;
  EXPECT_NE(std::string_view("89ab").find(boot_id[19]), std::string_view::npos) << boot_id;
  EXPECT_EQ(boot_id, quarnivo_boot_id());

  // A given heartbeat replaces the clock's; the boot id stays for the life of the program.
  EXPECT_TRUE(publish_quarnivo_identity(1700000000.7));
  const std::string again = root.read("/var/www/html/quarnivo_identity.json");
  EXPECT_TRUE(again.ends_with(R"("heartbeat":1700000000})"
                              "\n"));
  EXPECT_NE(again.find(boot_id), std::string::npos);
}

TEST_F(QuarnivoIdentity, AFailedWriteIsLoggedAndKeepsTheLastDocument) {
  EXPECT_TRUE(publish_quarnivo_identity(1700000000));
  const std::string before = root.read("/var/www/html/quarnivo_identity.json");
  // Failing just the rename shows that the new text is first written elsewhere and then moved over
  // the old file, so readers keep a whole document.
  root.fs().fail_rename_to(root.path("/var/www/html/quarnivo_identity.json"), EIO);

  EXPECT_FALSE(publish_quarnivo_identity(1700000060));

  EXPECT_EQ(root.read("/var/www/html/quarnivo_identity.json"), before);
  const std::string verbose = root.read("/var/www/html/verbose.log");
  EXPECT_NE(verbose.find("[Quarnivo identity] : Schreiben fehlgeschlagen: damvex::Error: Atomisches Schreiben"),
            std::string::npos)
      << verbose;
}

// The peer's clock and the expected peer.
constexpr std::int64_t now_s = 1700000060;
const std::string peer_id = "qv-00000000feedbeef";

// A peer's document as the program writes it, with its heartbeat `age_s` old and the changes given.
std::string peer_document(std::int64_t age_s, const nlohmann::ordered_json& changes = nlohmann::ordered_json::object()) {
  // A negative age puts the heartbeat in the future: -300 gives 1700000360.
  nlohmann::ordered_json document = {{"schema", 1},          {"product", "Quarnivo"},
                                     {"protocol", "1"},      {"device_id", peer_id},
                                     {"hostname", "keller"}, {"version", "2.3.1"},
                                     {"boot_id", "3f2b8c1e-0d4a-4b7e-9c61-5a0e2f4d7b19"},
                                     {"heartbeat", now_s - age_s}};
  // A null in the changes removes the key, so a case can test a missing field, but not one that is
  // present with the value null. Other values replace the field or add a new one.
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      document.erase(key);
    } else {
      document[key] = value;
    }
  }
  return document.dump() + "\n";
}

// The document padded with blanks before its newline to exactly `size` bytes.
std::string sized_document(std::size_t size) {
  std::string text = peer_document(0);
  // The blanks go between the closing brace and the newline, where JSON allows them, so the
  // document stays valid. The size must not be below the unpadded length, because the subtraction
  // is unsigned and would wrap.
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

class PeerIdentityCheck : public RootTest {
 protected:
  PeerIdentityCheck()
      : server_([this](const HttpExchange&) {
          // The server may call this from a thread of its own while the test sets the next reply.
          std::lock_guard lock(mutex_);
          return reply_;
        }),
        http_("", {"192.168.1.30:80:127.0.0.1:" + server_.url().substr(server_.url().rfind(':') + 1)}) {
    root.clock().set_wall(WallTime{std::chrono::seconds{now_s}});
    root.fake().use_http_client(&http_);
  }
  // The destructor body runs before the members are destroyed, so the root lets go of http_ while
  // it still exists.
  ~PeerIdentityCheck() override { root.fake().use_http_client(nullptr); }

  void answer(HttpReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  // The order of declaration matters: the handler uses mutex_ and reply_, so they must be built
  // before server_ and outlive it, and http_ needs the port of server_.
  std::mutex mutex_;
  HttpReply reply_;
  LocalHttpServer server_;
  LinuxHttpClient http_;
};

// The limits are tested on both sides: 180 s old, 300 s ahead and 4096 bytes still pass, one more
// fails. Types matter too: schema 1.0 passes but true and "1" do not, while protocol may be the
// text "1" or the number 1 but not 1.0. A heartbeat may be a number or a text of digits, and its
// fraction is dropped.
TEST_F(PeerIdentityCheck, APeersDocumentIsJudgedStepByStep) {
  const auto gzipped = [](const std::string& body) {
    return HttpReply{.body = gzip(body), .headers = {{"Content-Encoding", "gzip"}}};
  };
  const auto plain = [](const std::string& body) { return HttpReply{.body = body}; };
  // A Latin-1 host name: bytes that are no UTF-8, which the JSON reader alone would repair.
  std::string latin1_document = peer_document(0, {{"hostname", "kXche"}});
  // The byte goes in after dump(), which would throw on a string that is not UTF-8.
  latin1_document[latin1_document.find("kXche") + 1] = '\xFC';
  const struct Case {
    const char* name;
    HttpReply reply;
    std::string status;
    std::string detail;  // whole, or the start when it ends in "*"
    // Seconds since the heartbeat, negative if it lies ahead. The detail shows 0 for a heartbeat
    // 300 s ahead, while this stays -300. None where the check ends without a usable heartbeat.
    std::optional<std::int64_t> age;
    std::string ip = "192.168.1.30";
    std::string path = "/quarnivo_identity.json";
    // 0 where the path or the address is refused before a request is sent. A redirect counts 1, as
    // it is not followed.
    std::size_t requests = 1;
  } cases[] = {
      {"180 s old", plain(peer_document(180)), "alive", "Identity und Heartbeat gueltig (Alter=180s)", 180},
      {"181 s old", plain(peer_document(181)), "program_stale", "Heartbeat seit 181s veraltet", 181},
      {"300 s ahead", plain(peer_document(-300)), "alive", "Identity und Heartbeat gueltig (Alter=0s)", -300},
      {"301 s ahead", plain(peer_document(-301)), "program_stale", "Heartbeat liegt 301s in der Zukunft", -301},
      {"4096 bytes", plain(sized_document(4096)), "alive", "Identity und Heartbeat gueltig (Alter=0s)", 0},
      {"4097 bytes", plain(sized_document(4097)), "invalid", "Antwort groesser als 4096 Byte", std::nullopt},
      {"4097 bytes chunked", HttpReply{.body = sized_document(4097), .chunked = true}, "invalid",
       "Antwort groesser als 4096 Byte", std::nullopt},
      {"gzip of 4000 bytes", gzipped(sized_document(4000)), "alive", "Identity und Heartbeat gueltig (Alter=0s)", 0},
      {"a redirect", HttpReply{.status = 301, .headers = {{"Location", "http://192.168.1.30/x.json"}}},
       "unreachable", "HTTP 301", std::nullopt},
      {"a 404", HttpReply{.status = 404}, "unreachable", "HTTP 404", std::nullopt},
      {"another path", plain(peer_document(0)), "unsupported", "unbekannter identity_path '/other.json'",
       std::nullopt, "192.168.1.30", "/other.json", 0},
      {"the default path", plain(peer_document(0)), "alive", "Identity und Heartbeat gueltig (Alter=0s)", 0,
       "192.168.1.30", "", 1},
      {"another device", plain(peer_document(0, {{"device_id", "qv-b827eb001122"}})), "identity_mismatch",
       "erwartet=" + peer_id + ", erhalten=qv-b827eb001122", std::nullopt},
      {"an empty device id", plain(peer_document(0, {{"device_id", ""}})), "identity_mismatch",
       "erwartet=" + peer_id + ", erhalten=<leer>", std::nullopt},
      {"no device id", plain(peer_document(0, {{"device_id", nullptr}})), "identity_mismatch",
       "erwartet=" + peer_id + ", erhalten=<leer>", std::nullopt},
      {"schema 2", plain(peer_document(0, {{"schema", 2}})), "invalid", "Identity-Schema 2 nicht unterstuetzt",
       std::nullopt},
      {"schema true", plain(peer_document(0, {{"schema", true}})), "invalid",
       "Identity-Schema true nicht unterstuetzt", std::nullopt},
      {"schema \"1\"", plain(peer_document(0, {{"schema", "1"}})), "invalid",
       "Identity-Schema \"1\" nicht unterstuetzt", std::nullopt},
      {"no schema", plain(peer_document(0, {{"schema", nullptr}})), "invalid",
       "Identity-Schema null nicht unterstuetzt", std::nullopt},
      {"schema 1.0", plain(peer_document(0, {{"schema", 1.0}})), "alive", "Identity und Heartbeat gueltig (Alter=0s)",
       0},
      {"another product", plain(peer_document(0, {{"product", "quarnivo"}})), "invalid",
       "Produkt oder Protokoll stimmt nicht", std::nullopt},
      {"protocol 2", plain(peer_document(0, {{"protocol", "2"}})), "invalid", "Produkt oder Protokoll stimmt nicht",
       std::nullopt},
      {"protocol 1.0", plain(peer_document(0, {{"protocol", 1.0}})), "invalid",
       "Produkt oder Protokoll stimmt nicht", std::nullopt},
      {"protocol as a number", plain(peer_document(0, {{"protocol", 1}})), "alive",
       "Identity und Heartbeat gueltig (Alter=0s)", 0},
      {"no heartbeat", plain(peer_document(0, {{"heartbeat", nullptr}})), "program_stale",
       "Heartbeat fehlt oder ist ungueltig", std::nullopt},
      {"heartbeat true", plain(peer_document(0, {{"heartbeat", true}})), "program_stale",
       "Heartbeat fehlt oder ist ungueltig", std::nullopt},
      {"heartbeat \"17e8\"", plain(peer_document(0, {{"heartbeat", "17e8"}})), "program_stale",
       "Heartbeat fehlt oder ist ungueltig", std::nullopt},
      {"heartbeat \"1700000000\"", plain(peer_document(0, {{"heartbeat", "1700000000"}})), "alive",
       "Identity und Heartbeat gueltig (Alter=60s)", 60},
      {"heartbeat 1.7e9", plain(peer_document(0, {{"heartbeat", 1.7e9}})), "alive",
       "Identity und Heartbeat gueltig (Alter=60s)", 60},
      {"heartbeat with a fraction", plain(peer_document(0, {{"heartbeat", 1700000000.9}})), "alive",
       "Identity und Heartbeat gueltig (Alter=60s)", 60},
      {"a JSON array", plain("[1, 2]"), "invalid", "JSON ist kein Objekt", std::nullopt},
      // The parser's message, which quotes the peer's bytes, stays out of the detail.
      {"not JSON", plain("<html>Index</html>"), "unreachable", "damvex::Error: Antwort ist kein gueltiges JSON (Byte 1)",
       std::nullopt},
      {"not UTF-8", plain(latin1_document), "unreachable",
       "damvex::Error: Antwort ist kein gueltiges UTF-8", std::nullopt},
      {"three numbers", plain(peer_document(0)), "unreachable", "damvex::Error: '192.168.1' ist keine IPv4-Adresse",
       std::nullopt, "192.168.1", "/quarnivo_identity.json", 0},
  };
  // The server keeps its list through all cases, so the expected count is a running total.
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    const IdentityCheckResult result = _check_quarnivo_identity(c.ip, peer_id, c.path);
    EXPECT_EQ(result.status, c.status);
    if (c.detail.ends_with('*')) {
      EXPECT_TRUE(result.detail.starts_with(c.detail.substr(0, c.detail.size() - 1))) << result.detail;
    } else {
      EXPECT_EQ(result.detail, c.detail);
    }
    EXPECT_EQ(result.heartbeat_age_s, c.age);
    // The result carries the document even for another device or an old heartbeat; with invalid,
    // unreachable and unsupported it carries none.
    const bool with_data =
        c.status == "alive" || c.status == "program_stale" || c.status == "identity_mismatch";
    ASSERT_EQ(result.data.has_value(), with_data);
    if (with_data) {
      EXPECT_EQ(result.data->value("product", ""), "Quarnivo");
    }
    requests += c.requests;
    EXPECT_EQ(server_.requests().size(), requests);
  }

  // Every request asks past any cache with a fresh nonce.
  std::set<std::string> nonces;
  for (const HttpExchange& seen : server_.requests()) {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/quarnivo_identity.json");
    EXPECT_EQ(seen.headers.at("host"), "192.168.1.30");
    EXPECT_EQ(seen.headers.at("user-agent"), "Quarnivo-Identity/" + version);
    EXPECT_EQ(seen.headers.at("cache-control"), "no-cache, no-store");
    EXPECT_EQ(seen.headers.at("pragma"), "no-cache");
    const std::string nonce = seen.query_fields().at("nonce");
    EXPECT_EQ(nonce.size(), 8u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    nonces.insert(nonce);
  }
  // The set drops repeats, so equal sizes mean that no nonce was used twice.
  EXPECT_EQ(nonces.size(), server_.requests().size());
}

// An unreachable peer is asked again, up to three requests with two pauses of 2 s; a body that is
// no JSON counts as unreachable too. A readable document ends the confirmation at once, even a
// stale one: 600 s old gives program_stale after one request.
TEST_F(QuarnivoIdentity, TheConfirmationAsksASilentPeerThreeTimesTwoSecondsApart) {
  root.clock().set_wall(WallTime{std::chrono::seconds{now_s}});
  const struct {
    const char* name;
    std::optional<std::string> body;  // none: the connection is refused
    std::string status;
    std::size_t requests;
  } cases[] = {
      {"refused", std::nullopt, "unreachable", 3},
      {"not JSON", "<html>", "unreachable", 3},
      {"stale", peer_document(600), "program_stale", 1},
      {"alive", peer_document(5), "alive", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient http;
    root.fake().use_http_client(&http);
    std::vector<double> at;
    // Ends before the nonce, which differs from one request to the next.
    const std::string url = "http://192.168.1.30/quarnivo_identity.json?nonce=";
    http.on(url, [&](const FakeHttpClient::Request& request) -> HttpResponse {
      at.push_back(root.clock().monotonic());
      EXPECT_EQ(request.connect_timeout_s, 2.0);
      EXPECT_EQ(request.idle_timeout_s, 2.0);
      EXPECT_EQ(request.max_body_bytes, 4096u);
      EXPECT_TRUE(request.keep_truncated_body);
      EXPECT_EQ(request.accept_encoding, "");
      EXPECT_FALSE(request.follow_https_redirects);
      if (!c.body) {
        throw HttpError(HttpError::Kind::connect, "Failed to connect to 192.168.1.30 port 80: Connection refused");
      }
      return HttpResponse{.status = 200, .body = *c.body};
    });
    const IdentityCheckResult result = _confirm_quarnivo_identity("192.168.1.30", peer_id, "");
    EXPECT_EQ(result.status, c.status) << result.detail;
    ASSERT_EQ(at.size(), c.requests);
    for (std::size_t i = 1; i < at.size(); ++i) {
      EXPECT_DOUBLE_EQ(at[i] - at[i - 1], 2.0);
    }
    if (!c.body) {
      // The exception does not leave the call: its text becomes the detail, behind the name of its
      // class.
      EXPECT_EQ(result.detail,
                "damvex::HttpError: Failed to connect to 192.168.1.30 port 80: Connection refused");
    }
    root.fake().use_http_client(nullptr);
  }
}

TEST_F(QuarnivoIdentity, AStoppingProgramEndsTheConfirmationAfterItsPause) {
  const std::size_t before = root.http().requests().size();
  // No answer is scripted, so the peer is unreachable and would otherwise be asked three times.
  // With the flag off, the first request still goes out, but no second one follows.
  ausfuehrung_hauptprogramm = false;
  const IdentityCheckResult result = _confirm_quarnivo_identity("192.168.1.30", peer_id, "");
  // The flag is global, so it is set back before the checks, and later tests find it on.
  ausfuehrung_hauptprogramm = true;
  EXPECT_EQ(result.status, "unreachable");
  EXPECT_EQ(root.http().requests().size() - before, 1u);
}

}  // namespace
}  // namespace damvex
