#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/measurements/measurements.hpp"
#include "foundation/logs/clock_values.hpp"

namespace damvex {

// The measurement history in the web root, where the front end draws its day graphs, year graphs
// and consumption figures: the day file of minute values, the daily-average line, the yearly file
// of daily averages, the consumption counters and the list of day files. The day file, the
// counters and the yearly file keep three rotating copies (foundation/rotating_copies.hpp).
// Everything here runs on the main thread, inside the minute loop.

// The web root as the device names it; the day-file list names its files from it, since the
// front end reads it.
inline constexpr std::string_view web_root_device_path = "/var/www/html/";

// The files, below the file-system root.
std::string dateiname_verbrauch();            // damvex_verbrauch.dat
std::string dateiname_jahreswerte();          // messdaten_jahreswerte.dat
std::string dateiname_messdaten_fileliste();  // messdaten_fileliste.dat
// The local date of the clock record as it stands in the file names: "YYYY.MM.DD".
std::string messdaten_datum(const ClockValues& clock);
std::string messdaten_datum(const Kalendertag& tag);
// The day file messdaten_<datum>.csv.
std::string dateiname_messdaten(std::string_view datum);
// The daily-average file messdaten_durchschnitt_<datum>.tmp.
std::string dateiname_messdaten_durchschnitt(std::string_view datum);

// The header line of the day file, without its line end.
inline constexpr std::string_view messdaten_kopfzeile =
    "zeitinminuten,schaltzustand,temperatur,taupunkt,luftfeuchtigkeit,mittelwert_luftfeuchtigkeit,"
    "leistungsaufnahme,wassergehalt";

// The copy each kind writes next: 0 until its first write after program start, then 1 to 3.
// They run on across midnight and are never reset while the process runs.
extern int messdaten_datei_counter;
extern int relaisdaten_datei_counter;
extern int messdaten_jahreswerte_datei_counter;

// Writes the day file of the minute tables' day (`tag_der_minutentabellen`) from those tables,
// first its copy and then the main file, and the daily-average file when the day has a valid
// minute. A failed replace or copy is logged and
// keeps the slot; an error while writing a temporary file propagates.
void writefile_csv();
// Writes the consumption counters, first the copy, then `damvex_verbrauch.dat`; a failure is
// logged and keeps the slot.
void writefile_leistung();
// Keeps the newest `messdaten_dateianzahl_max` day files and deletes the copies of every day file.
void cleanfiles();
// Rewrites `messdaten_fileliste.dat`: the device paths of the day files, oldest first, joined by LF.
void messdaten_fileliste();
// Merges the daily-average files into the yearly file.
void jahresdurchschnitt();

// The three counters of a `damvex_verbrauch.dat` text: energy in watt-minutes, measuring minutes,
// operating minutes. Exactly three lines, each a whole number after trimming; anything else
// throws `Error` ("Ungueltige Anzahl Zeilen: <n> statt 3" for a wrong line count).
std::array<std::int64_t, 3> parse_verbrauchsdaten(std::string_view text);

// Restores the three consumption totals from the newest intact one of `damvex_verbrauch.dat` and
// its copies, deleting the damaged ones; 0, 1 and 0 when none is left. Start-up, once.
void readfile_relaisdauer_ein_gesamt();

}  // namespace damvex
