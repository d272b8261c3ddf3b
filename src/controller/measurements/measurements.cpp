/*
 * Stores each minute's room climate in tables for one day, keeps running energy and duration
 * totals, and maintains the front end's file of daily extremes. `room_values_step` takes the
 * shared sensor values or a substitute, stores them, and derives mean humidity, water content and
 * TF80 from what it has just stored. Small setters enter dew point, power and consumption into the
 * same unlocked globals. `writefile_min_max` reads its file or the backup, merges one reading into
 * the last line and swaps the result in through a temporary. It dates that line by the tables'
 * day, so the day must be set before a new day's values are written.
 */
#include "controller/measurements/measurements.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "controller/measurements/loop_flags.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/rotating_copies.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "network/network_status.hpp"
#include "network/wlan_stats.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

MinuteTable<double> dhtSensorTemperatur{};
MinuteTable<double> dhtSensorLuftfeuchtigkeit{};
MinuteTable<double> mittelwert_luftfeuchtigkeit{};
MinuteTable<double> mittelwert_wassergehalt{};
MinuteTable<double> taupunkt{};
MinuteTable<int> messung_leistungsaufnahme_entfeuchter_watt{};

MinuteTable<std::string> dhtSensorTemperatur_text{};
MinuteTable<std::string> dhtSensorLuftfeuchtigkeit_text{};
MinuteTable<std::string> mittelwert_luftfeuchtigkeit_text{};
MinuteTable<std::string> mittelwert_wassergehalt_text{};
MinuteTable<std::string> taupunkt_text{};

std::int64_t leistungsaufnahme_entfeuchter_gesamt_wattminuten = 0;
std::int64_t messdauer_absolut_inminuten = 1;
std::int64_t betriebsdauer_absolut_inminuten = 0;

double tf80_temperatur = 0.0;
int minute_der_raumwerte = -1;
std::optional<Kalendertag> tag_der_minutentabellen;
std::string wlan_qualitaet_html;
std::string wlan_info_html;
std::string ap_ip_alt;

Kalendertag kalendertag_der_uhr(const ClockValues& uhr) {
  return {.jahr = uhr.lt_jahr, .monat = uhr.lt_monat, .tag = uhr.lt_tag, .tag_id = uhr.lt_tag_id};
}

void minutentabellen_fuer_tag(const ClockValues& uhr) { tag_der_minutentabellen = kalendertag_der_uhr(uhr); }

Kalendertag tag_der_minutentabellen_oder_heute() {
  return tag_der_minutentabellen.value_or(kalendertag_der_uhr(clock_values()));
}

// The id pairs the year with the day of the year, so comparing it alone tells two dates apart,
// even the same day number in different years.
bool minutentabellen_von_heute() {
  return !tag_der_minutentabellen || tag_der_minutentabellen->tag_id == clock_values().lt_tag_id;
}

// Replaces the six numeric tables as a whole. The text twins, the consumption totals and
// `minute_der_raumwerte` keep their values, so a reloaded minute has numbers but not necessarily a
// text.
void messwerte_aus_tagesdatei_uebernehmen(const DayMeasurementTables& tag) {
  dhtSensorTemperatur = tag.temperatur;
  taupunkt = tag.taupunkt;
  dhtSensorLuftfeuchtigkeit = tag.luftfeuchtigkeit;
  mittelwert_luftfeuchtigkeit = tag.mittelwert_luftfeuchtigkeit;
  messung_leistungsaufnahme_entfeuchter_watt = tag.leistungsaufnahme;
  mittelwert_wassergehalt = tag.wassergehalt;
}

// Clears the same six tables that the reload fills; a numeric table added to one of the two
// functions belongs in the other as well.
void messwerte_leeren() {
  dhtSensorTemperatur.fill(0.0);
  taupunkt.fill(0.0);
  dhtSensorLuftfeuchtigkeit.fill(0.0);
  mittelwert_luftfeuchtigkeit.fill(0.0);
  messung_leistungsaufnahme_entfeuchter_watt.fill(0);
  mittelwert_wassergehalt.fill(0.0);
}

// Like the setters below, it goes through `minute_at`, so a minute outside 0 to 1439 throws
// `std::out_of_range` and touches no entry.
double luftfeuchtigkeit_der_minute(long minute) { return minute_at(dhtSensorLuftfeuchtigkeit, minute); }

void taupunkt_der_minute_eintragen(int minute, double wert) { minute_at(taupunkt, minute) = wert; }

void taupunkt_text_der_minute_eintragen(int minute, const std::string& text) { minute_at(taupunkt_text, minute) = text; }

void taupunkt_text_der_minute_ergaenzen(int minute, const std::string& zusatz) {
  minute_at(taupunkt_text, minute) += zusatz;
}

void leistungsaufnahme_der_minute_eintragen(int minute, int watt) {
  minute_at(messung_leistungsaufnahme_entfeuchter_watt, minute) = watt;
  // The table keeps the value as measured, -1 included, but a negative one must not reduce the
  // total. Two minutes at 300 W add 600 watt-minutes, which is 10 Wh.
  if (watt > 0) {
    leistungsaufnahme_entfeuchter_gesamt_wattminuten += watt;
  }
}

void messdauer_minute_zaehlen() {
  ++messdauer_absolut_inminuten;
  ++betriebsdauer_absolut_inminuten;
}

void verbrauchswerte_uebernehmen(const std::array<std::int64_t, 3>& werte) {
  leistungsaufnahme_entfeuchter_gesamt_wattminuten = werte[0];
  messdauer_absolut_inminuten = werte[1];
  betriebsdauer_absolut_inminuten = werte[2];
}

// The operating minutes are deliberately absent here: they run on across a reset, while energy and
// measuring minutes start over together.
void verbrauchswerte_zuruecksetzen() {
  messdauer_absolut_inminuten = 1;
  leistungsaufnahme_entfeuchter_gesamt_wattminuten = 0;
}

namespace {

// The room values a minute takes when no earlier minute of the day can stand in.
constexpr double ersatz_temperatur = 20.0;
constexpr double ersatz_luftfeuchtigkeit = 60.0;
// The wait for a first reading: 50 looks 0.1 s apart, at most 5 s.
constexpr int reading_wait_steps = 50;
constexpr double reading_wait_step_s = 0.1;
// The mean humidity spans this minute and the four before it.
constexpr int mean_window = 5;

// The width of 4 pads short numbers on the left, so that 7.5 becomes " 7.5°" and lines up with
// "21.5°" on the console.
std::string temperatur_text(double v) { return fmt::format("{:4.1f}°", v); }
std::string luftfeuchtigkeit_text(double v) { return fmt::format("{:4.1f}%", v); }
std::string wassergehalt_text(double v) { return fmt::format("{:4.2f} g/m³", v); }

void measurement_log(std::string_view text) { attach_verboselog(text, main_caller); }

struct RoomValues {
  double temperatur;
  double luftfeuchtigkeit;
};

RoomValues previous_minute_values(int jetzt) {
  // Minute 0 has no predecessor in the tables, and asking for minute -1 would make `minute_at`
  // throw, so the fixed values step in there.
  if (jetzt > 0) {
    return {minute_at(dhtSensorTemperatur, jetzt - 1), minute_at(dhtSensorLuftfeuchtigkeit, jetzt - 1)};
  }
  return {ersatz_temperatur, ersatz_luftfeuchtigkeit};
}

// The latest shared values, or the previous minute's after a humidity of exactly 0 (which is
// then written back over the shared values). None when there is no usable value: an empty value
// (no reading yet, a failed upload) must not reach `p_round`, which would store it as 0.0.
std::optional<RoomValues> latest_room_values(int jetzt) {
  // Only an exact 0 takes this branch. A NaN compares unequal to 0 and falls through to the finite
  // check below.
  if (gemessene_luftfeuchtigkeit() == 0.0) {
    const RoomValues ersatz = previous_minute_values(jetzt);
    // The humidity is passed first here, while `RoomValues` holds the temperature first. Both are
    // plain doubles, so a swapped pair would compile unnoticed.
    raumwerte_ersetzen(ersatz.luftfeuchtigkeit, ersatz.temperatur);
    return ersatz;
  }
  const double h = gemessene_luftfeuchtigkeit();
  const double t = sensor_temperatur.load();
  // One unusable value discards both, so a minute never combines a fresh temperature with a
  // substituted humidity or the reverse.
  if (!std::isfinite(h) || !std::isfinite(t)) {
    return std::nullopt;
  }
  return RoomValues{t, h};
}

// The 5-minute mean, or the raw value before minute 4 and while a minute of the window has no
// humidity; the window stays inside today.
double mean_humidity(int jetzt) {
  // The caller must have stored this minute's humidity already, because the window ends with
  // minute `jetzt` itself. At minute 4 the loop covers minutes 0 to 4: readings of 50, 51, 52, 53
  // and 54 sum to 260 and give 52.0. At minute 3 the window would start at -1, so the raw value is
  // returned.
  const double raw = p_round(minute_at(dhtSensorLuftfeuchtigkeit, jetzt), 2);
  if (jetzt < mean_window - 1) {
    return raw;
  }
  double sum = 0.0;
  for (int m = jetzt - (mean_window - 1); m <= jetzt; ++m) {
    const double h = minute_at(dhtSensorLuftfeuchtigkeit, m);
    // Written as a negation so that NaN is caught along with 0 and negative values. A single gap
    // abandons the mean: averaging 50, 50, 0, 50 and 50 would otherwise report 40.
    if (!(h > 0)) {
      return raw;
    }
    sum += h;
  }
  return p_round(sum / mean_window, 2);
}

// ---- min_max.csv

std::string min_max_file(std::string_view extension) {
  return root_path("/var/www/html/min_max." + std::string(extension));
}

// One day's extremes; the numbers of the file have one decimal.
struct DayExtremes {
  double min_luftfeuchtigkeit;
  double max_luftfeuchtigkeit;
  double min_temperatur;
  double max_temperatur;
};

// `read_min_max` finds the numbers by position, so the order of humidity minimum and maximum, then
// temperature minimum and maximum, is the file format and has to change in both places or in
// neither.
std::string min_max_line(std::string_view datum, const DayExtremes& e) {
  return fmt::format("{},{:02.1f},{:02.1f},{:02.1f},{:02.1f}", datum, e.min_luftfeuchtigkeit, e.max_luftfeuchtigkeit,
                     e.min_temperatur, e.max_temperatur);
}

struct StoredMinMax {
  std::vector<std::string> lines;  // without their line ends, oldest first
  std::string datum;               // of the last line
  DayExtremes extremes;            // of the last line
};

// Empty fields are kept, so positions stay meaningful: "a,,b" gives three fields, a trailing comma
// adds an empty last one, and an empty text gives one empty field.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    fields.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) {
      return fields;
    }
    start = comma + 1;
  }
}

// The file's lines when its last line holds a date and four numbers; a missing file gives none,
// a damaged one none and an error-log entry.
std::optional<StoredMinMax> read_min_max(const std::string& path) {
  // Tested outside the `try`, because a file that does not exist yet is an ordinary state and
  // should leave no entry in the error log.
  if (!check_file_exists(path)) {
    return std::nullopt;
  }
  try {
    std::string error;
    const std::optional<std::string> text = read_file_text(path, &error);
    if (!text) {
      throw Error("Datei " + path + " nicht lesbar: " + error);
    }
    // A text that the repair would alter was not valid UTF-8. The comparison only detects this;
    // the repaired text is not used, and the file counts as damaged.
    if (repair_utf8(*text) != *text) {
      throw Error("Datei " + path + " ist kein gueltiges UTF-8");
    }
    StoredMinMax stored;
    stored.lines = split_lines(*text);
    if (stored.lines.empty()) {
      throw Error("Datei " + path + " ist leer");
    }
    // Only the last line is parsed. Earlier lines are carried along as plain text, so damage in
    // them neither raises an error here nor gets corrected.
    const std::vector<std::string> fields = split_commas(trim(stored.lines.back()));
    if (fields.size() < 5) {
      throw Error(fmt::format("Letzte Zeile von {} hat {} statt 5 Felder", path, fields.size()));
    }
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Field 0 is the date, hence the offset of one: fields 1 to 4 fill `values` 0 to 3, and
      // fields beyond the fifth are ignored.
      const std::optional<double> v = parse_decimal(trim(fields[i + 1]));
      if (!v || !std::isfinite(*v)) {
        throw Error(fmt::format("Ungueltige Zahl in {}: '{}'", path, fields[i + 1]));
      }
      values[i] = *v;
    }
    stored.datum = trim(fields[0]);
    stored.extremes = {values[0], values[1], values[2], values[3]};
    return stored;
  } catch (const Error&) {
    // Covers only `Error`, the type thrown above. Other exceptions leave this function and end in
    // the handler of `writefile_min_max`.
    attach_exception();
    return std::nullopt;
  }
}

// Keeps the newest `count` lines.
void keep_newest(std::vector<std::string>& lines, std::size_t count) {
  // The guard keeps the iterator arithmetic inside the vector. With 5 lines and a count of 3 the
  // first 2 go; a count of 0 empties the list.
  if (lines.size() > count) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  }
}

std::string zeit_teil(std::int64_t n, std::string_view einzahl, std::string_view mehrzahl) {
  return fmt::format("{:02d} {}", n, n == 1 ? einzahl : mehrzahl);
}

}  // namespace

// ---- the minute pass

void wlan_link_statistics_step() {
  if (wlan_down.load()) {
    return;
  }
  const WlanLinkStats s = get_wlan_stats();
  // Without an address nothing is updated: the page texts and `ap_ip_alt` keep their last values,
  // so returning to the same access point afterwards is not logged as a change.
  if (s.ap_ip.empty()) {
    return;
  }
  // While `programmstart` is set there is no earlier address to compare with, so the current one
  // is adopted without a boot log entry.
  if (programmstart) {
    ap_ip_alt = s.ap_ip;
  } else if (s.ap_ip != ap_ip_alt) {
    ap_ip_alt = s.ap_ip;
    attach_bootlog("WLAN gewechselt zu " + s.ap_name + " (" + s.ap_ip + ", " + s.ap_standort + ") mit " +
                   s.link_signal_dbm + " (" + std::to_string(s.link_prozent) + "%) ");
  }
  wlan_qualitaet_html = std::to_string(s.link_prozent);
  // The access point's texts come from the network (neighbours' tables) and go into a web page.
  wlan_info_html = html_escape(s.link_signal_dbm) + ", " + html_escape(s.ap_name) + " (" +
                   html_escape(s.ap_interface) + ")";
  if (!s.ap_standort.empty()) {
    wlan_info_html += ", " + html_escape(s.ap_standort);
  }
}

void raumwerte_abwarten() {
  // Negated so that a NaN humidity keeps waiting too. The function ends silently after the last
  // look, and the caller must cope with a value that is still missing.
  for (int i = 0; i < reading_wait_steps && !(gemessene_luftfeuchtigkeit() > 0); ++i) {
    platform().clock.sleep(reading_wait_step_s);
  }
}

void room_values_step() {
  raumwerte_abwarten();
  // Read after the wait: a pass that crossed into the next minute stores under that minute.
  room_values_step(clock_values().lt_zeitinminuten);
}

void room_values_step(int jetzt) {
  const RoomValues werte = latest_room_values(jetzt).value_or(previous_minute_values(jetzt));
  // References into the tables: the assignments below store the minute's entries directly, and
  // `mean_humidity` later reads the rounded humidity from there.
  double& temperatur = minute_at(dhtSensorTemperatur, jetzt);
  double& luftfeuchtigkeit = minute_at(dhtSensorLuftfeuchtigkeit, jetzt);
  temperatur = p_round(werte.temperatur, 2);
  luftfeuchtigkeit = p_round(werte.luftfeuchtigkeit, 2);
  minute_at(dhtSensorTemperatur_text, jetzt) = temperatur_text(temperatur);
  minute_at(dhtSensorLuftfeuchtigkeit_text, jetzt) = luftfeuchtigkeit_text(luftfeuchtigkeit);
  measurement_log("Zuweisung Temperatur: " + float_text(temperatur) +
                  "°C, Luftfeuchtigkeit: " + float_text(luftfeuchtigkeit) + "%");
  locate("rel. Luftfeuchtigkeit   =   " + minute_at(dhtSensorLuftfeuchtigkeit_text, jetzt), 1, 2);
  locate("Temperatur              =   " + minute_at(dhtSensorTemperatur_text, jetzt), 1, 3);

  const double mittelwert = mean_humidity(jetzt);
  minute_at(mittelwert_luftfeuchtigkeit, jetzt) = mittelwert;
  minute_at(mittelwert_luftfeuchtigkeit_text, jetzt) = luftfeuchtigkeit_text(mittelwert);

  // Water content and TF80 combine this minute's temperature with the smoothed humidity, so the
  // mean has to be computed first.
  const double wassergehalt = p_round(absolute_luftfeuchtigkeit(temperatur, mittelwert), 2);
  minute_at(mittelwert_wassergehalt, jetzt) = wassergehalt;
  minute_at(mittelwert_wassergehalt_text, jetzt) = wassergehalt_text(wassergehalt);
  measurement_log("Zuweisung Wassergehalt der Luft: " + float_text(wassergehalt) + " g/cbm");

  tf80_temperatur = calc_tf80(temperatur, mittelwert);
  // Set last, so that an exception in an earlier step leaves the previous minute marked as the
  // newest one measured.
  minute_der_raumwerte = jetzt;
}

// ---- min_max.csv

std::string dateiname_min_max() { return min_max_file("csv"); }

void writefile_min_max(double aktuelle_luftfeuchtigkeit, double aktuelle_temperatur) {
  const double h = aktuelle_luftfeuchtigkeit;
  const double t = aktuelle_temperatur;
  // A temperature that is no number would make the line unreadable for every later pass.
  if (!(h > 0) || !std::isfinite(h) || !std::isfinite(t)) {
    return;
  }
  const std::string csv = dateiname_min_max();
  const std::string bak = min_max_file("bak");
  try {
    const Kalendertag c = tag_der_minutentabellen_oder_heute();
    const std::string datum = fmt::format("{:02d}.{:02d}.{:04d}", c.tag, c.monat, c.jahr);

    std::optional<StoredMinMax> stored = read_min_max(csv);
    // Lines from the backup are written back at once: the damaged file would otherwise stay for
    // the front end, and its next write would copy it over the good backup.
    bool from_bak = false;
    if (!stored) {
      stored = read_min_max(bak);
      from_bak = stored.has_value();
    }
    // Written through the temporary in every case, so that a failed write (a full card) leaves
    // the previous file and no empty one.
    std::string text;
    if (!stored) {
      text = min_max_line(datum, {h, h, t, t}) + "\n";
    } else {
      // At least 1, because `max_lines - 1` below is unsigned: a setting of 0 would wrap to a huge
      // count and nothing would be trimmed.
      const auto max_lines = static_cast<std::size_t>(std::max(1, settings()->messdaten_dateianzahl_max));
      std::vector<std::string> lines = std::move(stored->lines);
      // The date is compared with the last line alone, which relies on the file being in
      // chronological order.
      if (stored->datum == datum) {
        DayExtremes e = stored->extremes;
        bool changed = false;
        // The comparisons are strict, so a value equal to the stored extreme does not count as a
        // change and causes no write to the card.
        const auto lower = [&changed](double& stored_value, double value) {
          if (value < stored_value) {
            stored_value = value;
            changed = true;
          }
        };
        const auto higher = [&changed](double& stored_value, double value) {
          if (value > stored_value) {
            stored_value = value;
            changed = true;
          }
        };
        lower(e.min_luftfeuchtigkeit, h);
        higher(e.max_luftfeuchtigkeit, h);
        lower(e.min_temperatur, t);
        higher(e.max_temperatur, t);
        if (!changed && !from_bak) {
          return;
        }
        // The day's old line is replaced, not joined by a second one. Trimming the rest to one
        // below the limit leaves room for it: with a limit of 30, 29 older lines and the new one
        // remain.
        lines.pop_back();
        keep_newest(lines, max_lines - 1);
        lines.push_back(min_max_line(datum, e));
      } else {
        keep_newest(lines, max_lines);
        lines.push_back(min_max_line(datum, {h, h, t, t}));
      }
      for (const std::string& line : lines) {
        text += line + "\n";
      }
    }

    // The new text is complete on disk before the backup is touched. Only then is the intact file
    // copied to the backup, and the replacement comes last, so the backup holds the state before
    // this write.
    const std::string tmp = write_temporary_beside(csv, text);
    if (stored && !from_bak && check_file_exists(csv)) {
      delete_file(bak);
      copy_file(csv, bak);
    }
    const CommandResult r = os_replace_file(tmp, csv);
    if (r.rc != 0) {
      // The main file is still the earlier one here, so only the unused temporary has to go.
      remove_temporary(tmp);
      attach_verboselog(fmt::format("[writefile_min_max]: {} - Fehler bei Replace rc={} err={} out={}", csv, r.rc,
                                    r.err, r.out));
    } else {
      attach_verboselog("[writefile_min_max]: " + csv + (stored ? " erfolgreich aktualisiert" : " erstellt"));
      write_succeeded("writefile_min_max");
    }
  } catch (const std::exception&) {
    // The front end's extremes are not worth a failed minute pass.
    report_write_failure("writefile_min_max");
  }
}

// Each step takes the largest unit out and passes the remainder on. 600000 minutes are 1 year
// (525600), then 1 month (43200) of the remaining 74400, then 21 days of 31200, and 16 hours of
// 960. As 12 months make only 360 days, 364 days read as 12 months and 4 days.
std::string parse_minuten_zu_zeit(std::int64_t betriebsdauer_in_minuten) {
  constexpr std::int64_t minuten_je_tag = 1440;
  constexpr std::int64_t minuten_je_monat = 30 * minuten_je_tag;
  constexpr std::int64_t minuten_je_jahr = 365 * minuten_je_tag;
  std::int64_t rest = betriebsdauer_in_minuten;
  const std::int64_t jahre = rest / minuten_je_jahr;
  rest %= minuten_je_jahr;
  const std::int64_t monate = rest / minuten_je_monat;
  rest %= minuten_je_monat;
  const std::int64_t tage = rest / minuten_je_tag;
  rest %= minuten_je_tag;
  const std::int64_t stunden = rest / 60;
  const std::int64_t minuten = rest % 60;
  return "gesamt Betriebszeit: " + zeit_teil(jahre, "Jahr", "Jahre") + ", " + zeit_teil(monate, "Monat", "Monate") +
         ", " + zeit_teil(tage, "Tag", "Tage") + ", " + zeit_teil(stunden, "Stunde", "Stunden") + ", " +
         zeit_teil(minuten, "Minute", "Minuten");
}

}  // namespace damvex
