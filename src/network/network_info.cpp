/*
 * Works out the subnet around one of the device's own IPv4 addresses by asking the `ip` tool which
 * prefix the address carries. get_own_network turns down unusable addresses first, runs the
 * command once, and takes both the prefix and the interface index from that single output. A
 * failure leaves as a reason code in the result, in some cases with a detail text. No state is
 * kept between calls, so an answer is as fresh as its command run.
 */
#include "network/network_info.hpp"

#include <arpa/inet.h>

#include <sstream>

#include "foundation/logs/command_runner.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

namespace {

constexpr double ip_command_timeout_s = 5.0;

NetworkInfoResult failed_info(std::string reason, std::string detail = "") {
  NetworkInfoResult r;
  r.reason = std::move(reason);
  r.detail = std::move(detail);
  return r;
}

// Bounds the text so that std::stoi on it cannot throw or overflow; 99 still passes here and is
// turned down later as a prefix above 32.
bool one_or_two_digits(std::string_view text) {
  return !text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string dotted_ipv4(std::uint32_t host_order) {
  return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 0xFF) + "." +
         std::to_string((host_order >> 8) & 0xFF) + "." + std::to_string(host_order & 0xFF);
}

std::optional<std::string> assigned_prefix(std::string_view ip_output, std::string_view address) {
  // Word by word, so that "inet 192.168.1.20/24" does not name 192.168.1.2.
  std::istringstream words{std::string(ip_output)};
  std::string previous;
  for (std::string word; words >> word; previous = word) {
    if (previous != "inet") {
      continue;
    }
    const std::size_t slash = word.find('/');
    if (slash == std::string::npos || std::string_view(word).substr(0, slash) != address) {
      continue;
    }
    const std::string prefix = word.substr(slash + 1);
    if (one_or_two_digits(prefix)) {
      return prefix;
    }
  }
  return std::nullopt;
}

std::optional<int> interface_index_of(std::string_view ip_output, std::string_view address) {
  for (const std::string& line : split_lines(ip_output)) {
    if (!assigned_prefix(line, address)) {
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string number = colon == std::string::npos ? std::string() : trim(line.substr(0, colon));
    if (!number.empty() && number.size() <= 9 && number.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoi(number);
    }
  }
  return std::nullopt;
}

NetworkInfoResult get_network_info(const std::optional<std::string>& ip_addr) { return get_own_network(ip_addr).info; }

OwnNetwork get_own_network(const std::optional<std::string>& ip_addr) {
  if (!ip_addr || ip_addr->empty()) {
    return OwnNetwork{failed_info("no_active_address")};
  }
  in_addr parsed{};
  if (ip_addr->size() > 15 || ::inet_pton(AF_INET, ip_addr->c_str(), &parsed) != 1) {
    return OwnNetwork{failed_info("invalid_address", "'" + *ip_addr + "' is no dotted IPv4 address")};
  }
  const std::uint32_t address = ntohl(parsed.s_addr);
  if ((address >> 24) == 127) {
    return OwnNetwork{failed_info("loopback_address")};
  }
  const CommandResult listed =
      run_cmd({"ip", "-4", "-o", "addr", "show", "scope", "global"}, {.timeout_s = ip_command_timeout_s});
  if (listed.rc == rc_runner_failure) {
    return OwnNetwork{failed_info("ip_command_exception", trim(listed.err))};
  }
  if (listed.rc != 0) {
    return OwnNetwork{failed_info("ip_command_failed", trim(listed.err))};
  }
  const std::optional<std::string> prefix_text = assigned_prefix(listed.out, *ip_addr);
  if (!prefix_text) {
    return OwnNetwork{failed_info("address_not_assigned")};
  }
  const int prefix = std::stoi(*prefix_text);
  if (prefix > 32) {
    return OwnNetwork{failed_info("invalid_prefix", "'" + *prefix_text + "' is no valid prefix length")};
  }
  const std::uint32_t mask = prefix == 0 ? 0U : ~std::uint32_t{0} << (32 - prefix);
  const std::uint32_t network = address & mask;
  // A /31 or /32 leaves nothing once the network and broadcast addresses are taken off; for a /32
  // the subtraction below would even wrap below zero.
  if (prefix >= 31) {
    return OwnNetwork{failed_info("no_usable_host_range", dotted_ipv4(network) + "/" + std::to_string(prefix))};
  }
  NetworkInfoResult r;
  r.ok = true;
  r.first_host = dotted_ipv4(network + 1);
  r.subnet_mask = dotted_ipv4(mask);
  // Calculated in 64 bits because prefix 0 needs 2^32. A /24 gives 256 - 2 = 254 hosts.
  r.host_count = (std::uint64_t{1} << (32 - prefix)) - 2;
  return OwnNetwork{r, interface_index_of(listed.out, *ip_addr).value_or(0)};
}

}  // namespace damvex
