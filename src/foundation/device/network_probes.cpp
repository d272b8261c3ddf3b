/*
 * Judges the network by running ping and dig as child processes and reading their printed output.
 * An address check stands before both commands, so text that is no dotted quad ends the call
 * before a process starts. A host name goes through the platform resolver first and then takes the
 * same path as an address. Nothing is remembered between calls, and failures come back as false or
 * as a placeholder name.
 */
#include "foundation/device/network_probes.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "foundation/logs/command_runner.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

constexpr double ping_timeout_s = 5.0;
constexpr double seconds_per_echo = 3.0;
constexpr int slow_ping_echoes = 4;

// Goes by the printed reply line, not by the exit code.
bool echo_replied(const CommandResult& r) { return r.out.find("ttl=") != std::string::npos; }

}  // namespace

bool is_ipv4_address(std::string_view text) {
  const std::string address(text);
  in_addr parsed{};
  // A NUL would end the text early for inet_pton and let what follows it through.
  return address.size() <= 15 && address.find('\0') == std::string::npos &&
         ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

bool is_ipv6_address(std::string_view text) {
  const std::string address(text);
  in6_addr parsed{};
  return address.size() <= INET6_ADDRSTRLEN && address.find('\0') == std::string::npos &&
         ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool ping(const std::string& ip_addr, std::string_view modus) {
  if (!is_ipv4_address(ip_addr)) {
    return false;
  }
  if (echo_replied(run_cmd({"ping", "-c1", "-4", "-W2", ip_addr}, {.timeout_s = ping_timeout_s}))) {
    return true;
  }
  if (modus == "fast") {
    return echo_replied(run_cmd({"ping", "-c1", "-4", "-W2", ip_addr}, {.timeout_s = ping_timeout_s}));
  }
  // Four echoes leave one second apart and the last may wait 2 s, about 5 s in all, which would
  // collide with the base time-out; max(5, 3 * 4) gives 12 s.
  const double timeout = std::max(ping_timeout_s, seconds_per_echo * slow_ping_echoes);
  return echo_replied(run_cmd({"ping", "-c", std::to_string(slow_ping_echoes), "-4", "-W2", ip_addr}, {.timeout_s = timeout}));
}

bool ping_host(const std::string& host, std::string_view modus) {
  if (is_ipv4_address(host)) {
    return ping(host, modus);
  }
  std::vector<std::string> addresses;
  try {
    addresses = platform().resolver.resolve(host);
  } catch (...) {
    rethrow_if_process_ended();
    return false;
  }
  // The resolver's list may mix address families; the first dotted quad in its order is taken, and
  // later ones are not tried when it stays silent.
  const auto ipv4 = std::find_if(addresses.begin(), addresses.end(), is_ipv4_address);
  return ipv4 != addresses.end() && ping(*ipv4, modus);
}

std::string get_hostname_from_ip(const std::string& ip) {
  const std::string unknown = "<unbekannt>";
  if (!is_ipv4_address(ip)) {
    return unknown;
  }
  const CommandResult r = run_cmd({"dig", "+short", "-x", ip}, {.timeout_s = 5.0});
  if (r.rc != 0) {
    return unknown;
  }
  // Several PTR records come as several lines; the name goes into line-based status files, so
  // only the first counts.
  std::string name = trim(r.out);
  // Without a newline find gives npos and the whole text stays; "a.lan.\nb.lan." becomes "a.lan.",
  // and the step below drops the final dot.
  name = trim(name.substr(0, name.find('\n')));
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  // dig starts its own messages with ";", so such a line is no name.
  if (name.empty() || name.front() == ';') {
    return unknown;
  }
  return name;
}

}  // namespace damvex
