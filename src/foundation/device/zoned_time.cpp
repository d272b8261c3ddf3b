/*
 * Converts between ISO 8601 or plain date-time texts, wall times and instants that carry a UTC
 * offset. Both parsers share one reader for the date and minute and answer none for malformed
 * input, while the writers share one formatter. A parsed wall time becomes an instant through
 * `at_offset`, and an instant gets its offset through `in_zone`. That lookup throws for a zone the
 * database does not know; `device_off_zone` finds a known one by trying the name and then the
 * default.
 */
#include "foundation/device/zoned_time.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "foundation/logs/logs.hpp"

namespace damvex {

namespace {

using SysMicros = std::chrono::sys_time<std::chrono::microseconds>;

constexpr std::string_view default_zone = "Europe/Berlin";

std::string date_time_text(LocalDateTime local, char separator) {
  // Flooring rather than truncating keeps the time of day non-negative for dates before 1970.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::microseconds> tod{local - day};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

// A fixed run of decimal digits at `pos`; none when the text holds anything else there.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Checked before the loop, so a short text gives none instead of a read past its end.
  if (pos + count > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD" followed by `separator` and "HH:MM"; what follows is left to the caller.
std::optional<LocalDateTime> date_and_minute(std::string_view text, char separator) {
  const auto y = digits(text, 0, 4);
  const auto mo = digits(text, 5, 2);
  const auto d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2);
  const auto mi = digits(text, 14, 2);
  // A short text already fails in `digits`, and the short-circuit then keeps the separator lookups
  // inside the text.
  if (!y || !mo || !d || !h || !mi || text.size() < 16 || text[4] != '-' || text[7] != '-' || text[10] != separator ||
      text[13] != ':') {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  // `ok()` knows month lengths and leap years, so 2025-02-29 gives none.
  if (!ymd.ok() || *h > 23 || *mi > 59) {
    return std::nullopt;
  }
  return LocalDateTime{date::local_days{ymd}} + std::chrono::hours{*h} + std::chrono::minutes{*mi};
}

}  // namespace

// ISO 8601 extended form with "T": "YYYY-MM-DDTHH:MM[:SS[.f...]]" and an optional offset "Z",
// "+HH:MM" or "+HHMM".
std::optional<ParsedTime> parse_iso(std::string_view text) {
  std::optional<LocalDateTime> local = date_and_minute(text, 'T');
  if (!local) {
    return std::nullopt;
  }
  // The date and minute fill positions 0 to 15; what follows is optional.
  std::size_t pos = 16;
  if (pos < text.size() && text[pos] == ':') {
    const auto s = digits(text, pos + 1, 2);
    if (!s || *s > 59) {
      return std::nullopt;
    }
    *local += std::chrono::seconds{*s};
    pos += 3;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      std::size_t end = pos + 1;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
      }
      const std::size_t count = end - pos - 1;
      // Finer than microseconds is refused, not rounded; six digits also fit an `int`.
      if (count == 0 || count > 6) {
        return std::nullopt;
      }
      int fraction = *digits(text, pos + 1, count);
      // Scales the digits to microseconds: ".045" reads as 45 and three rounds make it 45000.
      for (std::size_t i = count; i < 6; ++i) {
        fraction *= 10;
      }
      *local += std::chrono::microseconds{fraction};
      pos = end;
    }
  }
  ParsedTime parsed{*local, std::nullopt};
  const std::string_view rest = text.substr(pos);
  if (rest.empty()) {
    return parsed;
  }
  if (rest == "Z") {
    parsed.offset = std::chrono::seconds{0};
    return parsed;
  }
  if (rest[0] != '+' && rest[0] != '-') {
    return std::nullopt;
  }
  const auto oh = digits(rest, 1, 2);
  std::optional<int> om;
  // The length picks the form, so trailing text is refused, and "+01" without minutes leaves `om`
  // empty and fails below.
  if (rest.size() == 6 && rest[3] == ':') {
    om = digits(rest, 4, 2);
  } else if (rest.size() == 5) {
    om = digits(rest, 3, 2);
  }
  if (!oh || !om || *oh > 23 || *om > 59) {
    return std::nullopt;
  }
  const std::chrono::seconds offset = std::chrono::hours{*oh} + std::chrono::minutes{*om};
  // The sign covers hours and minutes together: "-03:30" becomes -12600 s.
  parsed.offset = rest[0] == '-' ? -offset : offset;
  return parsed;
}

// Local time is UTC plus the offset, so the offset is subtracted: 12:00 at +01:00 is the instant
// 11:00 UTC.
OffsetDateTime at_offset(LocalDateTime local, std::chrono::seconds offset) {
  return OffsetDateTime{SysMicros{local.time_since_epoch()} - offset, offset};
}


std::optional<LocalDateTime> parse_plain_date_time(std::string_view text) {
  std::optional<LocalDateTime> local = date_and_minute(text, ' ');
  const auto s = digits(text, 17, 2);
  // The exact length refuses a fraction or an offset, and is tested before position 16 is read.
  if (!local || text.size() != 19 || text[16] != ':' || !s || *s > 59) {
    return std::nullopt;
  }
  return *local + std::chrono::seconds{*s};
}

std::string plain_date_time_text(LocalDateTime local) { return date_time_text(local, ' '); }

LocalDateTime OffsetDateTime::local() const { return LocalDateTime{(instant + offset).time_since_epoch()}; }

std::string iso_text(const OffsetDateTime& t) {
  const LocalDateTime local = t.local();
  std::string text = date_time_text(local, 'T');
  const auto us = (local - date::floor<std::chrono::seconds>(local)).count();
  if (us != 0) {
    text += fmt::format(".{:06}", us);
  }
  // Whole minutes only: -12600 s gives -210 and "-03:30", while odd seconds in an offset are
  // dropped.
  const auto offset_min = std::chrono::duration_cast<std::chrono::minutes>(t.offset).count();
  const long long magnitude = offset_min < 0 ? -offset_min : offset_min;
  text += fmt::format("{}{:02}:{:02}", offset_min < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

std::string utc_text(const OffsetDateTime& t) { return date_time_text(LocalDateTime{t.instant.time_since_epoch()}, ' '); }

OffsetDateTime in_zone(std::string_view zone, SysMicros instant) {
  const date::time_zone* tz = date::locate_zone(std::string(zone));
  // Looked up for the instant, so daylight saving counts: Berlin has 3600 s in January 2025 and
  // 7200 s in July 2025.
  return OffsetDateTime{instant, tz->get_info(instant).offset};
}

std::optional<std::string> device_off_zone(std::string_view name, std::string_view log_prefix) {
  const auto known = [](std::string_view zone) {
    try {
      date::locate_zone(std::string(zone));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (!name.empty() && known(name)) {
    return std::string(name);
  }
  // An empty name falls back without this log line.
  if (!name.empty()) {
    attach_verboselog(std::string(log_prefix) + "ungueltige Zeitzone '" + std::string(name) + "', nutze Europe/Berlin");
  }
  // The default is probed too, since the database itself may be missing.
  if (known(default_zone)) {
    return std::string(default_zone);
  }
  attach_verboselog(std::string(log_prefix) + "ZoneInfo fuer Europe/Berlin nicht verfuegbar");
  return std::nullopt;
}

}  // namespace damvex
