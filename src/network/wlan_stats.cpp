#include "network/wlan_stats.hpp"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "foundation/files/write_failures.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/planted_entries.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "network/network_status.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

constexpr double iwconfig_timeout_s = 5.0;
constexpr std::string_view link_quality_key = "Link Quality=";
constexpr std::string_view signal_level_key = "Signal level=";
constexpr std::string_view access_point_key = "Access Point:";

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A run of digits at `pos`, which moves past it; empty when there is none.
std::string_view take_digits(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && is_digit(s[pos])) {
    ++pos;
  }
  return s.substr(start, pos - start);
}

void skip_spaces(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && is_blank(s[pos])) {
    ++pos;
  }
}

// "Link Quality=<q>/<max>  Signal level=<level> dBm" as iwconfig prints it.
void read_link_quality(std::string_view line, WlanLinkStats& stats) {
  std::size_t pos = line.find(link_quality_key) + link_quality_key.size();
  const std::string_view q = take_digits(line, pos);
  if (q.empty() || pos >= line.size() || line[pos] != '/') {
    return;
  }
  ++pos;
  const std::string_view max = take_digits(line, pos);
  const std::size_t before_blank = pos;
  skip_spaces(line, pos);
  if (max.empty() || pos == before_blank || line.substr(pos, signal_level_key.size()) != signal_level_key) {
    return;
  }
  pos += signal_level_key.size();
  const std::size_t level_start = pos;
  if (pos < line.size() && line[pos] == '-') {
    ++pos;
  }
  if (take_digits(line, pos).empty()) {
    return;
  }
  const std::string_view level = line.substr(level_start, pos - level_start);
  skip_spaces(line, pos);
  if (line.substr(pos, 3) != "dBm") {
    return;
  }
  // Beyond 18 digits a figure no longer fits a long long (std::stoll would throw and lose the
  // lines after it); no real link shows such a scale.
  if (q.size() > 18 || max.size() > 18) {
    return;
  }
  const long long quality = std::stoll(std::string(q));
  const long long maximum = std::stoll(std::string(max));
  if (maximum <= 0) {
    return;  // no scale to take a percentage of
  }
  // In whole numbers 100 times a quality of 19 digits overflows; no real link shows such a
  // scale, and a figure that no percentage can hold leaves the quality unknown.
  const double percent = 100.0 * static_cast<double>(quality) / static_cast<double>(maximum);
  if (!(percent <= static_cast<double>(std::numeric_limits<int>::max()))) {
    return;
  }
  stats.link_prozent = static_cast<int>(percent);
  stats.link_signal_dbm = std::string(level) + " dBm";
}

// The access point's MAC in lower case without colons; none for "Not-Associated" and the like.
std::optional<std::string> read_access_point_mac(std::string_view line) {
  std::size_t pos = line.find(access_point_key) + access_point_key.size();
  skip_spaces(line, pos);
  std::string mac;
  for (int group = 0; group < 6; ++group) {
    if (group > 0) {
      if (pos >= line.size() || line[pos] != ':') {
        return std::nullopt;
      }
      ++pos;
    }
    if (pos + 2 > line.size() || !is_hex(line[pos]) || !is_hex(line[pos + 1])) {
      return std::nullopt;
    }
    for (int i = 0; i < 2; ++i) {
      mac += static_cast<char>(std::tolower(static_cast<unsigned char>(line[pos++])));
    }
  }
  return mac;
}

// The table lies in the web root: appended without following a link, or created afresh.
void write_to_file(const std::string& path, std::string_view text, int flags) {
  FileSystem& fs = platform().fs;
  const UniqueFd fd = (flags & O_APPEND) != 0 ? open_for_appending(path) : create_file_afresh(path);
  if (!fd) {
    throw Error("Datei " + path + " nicht beschreibbar: " + std::strerror(errno));
  }
  if (const int err = fs.write(fd.get(), text); err != 0) {
    throw Error("Schreiben in " + path + " fehlgeschlagen: " + std::strerror(err));
  }
}

void apply(const AccessPointLine& line, WlanLinkStats& stats) {
  stats.ap_interface = line.interface;
  stats.ap_ip = line.ip;
  stats.ap_name = line.name;
  stats.ap_standort = line.standort;
}

// Runs at every minute pass: a table that cannot be written (a full card) is told once.
constexpr std::string_view ap_table_writer = "look_up_access_point";

// The reason the table was last found unreadable, under the table's lock: the minute pass asks
// every minute, and a table that stays unreadable (over its cap, a link out of the web root) is
// told once, again only after it was read.
std::optional<std::string>& told_unreadable_table() {
  static std::optional<std::string> reason;
  return reason;
}

// Looks the MAC up in the table, adding a placeholder line when the table does not list it.
void look_up_access_point(const std::string& mac, WlanLinkStats& stats) {
  const std::string table = dateiname_ap_arp_dns();
  const AccessPointLine placeholder = ap_placeholder_line(mac);
  const std::lock_guard table_lock(ap_arp_table_lock());
  // A folder, FIFO, socket, device or hard link at the table's name goes aside and the table is
  // made anew; one that cannot be moved leaves the placeholder values (told once per start).
  if (!clear_planted_entry(table) || !clear_hard_link(table)) {
    apply(placeholder, stats);
    return;
  }
  if (!check_file_exists(table)) {
    apply(placeholder, stats);
    try {
      write_to_file(table, format_ap_line(placeholder), O_CREAT | O_TRUNC);
      chown_file("www-data", table);
      write_succeeded(ap_table_writer);
    } catch (const std::exception&) {
      report_write_failure(ap_table_writer);
    }
    return;
  }

  std::string error;
  const std::optional<std::string> text = read_file_text(table, &error);
  if (!text) {
    apply(placeholder, stats);
    if (told_unreadable_table() != error) {
      told_unreadable_table() = error;
      try {
        throw Error("Tabelle " + table + " nicht lesbar: " + error);
      } catch (const Error&) {
        attach_exception();
      }
    }
    return;
  }
  told_unreadable_table().reset();
  // The first two digits are not compared: an access point's radios differ only there.
  const std::string key = mac.substr(2);
  std::optional<AccessPointLine> match;
  for (const std::string_view line : split_lines(*text)) {
    if (line.find(key) != std::string_view::npos) {
      match = parse_ap_line(line);
    }
  }
  if (match) {
    apply(*match, stats);
    return;
  }

  apply(placeholder, stats);
  // A table whose last line lacks its line end would otherwise glue the new line onto it.
  const std::string appended =
      (!text->empty() && text->back() != '\n' ? "\n" : "") + format_ap_line(placeholder);
  try {
    write_to_file(table, appended, O_APPEND);
  } catch (const std::exception&) {
    report_write_failure(ap_table_writer);
    chown_file(usercontext.get(), table);
    try {
      write_to_file(table, appended, O_APPEND);
    } catch (const std::exception&) {
      report_write_failure(ap_table_writer);
      return;
    }
  }
  chown_file("www-data", table);
  write_succeeded(ap_table_writer);
}

}  // namespace

AccessPointLine parse_ap_line(std::string_view line) {
  const std::string trimmed = trim(line);
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = trimmed.find('*', start);
    fields.push_back(trimmed.substr(start, star == std::string::npos ? std::string::npos : star - start));
    if (star == std::string::npos) {
      break;
    }
    start = star + 1;
  }
  if (fields.size() != 5) {
    return {};
  }
  return {fields[0], fields[1], fields[2], fields[3], fields[4]};
}

std::string format_ap_line(const AccessPointLine& line) {
  return line.mac + "*" + line.interface + "*" + line.ip + "*" + line.name + "*" + line.standort + "\n";
}

// Neighbours recognise the placeholder by these values and replace it with what their own table
// knows.
AccessPointLine ap_placeholder_line(std::string_view mac) {
  const std::string_view rest = mac.size() > 2 ? mac.substr(2) : std::string_view();
  return {std::string(mac), "WLAN-if", "127.0.0.1", "AP-00" + std::string(rest), "AP-Standort"};
}

bool is_ap_placeholder(const AccessPointLine& line) { return line == ap_placeholder_line(line.mac); }

std::string dateiname_ap_arp_dns() { return root_path("/var/www/html/ap_arp.dns"); }

ClockMutex& ap_arp_table_lock() {
  static ClockMutex lock;
  return lock;
}

WlanLinkStats get_wlan_stats(const std::string& interface) {
  WlanLinkStats stats;
  run_guarded([&] {
    const CommandResult r = run_cmd({"iwconfig", interface}, {.timeout_s = iwconfig_timeout_s});
    for (const std::string_view line : split_lines(r.out)) {
      if (line.find(link_quality_key) != std::string_view::npos) {
        read_link_quality(line, stats);
      } else if (line.find(access_point_key) != std::string_view::npos) {
        if (const std::optional<std::string> mac = read_access_point_mac(line)) {
          look_up_access_point(*mac, stats);
        }
      }
    }
  });
  return stats;
}

WlanLinkStats get_wlan_stats() { return get_wlan_stats(wlan_interface.get()); }

}  // namespace damvex
