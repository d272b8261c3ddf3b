#pragma once

#include <string>
#include <string_view>

namespace damvex {

// Texts for the web front end and the mails are HTML fragments.

// Replaces & < > " ' by "&amp;", "&lt;", "&gt;", "&quot;" and "&#x27;".
std::string html_escape(std::string_view text);

// A setting or any other text that others can set, for an HTML page or mail: "<", ">", '"', "'"
// and every "&" that does not begin a character reference ("&uuml;", "&#252;", "&#xFC;", each with
// its ";") are escaped, so that markup shows as the text it is while the references the front end
// stores keep reading as their characters.
std::string escape_html_text(std::string_view text);

// Decodes character references as an HTML5 parser does in text: every name of the WHATWG list,
// the legacy names also without ";" by longest prefix ("&notit;" gives "¬it;"), decimal and hex
// references with or without ";"; 0x80-0x9F as Windows-1252 ("&#128;" gives "€"); 0, surrogates
// and values above 0x10FFFF give U+FFFD; the controls 0x01-0x08, 0x0B, 0x0E-0x1F, 0x7F and the
// noncharacters give nothing; an unknown name stays as written.
std::string html_unescape(std::string_view text);

}  // namespace damvex
