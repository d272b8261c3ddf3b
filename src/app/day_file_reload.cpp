#include "app/day_file_reload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/measurements/minute_table.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/files/rotating_copies.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

// What one candidate holds, read apart from the live tables so that a damaged file leaves them
// as they are.
struct DayFileTables : DayMeasurementTables {
  MinuteTable<int> schaltzustand{};
};

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// A whole-number field: digits with an optional sign, leading zeros allowed ("0005" is 5); a
// fraction ("12.5") is no whole number.
int whole_field(std::string_view field) {
  std::string_view digits = trim_ascii(field);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    throw Error("keine Ganzzahl: '" + std::string(field) + "'");
  }
  return value;
}

double decimal_field(std::string_view field) {
  const std::optional<double> value = parse_decimal(trim_ascii(field));
  if (!value) {
    throw Error("keine Dezimalzahl: '" + std::string(field) + "'");
  }
  return *value;
}

std::vector<std::string_view> split_fields(std::string_view row) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = row.find(',', start);
    fields.push_back(row.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) {
      return fields;
    }
    start = comma + 1;
  }
}

std::string_view field_at(const std::vector<std::string_view>& fields, std::size_t number) {
  if (number < 1 || number > fields.size()) {
    throw Error("Feld " + std::to_string(number) + " fehlt");
  }
  return fields[number - 1];
}

// Reads one candidate into `t`. A row whose minute is not its position makes the file damaged
// but reading goes on; a read or number failure, a row beyond the day's last minute and a last row
// other than 1439 make it damaged too.
CandidateRead read_candidate(const std::string& path, bool start_pass, DayFileTables& t) {
  try {
    std::string error;
    const std::optional<std::string> text = read_file_text(path, &error, day_file_cap);
    if (!text) {
      throw Error(error + ": " + path);
    }
    // The header line, then one row per line; a final LF ends the last row and opens no new one.
    std::string_view rest = *text;
    const auto next_line = [&rest] {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      return line;
    };
    const std::string_view header = next_line();
    const auto header_commas = std::count(header.begin(), header.end(), ',');
    bool intact = true;
    int position = -1;
    while (!rest.empty()) {
      const std::string_view line = next_line();
      ++position;
      if (position >= minutes_per_day) {
        return CandidateRead::damaged;
      }
      const auto i = static_cast<std::size_t>(position);
      const std::vector<std::string_view> fields = split_fields(line);
      if (whole_field(field_at(fields, 1)) != position) {
        intact = false;
      }
      if (start_pass) {
        t.schaltzustand[i] = whole_field(field_at(fields, 2));
      }
      t.temperatur[i] = decimal_field(field_at(fields, 3));
      t.taupunkt[i] = decimal_field(field_at(fields, 4));
      t.luftfeuchtigkeit[i] = decimal_field(field_at(fields, 5));
      t.mittelwert_luftfeuchtigkeit[i] = decimal_field(field_at(fields, 6));
      // Day files of older versions end before the power or the water-content column.
      t.leistungsaufnahme[i] = header_commas > 5 ? whole_field(field_at(fields, 7)) : 0;
      t.wassergehalt[i] = header_commas > 6 ? decimal_field(field_at(fields, 8)) : 0.0;
    }
    return intact && position == minutes_per_day - 1 ? CandidateRead::accepted : CandidateRead::damaged;
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception(main_caller);
    return CandidateRead::damaged;
  }
}

void take_over(const DayFileTables& t, bool start_pass) {
  if (start_pass) {
    schalttabelle_aus_tagesdatei_uebernehmen(t.schaltzustand);
  }
  messwerte_aus_tagesdatei_uebernehmen(t);
}

// The main file is "Messwertedatei", the copies count on from 2 in the order they are tried.
std::string candidate_kind(int position) {
  return position == 0 ? std::string("Messwertedatei") : std::to_string(position + 1) + ". Backup der Messwertedatei";
}

}  // namespace

void reload_todays_day_file(bool start_pass, bool day_change) {
  const ClockValues today = clock_values();
  const RotatingCopies files(dateiname_messdaten(messdaten_datum(today)));
  const std::string datum = fmt::format("{:02d}.{:02d}.{:04d}", today.lt_tag, today.lt_monat, today.lt_jahr);

  DayFileTables read{};
  // Every candidate before the accepted one was either damaged or missing.
  int passed = 0;
  std::string last_tried;
  const std::optional<std::string> accepted = read_newest_intact(
      files,
      [&](const std::string& path) {
        last_tried = path;
        read = DayFileTables{};
        return read_candidate(path, start_pass, read);
      },
      [&](const std::string&, int position) {
        ++passed;
        attach_bootlog("defekte " + candidate_kind(position) + " vom " + datum + " erkannt und geloescht");
      },
      [&](const std::string& path, int position) {
        ++passed;
        last_tried = path;
        if (start_pass) {
          attach_bootlog(position == 0 ? "Messwertedatei vom " + datum + " nicht vorhanden"
                                       : "Backup " + std::to_string(position + 1) + " vom " + datum + " nicht vorhanden");
        }
      });

  if (accepted) {
    take_over(read, start_pass);
    attach_bootlog(candidate_kind(passed) + " vom " + datum + " eingelesen");
    return;
  }
  if (start_pass || day_change) {
    messwerte_leeren();
  }
  if (start_pass) {
    delete_file(last_tried);
    attach_bootlog("keine Messwertedatei vom " + datum + " vorhanden, neu erstellt");
  }
}

}  // namespace damvex
