/*
 * Turns a mail draft into one MIME message with LF line ends and reads recipient addresses back
 * out of such a message. `compose_mail` drives the first half: header texts lose their line breaks
 * before they are folded, quoted or encoded, so the breaks left in a header are the ones added
 * here, and bodies, images and attachments go through `base64_lines`. `message_header_addresses`
 * undoes the folding and splits the list again, and `to_crlf` converts a text for the wire. The
 * one variable kept between calls is the atomic sequence number behind boundaries and message IDs.
 */
#include "foundation/mail/mail_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// A target for folding, not a hard limit: a single longer word stays whole.
constexpr std::size_t max_header_line = 78;
// Base64 of 45 bytes is 60 characters: with "=?utf-8?b?" and "?=" an encoded word stays within
// the 75 characters RFC 2047 allows.
constexpr std::size_t encoded_word_bytes = 45;
// The MIME limit for a base64 line; as a multiple of four it holds whole groups, 57 bytes a line.
constexpr std::size_t base64_line = 76;

std::atomic<unsigned> message_sequence{0};

// Without the cast, bytes from 0x80 up would be negative where `char` is signed and would pass as
// ASCII.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string without_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') {
      out += c;
    }
  }
  // Repaired last, because dropping a break can bring the bytes of a split sequence together
  // again.
  return repair_utf8(out);
}

// "=?charset?B|Q?text?=" words separated by blanks, and nothing else.
bool is_encoded_words(std::string_view s) {
  std::size_t i = 0;
  bool any = false;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
      ++i;
    }
    // An empty or blank value ends here with `any` still false, so it does not count as encoded.
    if (i == s.size()) {
      return any;
    }
    if (s.compare(i, 2, "=?") != 0) {
      return false;
    }
    const std::size_t charset_end = s.find('?', i + 2);
    // In "=?utf-8?b?SGk=?=" `charset_end` is 7, the encoding letter stands at 8 and the text
    // starts at 10. The length test has to come before the look at `charset_end + 2`.
    if (charset_end == std::string_view::npos || charset_end == i + 2 || charset_end + 2 >= s.size() ||
        s[charset_end + 2] != '?' || std::string_view("BbQq").find(s[charset_end + 1]) == std::string_view::npos) {
      return false;
    }
    const std::size_t text_end = s.find('?', charset_end + 3);
    if (text_end == std::string_view::npos || text_end + 1 >= s.size() || s[text_end + 1] != '=') {
      return false;
    }
    const std::string_view inner = s.substr(i + 2, text_end - i - 2);
    if (inner.find_first_of(" \t") != std::string_view::npos) {
      return false;
    }
    i = text_end + 2;
    // Text glued to the closing "?=" makes the whole value plain text.
    if (i < s.size() && s[i] != ' ' && s[i] != '\t') {
      return false;
    }
    any = true;
  }
}

// Encoded words of at most `encoded_word_bytes` bytes each, never splitting a UTF-8 sequence,
// folded onto lines of their own.
std::string encoded_words(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + encoded_word_bytes);
    // Steps back while the cut would fall on a continuation byte. Of 23 two-byte characters (46
    // bytes) the first word takes 44 bytes, not 45. This relies on valid UTF-8, which the callers
    // get from `without_line_breaks`; there the step is at most three bytes.
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    if (!out.empty()) {
      // The blank marks a continuation line. Readers drop white space between neighbouring encoded
      // words, so the text joins up without a gap.
      out += "\n ";
    }
    out += "=?utf-8?b?" + base64_encode(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Folds a plain header value at blanks so that lines stay near 78 characters.
std::string folded(std::string_view header_name, std::string_view value) {
  std::string out;
  // The two extra characters are the colon and the blank after the header name.
  std::size_t line = header_name.size() + 2;
  std::size_t i = 0;
  while (i < value.size()) {
    // Searching from `i + 1` leaves each later word its leading blank. That blank starts the
    // continuation line after a fold, so unfolding gives back the same value.
    std::size_t next_blank = value.find(' ', i + 1);
    if (next_blank == std::string_view::npos) {
      next_blank = value.size();
    }
    const std::string_view word = value.substr(i, next_blank - i);
    if (line + word.size() > max_header_line && !out.empty() && word.front() == ' ') {
      out += '\n';
      line = 0;
    }
    out += word;
    line += word.size();
    i = next_blank;
  }
  return out;
}

// In an address list these characters have a meaning of their own: an unquoted "Haus, Nord" would
// read as two entries.
bool needs_quoting(std::string_view name) { return name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos; }

std::string quoted_phrase(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

std::string base64_lines(std::string_view bytes) {
  const std::string encoded = base64_encode(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / base64_line + 1);
  // 100 bytes become 136 characters, a line of 76 and one of 60. The last line gets its line end
  // too, so the boundary that follows starts on a fresh line.
  for (std::size_t i = 0; i < encoded.size(); i += base64_line) {
    out += encoded.substr(i, base64_line);
    out += '\n';
  }
  return out;
}

std::string rfc5322_date() {
  Clock& clock = platform().clock;
  const LocalTime lt = clock.local(clock.wall());
  static constexpr std::array<const char*, 7> days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long offset_min = lt.utc_offset_s / 60;
  // The sign is split off first, as division and remainder of a negative offset would both be
  // negative: -12600 seconds is -210 minutes and prints "-0330".
  const long magnitude = offset_min < 0 ? -offset_min : offset_min;
  // The tables need a weekday counted from Monday as 0 and a month from 1. The names are English
  // in any locale, as the mail date format demands.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", days[static_cast<std::size_t>(lt.weekday)],
                     lt.day, months[static_cast<std::size_t>(lt.month - 1)], lt.year, lt.hour, lt.minute, lt.second,
                     offset_min < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// Unique enough for one device: the wall clock in microseconds and a sequence number of this run.
std::string unique_token() {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(platform().clock.wall().time_since_epoch()).count();
  // The number tells apart two mails composed in the same microsecond; it starts again at 1 with
  // each run, where the clock part makes the difference.
  return fmt::format("{:x}.{:x}", us, message_sequence.fetch_add(1) + 1);
}

std::string address_domain(std::string_view address) {
  const std::size_t at = address.rfind('@');
  std::string domain = at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
  // The result goes into the Message-ID unquoted, so a domain with any other character, or none at
  // all, gives way to the fixed name.
  const bool usable = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  return usable ? domain : "damvex.local";
}

std::string trimmed_ascii(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    return {};
  }
  const std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=": "M" (77) becomes
  // "TQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) {
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string encode_header_value(std::string_view header_name, std::string_view value) {
  const std::string clean = without_line_breaks(value);
  // Tested before the ASCII case, which encoded words would also meet. A value folded by
  // `encoded_words` has lost its line breaks by now but kept the blanks, so it is still
  // recognised.
  if (is_encoded_words(clean)) {
    return clean;
  }
  if (is_ascii(clean)) {
    return folded(header_name, clean);
  }
  return encoded_words(clean);
}

std::string format_address(std::string_view name, std::string_view address) {
  const std::string clean_name = without_line_breaks(name);
  const std::string clean_address = without_line_breaks(address);
  if (clean_name.empty()) {
    return clean_address;
  }
  std::string display;
  // Comes before the quoting test, since an encoded word inside quotes would be shown undecoded.
  if (!is_ascii(clean_name)) {
    display = encoded_words(clean_name);
  } else if (needs_quoting(clean_name)) {
    display = quoted_phrase(clean_name);
  } else {
    display = clean_name;
  }
  return display + " <" + clean_address + ">";
}

std::string compose_mail(const MailDraft& draft) {
  const std::string token = unique_token();
  // The base64 alphabet has no underscore, so this boundary cannot turn up inside a part's body.
  const std::string boundary = "=_damvex_" + token;
  std::string m;
  m += "From: " + format_address(draft.from_name, draft.from_address) + "\n";
  // The list is folded but never encoded or quoted; display names in it must arrive ready for a
  // header.
  m += "To: " + folded("To", without_line_breaks(draft.to)) + "\n";
  if (draft.high_priority) {
    m += "X-Priority: 2\n";
  }
  m += "Subject: " + encode_header_value("Subject", draft.subject) + "\n";
  m += "Date: " + rfc5322_date() + "\n";
  m += "Message-ID: <" + token + "@" + address_domain(draft.from_address) + ">\n";
  m += "MIME-Version: 1.0\n";
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n";
  // The empty line ends the header block; `message_header_addresses` stops reading there.
  m += "\n";
  m += "--" + boundary + "\n";
  if (draft.text.empty()) {
    m += "Content-Type: text/html; charset=\"utf-8\"\n";
    m += "Content-Transfer-Encoding: base64\n\n";
    m += base64_lines(repair_utf8(draft.html));
  } else {
    m += "Content-Type: text/plain; charset=\"utf-8\"\n";
    m += "Content-Transfer-Encoding: base64\n\n";
    m += base64_lines(repair_utf8(draft.text));
  }
  for (const MailImage& image : draft.images) {
    m += "--" + boundary + "\n";
    m += "Content-Type: image/png; name=\"" + without_line_breaks(image.name) + "\"\n";
    m += "Content-Transfer-Encoding: base64\n\n";
    m += base64_lines(image.png);
  }
  for (const MailAttachment& attachment : draft.attachments) {
    m += "--" + boundary + "\n";
    m += "Content-Type: application/octet-stream\n";
    m += "Content-Transfer-Encoding: base64\n";
    m += "Content-Disposition: attachment; filename=\"" + without_line_breaks(attachment.name) + "\"\n\n";
    m += base64_lines(attachment.bytes);
  }
  // The two closing hyphens mark the end of the last part.
  m += "--" + boundary + "--\n";
  return m;
}

std::vector<std::string> message_header_addresses(std::string_view message, std::string_view header_name) {
  // The header block ends at the first empty line.
  std::string value;
  bool in_header = false;
  bool found = false;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) {
      end = message.size();
    }
    std::string_view line = message.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      break;
    }
    // A continuation line counts only while the wanted header is open; those of other headers are
    // skipped.
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_header) {
        value += ' ';
        value += line;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    in_header = false;
    // The first matching header wins. Equal lengths also keep the index into `header_name` in
    // range, and a line without a colon never matches.
    if (!found && colon == header_name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        // Setting bit 0x20 makes ASCII letters lower case ("T" 0x54 becomes 0x74) and leaves the
        // hyphen unchanged.
        same = same && (line[i] | 0x20) == (header_name[i] | 0x20);
      }
      if (same) {
        in_header = true;
        found = true;
        value = std::string(line.substr(colon + 1));
      }
    }
  }
  // Commas inside quotes or angle brackets do not separate addresses.
  std::vector<std::string> addresses;
  std::string item;
  bool quote = false;
  int angle = 0;
  auto flush = [&] {
    std::string a = trimmed_ascii(item);
    // The last pair of brackets counts, so brackets in a quoted display name before the address do
    // no harm.
    const std::size_t open = a.rfind('<');
    const std::size_t close = a.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      a = trimmed_ascii(a.substr(open + 1, close - open - 1));
    }
    // A control character (a bare CR inside a planted queue file) would reach the SMTP
    // envelope: such an address is no recipient.
    const bool controls = std::any_of(a.begin(), a.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
    });
    // Doubled or trailing commas leave empty items, which are dropped here.
    if (!a.empty() && !controls) {
      addresses.push_back(a);
    }
    item.clear();
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Both characters of an escaped pair are copied at once, so an escaped quote does not end the
    // quoted name.
    if (quote && c == '\\' && i + 1 < value.size()) {
      item += c;
      item += value[++i];
      continue;
    }
    if (c == '"') {
      quote = !quote;
    } else if (!quote && c == '<') {
      // A stray ">" is not counted, as a depth below zero would stop later commas from separating.
      ++angle;
    } else if (!quote && c == '>' && angle > 0) {
      --angle;
    } else if (!quote && angle == 0 && c == ',') {
      flush();
      continue;
    }
    item += c;
  }
  // No comma follows the last address, so it is still waiting in `item`.
  flush();
  return addresses;
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // An existing CRLF is taken as one line end, so text already converted comes out unchanged.
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace damvex
