/*
 * Evaluates one recorded day, chosen by its place from the end of the day-file list. The list
 * entry is checked and turned into a path, the file is read under a size cap and split into rows,
 * and each row with enough fields goes to the visitor of one of two evaluations. One counts
 * defrost cycles from the low points of the mean humidity and gives up at the first unreadable
 * field it needs; the other averages the day and skips such rows. Helpers report trouble by
 * throwing, and the public functions turn that into return values.
 */
#include "controller/history/day_evaluation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

#include "controller/history/measurement_files.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// Fields of a day-file row, counted from 1 as the header names them.
constexpr std::size_t feld_schaltzustand = 2;
constexpr std::size_t feld_temperatur = 3;
constexpr std::size_t feld_taupunkt = 4;
constexpr std::size_t feld_mittelwert_luftfeuchtigkeit = 6;
// Equals the highest field number read below, so a row that passes this minimum can be asked for
// each of the four fields.
constexpr std::size_t mindestfelder = 6;

// Defrost low points count in pairs this many minutes apart, both bounds included.
constexpr int enteisung_abstand_min = 20;
constexpr int enteisung_abstand_max = 60;

// "messdaten_YYYY.MM.DD.csv", the only name a list entry may give.
bool is_day_file_name(std::string_view name) {
  constexpr std::string_view prefix = "messdaten_";
  constexpr std::string_view suffix = ".csv";
  constexpr std::string_view datum = "dddd.dd.dd";
  // The length is compared first, which keeps the index into the date part within the name.
  if (name.size() != prefix.size() + datum.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  for (std::size_t i = 0; i < datum.size(); ++i) {
    const char c = name[prefix.size() + i];
    if (datum[i] == 'd' ? (c < '0' || c > '9') : c != '.') {
      return false;
    }
  }
  return true;
}

// The day file a list entry names, below the file-system root; throws `Error` otherwise.
std::string day_file_for(int tag) {
  std::string error;
  const std::optional<std::string> text = read_file_text(dateiname_messdaten_fileliste(), &error);
  if (!text) {
    throw Error("Dateiliste nicht lesbar: " + error);
  }
  std::vector<std::string> entries;
  for (const std::string& line : split_lines(*text)) {
    if (std::string entry = trim(line); !entry.empty()) {
      entries.push_back(std::move(entry));
    }
  }
  // Counts from the end: with 30 entries, 1 gives index 29 and 30 gives index 0. Zero, negative
  // and too large values must stop here, before the subtraction below.
  if (tag < 1 || static_cast<std::size_t>(tag) > entries.size()) {
    throw Error(fmt::format("Dateiliste ohne {}. Eintrag von hinten", tag));
  }
  const std::string& entry = entries[entries.size() - static_cast<std::size_t>(tag)];
  // The minimum keeps substr from throwing on an entry shorter than the root path; whether the
  // entry really starts with that path is tested next.
  const std::string_view name = std::string_view(entry).substr(std::min(entry.size(), web_root_device_path.size()));
  if (!entry.starts_with(web_root_device_path) || !is_day_file_name(name)) {
    throw Error(fmt::format("{}. Eintrag von hinten der Dateiliste nennt keine Tagesdatei im Webverzeichnis", tag));
  }
  return root_path(entry);
}

// The lines of a day file, its header included; throws `Error` when it cannot be read.
std::vector<std::string> day_file_lines(const std::string& path) {
  std::string error;
  const std::optional<std::string> text = read_file_text(path, &error, day_file_cap);
  if (!text) {
    throw Error("Tagesdatei nicht lesbar: " + error + ": " + path);
  }
  return split_lines(*text);
}

// Accepts a field only if all of it is a number after trimming: "1" and "+1" give 1, while "1.0",
// "12a" and an empty field give nothing. The plus is removed by hand because from_chars does not
// take one.
std::optional<int> whole_number(std::string_view field) {
  const std::string text = trim(field);
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// A magnitude far beyond any reading counts as no number: it would overflow the day's sums.
constexpr double groesster_betrag = 1e6;

std::optional<double> decimal_number(std::string_view field) {
  const std::optional<double> value = parse_decimal(trim(field));
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, is
  // refused too.
  if (!value || !(std::fabs(*value) <= groesster_betrag)) {
    return std::nullopt;
  }
  return value;
}

// One row of the day file, split at its commas.
struct Row {
  std::size_t zeile;  // line number in the file, the header being line 1
  std::vector<std::string> felder;

  // Takes the 1-based field number and does not check it; rows from for_each_row have at least six
  // fields.
  const std::string& feld(std::size_t nummer) const { return felder[nummer - 1]; }
};

// The data rows with at least six fields; shorter rows are skipped.
template <class Visit>
void for_each_row(const std::vector<std::string>& lines, Visit&& visit) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    Row row{i + 1, split_at(lines[i], ',')};
    if (row.felder.size() >= mindestfelder) {
      visit(row, static_cast<int>(i - 1));
    }
  }
}

// Turns a missing value into an error naming line and field, which ends the whole evaluation
// instead of skipping the row.
template <class T>
T required(const Row& row, std::size_t nummer, std::optional<T> value, std::string_view what) {
  if (!value) {
    throw Error(fmt::format("Zeile {}, Feld {}: {}", row.zeile, nummer, what));
  }
  return *value;
}

// The last minute of a falling stretch of the humidity, with the switch state of that minute.
struct LowPoint {
  int minute = 0;
  int schaltzustand = 0;
};

}  // namespace

// Non-throwing access to the list lookup for callers outside; the error text is written only on
// failure, and the pointer may be null.
std::optional<std::string> day_file_from_list(int tag, std::string* error) {
  try {
    return day_file_for(tag);
  } catch (const std::exception& e) {
    if (error != nullptr) {
      *error = e.what();
    }
    return std::nullopt;
  }
}

// Collects the low points first, then counts suitable pairs among them. Returns -1 when the day
// cannot be evaluated, which includes a file with only a header; 0 means a readable day without a
// pair.
int auswertung_enteisung(int tag) {
  try {
    const std::vector<std::string> lines = day_file_lines(day_file_for(tag));
    if (lines.empty()) {
      throw Error("Tagesdatei ohne Kopfzeile");
    }
    bool rows = false;
    std::vector<LowPoint> tiefpunkte;
    bool fallend = false;
    double vorher = 0.0;
    for_each_row(lines, [&](const Row& row, int minute) {
      rows = true;
      const int zustand = required(row, feld_schaltzustand, whole_number(row.feld(feld_schaltzustand)),
                                   "keine Ganzzahl");
      const double feuchte =
          required(row, feld_mittelwert_luftfeuchtigkeit,
                   decimal_number(row.feld(feld_mittelwert_luftfeuchtigkeit)), "keine Dezimalzahl");
      if (feuchte == 0.0) {
        return;  // no measurement in this minute
      }
      // The first reading opens a low point, and each further value that is not higher moves it
      // along. Humidities 50, 48, 48, 52, 51 from minute 0 give low points at minutes 2 and 4: the
      // equal value shifts the first one, the rise to 52 closes it, and 51 opens the next.
      if (tiefpunkte.empty()) {
        tiefpunkte.push_back({minute, zustand});
        fallend = true;
      } else if (feuchte > vorher) {
        fallend = false;
      } else if (fallend) {
        tiefpunkte.back() = {minute, zustand};
      } else {
        tiefpunkte.push_back({minute, zustand});
        fallend = true;
      }
      // Not reached for a 0.0 reading, so the next value is compared with the last real
      // measurement.
      vorher = feuchte;
    });
    if (!rows) {
      throw Error("Tagesdatei ohne Messzeilen");
    }
    int anzahl = 0;
    std::optional<int> letzter;
    for (const LowPoint& p : tiefpunkte) {
      // Low points with another switch state are passed over without breaking the chain; the
      // distance runs between neighbouring low points in state 1.
      if (p.schaltzustand != 1) {
        continue;
      }
      if (letzter) {
        const int abstand = p.minute - *letzter;
        if (abstand >= enteisung_abstand_min && abstand <= enteisung_abstand_max) {
          ++anzahl;
        }
      }
      // Moves on even when the distance did not count. Minutes 100, 130, 135 and 165 have
      // distances 30, 5 and 30, which gives 2.
      letzter = p.minute;
    }
    return anzahl;
  } catch (...) {
    // Must come before the failure is recorded, so that an exception it passes on leaves the
    // function instead of becoming -1.
    rethrow_if_process_ended();
    attach_exception();
    return -1;
  }
}

// The first value tells the outcomes apart: -1 for an unreadable day, 0 with zero averages for a
// day without a usable row, otherwise the minutes switched on.
DayAverages auswertung_tagesdurchschnitt_temperatur_taupunkt_luftfeuchtigkeit(int tag) {
  const DayAverages unlesbar{-1, 0.0, 0.0, 0.0};
  std::string path;
  try {
    path = day_file_for(tag);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return unlesbar;
  }
  try {
    const std::vector<std::string> lines = day_file_lines(path);
    int gueltig = 0;
    int einschaltminuten = 0;
    double differenz = 0.0;
    double feuchte = 0.0;
    double temperatur = 0.0;
    for_each_row(lines, [&](const Row& row, int) {
      const std::optional<double> t = decimal_number(row.feld(feld_temperatur));
      const std::optional<double> tp = decimal_number(row.feld(feld_taupunkt));
      // The temperature must lie strictly above the dew point, so a row with 0.0 in both fields
      // drops out.
      if (!t || !tp || !(*t > *tp)) {
        return;
      }
      const std::optional<int> zustand = whole_number(row.feld(feld_schaltzustand));
      const std::optional<double> h = decimal_number(row.feld(feld_mittelwert_luftfeuchtigkeit));
      // Only 0 and 1 may pass, because the state is added up directly as on-minutes.
      if (!zustand || (*zustand != 0 && *zustand != 1) || !h) {
        return;
      }
      // Sums change only once all four fields have passed, so they share one divisor. Rows of
      // 20.0/10.0 °C at 60 % switched on and 22.0/8.0 °C at 50 % switched off give 1 minute,
      // difference 12.0, humidity 55.0 and temperature 21.0.
      ++gueltig;
      einschaltminuten += *zustand;
      differenz += *t - *tp;
      feuchte += *h;
      temperatur += *t;
    });
    // Keeps the averages below from dividing by zero.
    if (gueltig == 0) {
      return {0, 0.0, 0.0, 0.0};
    }
    const double n = gueltig;
    return {einschaltminuten, differenz / n, feuchte / n, temperatur / n};
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return unlesbar;
  }
}

}  // namespace damvex
