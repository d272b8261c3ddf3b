/*
 * Checks how register_device turns a portal's answers into a PortalRegistrationResult and which
 * form fields it posts. Two tests script the answers in the fake HTTP client of a temporary root,
 * whose clock also shows how long the call slept between attempts. The last one swaps in the real
 * client against a local server, so that encoding and character handling are tested over a
 * connection.
 */
#include "network/portal_registration.hpp"

#include <gtest/gtest.h>

#include "platform/linux/linux_http_client.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::RootTest;

TEST(PortalRegistration, RetriesOnServerTroubleAndMapsTheAnswer) {
  struct Case {
    std::string name;
    std::vector<std::optional<HttpResponse>> answers;  // per attempt; none: no connection
    PortalRegistrationResult result;
    std::size_t attempts;
    double slept_s;
  };
  // Shows that blanks are trimmed before the cut to 200 characters: cutting first would leave 198
  // x after the two leading blanks.
  const std::string long_body = "  " + std::string(250, 'x') + "\n";
  // The sleeps add up to 1.0 s after two failed attempts and 3.0 s after three, so the third takes
  // 2.0 s; the fourth attempt is the last.
  const Case cases[] = {
      {"registered", {HttpResponse{200, "anything"}}, {true, 200, "ok"}, 1, 0.0},
      {"after two busy answers", {HttpResponse{503, ""}, std::nullopt, HttpResponse{200, ""}}, {true, 200, "ok"}, 3, 1.0},
      {"busy to the end: the last answer counts",
       {HttpResponse{500, "a"}, HttpResponse{502, "b"}, HttpResponse{504, "c"}, HttpResponse{503, " down \n"}},
       {false, 503, "down"}, 4, 3.0},
      {"a refusal is not retried", {HttpResponse{403, long_body}}, {false, 403, std::string(200, 'x')}, 1, 0.0},
      {"an empty body", {HttpResponse{404, ""}}, {false, 404, ""}, 1, 0.0},
      {"no answer at all", {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {false, std::nullopt, "network_error: Failed to connect: Connection refused"}, 4, 3.0},
  };
  for (const Case& c : cases) {
    // A new root for each case starts the request list at zero.
    testing::TempRoot root;
    std::size_t attempt = 0;
    root.http().on("https://portal.test/deviceregistration.php", [&](const FakeHttpClient::Request&) {
      // at() throws if register_device makes more attempts than the case has answers.
      const std::optional<HttpResponse> a = c.answers.at(attempt++);
      if (!a) {
        throw HttpError("Failed to connect: Connection refused");
      }
      return *a;
    });
    const double start = root.clock().monotonic();
    // The closing slash of the base and the default path must join with a single slash, or the
    // address of the handler would not match.
    const PortalRegistrationResult r =
        register_device("1000-0000-abcd-ef01", "b8:27:eb:12:34:56", "192.168.1.50", "https://portal.test/");
    EXPECT_EQ(r.ok, c.result.ok) << c.name;
    EXPECT_EQ(r.status, c.result.status) << c.name;
    EXPECT_EQ(r.message, c.result.message) << c.name;
    EXPECT_EQ(root.http().requests().size(), c.attempts) << c.name;
    EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, c.slept_s) << c.name;
    for (const auto& request : root.http().requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.body, "sn=1000-0000-abcd-ef01&mac=b8%3A27%3Aeb%3A12%3A34%3A56&ip=192.168.1.50");
      EXPECT_EQ(request.connect_timeout_s, 5.0);
      EXPECT_EQ(request.idle_timeout_s, 5.0);
    }
  }
}

TEST_F(RootTest, PortalAddressFromTheInstallationAndAToken) {
  // Used because the call below passes an empty portal address; the three closing slashes must
  // shrink to one.
  root.write("/etc/damvex/installation.json", R"({"portal_url_damvexkern": "https://perlato.test/geraete///"})");
  root.http().on("https://perlato.test/geraete/deviceregistration.php", [](const FakeHttpClient::Request&) {
    return HttpResponse{200, ""};
  });
  EXPECT_TRUE(register_device("s", "m", "1.2.3.4", "", "/deviceregistration.php", "t&x").ok);
  EXPECT_EQ(root.http().requests().at(0).body, "sn=s&mac=m&ip=1.2.3.4&token=t%26x");
}

// Over the real client: the portal reads the fields as sent, and a long refusal is cut by
// characters, not bytes.
TEST_F(RootTest, TheRealClientSendsTheFieldsAndCutsTheAnswerByCharacters) {
  // Each ä takes two bytes, so a cut at 200 bytes would keep 100 characters instead of 200.
  std::string umlauts;
  for (int i = 0; i < 250; ++i) {
    umlauts += "\xC3\xA4";
  }
  testing::LocalHttpServer portal([&](const testing::HttpExchange&) {
    return testing::HttpReply{.status = 403, .body = "\n" + umlauts + "\n", .content_type = "text/plain; charset=utf-8"};
  });
  LinuxHttpClient http;
  root.fake().use_http_client(&http);
  const PortalRegistrationResult r =
      register_device("1000-0000-abcd-ef01", "b8:27:eb:12:34:56", "192.168.1.50", portal.url() + "/");
  // Taken back before http goes out of scope.
  root.fake().use_http_client(nullptr);

  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 403);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    expected += "\xC3\xA4";
  }
  EXPECT_EQ(r.message, expected);
  ASSERT_EQ(portal.requests().size(), 1U);
  EXPECT_EQ(portal.requests()[0].path, "/deviceregistration.php");
  EXPECT_EQ(portal.requests()[0].form_fields(),
            (std::map<std::string, std::string>{
                {"sn", "1000-0000-abcd-ef01"}, {"mac", "b8:27:eb:12:34:56"}, {"ip", "192.168.1.50"}}));
}

}  // namespace
}  // namespace damvex
