#include "network/time_sync.hpp"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logs/logs.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/settings.hpp"
#include "network/ntp_configuration.hpp"
#include "network/sntp.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

constexpr int check_attempts = 10;
constexpr double attempt_pause_s = 5.0;
// Deviations up to this many seconds are left to the time service.
constexpr long long check_threshold_s = 2;
constexpr double set_time_timeout_s = 10.0;

struct ServerTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

std::vector<std::string> pieces_at(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (;;) {
    const auto end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) {
      return parts;
    }
    begin = end + 1;
  }
}

int number_of(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw Error("keine Zahl in der Serverzeit: '" + text + "'");
  }
  return std::atoi(text.c_str());
}

// "<weekday> <month> <day> <hh>:<mm>:<ss> <year>" as `getNTPTime` writes it.
ServerTime parse_server_time(const std::string& text) {
  const std::vector<std::string> parts = pieces_at(text, ' ');
  if (parts.size() != 5) {
    throw Error("Serverzeit nicht lesbar: '" + text + "'");
  }
  const std::vector<std::string> clock = pieces_at(parts[3], ':');
  if (clock.size() != 3) {
    throw Error("Uhrzeit nicht lesbar: '" + parts[3] + "'");
  }
  ServerTime t;
  for (int m = 0; m < 12; ++m) {
    if (parts[1] == ntp_month_names[m]) {
      t.month = m + 1;
    }
  }
  if (t.month == 0) {
    throw Error("Monat nicht lesbar: '" + parts[1] + "'");
  }
  t.day = number_of(parts[2]);
  t.hour = number_of(clock[0]);
  t.minute = number_of(clock[1]);
  t.second = number_of(clock[2]);
  t.year = number_of(parts[4]);
  return t;
}

// The instant of a local date-time in the clock's zone, so that a change of summer time between
// the two readings never counts as an hour's deviation.
WallTime instant_of(const ServerTime& t) {
  using namespace std::chrono;
  const date::year_month_day ymd{date::year{t.year}, date::month{static_cast<unsigned>(t.month)},
                                 date::day{static_cast<unsigned>(t.day)}};
  if (!ymd.ok()) {
    throw Error(fmt::format("kein Datum: {}-{}-{}", t.year, t.month, t.day));
  }
  const WallTime as_utc = WallTime(date::sys_days{ymd}.time_since_epoch()) + hours{t.hour} + minutes{t.minute} +
                          seconds{t.second};
  Clock& clock = platform().clock;
  const long first = clock.local(as_utc).utc_offset_s;
  WallTime instant = as_utc - seconds{first};
  if (const long second = clock.local(instant).utc_offset_s; second != first) {
    instant = as_utc - seconds{second};
  }
  return instant;
}

std::optional<ServerTime> ask_server(const std::string& server) {
  for (int attempt = 1; attempt <= check_attempts; ++attempt) {
    try {
      const ServerTime t = parse_server_time(getNTPTime(server));
      if (t.year > 0) {
        return t;
      }
    } catch (const Error&) {
      attach_exception();
    }
    if (attempt < check_attempts) {
      pause(attempt_pause_s);
      if (!ausfuehrung_hauptprogramm.load()) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void ntp_checksync_thread() {
  try {
    const std::string server = settings()->ntp_server_ip;
    if (server == "localhost") {
      return;
    }
    const std::optional<ServerTime> t = ask_server(server);
    if (!t) {
      attach_verboselog("vom NTP-Server konnten keine gueltigen Zeitdaten empfangen werden");
      return;
    }
    using namespace std::chrono;
    const WallTime now = floor<seconds>(platform().clock.wall());
    const long long deviation = std::llabs(duration_cast<seconds>(instant_of(*t) - now).count());
    if (deviation <= check_threshold_s) {
      attach_verboselog("interne Uhr ist mit NTP-Zeit synchron");
      return;
    }
    const std::string value =
        fmt::format("{}-{}-{} {:02}:{:02}:{:02}", t->year, t->month, t->day, t->hour, t->minute, t->second);
    const CommandResult r = _run_system_cmd({"timedatectl", "set-time", value}, set_time_timeout_s);
    if (r.rc == 0) {
      attach_bootlog("interne Uhr mit NTP-Zeit synchronisiert (Abweichung: " + std::to_string(deviation) + " Sekunden)");
    } else {
      attach_bootlog(time_not_set_line(r));
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    attach_bootlog("allgemeiner Fehler bei der Abfrage des NTP-Servers");
  }
}

}  // namespace damvex
