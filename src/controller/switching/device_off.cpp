/*
 * Records the last switch-off in memory and in a one-line text file, and reads it back as a
 * date-time with offset plus its minute of the local day. Saving stores an ISO text in the
 * configured zone. Reading also takes two forms without an offset and converts what it read to the
 * configured zone. A failed read is logged and returned as an empty result, while the end of the
 * process is passed on.
 */
#include "controller/switching/device_off.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <filesystem>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

Guarded<std::optional<OffsetDateTime>> relais_device_off_dt;

std::string dateiname_device_off() { return webserver_dateipfad() + "device_off.dat"; }

// Without a usable zone nothing is recorded, so memory and file both keep the previous switch-off.
void save_device_off() {
  const std::optional<std::string> zone = device_off_zone(gmt_zeitzone_string, "[save_device_off]: ");
  if (!zone) {
    return;
  }
  const OffsetDateTime now = in_zone(*zone, date::floor<std::chrono::microseconds>(platform().clock.wall()));
  // Set before the file is written: when the write fails, the running program still has the new
  // time and only the stored one stays old.
  relais_device_off_dt.set(now);
  // Replaced atomically: deleting the file before writing it would lose the last switch-off to
  // a power cut in between.
  try {
    write_textfile_atomic(dateiname_device_off(), iso_text(now));
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[save_device_off]: Fehler beim Speichern der letzten Ausschaltzeit in dateiname_device_off");
    return;
  }
  attach_verboselog("[save_device_off]: Speichere letzte Ausschaltzeit UTC: " + utc_text(now) + " UTC");
}

// Minute 0 is also a real midnight, so the date-time, not the minute, tells whether a switch-off
// is known.
std::pair<int, std::optional<OffsetDateTime>> read_device_off() {
  try {
    const std::optional<std::string> zone = device_off_zone(gmt_zeitzone_string, "[read_device_off]: ");
    const std::string path = dateiname_device_off();
    std::error_code ec;
    // The overload with `ec` does not throw, and a missing file returns here without an exception
    // being logged.
    if (!std::filesystem::exists(path, ec)) {
      return {0, std::nullopt};
    }
    std::string error;
    const std::optional<std::string> content = read_file_text(path, &error);
    if (!content) {
      throw Error("dateiname_device_off nicht lesbar: " + error);
    }
    // Only the first line counts; without a line break `find` gives `npos` and `substr` takes the
    // whole text.
    const std::string line = trim(content->substr(0, content->find('\n')));
    if (line.empty()) {
      throw Error("Leere Zeile in dateiname_device_off");
    }
    OffsetDateTime t;
    if (const std::optional<ParsedTime> iso = parse_iso(line)) {
      if (!iso->offset) {
        attach_verboselog(
            "[read_device_off]: Zeitstempel ohne Offset erkannt, interpretiere als Berlin-Winterzeit (UTC+01:00): '" +
            line + "'");
      }
      t = at_offset(iso->local, iso->offset.value_or(device_off_legacy_offset));
    } else if (const std::optional<LocalDateTime> old = parse_plain_date_time(line)) {
      attach_verboselog(
          "[read_device_off]: Altformat ohne Zeitzone erkannt, interpretiere als Berlin-Winterzeit (UTC+01:00): '" +
          line + "'");
      t = at_offset(*old, device_off_legacy_offset);
    } else {
      throw Error("Ungueltiger Zeitstempel in dateiname_device_off: '" + log_text(line) + "'");
    }
    // The instant stays the same and only the offset changes; without a zone the stored offset
    // remains. An old "14:30" is 13:30 UTC and becomes 15:30 in a zone two hours ahead, so the
    // minute below is 15 * 60 + 30 = 930.
    if (zone) {
      t = in_zone(*zone, t.instant);
    }
    const LocalDateTime local = t.local();
    const date::hh_mm_ss<std::chrono::microseconds> tod{local - date::floor<date::days>(local)};
    const int minute = static_cast<int>(tod.hours().count() * 60 + tod.minutes().count());
    attach_verboselog("[read_device_off]: Das Geraet wurde zuletzt ausgeschaltet UTC: " + utc_text(t) + " UTC");
    return {minute, t};
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return {0, std::nullopt};
  }
}

// ---- transitions for the subsystems below

void letzte_ausschaltung_uebernehmen(std::optional<OffsetDateTime> when) { relais_device_off_dt.set(when); }


}  // namespace damvex
