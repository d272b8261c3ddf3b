/*
 * Runs get_network_info over a table of addresses and scripted replies of the ip command, and
 * compares every result field with the expected one. The builders failure and subnet make the
 * expected results. Each case gets a fresh TempRoot whose fake runner answers ip, so the outcome
 * does not depend on the network of the test machine.
 */
#include "network/network_info.hpp"

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace damvex {
namespace {

// One line per address as ip -o prints it; the escaped backslash is the mark that -o puts in place
// of a line break. Prefixes 24 and 8 leave usable hosts, 31 and 32 do not, and 40 exceeds the 32
// bits of an IPv4 address.
constexpr const char* addr_listing =
    "2: eth0    inet 10.1.2.3/8 brd 10.255.255.255 scope global eth0\\       valid_lft forever preferred_lft forever\n"
    "3: wlan0    inet 192.168.1.20/24 brd 192.168.1.255 scope global dynamic noprefixroute wlan0\\       valid_lft "
    "86000sec preferred_lft 86000sec\n"
    "4: wlan1    inet 192.168.7.9/31 scope global wlan1\\       valid_lft forever preferred_lft forever\n"
    "5: tun0    inet 100.64.0.1/32 scope global tun0\\       valid_lft forever preferred_lft forever\n"
    "6: usb0    inet 172.16.0.5/40 scope global usb0\n";

// Fields not set here keep their defaults, so the comparisons also hold a failed result to the
// default host, mask and count.
NetworkInfoResult failure(std::string reason, std::string detail = "") {
  NetworkInfoResult r;
  r.reason = std::move(reason);
  r.detail = std::move(detail);
  return r;
}

NetworkInfoResult subnet(std::string first_host, std::string mask, std::uint64_t hosts) {
  NetworkInfoResult r;
  r.ok = true;
  r.first_host = std::move(first_host);
  r.subnet_mask = std::move(mask);
  r.host_count = hosts;
  return r;
}

TEST(NetworkInfo, TheSubnetOfTheOwnAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    FakeProcesses::Reply ip;
    NetworkInfoResult result;
  };
  const FakeProcesses::Reply listed{.out = addr_listing};
  const Case cases[] = {
      {"no address", std::nullopt, listed, failure("no_active_address")},
      {"no dotted address", "x.y", listed, failure("invalid_address", "'x.y' is no dotted IPv4 address")},
      {"loopback", "127.0.0.5", listed, failure("loopback_address")},
      {"ip fails", "192.168.1.20", {.err = "RTNETLINK answers: Permission denied\n", .rc = 1},
       failure("ip_command_failed", "RTNETLINK answers: Permission denied")},
      {"ip times out", "192.168.1.20", {.takes_s = 9.0}, failure("ip_command_failed", "TIMEOUT after 5s")},
      {"ip cannot start", "192.168.1.20", {.start_failure = "No such file or directory"},
       failure("ip_command_exception", "EXCEPTION: No such file or directory")},
      {"address not listed", "192.168.1.21", listed, failure("address_not_assigned")},
      {"a longer address does not name a shorter one", "192.168.1.2", listed, failure("address_not_assigned")},
      {"/31", "192.168.7.9", listed, failure("no_usable_host_range", "192.168.7.8/31")},
      {"/32", "100.64.0.1", listed, failure("no_usable_host_range", "100.64.0.1/32")},
      {"prefix beyond 32", "172.16.0.5", listed, failure("invalid_prefix", "'40' is no valid prefix length")},
      {"/24", "192.168.1.20", listed, subnet("192.168.1.1", "255.255.255.0", 254)},
      {"/8", "10.1.2.3", listed, subnet("10.0.0.1", "255.0.0.0", 16777214)},
  };
  for (const Case& c : cases) {
    testing::TempRoot root;
    root.runner().on("ip", {"-4", "-o", "addr", "show", "scope", "global"}, c.ip);
    const NetworkInfoResult r = get_network_info(c.address);
    EXPECT_EQ(r.ok, c.result.ok) << c.name;
    EXPECT_EQ(r.reason, c.result.reason) << c.name;
    EXPECT_EQ(r.first_host, c.result.first_host) << c.name;
    EXPECT_EQ(r.subnet_mask, c.result.subnet_mask) << c.name;
    EXPECT_EQ(r.host_count, c.result.host_count) << c.name;
    EXPECT_EQ(r.detail, c.result.detail) << c.name;
  }
}

}  // namespace
}  // namespace damvex
