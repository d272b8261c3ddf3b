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
  EXPECT_EQ(http.get(server.url() + "/status/500", 5).status, 500);

  EXPECT_THROW(http.get(server.url() + "/slow", 0.5), HttpError);
  // Nothing listens on port 1.
  EXPECT_THROW(http.get("http://127.0.0.1:1/", 5), HttpError);
  EXPECT_THROW(http.get("file:///etc/passwd", 5), HttpError);
}

TEST(LinuxNameResolverTest, ResolvesOrGivesNothing) {
  LinuxNameResolver resolver;
  EXPECT_THAT(resolver.resolve("localhost"), Contains(AnyOf("127.0.0.1", "::1")));
  EXPECT_THAT(resolver.resolve("192.0.2.7"), ::testing::ElementsAre("192.0.2.7"));
  // A reserved name that never resolves.
  EXPECT_THAT(resolver.resolve("mailserver.invalid"), IsEmpty());
}

}  // namespace
}  // namespace damvex::testing
