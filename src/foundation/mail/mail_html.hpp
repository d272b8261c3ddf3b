#pragma once

#include <string>
#include <string_view>

namespace damvex {

// Building blocks of the HTML mail bodies. Every piece ends with the line end it is given,
// normally `cr`.

inline constexpr std::string_view cr = "\n";

// "<!DOCTYPE html>" and the opening html element (German, XHTML namespace, Open Graph prefix).
std::string html_email_kopf();
// The opening table of the rows.
std::string html_email_tabelle();

// One table row "label: value"; the label and the value are HTML already.
std::string _row(std::string_view label, std::string_view value_html, std::string_view line_end, bool bold = false);
// The rows "Gerät" and "Standort" of the device's name and location (settings 1 and 2): texts the
// owner typed, shown as typed (`escape_html_text`), never as markup.
std::string _device_rows(std::string_view geraetename, std::string_view standort, std::string_view line_end);
// A row holding a rule.
std::string _hr(std::string_view line_end);
// An empty row, with a line break when `br`.
std::string _spacer(std::string_view line_end, bool br = false);
// One decimal, right-aligned in four characters (5.0 gives " 5.0").
std::string _fmt1(double number);
// "HH:MM Uhr" of a minute of the day.
std::string _clock_hhmm(int minute_of_day);
// A link to the web address of a host ("http://<host>/"), its text without the final slash.
std::string _host_link(std::string_view host);
// Closes the table and adds the links to the device: its IP address and its own page.
std::string _email_footer(std::string_view ip, std::string_view self_html, std::string_view self_url_root,
                          std::string_view line_end);

}  // namespace damvex
