/*
 * Checks the ping and name lookups with a fake process runner and a fake resolver, so no packet
 * leaves the machine. A case sets the replies, calls the probe and then compares both its result
 * and the recorded command lines and time limits. An operand must be a plain IPv4 address before
 * it reaches a command; ping_host gets one from the resolver first.
 */
#include "foundation/device/network_probes.hpp"

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::TempRoot;

TEST(NetworkProbes, Ipv4Operands) {
  for (const char* good : {"192.168.1.1", "8.8.8.8", "0.0.0.0", "255.255.255.255"}) {
    EXPECT_TRUE(is_ipv4_address(good)) << good;
  }
  // Texts starting with a dash would be read as options by ping or dig. Leading zeros, blanks, a
  // second line and IPv6 are refused as well.
  for (const char* bad : {"", "-f", "-c1000", "192.168.1", "192.168.1.256", "192.168.001.1", " 1.2.3.4", "1.2.3.4 ",
                          "host.local", "::1", "1.2.3.4\n-f"}) {
    EXPECT_FALSE(is_ipv4_address(bad)) << bad;
  }
}

TEST(NetworkProbes, PingTriesAgainByMode) {
  const std::vector<std::string> one_echo = {"-c1", "-4", "-W2", "192.168.1.1"};
  const std::vector<std::string> four_echoes = {"-c", "4", "-4", "-W2", "192.168.1.1"};
  struct Case {
    std::string modus;
    std::vector<bool> replies;  // per run
    bool result;
    std::vector<std::vector<std::string>> argv;
    std::vector<double> timeouts;
  };
  // The first success ends the attempts, and there are at most two. In fast mode the second
  // repeats the single echo with 5 seconds; slow and the empty mode send four echoes and allow 12.
  const Case cases[] = {
      {"fast", {true}, true, {one_echo}, {5.0}},
      {"fast", {false, false}, false, {one_echo, one_echo}, {5.0, 5.0}},
      {"fast", {false, true}, true, {one_echo, one_echo}, {5.0, 5.0}},
      {"slow", {false, false}, false, {one_echo, four_echoes}, {5.0, 12.0}},
      {"", {false, true}, true, {one_echo, four_echoes}, {5.0, 12.0}},
  };
  for (const Case& c : cases) {
    TempRoot root;
    std::size_t run = 0;
    root.runner().on_call([&](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
      if (call.program() != "ping") {
        return std::nullopt;
      }
      // Runs beyond the listed replies fail, so an unexpected third ping shows up in the count
      // below.
      const bool reply = run < c.replies.size() && c.replies[run];
      ++run;
      return FakeProcesses::Reply{
          .out = reply ? "64 bytes from 192.168.1.1: icmp_seq=1 ttl=64 time=1.2 ms\n" : "1 packets transmitted, 0 received\n",
          .rc = reply ? 0 : 1};
    });
    EXPECT_EQ(ping("192.168.1.1", c.modus), c.result) << c.modus;
    const auto calls = root.runner().calls_of("ping");
    // Stops the test on a wrong count, as the loop indexes argv and timeouts by call.
    ASSERT_EQ(calls.size(), c.argv.size()) << c.modus;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].args(), c.argv[i]);
      EXPECT_EQ(calls[i].timeout_s, c.timeouts[i]);
    }
  }
}

TEST(NetworkProbes, NoCommandForAnOperandThatIsNoAddress) {
  TempRoot root;
  EXPECT_FALSE(ping("-f", "fast"));
  EXPECT_EQ(get_hostname_from_ip("-x"), "<unbekannt>");
  EXPECT_EQ(get_hostname_from_ip("example.org"), "<unbekannt>");
  EXPECT_TRUE(root.runner().calls().empty());
}

TEST(NetworkProbes, AHostIsPingedAtItsFirstIpv4Address) {
  struct Case {
    std::string host;
    std::vector<std::string> pinged;  // operands, in order
  };
  const Case cases[] = {
      {"192.0.2.9", {"192.0.2.9"}},
      {"nachbar.test", {"192.0.2.5"}},
      {"nur-v6.test", {}},
      {"unbekannt.test", {}},
      {"kaputt.test", {}},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.resolver().set("nachbar.test", {"fe80::1", "192.0.2.5", "192.0.2.6"});
    root.resolver().set("nur-v6.test", {"fe80::1"});
    root.resolver().fail("kaputt.test", "Temporary failure in name resolution");
    root.runner().on("ping", {.out = "64 bytes from 192.0.2.5: icmp_seq=1 ttl=64 time=1.2 ms\n"});
    // The fake ping succeeds whenever it runs, so the result is true exactly when an address was
    // pinged.
    EXPECT_EQ(ping_host(c.host, "normal"), !c.pinged.empty()) << c.host;
    std::vector<std::string> pinged;
    for (const auto& call : root.runner().calls_of("ping")) {
      pinged.push_back(call.args().back());
    }
    EXPECT_EQ(pinged, c.pinged) << c.host;
  }
}

TEST(NetworkProbes, ReverseName) {
  struct Case {
    FakeProcesses::Reply reply;
    std::string name;
  };
  // The first line counts, trimmed and without its final dot. An empty answer, exit code 9 or 6
  // seconds against the limit of 5 gives the placeholder, whatever text was printed.
  const Case cases[] = {
      {{.out = "quarnivo.fritz.box.\n"}, "quarnivo.fritz.box"},
      {{.out = "  raum.local  \n"}, "raum.local"},
      {{.out = "a.example.\nb.example.\n"}, "a.example"},
      {{.out = ""}, "<unbekannt>"},
      {{.out = "\n"}, "<unbekannt>"},
      {{.out = ";; communications error to 192.168.1.1#53: timed out\n", .rc = 9}, "<unbekannt>"},
      {{.out = "late.example.\n", .takes_s = 6.0}, "<unbekannt>"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.runner().on("dig", c.reply);
    EXPECT_EQ(get_hostname_from_ip("192.168.1.30"), c.name) << c.reply.out;
    // One query per lookup: unlike ping, a failed dig is not repeated.
    ASSERT_EQ(root.runner().calls_of("dig").size(), 1U);
    EXPECT_EQ(root.runner().calls_of("dig")[0].args(), (std::vector<std::string>{"+short", "-x", "192.168.1.30"}));
    EXPECT_EQ(root.runner().calls_of("dig")[0].timeout_s, 5.0);
  }
}

}  // namespace
}  // namespace damvex
