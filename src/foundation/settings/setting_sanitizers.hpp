#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace damvex {

// The sanitizers that bring every text of the settings file into shape before it becomes a
// setting. None fails: each repairs what it can and otherwise gives a fixed fallback. Invalid
// UTF-8 is dropped first; "characters" are code points, and white space and case are Unicode's.

// The fallback host name, the first label of the default root URL.
inline constexpr const char* hostname_default = "quarnivo";

// The control characters that `check_string` keeps visible as a backslash and a letter.
inline constexpr std::array<std::pair<char32_t, std::string_view>, 7> ESCAPE_MAP{{
    {U'\a', "\\a"},
    {U'\b', "\\b"},
    {U'\t', "\\t"},
    {U'\n', "\\n"},
    {U'\v', "\\v"},
    {U'\f', "\\f"},
    {U'\r', "\\r"},
}};

// Kept by `check_string` although they lie outside printable ASCII.
inline constexpr std::u32string_view ALLOWED_SPECIAL = U"äÄöÖüÜß§£«»";

// The first 128 characters: the escapes of `ESCAPE_MAP`, commas dropped, '"' as "'", the
// characters of `ALLOWED_SPECIAL` and blank to "}" kept, all else dropped; cut to 64 characters
// (an escape counts two and may be cut in half). Passwords go through it too, so a comma, "~" or
// a non-ASCII character in a passphrase is lost.
std::string check_string(std::string_view text);

struct HostOptions {
  bool allow_underscore = false;
  bool keep_trailing_dot = false;
  std::size_t max_fqdn_len = 253;
};
// A server given as name or address, optionally with a port (dropped): the canonical text of a
// valid IPv4 or IPv6 address (an IPv4 group with a leading zero makes it a name), otherwise the
// name through IDNA 2003 ToASCII label by label (no STD3 rules) and cleaned to a to z, 0 to 9,
// "." and "-"; the empty text when nothing usable is left. An ACE label ("xn--...") keeps its
// hyphens as the conversion made them.
std::string check_host_or_ip(std::string_view value, const HostOptions& options = {});

// The first dotted quad of the text when all four numbers are at most 255; otherwise the last
// four digit runs (padded with zeros at the end, each at most 255); `default_value` for a text
// without digits.
std::string check_ip(std::string_view value, std::string_view default_value = "127.0.0.1");

// An address of local part, "@", domain and top-level domain, never empty; works on the UTF-8
// bytes of the first 128 characters.
std::string check_smtpaddress(std::string_view text, std::string_view default_local = "name",
                              std::string_view default_domain = "domain", std::string_view default_tld = "xy");

// Days, hours and minutes separated by ":" (hours and minutes unlimited on input, so "1:30" is
// one day and 30 hours), clamped between the values of `min_time` and `max_time` and written as
// "DD:HH:MM" with at least two digits per field.
std::string check_timestamp(std::string_view text, std::string_view min_time, std::string_view max_time);

// Exactly two characters: the last two of the upper-cased `check_string` text after two blanks.
std::string check_countrycode(std::string_view text);

// Exactly five digits; "00001" when the text holds no postal code, which the settings reader
// takes as "use the city name".
std::string check_plz(std::string_view text);

// The `check_string` text with its HTML character references decoded, white space runs as one
// blank and every word capitalised. Decoding after cleaning can bring back what `check_string`
// removed ("&#44;", "&quot;", "&lt;b&gt;"): the result is neither URL- nor HTML-safe, and its
// users encode it (the weather request URL-encodes it, HTML writers escape it).
std::string check_city(std::string_view text);

// A device root URL "http://<host>/", or empty (also for 127.0.0.1 and for a host with a label of
// digits only). Other schemes, ports and paths are not recognised: their characters merge into
// the host ("https://host/" gives "http://httpshost/").
std::string check_url(std::string_view text);

// The host-name label of a root URL (the text before its first dot, after its first ":"), folded
// to a to z, 0 to 9 and "-"; `hostname_default` when nothing is left.
std::string check_hostname(std::string_view url);

// "ja" when the text holds any of "1", "j", "y", "t" in any case, otherwise "nein".
std::string check_boolean(std::string_view text);

// The system's host name from /etc/hostname, trimmed; the fallback when it cannot be read or is
// empty.
std::string get_current_hostname(std::string_view fallback = hostname_default);

}  // namespace damvex
