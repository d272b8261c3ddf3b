#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace damvex::testing {

// Reads the messages of the mail queue back, for the tests: the headers, and the parts of a
// multipart body with their content decoded.

using MimeHeaders = std::vector<std::pair<std::string, std::string>>;  // name as written, unfolded value

struct MimePart {
  MimeHeaders headers;
  std::string content;  // decoded (base64 or as it stands)
  std::string header(std::string_view name) const;
};

struct MimeMessage {
  MimeHeaders headers;
  std::vector<MimePart> parts;
  std::string header(std::string_view name) const;  // the first, empty when missing
  int count(std::string_view name) const;
};

MimeMessage parse_mime(std::string_view text);
std::string base64_decode(std::string_view text);
// Encoded words (B or Q, any charset taken as bytes) decoded; other text as it is.
std::string decode_encoded_words(std::string_view text);

}  // namespace damvex::testing
