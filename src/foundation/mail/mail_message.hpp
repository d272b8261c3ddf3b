#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace damvex {

// The internet messages of the mail queue: composing them (MIME, RFC 2047 headers) and reading
// back what the engine needs. Stored messages use LF line ends; the wire gets CRLF.

struct MailImage {
  std::string name;  // the file name, the part's name parameter
  std::string png;
};

struct MailAttachment {
  std::string name;  // the file name of Content-Disposition
  std::string bytes;
};

struct MailDraft {
  std::string from_name;  // display name, any text
  std::string from_address;
  std::string to;              // one address or an address list
  bool high_priority = false;  // X-Priority "2"
  std::string subject;         // taken as it is when it already is an encoded word
  std::string html;
  std::vector<MailImage> images;
  std::string text;  // when set, a text/plain part stands in place of the HTML one
  std::vector<MailAttachment> attachments;
};

// The whole message: From, To, X-Priority (high only), Subject, Date, Message-ID and the MIME
// framing; a text/html part (UTF-8, base64), or a text/plain one when `text` is set, then one
// image/png part per image and one application/octet-stream part (base64) per attachment, in order.
// Header values lose CR and LF, so no text can add a header.
std::string compose_mail(const MailDraft& draft);

// A header value as it may stand in a message: CR and LF dropped, invalid UTF-8 repaired; a value
// with non-ASCII text becomes RFC 2047 encoded words in UTF-8; a value that already consists of
// encoded words stays as it is. `header_name` sets where long values fold.
std::string encode_header_value(std::string_view header_name, std::string_view value);
// "name <address>", the name quoted or encoded as needed; the bare address without a name.
std::string format_address(std::string_view name, std::string_view address);

// The addresses of a header of a stored message ("To"), folded lines joined, display names
// dropped, an address with a control character left out; empty when the header is missing.
std::vector<std::string> message_header_addresses(std::string_view message, std::string_view header_name);

// Bare LF (and a lone CR) become CRLF, as SMTP requires.
std::string to_crlf(std::string_view text);

std::string base64_encode(std::string_view bytes);

}  // namespace damvex
