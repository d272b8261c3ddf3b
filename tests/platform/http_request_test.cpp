/*
 * Tests how the Linux HTTP client builds a request, when it gives up and what it hands back. Most
 * tests start a LocalHttpServer whose lambda shapes the reply (delay, trickle, chunks, redirect,
 * certificate), send an HttpRequest to it, and then check both the response or the HttpError kind
 * and what the server recorded. The recorded requests matter as much as the result: their number
 * shows whether a refused header, certificate or redirect ever reached the server. Several tests
 * change one request object step by step, so the order of their blocks counts.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/linux/linux_http_client.hpp"
#include "support/local_http_server.hpp"
#include "support/smtp_test_server.hpp"

namespace damvex::testing {
namespace {

TEST(HttpRequest, ValuesAreEncodedNeverPassedThrough) {
  EXPECT_EQ(url_encode("a-Z_0.9~"), "a-Z_0.9~");
  // Reserved characters inside a value must not act as URL syntax: unencoded, this one would add a
  // second ip parameter and a fragment.
  EXPECT_EQ(url_encode("1.2.3.4&ip=5.6.7.8/#?"), "1.2.3.4%26ip%3D5.6.7.8%2F%23%3F");
  // Encoding works on UTF-8 bytes, so ä becomes the two escapes C3 and A4; a space becomes %20 and
  // not a plus sign.
  EXPECT_EQ(url_encode("ä b"), "%C3%A4%20b");
  HttpRequest request;
  request.url = "https://service.test/ipgeo";
  EXPECT_EQ(request_url(request), "https://service.test/ipgeo");
  request.query = {{"apiKey", "k+y"}, {"ip", "1.2.3.4"}};
  // The plus in the key turns into %2B, because a bare plus in a query is commonly read as a
  // space. Without query fields, as above, no question mark is added.
  EXPECT_EQ(request_url(request), "https://service.test/ipgeo?apiKey=k%2By&ip=1.2.3.4");
}

TEST(LinuxHttpClientTest, PostsAFormAndSendsTheQuery) {
  LocalHttpServer server([](const HttpExchange&) { return HttpReply{.status = 201, .body = "created"}; });
  LinuxHttpClient http;
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/deviceregistration.php";
  request.query = {{"a", "1 2"}};
  request.form = {{"sn", "1000-0000-abcd-ef01"}, {"mac", "b8:27:eb:12:34:56"}, {"ip", "192.168.1.50"}};
  request.connect_timeout_s = 5;
  request.idle_timeout_s = 5;
  const HttpResponse response = http.send(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "created");
  // Asserted, not just expected, because the next line indexes the first request.
  ASSERT_EQ(server.requests().size(), 1U);
  const HttpExchange seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  // The query stays in the target even though the request is a POST; the form fields travel in the
  // body.
  EXPECT_EQ(seen.target, "/deviceregistration.php?a=1%202");
  EXPECT_EQ(seen.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.form_fields(), (std::map<std::string, std::string>{
                                    {"sn", "1000-0000-abcd-ef01"}, {"mac", "b8:27:eb:12:34:56"}, {"ip", "192.168.1.50"}}));
}

TEST(LinuxHttpClientTest, IdleLimitIsTheGapBetweenBytesNotTheWholeRequest) {
  LinuxHttpClient http;
  HttpRequest request;
  request.connect_timeout_s = 5;
  // Ten bytes at 0.25 s take 2.5 s, longer than this idle limit but within the 6.5 s that connect
  // and idle limits allow together.
  request.idle_timeout_s = 1.5;
  {
    // Slow but alive: 2.5 s in all, never 1.5 s without a byte.
    LocalHttpServer server([](const HttpExchange&) { return HttpReply{.body = "0123456789", .trickle_s = 0.25}; });
    request.url = server.url() + "/ip";
    EXPECT_EQ(http.send(request).body, "0123456789");
  }
  {
    LocalHttpServer server([](const HttpExchange&) { return HttpReply{.body = "late", .delay_s = 60.0}; });
    request.url = server.url() + "/ip";
    const auto start = std::chrono::steady_clock::now();
    try {
      http.send(request);
      ADD_FAILURE() << "a late answer came through";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::timeout) << e.what();
    }
    // The answer would come after 60 s: a bound far from both it and the 1.5 s idle limit holds
    // however loaded the machine is.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
  }
}

// A peer that sends a byte now and then never trips the idle watch; the request still ends by its
// connect and idle time-outs together, unless the caller states a longer total. A body without end
// ends at the cap that every request has.
TEST(LinuxHttpClientTest, EveryRequestEndsByItsDeadlineAndItsCap) {
  LinuxHttpClient http;
  HttpRequest request;
  request.connect_timeout_s = 1;
  request.idle_timeout_s = 1;
  {
    // Gaps of 0.2 s stay below the idle limit of 1 s, so only the overall deadline of 1 + 1 s can
    // end this request.
    LocalHttpServer server([](const HttpExchange&) { return HttpReply{.body = std::string(100, 'x'), .trickle_s = 0.2}; });
    request.url = server.url() + "/ip";
    const auto start = std::chrono::steady_clock::now();
    try {
      http.send(request);
      ADD_FAILURE() << "a trickling answer held the request for all its 20 s";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::timeout) << e.what();
    }
    // The whole trickle takes 20 s; the time-outs end it after about 2.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 12.0);
  }
  {
    // Ten bytes at 0.3 s take 3 s, which is past the default deadline of 2 s; the body arrives
    // only because the total is set to 10 s.
    LocalHttpServer server([](const HttpExchange&) { return HttpReply{.body = "0123456789", .trickle_s = 0.3}; });
    request.url = server.url() + "/ip";
    request.total_timeout_s = 10;
    EXPECT_EQ(http.send(request).body, "0123456789");
    // The request object is used again, so the next block has to start from the default deadline.
    request.total_timeout_s.reset();
  }
  {
    // 1 MiB goes out in 64 chunks of 16384 bytes. Four of them fill the cap of 65536 exactly and
    // the fifth exceeds it. A chunked reply announces no length, so the client has to count as it
    // reads.
    LocalHttpServer server([](const HttpExchange&) {
      return HttpReply{.body = std::string(std::size_t{1} << 20, 'x'), .chunked = true, .chunk_bytes = 16384};
    });
    request.url = server.url() + "/ip";
    // Raises the default deadline to 6 s as well, so that the cap and not the clock is what ends
    // the request.
    request.idle_timeout_s = 5;
    try {
      http.send(request);
      ADD_FAILURE() << "a body of 1 MiB came through the default cap";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::other) << e.what();
      EXPECT_STREQ(e.what(), "Antwort groesser als 65536 Bytes");
    }
  }
}

TEST(LinuxHttpClientTest, HttpsTrustsOnlyItsAuthorities) {
  TestCertificates certificates;
  LocalHttpServer server([](const HttpExchange&) { return HttpReply{.body = "sicher"}; },
                         TlsIdentity{certificates.server_cert, certificates.server_key});
  LocalHttpServer rogue([](const HttpExchange&) { return HttpReply{.body = "falsch"}; },
                        TlsIdentity{certificates.rogue_cert, certificates.rogue_key});
  // rfind with position 0 can match only at the start, so this checks the prefix: the server
  // really speaks TLS.
  ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);
  HttpRequest request;
  request.connect_timeout_s = 5;
  request.idle_timeout_s = 5;
  const struct {
    std::string ca_file;
    // A reference, so that two cases share one server and its count of requests covers both.
    const LocalHttpServer& server;
    bool trusted;
  } cases[] = {
      {certificates.ca_file, server, true},
      {certificates.ca_file, rogue, false},
      {"", server, false},  // the system's store knows no test authority
  };
  for (const auto& c : cases) {
    LinuxHttpClient http(c.ca_file);
    request.url = c.server.url() + "/data/2.5/weather";
    try {
      // send() throws before the checks in this block if the certificate is refused, so each case
      // takes exactly one of the two branches and compares it with the expected trust.
      EXPECT_EQ(http.send(request).body, "sicher");
      EXPECT_TRUE(c.trusted) << request.url << " with " << c.ca_file;
    } catch (const HttpError& e) {
      EXPECT_FALSE(c.trusted) << e.what();
      // An unknown authority is the certificate's failure, told apart from a refused connection.
      EXPECT_EQ(e.kind(), HttpError::Kind::certificate) << e.what();
    }
  }
  // Two cases contact this server but only the trusted one delivers a request: a failed handshake
  // ends the connection before any HTTP is sent.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(rogue.requests().empty());
}

TEST(LinuxHttpClientTest, HeadersAreSentAsSetAndALanAddressIsReachedThroughTheConnectToList) {
  LocalHttpServer server([](const HttpExchange&) { return HttpReply{.body = "{}"}; });
  // The port is whatever follows the last colon of the URL.
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  // The entry reads as requested host and port, then the host and port to connect to instead. The
  // URL and the Host header keep the LAN address, as the check of the host field shows.
  LinuxHttpClient http("", {"192.168.1.30:80:127.0.0.1:" + port});
  HttpRequest request;
  request.url = "http://192.168.1.30/quarnivo_identity.json";
  request.connect_timeout_s = 5;
  request.idle_timeout_s = 5;
  request.headers = {{"User-Agent", "Quarnivo-Identity/test"}, {"Cache-Control", "no-cache, no-store"}};
  EXPECT_EQ(http.send(request).body, "{}");
  ASSERT_EQ(server.requests().size(), 1u);
  const HttpExchange seen = server.requests()[0];
  EXPECT_EQ(seen.headers.at("host"), "192.168.1.30");
  EXPECT_EQ(seen.headers.at("user-agent"), "Quarnivo-Identity/test");
  EXPECT_EQ(seen.headers.at("cache-control"), "no-cache, no-store");

  // A value cannot smuggle a header of its own, nor a name a value.
  for (const HttpFields& bad : {HttpFields{{"Pragma", "no-cache\r\nX-Injected: 1"}}, HttpFields{{"X-A: b", "c"}},
                                HttpFields{{"", "c"}}}) {
    // The three fields have a line break in the value, a colon in the name and an empty name. Each
    // must be refused by the client itself.
    request.headers = bad;
    try {
      http.send(request);
      ADD_FAILURE() << "a forbidden header field went out";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::other) << e.what();
    }
  }
  // Still the one request from before, so none of the refused fields reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LinuxHttpClientTest, ARedirectIsTheAnswerUnlessFollowed) {
  LocalHttpServer server([](const HttpExchange& seen) {
    if (seen.path == "/alt") {
      return HttpReply{.status = 301, .body = "weg", .headers = {{"Location", "/neu"}}};
    }
    return HttpReply{.body = "neu"};
  });
  LinuxHttpClient http;
  HttpRequest request;
  request.url = server.url() + "/alt";
  request.connect_timeout_s = 5;
  request.idle_timeout_s = 5;
  const HttpResponse answer = http.send(request);
  EXPECT_EQ(answer.status, 301);
  EXPECT_EQ(answer.body, "weg");
  EXPECT_EQ(answer.header("location"), "/neu");
  // Followed only to https://; this one stays on http://.
  request.follow_https_redirects = true;
  try {
    http.send(request);
    ADD_FAILURE() << "a redirect to http:// was followed";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::other) << e.what();
  }
  // The second send asked for /alt again but never for /neu: the redirect was turned down before
  // its target was contacted.
  EXPECT_EQ(server.requests().size(), 2u);
  // Followed to http:// as well: the final answer, with its own status line and fields.
  request.follow_https_redirects = false;
  // The https-only flag is cleared first, so that this one alone decides.
  request.follow_redirects = true;
  const HttpResponse moved = http.send(request);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.reason, "OK");
  EXPECT_EQ(moved.body, "neu");
  // The Location field belonged to the 301 and must not leak into the final answer.
  EXPECT_FALSE(moved.header("location"));
  // This send added two requests, /alt and then /neu.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(answer.reason, "Moved Permanently");
}

TEST(LinuxHttpClientTest, TheBodyCapCountsDecodedBytesAndCutsOrFails) {
  const std::string long_text(5000, 'x');
  const struct {
    const char* name;
    std::string body;
    bool gzipped;
    bool chunked;
    bool keep_truncated;
    std::size_t expected_size;  // 0: the request fails (kind `other`)
    bool truncated;
  } cases[] = {
      {"sized, at the cap", long_text.substr(0, 4096), false, false, true, 4096, false},
      {"sized, one byte over, cut", long_text.substr(0, 4097), false, false, true, 4096, true},
      {"chunked, cut", long_text, false, true, true, 4096, true},
      {"gzip, decoded and cut", long_text, true, false, true, 4096, true},
      {"gzip, decoded under the cap", long_text.substr(0, 4000), true, true, true, 4000, false},
      {"sized, over the cap, fails", long_text, false, false, false, 0, false},
      {"chunked, over the cap, fails", long_text, false, true, false, 0, false},
  };
  LinuxHttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer server([&](const HttpExchange&) {
      // With chunks of 700 bytes the cap of 4096 falls inside the sixth (3500 to 4200), so the cut
      // cannot simply follow a chunk border. The 5000 equal characters shrink far below the cap
      // under gzip, so that case is cut only if decoded bytes are counted.
      HttpReply reply{.body = c.gzipped ? gzip(c.body) : c.body, .chunked = c.chunked, .chunk_bytes = 700};
      if (c.gzipped) {
        reply.headers = {{"Content-Encoding", "gzip"}};
      }
      return reply;
    });
    HttpRequest request;
    request.url = server.url() + "/doc";
    request.connect_timeout_s = 5;
    request.idle_timeout_s = 5;
    request.accept_encoding = "";
    request.max_body_bytes = 4096;
    request.keep_truncated_body = c.keep_truncated;
    try {
      const HttpResponse response = http.send(request);
      EXPECT_EQ(response.status, 200);
      // A cut body must be exactly the leading part of the original, not just a text of the right
      // length.
      EXPECT_EQ(response.body, c.body.substr(0, c.expected_size));
      EXPECT_EQ(response.truncated, c.truncated);
      // Catches a response in a case that should have failed, as the checks above could otherwise
      // be the only sign of it.
      EXPECT_NE(c.expected_size, 0u);
    } catch (const HttpError& e) {
      EXPECT_EQ(c.expected_size, 0u) << e.what();
      EXPECT_EQ(e.kind(), HttpError::Kind::other) << e.what();
    }
    // The server is created anew for each case, so one request is the full count, also where the
    // client gave up on the body.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].headers.at("accept-encoding").empty());
  }
}

}  // namespace
}  // namespace damvex::testing
