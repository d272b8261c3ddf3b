#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

// Date-times with their UTC offset in a named zone, and their texts: the device-off record, the
// tank measurement's status, the Tailscale end time and the update log write them.

namespace damvex {

// The zone of the device-off record, the Tailscale end time and the update log's times, whatever
// the system zone is.
inline constexpr std::string_view gmt_zeitzone_string = "Europe/Berlin";

// An instant with the UTC offset in which it is written.
struct OffsetDateTime {
  std::chrono::sys_time<std::chrono::microseconds> instant{};
  std::chrono::seconds offset{0};

  // The wall time of `instant` at `offset`.
  LocalDateTime local() const;
  bool operator==(const OffsetDateTime&) const = default;
};

// ISO 8601 extended form with its offset, "2026-12-14T19:07:04.518273+01:00"; the fraction only
// when it is not zero.
std::string iso_text(const OffsetDateTime& t);
// A wall time as "YYYY-MM-DD HH:MM:SS" (the fraction dropped), and that form read back exactly;
// none for any other text or an impossible date or time.
std::string plain_date_time_text(LocalDateTime local);
std::optional<LocalDateTime> parse_plain_date_time(std::string_view text);
// "YYYY-MM-DD HH:MM:SS" of the instant in UTC.
std::string utc_text(const OffsetDateTime& t);
// The instant in a zone, with the zone's offset at that instant.
OffsetDateTime in_zone(std::string_view zone, std::chrono::sys_time<std::chrono::microseconds> instant);

// The zone `name` when the time-zone database knows it, else Europe/Berlin, else none. The two
// fallbacks are logged with `log_prefix` ("[save_device_off]: ").
std::optional<std::string> device_off_zone(std::string_view name, std::string_view log_prefix);

// A date-time as an ISO 8601 text read it: the wall time and the offset, when it carried one.
struct ParsedTime {
  LocalDateTime local;
  std::optional<std::chrono::seconds> offset;  // none: the text carried no offset
};
// ISO 8601 extended form with "T": "YYYY-MM-DDTHH:MM[:SS[.f...]]" and an optional offset "Z",
// "+HH:MM" or "+HHMM"; none for any other text or an impossible date or time.
std::optional<ParsedTime> parse_iso(std::string_view text);
// The wall time `local` at `offset`.
OffsetDateTime at_offset(LocalDateTime local, std::chrono::seconds offset);

}  // namespace damvex
