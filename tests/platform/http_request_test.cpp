#include <gtest/gtest.h>

#include <chrono>

#include "platform/linux/linux_http_client.hpp"
#include "support/local_http_server.hpp"
#include "support/smtp_test_server.hpp"

namespace damvex::testing {
namespace {

TEST(HttpRequest, ValuesAreEncodedNeverPassedThrough) {
  EXPECT_EQ(url_encode("a-Z_0.9~"), "a-Z_0.9~");
  EXPECT_EQ(url_encode("1.2.3.4&ip=5.6.7.8/#?"), "1.2.3.4%26ip%3D5.6.7.8%2F%23%3F");
  EXPECT_EQ(url_encode("ä b"), "%C3%A4%20b");
  HttpRequest request;
  request.url = "https://service.test/ipgeo";
  EXPECT_EQ(request_url(request), "https://service.test/ipgeo");
  request.query = {{"apiKey", "k+y"}, {"ip", "1.2.3.4"}};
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
  ASSERT_EQ(server.requests().size(), 1U);
  const HttpExchange seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/deviceregistration.php?a=1%202");
  EXPECT_EQ(seen.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.form_fields(), (std::map<std::string, std::string>{
                                    {"sn", "1000-0000-abcd-ef01"}, {"mac", "b8:27:eb:12:34:56"}, {"ip", "192.168.1.50"}}));
}

TEST(LinuxHttpClientTest, IdleLimitIsTheGapBetweenBytesNotTheWholeRequest) {
  LinuxHttpClient http;
  HttpRequest request;
  request.connect_timeout_s = 5;
  request.idle_timeout_s = 1.5;
  {
    // Slow but alive: 2.5 s in all, never 1.5 s without a byte.
    LocalHttpServer server([](const HttpExchange&) { return HttpReply{.body = "0123456789", .trickle_s = 0.25}; });
    request.url = server.url() + "/ip";
    EXPECT_EQ(http.send(request).body, "0123456789");
  }
  {
    LocalHttpServer server([](const HttpExchange&) { return HttpReply{.body = "late", .delay_s = 6.0}; });
    request.url = server.url() + "/ip";
    const auto start = std::chrono::steady_clock::now();
    try {
      http.send(request);
      ADD_FAILURE() << "a late answer came through";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::timeout) << e.what();
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.5);
  }
}

TEST(LinuxHttpClientTest, HttpsTrustsOnlyItsAuthorities) {
  TestCertificates certificates;
  LocalHttpServer server([](const HttpExchange&) { return HttpReply{.body = "sicher"}; },
                         TlsIdentity{certificates.server_cert, certificates.server_key});
  LocalHttpServer rogue([](const HttpExchange&) { return HttpReply{.body = "falsch"}; },
                        TlsIdentity{certificates.rogue_cert, certificates.rogue_key});
  ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);
  HttpRequest request;
  request.connect_timeout_s = 5;
  request.idle_timeout_s = 5;
  const struct {
    std::string ca_file;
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
      EXPECT_EQ(http.send(request).body, "sicher");
      EXPECT_TRUE(c.trusted) << request.url << " with " << c.ca_file;
    } catch (const HttpError& e) {
      EXPECT_FALSE(c.trusted) << e.what();
      EXPECT_EQ(e.kind(), HttpError::Kind::connect) << e.what();
    }
  }
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(rogue.requests().empty());
}

}  // namespace
}  // namespace damvex::testing
