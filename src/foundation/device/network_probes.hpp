#pragma once

#include <string>
#include <string_view>

// Small network probes used by the start-up and by the network supervision.

namespace damvex {

// A dotted-quad IPv4 address as inet_pton reads it (four decimal numbers up to 255, no leading
// zeros, nothing else). Operands of `ping` and `dig`, and addresses from outside answers, pass
// this first: a text beginning with "-" would become an option of the command.
bool is_ipv4_address(std::string_view text);
// An IPv6 address as inet_pton reads it.
bool is_ipv6_address(std::string_view text);

// One echo (2 s wait, 5 s time-out); without a reply a second try: one more echo in mode "fast",
// four echoes (time-out 12 s) in every other mode. True when a reply came. False at once, with
// no command run, for an operand that is no IPv4 address.
bool ping(const std::string& ip_addr, std::string_view modus);

// `ping` of a host: an IPv4 address as it stands, a name through the name-resolution facility at
// its first IPv4 address. False, with no command run, for a name that does not resolve to one or
// whose look-up fails.
bool ping_host(const std::string& host, std::string_view modus);

// The reverse name of an IPv4 address (`dig +short -x`, 5 s), without a final "."; "<unbekannt>"
// without a name, on any failure and for an operand that is no IPv4 address.
std::string get_hostname_from_ip(const std::string& ip);

}  // namespace damvex
