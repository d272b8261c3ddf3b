// The retention classes of the backup archives and the rule that prunes them (declared in
// backup_archive.hpp).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <date/date.h>

#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "maintenance/backup_archive.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

namespace stdfs = std::filesystem;

// backup_YYYY_MM_DD-HH_MM_SS: the date and time of an archive's creation in its name.
struct ArchiveStamp {
  // The fields hold the digits as written: month 13 or hour 99 can stand here until calendar_date
  // or date_time refuses it.
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::size_t end = 0;  // just past the seconds
};

constexpr std::string_view stamp_prefix = "backup_";
// The layout after the prefix: 'd' a digit, any other character itself.
constexpr std::string_view stamp_layout = "dddd_dd_dd-dd_dd_dd";

// Checks neither bounds nor digits; find_stamp calls it once the layout has matched. "2024" builds
// up as 2, 20, 202, 2024.
int stamp_digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v = v * 10 + (s[at + i] - '0');
  }
  return v;
}

// The first stamp in the name followed by `after`.
std::optional<ArchiveStamp> find_stamp(std::string_view name, std::string_view after) {
  // After a mismatch the search goes on one character further, so in
  // "backup_backup_2024_05_31-02_00_00.zip" the second prefix is found.
  for (std::size_t at = name.find(stamp_prefix); at != std::string_view::npos; at = name.find(stamp_prefix, at + 1)) {
    const std::size_t start = at + stamp_prefix.size();
    // A later prefix would leave even less room, so the search can end here.
    if (name.size() < start + stamp_layout.size() + after.size()) {
      break;
    }
    bool fits = true;
    for (std::size_t i = 0; i < stamp_layout.size() && fits; ++i) {
      const char c = name[start + i];
      fits = stamp_layout[i] == 'd' ? (c >= '0' && c <= '9') : c == stamp_layout[i];
    }
    if (!fits || name.substr(start + stamp_layout.size(), after.size()) != after) {
      continue;
    }
    // The offsets follow the layout: year at 0, month 5, day 8, hour 11, minute 14, second 17, 19
    // characters in all. With the prefix at the name's start, the stamp begins at 7 and ends at
    // 26.
    return ArchiveStamp{stamp_digits(name, start, 4),      stamp_digits(name, start + 5, 2),
                        stamp_digits(name, start + 8, 2),  stamp_digits(name, start + 11, 2),
                        stamp_digits(name, start + 14, 2), stamp_digits(name, start + 17, 2),
                        start + stamp_layout.size()};
  }
  return std::nullopt;
}

// Catches what the layout lets through: 2023_02_29 has the right digits but is no date. Year 0
// needs its own test, since the date library accepts it.
std::optional<date::year_month_day> calendar_date(const ArchiveStamp& s) {
  const date::year_month_day d{date::year{s.year}, date::month{static_cast<unsigned>(s.month)},
                               date::day{static_cast<unsigned>(s.day)}};
  if (s.year < 1 || !d.ok()) {
    return std::nullopt;
  }
  return d;
}

std::optional<LocalDateTime> date_time(const ArchiveStamp& s) {
  const std::optional<date::year_month_day> d = calendar_date(s);
  if (!d || s.hour > 23 || s.minute > 59 || s.second > 59) {
    return std::nullopt;
  }
  return LocalDateTime(date::local_days(*d) + std::chrono::hours(s.hour) + std::chrono::minutes(s.minute) +
                       std::chrono::seconds(s.second));
}

// The suffix is the one record of an archive's class: rename_backup_files writes it and
// cleanup_backups reads it back from the name.
struct RetentionClass {
  std::string_view suffix;
  std::string_view log_line;
  std::size_t kept;  // dates kept; the daily class keeps by age instead
};

constexpr RetentionClass yearly{"_y", "Konfigurationsbackup als Jahresbackup archiviert", 3};
constexpr RetentionClass monthly{"_m", "Konfigurationsbackup als Monatsbackup gespeichert", 12};
constexpr RetentionClass weekly{"_w", "Konfigurationsbackup als Wochenbackup gespeichert", 5};
constexpr RetentionClass daily{"_d", "Konfigurationsbackup als Tagesbackup gespeichert", 0};
// The addresses of these constants are the map keys in cleanup_backups, so a class must be passed
// on by reference or pointer, not copied. A name can end in just one of the suffixes, so the order
// here has no effect.
constexpr std::array<const RetentionClass*, 4> all_classes = {&daily, &weekly, &monthly, &yearly};
constexpr std::int64_t keep_daily_days = 7;

// The order of the tests decides where a date fits several classes. 2023-12-31 is a Sunday and a
// month's end but becomes yearly; 2024-03-31, also a Sunday, becomes monthly; 2024-03-24 is a
// plain Sunday and becomes weekly.
const RetentionClass& class_of(const date::year_month_day& d) {
  if (d.month() == date::December && d.day() == date::day{31}) {
    return yearly;
  }
  // Takes the month's real last day, so in 2024 the 29th of February is monthly and the 28th is
  // not.
  if (d.day() == (d.year() / d.month() / date::last).day()) {
    return monthly;
  }
  if (date::weekday{date::sys_days(d)} == date::Sunday) {
    return weekly;
  }
  return daily;
}

// The names of the files (no folders) in `directory`, in name order.
std::vector<std::string> file_names(const std::string& directory) {
  // The names are gathered before the callers rename or delete anything, so their changes cannot
  // disturb the directory walk. A folder that cannot be opened gives an empty list.
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// `delete_file` reads its argument as a pattern; an archive's name may hold "*" or "[".
std::string exact_pattern(const std::string& path) {
  // Puts a backslash before each pattern character: "a[1]*.zip" becomes "a\[1\]\*.zip".
  std::string out;
  for (const char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

void delete_archive(const std::string& directory, const std::string& name) {
  delete_file(exact_pattern(directory + "/" + name));
}

struct ClassedArchive {
  std::string name;
  LocalDateTime time;
};

}  // namespace

void rename_backup_files(const std::string& directory) {
  for (const std::string& name : file_names(directory)) {
    // Archives that already carry a class are passed over, so a repeated run leaves them as they
    // are.
    if (std::any_of(all_classes.begin(), all_classes.end(),
                    [&](const RetentionClass* c) { return name.ends_with(std::string(c->suffix) + ".zip"); })) {
      continue;
    }
    // Only a name that ends in the stamp and ".zip" is an archive: any other would be classed
    // again at every run.
    const std::optional<ArchiveStamp> stamp = find_stamp(name, ".zip");
    // The 4 is the length of ".zip". backup_2024_05_31-02_00_00.zip ends its stamp at 26 and is 30
    // long; with ".tmp" behind it the length is 34 and the name is left alone.
    if (!stamp || stamp->end + 4 != name.size()) {
      continue;
    }
    // The date alone decides here. An archive with a real date but hour 25 still gets its class,
    // and cleanup_backups then leaves it outside the rule.
    const std::optional<date::year_month_day> d = calendar_date(*stamp);
    if (!d) {
      delete_archive(directory, name);
      attach_backuplog("FEHLER - Backup " + directory + "/" + name + " geloescht");
      continue;
    }
    const RetentionClass& c = class_of(*d);
    attach_backuplog(c.log_line);
    // Whatever stands before the stamp is kept: backup_2024_05_31-02_00_00.zip becomes
    // backup_2024_05_31-02_00_00_m.zip.
    move_rename_file(directory + "/" + name, directory + "/" + name.substr(0, stamp->end) + std::string(c.suffix) + ".zip");
  }
}

// Prunes the daily archives by age and the other classes by number of dates. Names without a class
// suffix are not touched, so rename_backup_files has to run first for new archives to count.
void cleanup_backups(const std::string& directory) {
  attach_backuplog("GFS-Prüfung gestartet");
  attach_backuplog("Aufbewahrungsregel: 7 Tage, 5 Wochen-, 12 Monats-, 3 Jahresbackups");
  std::map<const RetentionClass*, std::vector<ClassedArchive>> by_class;
  for (const std::string& name : file_names(directory)) {
    for (const RetentionClass* c : all_classes) {
      if (!name.ends_with(std::string(c->suffix) + ".zip")) {
        continue;
      }
      const std::optional<ArchiveStamp> stamp = find_stamp(name, "");
      const std::optional<LocalDateTime> time = stamp ? date_time(*stamp) : std::nullopt;
      // An impossible date or time cannot be placed; the archive stays, outside the rule.
      if (time) {
        by_class[c].push_back({name, *time});
      }
    }
  }
  for (auto& [c, archives] : by_class) {
    // The sort is stable, so archives of equal time stay in the name order that file_names gave
    // them.
    std::stable_sort(archives.begin(), archives.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  }

  // The names carry no time zone, so their stamps are compared with the local wall-clock time.
  const LocalDateTime now = platform().clock.local_now().naive();
  for (const ClassedArchive& a : by_class[&daily]) {
    // Rounds down to whole days: 7 days and 23 hours count as 7 and stay, 8 full days go. A stamp
    // in the future gives a negative age and stays.
    const std::int64_t age = std::chrono::floor<date::days>(now - a.time).count();
    if (age > keep_daily_days) {
      delete_archive(directory, a.name);
      attach_backuplog("loesche Backup " + a.name + ", Alter: " + std::to_string(age) + " Tage");
    } else {
      attach_backuplog("behalte Backup " + a.name + ", Alter: " + std::to_string(age) + " Tage");
    }
  }

  // Counts dates that have an archive, not calendar weeks or months, so a gap in the backups does
  // not use up a place.
  for (const RetentionClass* c : {&weekly, &monthly, &yearly}) {
    const std::vector<ClassedArchive>& archives = by_class[c];
    if (archives.empty()) {
      continue;
    }
    // Each date's latest archive represents it; of equal times the first stays.
    std::map<date::local_days, std::size_t> representative;
    for (std::size_t i = 0; i < archives.size(); ++i) {
      const date::local_days day = date::floor<date::days>(archives[i].time);
      const auto it = representative.find(day);
      if (it == representative.end() || archives[it->second].time < archives[i].time) {
        representative[day] = i;
      }
    }
    std::vector<const ClassedArchive*> kept;
    for (std::size_t i = 0; i < archives.size(); ++i) {
      if (representative[date::floor<date::days>(archives[i].time)] != i) {
        delete_archive(directory, archives[i].name);
        attach_backuplog("loesche Backup " + archives[i].name);
      } else {
        attach_backuplog("behalte Backup " + archives[i].name);
        // The pointers stay valid because archives is not changed any more while kept is in use.
        kept.push_back(&archives[i]);
      }
    }
    // Newest first, so everything from index c->kept on is the oldest surplus. With 7 weekly dates
    // and 5 kept, indexes 5 and 6 go.
    std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return b->time < a->time; });
    for (std::size_t i = c->kept; i < kept.size(); ++i) {
      delete_archive(directory, kept[i]->name);
      attach_backuplog("loesche Backup " + kept[i]->name);
    }
  }
}

}  // namespace damvex
