#include "controller/history/measurement_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "controller/measurements/measurements.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/rotating_copies.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

int messdaten_datei_counter = 0;
int relaisdaten_datei_counter = 0;
int messdaten_jahreswerte_datei_counter = 0;

namespace {

constexpr std::string_view jahres_tag = "[Aktualisierung Jahresdurchschnittswerte]: ";
// The merge reads at most this many lines; a longer yearly file is damaged.
constexpr std::size_t jahreswerte_max_zeilen = 400;

// A file in the web root, below the file-system root.
std::string web_file(std::string_view name) {
  return root_path(std::string(web_root_device_path) + std::string(name));
}

std::string read_text_file(const std::string& path) {
  std::string error;
  std::optional<std::string> text = read_file_text(path, &error);
  if (!text) {
    throw Error(error + ": " + path);
  }
  return *std::move(text);
}

std::string replace_failure(std::string_view what, const std::string& from, const std::string& to,
                            const CommandResult& r) {
  return fmt::format("[writefile_csv]: {} {} -> {}: rc={} err={} out={}", what, from, to, r.rc, r.err, r.out);
}

// Sums over the valid minutes of the day, a minute being valid when its raw humidity is not 0.
struct DaySums {
  int valid = 0;
  double temperatur = 0.0;
  double taupunkt = 0.0;
  double mittelwert_luftfeuchtigkeit = 0.0;
  double wassergehalt = 0.0;
  std::int64_t energie_wattminuten = 0;  // the positive power values only; -1 marks a failed reading
};

std::string day_file_text(DaySums& sums) {
  fmt::memory_buffer out;
  out.reserve(64 * (minutes_per_day + 2));
  fmt::format_to(std::back_inserter(out), "{}\n", messdaten_kopfzeile);
  for (std::size_t i = 0; i < static_cast<std::size_t>(minutes_per_day); ++i) {
    const double temperatur = dhtSensorTemperatur[i];
    const double tp = taupunkt[i];
    const double feuchte = dhtSensorLuftfeuchtigkeit[i];
    const double mittel = mittelwert_luftfeuchtigkeit[i];
    const double wasser = mittelwert_wassergehalt[i];
    const int watt = messung_leistungsaufnahme_entfeuchter_watt[i];
    fmt::format_to(std::back_inserter(out), "{:04d},{},{:04.1f},{:04.2f},{:04.1f},{:04.2f},{},{:04.2f}\n", i,
                   schalttabelle_inminuten[i], temperatur, tp, feuchte, mittel, watt, wasser);
    if (feuchte != 0.0) {
      ++sums.valid;
      sums.temperatur += temperatur;
      sums.taupunkt += tp;
      sums.mittelwert_luftfeuchtigkeit += mittel;
      sums.wassergehalt += wasser;
      if (watt > 0) {
        sums.energie_wattminuten += watt;
      }
    }
  }
  return fmt::to_string(out);
}

std::string daily_average_line(std::string_view datum, const DaySums& s) {
  const double n = s.valid;
  return fmt::format("{},{:04.1f},{:04.2f},{:04.1f},{},{:04.1f}\n", datum, s.temperatur / n, s.taupunkt / n,
                     s.mittelwert_luftfeuchtigkeit / n, s.energie_wattminuten, s.wassergehalt / n);
}

void write_daily_average(std::string_view datum, const DaySums& sums) {
  const std::string target = dateiname_messdaten_durchschnitt(datum);
  std::string tmp;
  try {
    tmp = write_temporary_beside(target, daily_average_line(datum, sums));
  } catch (const std::exception&) {
    report_write_failure("write_daily_average");
    return;
  }
  if (const CommandResult r = os_replace_file(tmp, target); r.rc != 0) {
    attach_verboselog(replace_failure("Fehler bei Replace", tmp, target, r));
    remove_temporary(tmp);
    return;
  }
  write_succeeded("write_daily_average");
}

std::vector<std::string> day_files() { return list_files(web_file("messdaten_2*.csv")); }

std::size_t comma_count(std::string_view line) { return static_cast<std::size_t>(std::ranges::count(line, ',')); }

// Lines of older versions lack the energy (four fields) or the water content (five fields).
std::string completed_to_six_fields(std::string line) {
  if (comma_count(line) == 3) {
    line += ",0";
  }
  if (comma_count(line) == 4) {
    line += ",0.0";
  }
  return line;
}

// A yearly file is damaged when it is too long or when a line's field count strays from the
// first line's by more than 2 (the reference is 3 commas when the first line is implausible).
bool yearly_lines_intact(const std::vector<std::string>& lines) {
  if (lines.size() > jahreswerte_max_zeilen) {
    return false;
  }
  if (lines.empty()) {
    return true;
  }
  std::size_t reference = comma_count(lines.front());
  if (reference < 3 || reference > 5) {
    reference = 3;
  }
  return std::ranges::all_of(lines, [reference](const std::string& line) {
    const std::size_t c = comma_count(line);
    return (c > reference ? c - reference : reference - c) <= 2;
  });
}

bool is_leap_day_line(std::string_view line) { return line.size() >= 10 && line.substr(4, 6) == ".02.29"; }

// The date YYYY.MM.DD in a daily-average file's name.
std::optional<std::string> date_in_name(const std::string& path) {
  const std::string name = base_name(path);
  constexpr std::string_view shape = "dddd.dd.dd";
  for (std::size_t i = 0; i + shape.size() <= name.size(); ++i) {
    bool fits = true;
    for (std::size_t k = 0; k < shape.size() && fits; ++k) {
      const char c = name[i + k];
      fits = shape[k] == 'd' ? (c >= '0' && c <= '9') : c == '.';
    }
    if (fits) {
      return name.substr(i, shape.size());
    }
  }
  return std::nullopt;
}

// The first line of a daily-average file; none when it cannot be read or holds no line, so that
// the merge never writes an empty line, which would make the next merge find the yearly file
// damaged.
std::optional<std::string> daily_average_first_line(const std::string& path) {
  try {
    std::vector<std::string> lines = split_lines(read_text_file(path));
    if (lines.empty() || trim(lines.front()).empty()) {
      return std::nullopt;
    }
    return std::move(lines.front());
  } catch (const std::exception&) {
    attach_exception();
    return std::nullopt;
  }
}

std::int64_t parse_counter_line(const std::string& raw, std::size_t number) {
  const std::string line = trim(raw);
  std::string_view digits = line;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  const std::string_view unsigned_part = digits.starts_with('-') ? digits.substr(1) : digits;
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const bool digits_only = all_digits(unsigned_part);
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (!digits_only || ec != std::errc{} || ptr != end) {
    throw Error(fmt::format("Ungueltige Zahl in Zeile {}: '{}'", number, line));
  }
  return value;
}

}  // namespace

std::string messdaten_datum(const ClockValues& clock) {
  return fmt::format("{:04d}.{:02d}.{:02d}", clock.lt_jahr, clock.lt_monat, clock.lt_tag);
}

std::string messdaten_datum(const Kalendertag& tag) {
  return fmt::format("{:04d}.{:02d}.{:02d}", tag.jahr, tag.monat, tag.tag);
}

std::string dateiname_verbrauch() { return web_file("damvex_verbrauch.dat"); }
std::string dateiname_jahreswerte() { return web_file("messdaten_jahreswerte.dat"); }
std::string dateiname_messdaten_fileliste() { return web_file("messdaten_fileliste.dat"); }

std::string dateiname_messdaten(std::string_view datum) { return web_file(fmt::format("messdaten_{}.csv", datum)); }

std::string dateiname_messdaten_durchschnitt(std::string_view datum) {
  return web_file(fmt::format("messdaten_durchschnitt_{}.tmp", datum));
}

void writefile_csv() {
  // The tables' day, not the clock's: a pass that ran past midnight writes the day it measured.
  const std::string datum = messdaten_datum(tag_der_minutentabellen_oder_heute());
  const std::string day_file = dateiname_messdaten(datum);
  const RotatingCopies files(day_file);
  // The chosen slot is kept at once, so that a failed write is repeated on the same copy.
  messdaten_datei_counter = copy_slot_to_write(files, messdaten_datei_counter);
  const std::string& copy = files.copy(messdaten_datei_counter);

  DaySums sums;
  const std::string text = day_file_text(sums);

  std::string copy_tmp;
  try {
    copy_tmp = write_temporary_beside(copy, text);
  } catch (const std::exception&) {
    report_write_failure("writefile_csv");
    return;
  }
  if (const CommandResult r = os_replace_file(copy_tmp, copy); r.rc != 0) {
    attach_verboselog(replace_failure("Fehler bei Replace", copy_tmp, copy, r));
    remove_temporary(copy_tmp);
    return;
  }

  std::string day_tmp;
  if (const CommandResult r = copy_to_temporary_beside(copy, day_file, day_tmp); r.rc != 0) {
    attach_verboselog(replace_failure("Fehler beim Kopieren", copy, day_tmp.empty() ? day_file : day_tmp, r));
    return;
  }
  if (const CommandResult r = os_replace_file(day_tmp, day_file); r.rc != 0) {
    attach_verboselog(replace_failure("Fehler bei Replace", day_tmp, day_file, r));
    remove_temporary(day_tmp);
    return;
  }
  chown_file(usercontext.get(), day_file);
  messdaten_datei_counter = next_copy_slot(messdaten_datei_counter);
  write_succeeded("writefile_csv");

  if (sums.valid > 0) {
    write_daily_average(datum, sums);
  }
}

void writefile_leistung() {
  const RotatingCopies files(dateiname_verbrauch());
  relaisdaten_datei_counter = copy_slot_to_write(files, relaisdaten_datei_counter);
  const std::string& copy = files.copy(relaisdaten_datei_counter);
  const std::string& main_file = files.main_file();
  const std::string text = fmt::format("{}\n{}\n{}\n", leistungsaufnahme_entfeuchter_gesamt_wattminuten,
                                       messdauer_absolut_inminuten, betriebsdauer_absolut_inminuten);
  // Owner changes are not checked: a user that cannot own the file must not stop the counters
  // from being saved.
  try {
    write_textfile_atomic_with_chown(copy, text, "Verbrauchsdaten als Backup in " + copy + " geschrieben", false);
  } catch (const std::exception&) {
    report_write_failure("writefile_leistung");
    attach_verboselog("Fehler beim Schreiben der Backup-Datei " + copy);
    return;
  }
  try {
    write_textfile_atomic_with_chown(main_file, text, "Verbrauchsdaten in " + main_file + " geschrieben", false);
  } catch (const std::exception&) {
    report_write_failure("writefile_leistung");
    attach_verboselog("Fehler beim Schreiben oder chown der Arbeitsdatei " + main_file);
    return;
  }
  relaisdaten_datei_counter = next_copy_slot(relaisdaten_datei_counter);
  write_succeeded("writefile_leistung");
}

void cleanfiles() {
  const std::vector<std::string> files = day_files();
  const auto keep = static_cast<std::size_t>(std::max(settings()->messdaten_dateianzahl_max, 0));
  for (std::size_t i = 0; i + keep < files.size(); ++i) {
    delete_file(files[i]);
  }
  // Today's copy goes too; the next minute's write makes it again.
  delete_file(web_file("messdaten_2*.00?"));
  // Fragments of writes that a power cut or a full card stopped on an earlier day; today's
  // writers remove their own.
  const std::string heute = messdaten_datum(clock_values());
  delete_file(web_file("messdaten_*.~tmp"), [&heute](const std::string& path) {
    return base_name(path).find(heute) != std::string::npos;
  });
}

void messdaten_fileliste() {
  attach_verboselog("Messdaten Dateiliste: Pruefung");
  std::string text;
  for (const std::string& file : day_files()) {
    if (!text.empty()) {
      text += '\n';
    }
    text += std::string(web_root_device_path) + base_name(file);
  }
  // Replaced whole rather than deleted and written in place, so that a failed write leaves the
  // previous list to the front end and the daily evaluations.
  try {
    write_textfile_atomic(dateiname_messdaten_fileliste(), text);
    write_succeeded("messdaten_fileliste");
  } catch (const std::exception&) {
    report_write_failure("messdaten_fileliste");
  }
  attach_verboselog(text.empty() ? std::string("Messdaten Dateiliste:") : "Messdaten Dateiliste:\n" + text);
}

void jahresdurchschnitt() {
  const std::string tag(jahres_tag);
  const RotatingCopies files(dateiname_jahreswerte());
  messdaten_jahreswerte_datei_counter = copy_slot_to_write(files, messdaten_jahreswerte_datei_counter);
  const std::string& copy = files.copy(messdaten_jahreswerte_datei_counter);

  std::vector<std::string> old_lines;
  std::size_t year_length = 365;
  read_newest_intact(
      files,
      [&](const std::string& path) {
        attach_verboselog(tag + "lese " + path);
        std::vector<std::string> lines;
        try {
          lines = split_lines(read_text_file(path));
        } catch (const std::exception&) {
          attach_verboselog(tag + "Fehler bei Lesen von " + path);
          attach_exception();
          return CandidateRead::damaged;
        }
        if (!yearly_lines_intact(lines)) {
          return CandidateRead::damaged;
        }
        year_length = std::ranges::any_of(lines, is_leap_day_line) ? 366 : 365;
        old_lines = std::move(lines);
        return CandidateRead::accepted;
      },
      [](const std::string& path, int) { attach_bootlog(path + " als defekt erkannt und geloescht"); });

  const std::vector<std::string> averages = list_files(web_file("messdaten_durchschnitt_*.tmp"));
  // date -> the first line of its file (none: unreadable); the first file of a date counts
  std::map<std::string, std::optional<std::string>> by_date;
  std::vector<std::string> dates_in_order;
  for (const std::string& file : averages) {
    if (auto date = date_in_name(file); date && !by_date.contains(*date)) {
      by_date.emplace(*date, daily_average_first_line(file));
      dates_in_order.push_back(*date);
    }
  }

  if (old_lines.size() > year_length) {
    old_lines.erase(old_lines.begin(),
                    old_lines.begin() + static_cast<std::ptrdiff_t>(std::min(averages.size(), old_lines.size())));
  }

  std::string text;
  std::set<std::string> matched;
  for (const std::string& line : old_lines) {
    const auto it = by_date.find(line.substr(0, 10));
    if (it != by_date.end()) {
      matched.insert(it->first);
    }
    text += completed_to_six_fields(it != by_date.end() && it->second ? *it->second : line) + '\n';
  }
  for (const std::string& date : dates_in_order) {
    if (const auto& line = by_date[date]; line && !matched.contains(date)) {
      text += completed_to_six_fields(*line) + '\n';
    }
  }

  delete_file(copy);
  attach_verboselog(tag + "erzeuge " + copy);
  try {
    write_synced_file(copy, text);
  } catch (const std::exception&) {
    // A copy cut short would be read as the newest one; missing, it counts as the oldest.
    delete_file(copy);
    report_write_failure("jahresdurchschnitt");
    return;
  }

  const std::string& main_file = files.main_file();
  // A copy cut short must not replace the yearly file.
  std::string main_tmp;
  if (const CommandResult c = copy_to_temporary_beside(copy, main_file, main_tmp); c.rc != 0) {
    attach_verboselog(fmt::format("{}{} - Fehler beim Kopieren rc={} err={} out={}", tag,
                                  main_tmp.empty() ? main_file : main_tmp, c.rc, c.err, c.out));
    return;
  }
  chown_file(usercontext.get(), main_tmp);
  const CommandResult r = os_replace_file(main_tmp, main_file);
  if (r.rc != 0) {
    remove_temporary(main_tmp);
    attach_verboselog(fmt::format("{}{} - Fehler bei Replace rc={} err={} out={}", tag, main_file, r.rc, r.err, r.out));
  } else {
    attach_verboselog(tag + main_file + " erfolgreich erstellt");
    write_succeeded("jahresdurchschnitt");
    // Only now: while the main file still holds the older lines, the next merge reads it first
    // and needs these files to bring their lines in again.
    for (const std::string& file : averages) {
      attach_verboselog(tag + "bereinige " + file);
      delete_file(file);
    }
  }
  messdaten_jahreswerte_datei_counter = next_copy_slot(messdaten_jahreswerte_datei_counter);
}

std::array<std::int64_t, 3> parse_verbrauchsdaten(std::string_view text) {
  const std::vector<std::string> lines = split_lines(text);
  if (lines.size() != 3) {
    throw Error(fmt::format("Ungueltige Anzahl Zeilen: {} statt 3", lines.size()));
  }
  return {parse_counter_line(lines[0], 1), parse_counter_line(lines[1], 2), parse_counter_line(lines[2], 3)};
}

namespace {

// ---- damvex_verbrauch.dat

void check_counters(const std::array<std::int64_t, 3>& counters) {
  static constexpr std::array<std::string_view, 3> names{"Energie", "Messdauer", "Betriebsdauer"};
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (counters[i] < 0) {
      throw Error(fmt::format("Negativer Wert fuer {} in Zeile {}: {}", names[i], i + 1, counters[i]));
    }
  }
  // The averages and forecasts divide by the measuring minutes.
  if (counters[1] < 1) {
    throw Error(fmt::format("Messdauer {} kleiner als 1", counters[1]));
  }
}

}  // namespace

// ---- consumption totals

void readfile_relaisdauer_ein_gesamt() {
  const RotatingCopies files(dateiname_verbrauch());
  std::array<std::int64_t, 3> counters{};
  const std::optional<std::string> accepted = read_newest_intact(
      files,
      [&counters](const std::string& path) {
        try {
          std::string error;
          const std::optional<std::string> text = read_file_text(path, &error);
          if (!text) {
            throw Error("Datei " + path + " nicht lesbar: " + error);
          }
          const std::array<std::int64_t, 3> values = parse_verbrauchsdaten(*text);
          check_counters(values);
          counters = values;
          return CandidateRead::accepted;
        } catch (const std::exception&) {
          attach_exception();
          return CandidateRead::damaged;
        }
      },
      [](const std::string& path, int) { attach_bootlog("Defekte Betriebsdaten erkannt in Datei: " + path); });
  if (!accepted) {
    verbrauchswerte_uebernehmen({0, 1, 0});
    attach_bootlog("Keine gueltigen Betriebsdaten gefunden");
    return;
  }
  verbrauchswerte_uebernehmen(counters);
  attach_bootlog(parse_minuten_zu_zeit(betriebsdauer_absolut_inminuten));
  attach_bootlog("Verbrauch Messintervall: " + std::to_string(leistungsaufnahme_entfeuchter_gesamt_wattminuten) +
                 " WattMinuten");
}

}  // namespace damvex
