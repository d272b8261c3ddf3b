#pragma once

#include <optional>
#include <string>

namespace damvex {

// The daily work's two readings of a day file, which the 23:59 step judges the day by. The day is
// the `tag`-th entry from the end of `messdaten_fileliste.dat` (1 = today's). Both run on the main
// thread.
//
// The list lies in the web root, which the web server can write: an entry counts only when it
// names a day file `messdaten_YYYY.MM.DD.csv` directly in the web root in the list writer's device
// form ("/var/www/html/..."); any other entry makes the list unreadable, so that the root service
// opens no path the list names. Error lines name the row and field of a fault, never their content,
// since the error log is shown on the web page.

// Which day file is evaluated, counted from the newest entry of the file list.
inline constexpr int auswertung_tag = 1;

// The day file of the `tag`-th non-blank entry from the end of the file list, below the file-system
// root; none when the list cannot be read, is that short or names anything else (with the reason in
// `error`).
std::optional<std::string> day_file_from_list(int tag, std::string* error = nullptr);

// The count of defrost cycles in the day file: the low points of the mean humidity whose switch
// state is 1, counted in pairs of consecutive ones 20 to 60 minutes apart. A row without
// measurement (mean humidity 0) is left out, as the day averages leave it out: the file holds the
// switching column for every minute of the day, the minutes still to come and the gaps of a
// restart included. -1 when the list or the file cannot be read, a field of a row cannot be read,
// or the file holds no row.
int auswertung_enteisung(int tag);

struct DayAverages {
  int einschaltminuten = 0;                        // sum of the switch states; -1: unreadable
  double differenz_temperatur_taupunkt = 0.0;      // average of temperature minus dew point, °C
  double mittelwert_luftfeuchtigkeit = 0.0;        // average mean humidity, %
  double temperatur = 0.0;                         // average temperature, °C
  bool operator==(const DayAverages&) const = default;
};

// Over the file's rows with a temperature above the dew point, which leaves out the minutes
// without measurement. (-1, 0, 0, 0) when the list or the file cannot be read; (0, 0, 0, 0) for a
// file without header or rows.
DayAverages auswertung_tagesdurchschnitt_temperatur_taupunkt_luftfeuchtigkeit(int tag);

}  // namespace damvex
