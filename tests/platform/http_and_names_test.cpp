/*
 * Runs the Linux HTTP client and name resolver against a local test server and reserved names. It
 * pins down their two ways of reporting trouble: the client throws an HttpError with a kind when
 * no response arrives, while the resolver returns an empty list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/linux_http_client.hpp"
#include "platform/linux/linux_name_resolver.hpp"
#include "support/http_test_server.hpp"

namespace damvex::testing {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::IsEmpty;

TEST(LinuxHttpClientTest, AnyStatusIsAResponseAndNoResponseThrows) {
  HttpTestServer server;
  LinuxHttpClient http;
  const HttpResponse ok = http.get(server.url() + "/damvex_grafik.php?image=damvex", 5);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok /damvex_grafik.php?image=damvex");
  // A server error is still an answer, so it comes back as a status and does not throw.
  EXPECT_EQ(http.get(server.url() + "/status/500", 5).status, 500);

  // Each failure carries the kind that callers treat an unreachable peer by.
  const struct {
    std::string url;
    double timeout_s;
    HttpError::Kind kind;
  } failures[] = {
      {server.url() + "/slow", 0.5, HttpError::Kind::timeout},
      {"http://127.0.0.1:1/", 5, HttpError::Kind::connect},  // nothing listens on port 1
      {"http://host.invalid/", 30, HttpError::Kind::resolve},
      {"file:///etc/passwd", 5, HttpError::Kind::other},
      {"http://[nachbar/", 5, HttpError::Kind::other},
  };
  for (const auto& f : failures) {
    try {
      http.get(f.url, f.timeout_s);
      ADD_FAILURE() << f.url << " gave a response";
    } catch (const HttpError& e) {
      // The kinds are compared by name, so that a failed check prints readable words.
      EXPECT_EQ(http_error_kind_name(e.kind()), http_error_kind_name(f.kind)) << f.url << ": " << e.what();
    }
  }
}

TEST(LinuxNameResolverTest, ResolvesOrGivesNothing) {
  LinuxNameResolver resolver;
  EXPECT_THAT(resolver.resolve("localhost"), Contains(AnyOf("127.0.0.1", "::1")));
  // A numeric address comes back unchanged as the only entry.
  EXPECT_THAT(resolver.resolve("192.0.2.7"), ::testing::ElementsAre("192.0.2.7"));
  // A reserved name that never resolves.
  EXPECT_THAT(resolver.resolve("mailserver.invalid"), IsEmpty());
}

}  // namespace
}  // namespace damvex::testing
