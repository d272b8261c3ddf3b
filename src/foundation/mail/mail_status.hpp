#pragma once

#include <string>
#include <string_view>

namespace damvex {

// The sending state that the settings page shows: a category ("testing", "error", "success")
// and an HTML text.
struct MailStatus {
  std::string kategorie = "testing";
  std::string browsertext = "ungepr&uuml;ft";

  bool operator==(const MailStatus&) const = default;
};

// The last state set (`last_realtime_mailstatus_kategorie` and `..._browsertext` as one pair).
MailStatus last_realtime_mailstatus();

// Keeps the state and rewrites `damvex_realtime_mailtest.php` in the web root as the single line
// "<p class="<category>"><text></p>", owned by www-data. A failure to write the file goes to the
// error log only.
void set_realtime_mailstatus(std::string_view kategorie, std::string_view browsertext);

std::string dateiname_realtime_mailtest();

// Back to the state of a fresh process, without touching the file: for a process that runs one
// start after another (the tests).
void reset_realtime_mailstatus();

}  // namespace damvex
