/*
 * Builds the pieces of an HTML mail body as plain strings; nothing is kept between calls. A body
 * is joined in a fixed order: head, opening table tag, two-column rows, then the footer, which
 * closes the table before it adds its links. `_row` inserts its arguments as they are, so pieces
 * that take plain text escape it before it gets there.
 */
#include "foundation/mail/mail_html.hpp"

#include <fmt/format.h>

#include "foundation/text/html_text.hpp"

namespace damvex {

std::string html_email_kopf() {
  return std::string("<!DOCTYPE html>") + std::string(cr) +
         R"(<html lang="de" xmlns="http://www.w3.org/1999/xhtml" prefix="og: http://ogp.me/ns#">)" + std::string(cr);
}

std::string html_email_tabelle() {
  return std::string(R"(<table border="0" cellspacing="1" cellpadding="1">)") + std::string(cr);
}

std::string _row(std::string_view label, std::string_view value_html, std::string_view line_end, bool bold) {
  std::string out = "<tr><td>";
  if (bold) {
    out += "<b>";
  }
  out += label;
  out += R"(:</td><td align="right">)";
  out += value_html;
  if (bold) {
    out += "</b>";
  }
  out += "</td></tr>";
  out += line_end;
  return out;
}

std::string _device_rows(std::string_view geraetename, std::string_view standort, std::string_view line_end) {
  return _row("Ger&auml;t", escape_html_text(geraetename), line_end) +
         _row("Standort", escape_html_text(standort), line_end);
}

// The cell spans both columns that `_row` lays out.
std::string _hr(std::string_view line_end) {
  return std::string(R"(<tr><td colspan="2"><hr></td></tr>)") + std::string(line_end);
}

std::string _spacer(std::string_view line_end, bool br) {
  return std::string(R"(<tr><td colspan="2">&nbsp;)") + (br ? "<br>" : "") + "</td></tr>" + std::string(line_end);
}

// The width is a minimum: 12.34 gives "12.3", and 1234.5 keeps all six characters.
std::string _fmt1(double number) { return fmt::format("{:4.1f}", number); }

// Minute 125 gives "02:05 Uhr"; nothing wraps at midnight, so 1440 gives "24:00 Uhr".
std::string _clock_hhmm(int minute_of_day) {
  return fmt::format("{:02}:{:02} Uhr", minute_of_day / 60, minute_of_day % 60);
}

std::string _host_link(std::string_view host) {
  // Host names come from the network (neighbour discovery): escaped, so that none can carry markup
  // into the owner's mail.
  const std::string address = "http://" + html_escape(host);
  return "<a href=\"" + address + "/\">" + address + "</a>";
}

std::string _email_footer(std::string_view ip, std::string_view self_html, std::string_view self_url_root,
                          std::string_view line_end) {
  const std::string le(line_end);
  const std::string ip_address = "http://" + html_escape(ip) + "/";
  // `self_html` is the link target and `self_url_root` the text shown for it.
  return "</table>" + le + "<br><br>" + le + "IP:&nbsp;&nbsp;<a href=\"" + ip_address + "\">" + ip_address +
         "</a><br>" + le + "DNS:&nbsp;<a href=\"" + html_escape(self_html) + "\">" + html_escape(self_url_root) +
         "</a><br>" + le;
}

}  // namespace damvex
