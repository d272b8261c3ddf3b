#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/text/guarded.hpp"
#include "platform/clock.hpp"

namespace damvex {

// The zone of the device-off record, the Tailscale end time and the update log's times, whatever
// the system zone is.
inline constexpr std::string_view gmt_zeitzone_string = "Europe/Berlin";
// Taken for a stored time that carries no offset: the stored form of older versions was Berlin
// winter time.
inline constexpr std::chrono::seconds device_off_legacy_offset{3600};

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

// `device_off.dat` in the web root: the time of the last switch-off.
std::string dateiname_device_off();

// The last switch-off as a date-time with offset, empty until one is known: set by every
// switch-off and restored at start-up from `device_off.dat`. A switch-off of the stop sequence
// may write it from another thread.
extern Guarded<std::optional<OffsetDateTime>> relais_device_off_dt;

// Records now as the last switch-off: `relais_device_off_dt` and `device_off.dat`.
void save_device_off();
// The minute of the local day and the date-time of the last switch-off from `device_off.dat`;
// (0, empty) when the file is missing or cannot be read.
std::pair<int, std::optional<OffsetDateTime>> read_device_off();

}  // namespace damvex
