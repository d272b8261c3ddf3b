/*
 * Takes a mail message apart so that tests can look at its headers and decoded parts. The text is
 * cut into lines first; the top header block then yields the boundary, and the boundary lines lead
 * from part to part, each with a header block and content of its own. A message without a quoted
 * boundary gives its headers and no parts, while a header line without a colon throws. Header
 * values are stored undecoded, so a caller who wants readable text passes them through the decoder
 * for encoded words.
 */
#include "support/mime_reader.hpp"

#include <algorithm>
#include <stdexcept>

namespace damvex::testing {

namespace {

// Setting bit 0x20 folds ASCII letters: 'C' is 0x43 and becomes 0x63, 'c'. The sizes are compared
// first, since std::equal reads as many characters from b as a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// The first match wins, and a missing header looks the same as an empty one.
std::string header_of(const MimeHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) {
      return v;
    }
  }
  return {};
}

// Accepts both line endings: "a\r\nb" gives "a" and "b". A newline at the very end adds no empty
// line, so "a\n" gives only "a".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      if (pos < text.size()) {
        lines.emplace_back(text.substr(pos));
      }
      break;
    }
    std::string line(text.substr(pos, end - pos));
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// Headers up to the first empty line; returns the index of the first body line.
std::size_t read_headers(const std::vector<std::string>& lines, std::size_t from, MimeHeaders& headers) {
  std::size_t i = from;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& line = lines[i];
    // A line that starts with a blank continues the value before it. The blank stays and separates
    // the words: "Subject: a" followed by " b" gives "a b".
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().second += line;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      throw std::runtime_error("no header line: " + line);
    }
    std::string value = line.substr(colon + 1);
    // For a value of blanks only, the search returns npos, and the erase then empties the whole
    // string.
    value.erase(0, value.find_first_not_of(' '));
    headers.emplace_back(line.substr(0, colon), value);
  }
  // Steps over the empty line. When the text ended without one, the result is lines.size() + 1, so
  // callers must compare with < and not with !=.
  return i + 1;
}

// Finds only the quoted form in lower case. An empty result means no boundary, which parse_mime
// takes as "no parts".
std::string boundary_of(const std::string& content_type) {
  const std::size_t at = content_type.find("boundary=\"");
  if (at == std::string::npos) {
    return {};
  }
  // The 10 is the length of boundary=" with its opening quote.
  const std::size_t start = at + 10;
  return content_type.substr(start, content_type.find('"', start) - start);
}

}  // namespace

std::string MimePart::header(std::string_view name) const { return header_of(headers, name); }
std::string MimeMessage::header(std::string_view name) const { return header_of(headers, name); }

// Shows repeated headers, which header() hides by returning the first.
int MimeMessage::count(std::string_view name) const {
  return static_cast<int>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

// Each character adds 6 bits, and a byte is taken from the top as soon as 8 are there. "TWE="
// brings 19, 22 and 4: after 12 bits 'M' comes out and 4 remain, after 10 bits 'a' comes out and 2
// remain, which are dropped.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    // Line breaks and the padding '=' end up here, so a wrapped body can be passed in as it is.
    if (v < 0) {
      continue;
    }
    // Old bits fall off the top of the unsigned value without harm, as at most 13 low bits are
    // still needed.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Blanks are held back in pending_space until it is clear what follows. Between two encoded words
// they vanish, as the mail standard asks: "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab". Next to
// ordinary text they are written out, so "=?utf-8?Q?a?= b" gives "a b".
std::string decode_encoded_words(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool last_was_word = false;
  std::string pending_space;
  while (i < text.size()) {
    if (text.compare(i, 2, "=?") == 0) {
      const std::size_t q1 = text.find('?', i + 2);
      // A failed search hands npos on to the next one, so the single test of end covers all three.
      // An unfinished word is then copied as ordinary text.
      const std::size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
      const std::size_t end = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
      if (end != std::string_view::npos) {
        // Folds the letter to lower case; whatever is not 'b' is read as Q.
        const char encoding = static_cast<char>(text[q1 + 1] | 0x20);
        const std::string_view payload = text.substr(q2 + 1, end - q2 - 1);
        if (!last_was_word) {
          out += pending_space;
        }
        pending_space.clear();
        if (encoding == 'b') {
          out += base64_decode(payload);
        } else {
          for (std::size_t k = 0; k < payload.size(); ++k) {
            if (payload[k] == '_') {
              // Two characters must follow the '=': "=41" becomes 'A', while a '=' too close to
              // the end is copied. Characters that do not start a hexadecimal number make stoi
              // throw.
              out += ' ';
            } else if (payload[k] == '=' && k + 2 < payload.size()) {
              out += static_cast<char>(std::stoi(std::string(payload.substr(k + 1, 2)), nullptr, 16));
              k += 2;
            } else {
              out += payload[k];
            }
          }
        }
        i = end + 2;
        last_was_word = true;
        continue;
      }
    }
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n') {
      pending_space += text[i++];
      continue;
    }
    out += pending_space;
    pending_space.clear();
    out += text[i++];
    last_was_word = false;
  }
  // Blanks at the end have no word after them and are kept.
  return out + pending_space;
}

// Reads one level of parts: a multipart inside a part stays in that part's content as raw lines.
MimeMessage parse_mime(std::string_view text) {
  const std::vector<std::string> lines = lines_of(text);
  MimeMessage message;
  std::size_t i = read_headers(lines, 0, message.headers);
  const std::string boundary = boundary_of(message.header("Content-Type"));
  if (boundary.empty()) {
    return message;
  }
  const std::string open = "--" + boundary;
  const std::string close = open + "--";
  // Skips text before the first boundary, which belongs to no part.
  while (i < lines.size() && lines[i] != open) {
    ++i;
  }
  // The closing line is the boundary with two more dashes, so it is not equal to open and ends the
  // loop, as does the end of the text.
  while (i < lines.size() && lines[i] == open) {
    MimePart part;
    i = read_headers(lines, i + 1, part.headers);
    std::string raw;
    // The lines are joined with "\n" whatever ending they had, and the last one gets it too, so
    // the raw content of a non-empty part ends with a newline.
    for (; i < lines.size() && lines[i] != open && lines[i] != close; ++i) {
      raw += lines[i] + "\n";
    }
    // Other encodings, quoted-printable among them, are left as written.
    const bool base64 = same_name(part.header("Content-Transfer-Encoding"), "base64");
    part.content = base64 ? base64_decode(raw) : raw;
    message.parts.push_back(std::move(part));
  }
  return message;
}

}  // namespace damvex::testing
