/*
 * Turns text entered or stored as a setting into a value of a fixed shape, mending what can be
 * mended instead of reporting an error. Each check returns its result directly; text beyond
 * mending gives an empty text, a default or the nearest permitted value, depending on the check.
 * They share small helpers for digit runs, filtering, splitting and stripping, and hold no state.
 * Stored settings pass through the checks again when read, so the mail address and URL checks take
 * care that their own output survives another pass. get_current_hostname() alone reads a file.
 */
#include "foundation/settings/setting_sanitizers.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <idna.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "foundation/text/html_text.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_lower_alnum(char32_t c) { return (c >= U'a' && c <= U'z') || is_ascii_digit(c); }
bool is_ascii_alnum(char32_t c) { return is_ascii_lower_alnum(c) || (c >= U'A' && c <= U'Z'); }

// A run of digits of any length as a number no larger than `cap`; longer runs saturate.
std::uint64_t saturating_number(std::string_view digits, std::uint64_t cap) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    // Capping after every digit keeps the product small however long the run is. With a cap of
    // 255, "300" goes 3, 30, 255.
    value = std::min<std::uint64_t>(cap, value * 10 + static_cast<std::uint64_t>(c - '0'));
  }
  return value;
}

// The maximal runs of ASCII digits, with the byte offset where each begins.
struct DigitRun {
  std::size_t begin;
  // A view into the scanned text, so a run is valid only as long as that text lives.
  std::string_view digits;
};
std::vector<DigitRun> digit_runs(std::string_view text) {
  std::vector<DigitRun> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    runs.push_back({begin, text.substr(begin, i - begin)});
  }
  return runs;
}

std::u32string first_code_points(std::string_view text, std::size_t count) {
  // Decoding comes before the cut, so the cut falls between characters and never inside a
  // multi-byte one.
  std::u32string cps = decode_utf8(text);
  if (cps.size() > count) {
    cps.resize(count);
  }
  return cps;
}

template <typename Keep>
std::string filter_ascii(std::string_view text, Keep keep) {
  std::string out;
  for (const char c : text) {
    // The cast hands bytes from 0x80 up to `keep` as 128 to 255; as a plain char they could be
    // negative.
    if (keep(static_cast<unsigned char>(c))) {
      out += c;
    }
  }
  return out;
}

// Collapses runs of `c` to one.
std::string collapse_runs(std::string_view text, char c) {
  std::string out;
  for (const char ch : text) {
    if (ch == c && !out.empty() && out.back() == c) {
      continue;
    }
    out += ch;
  }
  return out;
}

// Removes the characters at both ends only, not inside. A text made up of nothing else gives an
// empty result.
std::string strip_chars(std::string_view text, std::string_view chars) {
  const std::size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) {
    return {};
  }
  const std::size_t end = text.find_last_not_of(chars);
  return std::string(text.substr(begin, end - begin + 1));
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result has at least one element.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t at = text.find(separator, begin);
    parts.emplace_back(text.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin));
    if (at == std::string_view::npos) {
      return parts;
    }
    begin = at + 1;
  }
}

void strip_trailing_dots(std::string& text) {
  while (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
}

// The canonical text of a valid IPv4 or IPv6 address; empty otherwise. inet_pton refuses a
// leading zero in an IPv4 group, and inet_ntop writes IPv6 in the RFC 5952 form (IPv4-mapped
// addresses as "::ffff:a.b.c.d").
std::string canonical_ip(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return {};
  }
  char buffer[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, buffer, sizeof buffer) ? std::string(buffer) : std::string();
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return inet_ntop(AF_INET6, &v6, buffer, sizeof buffer) ? std::string(buffer) : std::string();
  }
  return {};
}

// The separators between labels of an internationalised name (RFC 3490 3.1): full stop,
// ideographic, fullwidth and halfwidth ideographic full stop.
bool is_label_separator(char32_t c) { return c == U'.' || c == U'\u3002' || c == U'\uFF0E' || c == U'\uFF61'; }

// IDNA 2003 ToASCII of every label (no STD3 rules), joined by "."; false when a label fails, an
// empty label and one longer than 63 characters included.
bool idna_to_ascii(std::u32string_view name, std::string& ascii) {
  ascii.clear();
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = begin;
    while (end < name.size() && !is_label_separator(name[end])) {
      ++end;
    }
    std::vector<std::uint32_t> label;
    for (std::size_t i = begin; i < end; ++i) {
      // The converter's output is a C string; U+0000 would end it early, and the cleaning of the
      // next step drops it anyway.
      if (name[i] != U'\0') {
        label.push_back(static_cast<std::uint32_t>(name[i]));
      }
    }
    // "a..b" fails here. Trailing separators would as well, which is why name_from_host() removes
    // them first.
    if (label.empty()) {
      return false;
    }
    // Room for the 63 characters a label may have and the closing zero.
    char out[64] = {};
    if (idna_to_ascii_4i(label.data(), label.size(), out, 0) != IDNA_SUCCESS) {
      return false;
    }
    // `begin` is 0 only for the first label, so the dot goes between labels and not before the
    // first.
    if (begin > 0) {
      ascii += '.';
    }
    ascii += out;
    if (end == name.size()) {
      return true;
    }
    begin = end + 1;
  }
}

// Works in a fixed order: drop white space and trailing separators, convert to ASCII, clean each
// label, then shorten the whole. The conversion has to precede the cleaning, which would otherwise
// delete the umlauts instead of encoding them.
std::string name_from_host(const std::string& host, const HostOptions& options) {
  std::u32string name;
  for (const char32_t c : decode_utf8(to_lower(host))) {
    if (!is_white_space(c)) {
      name += c;
    }
  }
  while (!name.empty() && is_label_separator(name.back())) {
    name.pop_back();
  }
  std::string ascii;
  if (!idna_to_ascii(name, ascii)) {
    return {};
  }

  const auto keep = [&](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (options.allow_underscore && c == '_');
  };
  std::vector<std::string> labels;
  for (const std::string& raw : split(ascii, '.')) {
    // Collapsing the hyphens of an ACE label would turn it into a name that resolves nowhere.
    const bool ace = raw.starts_with("xn--");
    std::string label = filter_ascii(raw, keep);
    if (!ace) {
      // "-my--host-" becomes "my-host".
      label = strip_chars(collapse_runs(label, '-'), "-");
    }
    if (label.size() > 63) {
      label.resize(63);
      if (!ace) {
        label = strip_chars(label, "-");
      }
    }
    if (!label.empty()) {
      labels.push_back(std::move(label));
    }
  }
  std::size_t first = 0;
  std::size_t length = labels.empty() ? 0 : join(labels, ".").size();
  while (first < labels.size() && length > options.max_fqdn_len) {
    // The dot goes with the label, except for the last label, which has none after it.
    length -= labels[first].size() + (first + 1 < labels.size() ? 1 : 0);
    ++first;
  }
  // Even the last label alone was over the limit, or no label survived the cleaning.
  if (first == labels.size()) {
    return {};
  }
  return join(std::vector<std::string>(labels.begin() + static_cast<std::ptrdiff_t>(first), labels.end()), ".");
}

// Minutes of a "days:hours:minutes" text after dropping every character but digits and ":".
std::uint64_t timestamp_minutes(std::string_view text) {
  const std::string kept = filter_ascii(text, [](unsigned char c) { return (c >= '0' && c <= '9') || c == ':'; });
  const std::vector<std::string> fields = split(kept, ':');
  // Capped so that the sum below cannot overflow; far beyond any limit a caller passes.
  constexpr std::uint64_t field_cap = 1'000'000'000'000'000ULL;
  std::uint64_t value[3] = {0, 0, 0};
  // Fields fill from the left and missing ones count as 0: "1:02:30" gives 1440 + 120 + 30 = 1590
  // minutes, while "5" means five days. A fourth field is ignored.
  for (std::size_t i = 0; i < 3 && i < fields.size(); ++i) {
    value[i] = saturating_number(fields[i], field_cap);
  }
  return value[0] * 1440 + value[1] * 60 + value[2];
}

}  // namespace

// Cuts the input to 128 characters first, then maps each one: escaped, dropped, replaced or kept.
// A character that no branch accepts, such as a line feed not listed in either table, vanishes.
std::string check_string(std::string_view text) {
  std::string out;
  for (const char32_t c : first_code_points(text, 128)) {
    // The escape table is asked first, so a character listed there never reaches the branches
    // below.
    const auto escape = std::find_if(ESCAPE_MAP.begin(), ESCAPE_MAP.end(), [&](const auto& e) { return e.first == c; });
    if (escape != ESCAPE_MAP.end()) {
      out += escape->second;
    } else if (c == U',') {
      continue;
    } else if (c == U'"') {
      out += '\'';
    } else if (ALLOWED_SPECIAL.find(c) != std::u32string_view::npos || (c >= U' ' && c <= U'}')) {
      out += encode_utf8(c);
    }
  }
  // This limit applies to the finished text, so escapes count with their full length.
  return utf8_prefix(out, 64);
}

// Separates the host from a port or brackets, then tries it as an address and only after that as a
// name, because the cleaning of a name would delete the colons of an IPv6 address. An empty result
// means that nothing usable was left.
std::string check_host_or_ip(std::string_view value, const HostOptions& options) {
  const std::string text = trim(value);
  if (text.empty()) {
    return {};
  }
  std::string host;
  const std::size_t close = text.find(']');
  if (text.front() == '[' && close != std::string::npos) {
    // "[::1]:8080" gives "::1"; whatever follows the bracket is ignored.
    host = trim(std::string_view(text).substr(1, close - 1));
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon means host and port, as in "nas.local:8080". A bare IPv6 address has at
    // least two and is taken whole in the last branch.
    host = trim(std::string_view(text).substr(0, text.find(':')));
    if (host.empty()) {
      return {};
    }
  } else {
    host = text;
  }
  if (host.empty()) {
    return {};
  }

  std::string address = host;
  strip_trailing_dots(address);
  // Cuts the zone from an IPv6 address, so "fe80::1%eth0" becomes "fe80::1". The colon is required
  // so that a percent sign in a name does not cut the name short.
  if (address.find('%') != std::string::npos && address.find(':') != std::string::npos) {
    address.resize(address.find('%'));
  }
  if (std::string canonical = canonical_ip(address); !canonical.empty()) {
    return canonical;
  }

  std::string name = name_from_host(address, options);
  if (name.empty()) {
    return {};
  }
  // `address` has lost its trailing dots by now, so the original `host` is asked whether there was
  // one.
  if (options.keep_trailing_dot && host.back() == '.') {
    name += '.';
  }
  return name;
}

std::string check_ip(std::string_view value, std::string_view default_value) {
  if (trim(value).empty()) {
    return std::string(default_value);
  }
  const std::vector<DigitRun> runs = digit_runs(value);
  // A dotted quad: four whole digit runs of one to three digits with one "." between each.
  for (std::size_t k = 0; k + 3 < runs.size(); ++k) {
    bool quad = true;
    for (std::size_t j = k; j < k + 4 && quad; ++j) {
      quad = runs[j].digits.size() <= 3;
      if (quad && j > k) {
        // `gap` is the offset just after the previous run. The next run must begin one byte later,
        // which also proves that `gap` lies inside the text before value[gap] is read.
        const std::size_t gap = runs[j - 1].begin + runs[j - 1].digits.size();
        quad = runs[j].begin == gap + 1 && value[gap] == '.';
      }
    }
    if (!quad) {
      continue;
    }
    std::vector<std::string> numbers;
    for (std::size_t j = k; j < k + 4; ++j) {
      const std::uint64_t n = saturating_number(runs[j].digits, 999);
      if (n > 255) {
        break;
      }
      // Writing the number anew drops leading zeros: "010" becomes "10".
      numbers.push_back(std::to_string(n));
    }
    if (numbers.size() == 4) {
      return join(numbers, ".");
    }
    break;  // only the first quad counts
  }
  if (runs.empty()) {
    return std::string(default_value);
  }
  std::vector<std::string> numbers;
  const std::size_t from = runs.size() > 4 ? runs.size() - 4 : 0;
  for (std::size_t j = from; j < runs.size(); ++j) {
    numbers.push_back(std::to_string(saturating_number(runs[j].digits, 255)));
  }
  while (numbers.size() < 4) {
    numbers.emplace_back("0");
  }
  return join(numbers, ".");
}

namespace {

// One pass of the mail address check: clean the bytes, split at the "@", then mend local part,
// domain and top-level domain separately. Each part has a fallback, so even an empty text gives an
// address.
std::string smtpaddress_once(std::string_view text, std::string_view default_local, std::string_view default_domain,
                             std::string_view default_tld) {
  const std::string bytes = encode_utf8(first_code_points(text, 128));
  static constexpr std::string_view control_letters = "abtnvfr";  // bytes 7 to 13
  static constexpr std::string_view allowed = "!#$%&'*+-/=?^_`{|}~.@";
  std::string cleaned;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 7 && b <= 13) {
      // A control byte becomes the letter of its C escape: a tab, byte 9, has index 2 and gives
      // "t".
      cleaned += control_letters[b - 7];
    } else if (b == 0xC2) {
      // 0xC2 leads the two-byte characters U+0080 to U+00BF. Its second byte matches no branch, so
      // such a character leaves a single "x"; other non-ASCII characters vanish.
      cleaned += 'x';
    } else if (b < 0x80 && (is_ascii_alnum(b) || allowed.find(ch) != std::string_view::npos)) {
      cleaned += ch;
    }
  }

  std::string local;
  std::string domain;
  if (const std::size_t at = cleaned.find('@'); at != std::string::npos) {
    local = cleaned.substr(0, at);
    domain = cleaned.substr(at + 1);
    std::erase(domain, '@');
  } else {
    local = std::string(default_local);
    domain = cleaned;
  }

  // Cut before the checks: a cut can end on a dot or leave no letter, which the next read of the
  // stored address would mend into another address.
  local = strip_chars(strip_chars(collapse_runs(local, '.'), ".").substr(0, 64), ".");
  // A local part of punctuation alone, such as "+-", is replaced by the default.
  if (std::none_of(local.begin(), local.end(), [](char c) { return is_ascii_alnum(static_cast<unsigned char>(c)); })) {
    local = std::string(default_local);
  }

  domain = filter_ascii(to_lower(domain), [](unsigned char c) { return is_ascii_lower_alnum(c) || c == '.' || c == '-'; });
  domain = strip_chars(collapse_runs(domain, '.'), ".");
  if (domain.empty()) {
    domain = std::string(default_domain);
  }
  // Guarantees a dot, on which the rfind() below relies.
  if (domain.find('.') == std::string::npos) {
    domain += '.';
    domain += default_tld;
  }

  const std::size_t last_dot = domain.rfind('.');
  std::string tld = filter_ascii(domain.substr(last_dot + 1), [](unsigned char c) { return c >= 'a' && c <= 'z'; });
  // Only letters were kept, so "host.1" has an empty top-level domain here and becomes "host.xy".
  if (tld.size() < 2) {
    tld = "xy";
  }
  std::vector<std::string> labels;
  for (const std::string& label : split(domain.substr(0, last_dot), '.')) {
    // Hyphens at the ends of a label go, and a label of hyphens alone disappears: "-a-.--.b.de"
    // becomes "a.b.de".
    if (std::string trimmed = strip_chars(label, "-"); !trimmed.empty()) {
      labels.push_back(std::move(trimmed));
    }
  }
  const std::string labels_text = labels.empty() ? std::string(default_domain) : join(labels, ".");
  return local + "@" + labels_text + "." + tld;
}

}  // namespace

std::string check_smtpaddress(std::string_view text, std::string_view default_local, std::string_view default_domain,
                              std::string_view default_tld) {
  // Only the first 128 characters are read, so an address that came out longer loses its end,
  // top-level domain and all, when the stored setting is read again: it is read again here until
  // it stands, and the address kept is the one every later read gives.
  std::string address = smtpaddress_once(text, default_local, default_domain, default_tld);
  // Ends as soon as a pass reproduces its input; the bound makes the loop finish in any case, with
  // the result of the last pass.
  for (int pass = 0; pass < 4; ++pass) {
    std::string again = smtpaddress_once(address, default_local, default_domain, default_tld);
    if (again == address) {
      break;
    }
    address = std::move(again);
  }
  return address;
}

std::string check_timestamp(std::string_view text, std::string_view min_time, std::string_view max_time) {
  const std::uint64_t minimum = timestamp_minutes(min_time);
  const std::uint64_t maximum = timestamp_minutes(max_time);
  // The maximum is applied first and the minimum last, so the minimum wins if the two contradict
  // each other.
  const std::uint64_t value = std::max(minimum, std::min(timestamp_minutes(text), maximum));
  // 1500 minutes give "01:01:00": one day, one hour, no minutes.
  return fmt::format("{:02}:{:02}:{:02}", value / 1440, value % 1440 / 60, value % 60);
}

// The two spaces in front make sure there are two characters to take: "d" gives " D", and "deu"
// gives "EU".
std::string check_countrycode(std::string_view text) { return utf8_suffix("  " + to_upper(check_string(text)), 2); }

// Prefers the last run of five or more digits and takes its last five, so "D-10115 Berlin" gives
// "10115". Next it joins all runs, so "10 115" gives the same. What is still shorter is read as a
// number and padded with zeros to five places.
std::string check_plz(std::string_view text) {
  const std::vector<DigitRun> runs = digit_runs(text);
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    if (run->digits.size() >= 5) {
      return std::string(run->digits.substr(run->digits.size() - 5));
    }
  }
  std::string all;
  for (const DigitRun& run : runs) {
    all += run.digits;
  }
  if (all.size() >= 5) {
    return all.substr(all.size() - 5);
  }
  return fmt::format("{:05}", make_integer(text, 1, 99999));
}

std::string check_city(std::string_view text) {
  // The escapes made by check_string() are undone before the letters are examined; otherwise the
  // letters of an escape would be capitalised as if they belonged to the name.
  const std::u32string decoded = decode_utf8(trim(html_unescape(check_string(text))));
  std::u32string single;
  for (const char32_t c : decoded) {
    if (!is_white_space(c)) {
      single += c;
    } else if (single.empty() || single.back() != U' ') {
      single += U' ';
    }
  }
  std::string out;
  bool after_letter = false;
  for (const char32_t c : single) {
    if (is_letter(c)) {
      // Any character that is no letter starts a new word: "bad-HOMBURG" becomes "Bad-Homburg".
      out += after_letter ? to_lower(encode_utf8(c)) : to_upper(encode_utf8(c));
      after_letter = true;
    } else {
      out += encode_utf8(c);
      after_letter = false;
    }
  }
  return out;
}

// Strips the scheme and the slashes, checks what is left as an address or a name, and builds the
// URL anew around it. An empty result means there is no usable host.
std::string check_url(std::string_view text) {
  std::string rest;
  static constexpr std::string_view scheme = "http://";
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, scheme.size()) == scheme) {
      i += scheme.size();
    } else {
      rest += text[i++];
    }
  }
  std::erase(rest, '/');
  rest = repair_utf8(rest);

  // Exactly three dots and otherwise only digits: the text is meant as an IPv4 address and goes
  // through check_ip(), which clamps groups that are too large.
  const bool dotted_digits =
      std::count(rest.begin(), rest.end(), '.') == 3 &&
      std::all_of(rest.begin(), rest.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  std::string host;
  if (dotted_digits) {
    host = check_ip(rest);
    // The loopback address counts as no address at all.
    if (host == "127.0.0.1") {
      return {};
    }
  } else {
    const auto has_digits_only_label = [](const std::string& name) {
      for (const std::string& label : split(name, '.')) {
        if (all_digits(label)) {
          return true;
        }
      }
      return false;
    };
    // Asked before the filter as well as after it: "server.12" is refused here.
    if (has_digits_only_label(rest)) {
      return {};
    }
    // Umlauts stay as they are in the URL; check_hostname() is the one that spells them out.
    static constexpr std::u32string_view umlauts = U"äöüÄÖÜß";
    for (const char32_t c : decode_utf8(rest)) {
      if (is_ascii_alnum(c) || c == U'.' || c == U'-' || umlauts.find(c) != std::u32string_view::npos) {
        host += encode_utf8(c);
      }
    }
    // Dropping the other characters can leave a label of digits: "x\x01\x02.2" must not become
    // "http://2/", which the next read of the settings turns into nothing; nor can dots alone
    // ("..."), which the next read takes for a broken address, be a host.
    if (host.empty() || has_digits_only_label(host) || host.find_first_not_of('.') == std::string::npos) {
      return {};
    }
  }
  return "http://" + host + "/";
}

std::string check_hostname(std::string_view url) {
  std::string_view head = url.substr(0, url.find('.'));
  if (const std::size_t colon = head.find(':'); colon != std::string_view::npos) {
    head = head.substr(colon + 1);
  }
  std::string out;
  for (const char32_t c : decode_utf8(to_lower(head))) {
    switch (c) {
      case U'ä':
        out += "ae";
        break;
      case U'ö':
        out += "oe";
        break;
      case U'ü':
        out += "ue";
        break;
      case U'ß':
        out += "ss";
        break;
      default:
        if (is_ascii_lower_alnum(c) || c == U'-') {
          // The cast loses nothing, since the test above lets only ASCII through.
          out += static_cast<char>(c);
        }
    }
  }
  return out.empty() ? std::string(hostname_default) : out;
}

std::string check_boolean(std::string_view text) {
  const std::string lower = to_lower(text);
  // One of these letters anywhere is enough: "1", "ja", "yes" and "true" give "ja"; "0", "nein",
  // "no", "false" and an empty text give "nein".
  return lower.find_first_of("1jyt") != std::string::npos ? "ja" : "nein";
}

std::string get_current_hostname(std::string_view fallback) {
  std::ifstream file(root_path("/etc/hostname"), std::ios::binary);
  std::ostringstream content;
  if (file) {
    // Inserting an empty file sets the fail bit of `content`, but its text is then simply empty
    // and the fallback applies.
    content << file.rdbuf();
  }
  // trim() removes the line feed that normally ends this file; without that it would become part
  // of the name.
  std::string name = file ? trim(content.str()) : std::string();
  return name.empty() ? std::string(fallback) : name;
}

}  // namespace damvex
