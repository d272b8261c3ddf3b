/*
 * Keeps a JSON list of the surrounding WLANs up to date for the web front end. A thread waits for
 * the radio lock, asks `iw` for the kernel's cached results and starts an active scan only when
 * that cache is unusable and no block from an earlier time-out is running. The text output is
 * parsed into one entry per SSID, filtered and sorted, then written to a temporary file that
 * replaces the old one by a rename. When no usable scan comes in, the previous file stays as it
 * is. The stop event ends both the thread's pauses and its wait for the lock.
 */
#include "network/wlan_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include "foundation/files/write_failures.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/logs/user_accounts.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "network/network_status.hpp"
#include "network/radio_lock.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

std::atomic<bool> wlan_scan_thread_running{false};
// Serves as the thread's sleep as well as its stop signal, and is handed to the radio lock so that
// waiting there can end early too.
Event wlan_scan_stop_event;

namespace {

constexpr std::string_view wlan_scan_heartbeat_key = "wlan_scan_thread";
constexpr double first_scan_after_s = 30.0;
// Counted from the end of one round to the start of the next, so the real spacing is 300 s plus
// the time the round took.
constexpr double scan_interval_s = 300.0;
constexpr double scan_dump_timeout_s = 5.0;
constexpr double active_scan_timeout_s = 12.0;
// An active scan that ran into its time-out hangs in the driver; another would only hang too.
constexpr double active_scan_block_s = 1800.0;
constexpr std::string_view radio_reason = "WLAN Umgebungsscan Cache/Fallback";
// The message about a busy lock in `wlan_scan_thread` spells out the 60 seconds, so a change here
// has to be made there as well.
constexpr double scan_radio_wait_s = 60.0;
constexpr double scan_radio_step_s = 0.2;
constexpr double scan_radio_log_wait_over_s = 0.4;
constexpr std::string_view hidden_ssid = "<hidden>";

// Leaves `pos` at most at the end of the text, which keeps a following `substr(pos, ...)` valid; a
// position past the end would make it throw.
void skip_blanks_at(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && is_blank(s[pos])) {
    ++pos;
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first, so a unit cut short by the end of the line does not match and
  // `std::equal` does not read past `b`. The casts matter because `std::tolower` is undefined for
  // negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "signal: -60.50 dBm": the level rounded to the nearest whole number, halves to the even one.
std::optional<int> read_signal(std::string_view line) {
  // Expects a line that begins with "signal:", as the caller has checked. A digit is required
  // before the point and, if there is a point, after it: "-60" and "-60.5" pass, "-.5" and "-60."
  // do not.
  std::size_t pos = std::string_view("signal:").size();
  skip_blanks_at(line, pos);
  const std::size_t start = pos;
  if (pos < line.size() && line[pos] == '-') {
    ++pos;
  }
  const std::size_t digits = pos;
  while (pos < line.size() && is_digit(line[pos])) {
    ++pos;
  }
  if (pos == digits) {
    return std::nullopt;
  }
  if (pos < line.size() && line[pos] == '.') {
    const std::size_t decimals = ++pos;
    while (pos < line.size() && is_digit(line[pos])) {
      ++pos;
    }
    if (pos == decimals) {
      return std::nullopt;
    }
  }
  const std::string_view number = line.substr(start, pos - start);
  skip_blanks_at(line, pos);
  if (!equals_ignoring_case(line.substr(pos, 3), "dBm")) {
    return std::nullopt;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) {
    return std::nullopt;  // a level beyond any double
  }
  // With the default rounding mode -60.50 becomes -60, -61.50 becomes -62 and -60.51 becomes -61.
  const double rounded = std::nearbyint(value);
  // Converting a double outside the range of int is undefined, so such a level is refused before
  // the cast.
  if (!(std::fabs(rounded) <= static_cast<double>(std::numeric_limits<int>::max()))) {
    return std::nullopt;
  }
  return static_cast<int>(rounded);
}

// "last seen: 1234 ms ago" from `pos` on (just past "last seen:"); saturates far beyond any age.
std::optional<std::uint64_t> read_age_ms(std::string_view line, std::size_t pos) {
  skip_blanks_at(line, pos);
  const std::size_t start = pos;
  std::uint64_t ms = 0;
  while (pos < line.size() && is_digit(line[pos])) {
    const auto digit = static_cast<std::uint64_t>(line[pos] - '0');
    // The test runs before the multiplication, which would otherwise wrap round. The largest value
    // ends in ...1615: at ...161 a further 5 still fits exactly, a 6 saturates. Once saturated,
    // the value stays there for the remaining digits.
    ms = ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                        : ms * 10 + digit;
    ++pos;
  }
  if (pos == start) {
    return std::nullopt;
  }
  skip_blanks_at(line, pos);
  // An age in another form, such as "12.345s", stops at the point and gives none, so the caller
  // keeps what it had.
  if (!equals_ignoring_case(line.substr(pos, 6), "ms ago")) {
    return std::nullopt;
  }
  return ms;
}

// In lower case because the freshness check searches lower-cased lines for it; the parser compares
// it with the line as printed.
constexpr std::string_view last_seen_key = "last seen:";

// The limit in milliseconds, a negative one taken as 0.
double limit_ms(double max_age_s) { return std::max(0.0, max_age_s) * 1000.0; }

// An empty `signal` or `age_ms` means that no readable value has come yet. Without a signal the
// entry is dropped, without an age it counts as recent enough.
struct ScanEntry {
  std::string ssid;
  std::optional<int> signal;
  std::optional<std::uint64_t> age_ms;
  bool connected = false;
};

}  // namespace

// Works in three passes: collect the entries block by block, merge them by SSID, then filter and
// sort. The age limit applies before the merge, so an outdated access point cannot displace a
// current one of the same SSID, while the signal limit applies after it.
std::vector<WlanScanNetwork> parse_wlan_scan(std::string_view output, int minimum_signal_dbm,
                                             std::optional<double> max_age_s) {
  std::vector<WlanScanNetwork> scanned;
  std::optional<ScanEntry> entry;
  const auto close = [&] {
    if (!entry || !entry->signal) {
      return;
    }
    // With a limit of 600 s an age of 600000 ms still passes and 600001 ms does not. The connected
    // network stays whatever its age.
    if (max_age_s && !entry->connected && entry->age_ms &&
        static_cast<double>(*entry->age_ms) > limit_ms(*max_age_s)) {
      return;
    }
    // Nameless networks all get the same substitute name here, so the merge below folds them into
    // a single entry.
    scanned.push_back({entry->ssid.empty() ? std::string(hidden_ssid) : entry->ssid, *entry->signal, entry->connected});
  };
  for (const std::string& raw : split_lines(output)) {
    const std::string line = trim(raw);
    if (line.starts_with("BSS ")) {
      close();
      // A fresh entry each time, so that no signal, name or age of the block before carries over.
      entry = ScanEntry{.connected = line.find("-- associated") != std::string::npos};
      continue;
    }
    if (!entry) {
      continue;
    }
    if (line.starts_with("signal:")) {
      if (const std::optional<int> signal = read_signal(line)) {
        entry->signal = signal;
      }
    } else if (line.starts_with("SSID:")) {
      entry->ssid = trim(std::string_view(line).substr(5));
    } else if (line.starts_with(last_seen_key)) {
      // Only a readable age is stored, so a second "last seen:" line in another form does not wipe
      // out the one in milliseconds.
      if (const auto age = read_age_ms(line, last_seen_key.size())) {
        entry->age_ms = age;
      }
    }
  }
  // No header follows the last block, so without this call its network would be lost.
  close();

  // One entry per SSID, kept in the order the SSIDs first appear.
  std::vector<WlanScanNetwork> unique;
  // Holds positions and not pointers, because `unique` may move its elements as it grows.
  std::map<std::string, std::size_t> index_of;
  for (const WlanScanNetwork& network : scanned) {
    const auto [it, added] = index_of.try_emplace(network.ssid, unique.size());
    if (added) {
      unique.push_back(network);
      continue;
    }
    WlanScanNetwork& held = unique[it->second];
    // Being connected outweighs strength: a connected -70 dBm stays against an unconnected -50
    // dBm. Between two of the same state the stronger wins, and on a tie the first stays. The
    // replacement takes over the held entry's place.
    if ((network.connected && !held.connected) ||
        (network.connected == held.connected && network.signal_dbm > held.signal_dbm)) {
      held = network;
    }
  }

  std::vector<WlanScanNetwork> connected;
  std::vector<WlanScanNetwork> others;
  for (const WlanScanNetwork& network : unique) {
    // The connected network is listed even below the minimum, for example at -80 dBm with a limit
    // of -75.
    if (network.connected) {
      connected.push_back(network);
    } else if (network.signal_dbm >= minimum_signal_dbm) {
      others.push_back(network);
    }
  }
  const auto strongest_first = [](const WlanScanNetwork& a, const WlanScanNetwork& b) {
    return a.signal_dbm > b.signal_dbm;
  };
  // Stable, so networks of equal strength keep the order in which their SSIDs first appeared.
  std::stable_sort(connected.begin(), connected.end(), strongest_first);
  std::stable_sort(others.begin(), others.end(), strongest_first);
  connected.insert(connected.end(), others.begin(), others.end());
  return connected;
}

// The youngest entry decides for the whole dump: ages of 700000 and 20000 ms count as fresh at a
// limit of 600 s, and it is left to the parser to drop the older entry. A dump that lists no
// network is not fresh, so an empty cache leads on to the active scan.
bool wlan_scan_cache_is_fresh(std::string_view output, double max_age_s) {
  bool listed = false;
  std::optional<std::uint64_t> youngest;
  for (const std::string& raw : split_lines(output)) {
    const std::string line = trim(raw);
    listed = listed || line.starts_with("BSS ");
    const std::string lower = to_lower_ascii(line);
    for (std::size_t at = lower.find(last_seen_key); at != std::string::npos;
         at = lower.find(last_seen_key, at + 1)) {
      if (const auto age = read_age_ms(line, at + last_seen_key.size())) {
        youngest = std::min(youngest.value_or(*age), *age);
      }
    }
  }
  if (!listed) {
    return false;
  }
  return !youngest || static_cast<double>(*youngest) <= limit_ms(max_age_s);
}

std::string dateiname_wlan_scan_json() { return root_path("/var/www/html/damvex_wlan_scan.json"); }

namespace {

// Removes the temporary file however the writer ends; after the rename nothing stands there.
struct TemporaryScanFile {
  std::string path;
  ~TemporaryScanFile() {
    if (!path.empty()) {
      ::unlink(path.c_str());
    }
  }
};

// The rename failed: the previous file stays, and the reason is told apart from other failures.
class ReplaceFailed : public Error {
 public:
  using Error::Error;
};

// Takes the error number as an argument because the platform's write and sync calls return it,
// while the plain system calls leave it in `errno`.
[[noreturn]] void scan_file_fail(const std::string& what, const std::string& path, int err) {
  throw Error(what + " " + path + ": " + std::strerror(err));
}

std::string scan_file_text(const std::vector<WlanScanNetwork>& networks, const std::string& interface,
                           int minimum_signal_dbm) {
  // The ordered type keeps the keys in the order they are assigned; the default JSON object would
  // sort them by name.
  nlohmann::ordered_json document;
  document["version"] = 1;
  document["timestamp"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(platform().clock.wall().time_since_epoch()).count());
  document["interface"] = interface;
  document["minimum_signal_dbm"] = minimum_signal_dbm;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const WlanScanNetwork& network : networks) {
    nlohmann::ordered_json item;
    item["ssid"] = network.ssid;
    item["signal_dbm"] = network.signal_dbm;
    item["connected"] = network.connected;
    list.push_back(std::move(item));
  }
  document["networks"] = std::move(list);
  JsonFormat format;
  format.indent = std::nullopt;
  format.newline = true;
  return json_text(document, format);
}

// Throws on the first step that fails, apart from the group change, which is only logged. Up to
// the rename the target is not touched, so a failure before it leaves the previous file readable.
void write_scan_file(const std::vector<WlanScanNetwork>& networks, const std::string& interface,
                     int minimum_signal_dbm) {
  const std::string target = dateiname_wlan_scan_json();
  const std::string folder = std::filesystem::path(target).parent_path().string();
  if (!std::filesystem::is_directory(folder)) {
    if (const CommandResult r = make_directory(folder); r.rc != 0) {
      throw Error("Verzeichnis " + folder + " nicht anlegbar: " + r.err);
    }
  }
  const std::string text = scan_file_text(networks, interface, minimum_signal_dbm);
  // Gets its path only once the file exists, so a failed creation removes nothing. Being declared
  // before the descriptor, it is destroyed after it: the file is closed first and then unlinked.
  TemporaryScanFile tmp;
  // It has to lie in the target's folder, since a rename replaces a file atomically only within
  // one file system.
  NewTemporary made = create_temporary_beside(target);
  if (!made.fd) {
    scan_file_fail("Temporaere Datei nicht anlegbar:", made.path.empty() ? target : made.path, errno);
  }
  UniqueFd fd = std::move(made.fd);
  tmp.path = made.path;
  // The web server reads the file through its group; a device without that group still gets
  // its file, readable by root alone.
  if (const std::optional<unsigned> gid = group_id_of("www-data")) {
    // A user id of -1 leaves the owner unchanged. Group and mode are set before the rename, so the
    // web server does not meet the new file without its read permission.
    if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(*gid)) != 0) {
      attach_verboselog("[WLAN-Scan]: Gruppe www-data nicht setzbar fuer " + tmp.path + ": " + std::strerror(errno));
    }
  }
  if (::fchmod(fd.get(), 0640) != 0) {
    scan_file_fail("chmod fehlgeschlagen:", tmp.path, errno);
  }
  if (const int err = platform().fs.write(fd.get(), text); err != 0) {
    scan_file_fail("Schreiben fehlgeschlagen:", tmp.path, err);
  }
  // Synced before the rename; otherwise a power cut could leave the final name pointing at data
  // that had not reached the disk.
  if (const int err = platform().fs.sync_file(fd.get()); err != 0) {
    scan_file_fail("fsync fehlgeschlagen:", tmp.path, err);
  }
  // `release` gives up ownership first, so the descriptor is not closed a second time. The result
  // is checked because a delayed write error can show up only at closing.
  if (::close(fd.release()) != 0) {
    scan_file_fail("Schliessen fehlgeschlagen:", tmp.path, errno);
  }
  if (const CommandResult r = os_replace_file(tmp.path, target); r.rc != 0) {
    throw ReplaceFailed(r.err);
  }
  tmp.path.clear();
}

}  // namespace

bool write_wlan_scan_json(const std::vector<WlanScanNetwork>& networks, const std::string& interface,
                          int minimum_signal_dbm) {
  // A file that cannot be written (a full card) is told once, not at every scan.
  constexpr std::string_view writer = "write_wlan_scan_json";
  try {
    write_scan_file(networks, interface, minimum_signal_dbm);
    write_succeeded(writer);
    return true;
  } catch (const ReplaceFailed& e) {
    attach_verboselog(std::string("[WLAN-Scan]: atomisches Schreiben fehlgeschlagen: ") + e.what());
    report_write_failure(writer);
  } catch (...) {
    // Comes first in the handler, so that the end of the process is passed on and not logged as a
    // failed write or turned into false.
    rethrow_if_process_ended();
    attach_verboselog("[WLAN-Scan]: Schreiben der JSON-Datei fehlgeschlagen: " + current_failure_text());
    report_write_failure(writer);
  }
  return false;
}

namespace {

// True when the thread is to end.
bool scan_wait_or_stop(double seconds) {
  // With 0 seconds this is a plain check, as used at the head of the thread's loop. After a wait
  // both stop conditions are read anew, whatever ended it.
  if (seconds > 0) {
    wlan_scan_stop_event.wait(seconds);
  }
  return wlan_scan_stop_event.is_set() || !ausfuehrung_hauptprogramm.load();
}

// One pass under the radio lock; `blocked_until` is the monotonic end of the active-scan block.
void scan_pass(double& blocked_until) {
  Clock& clock = platform().clock;
  // Read once per pass, so both commands and the file's `interface` field name the same device
  // even if the setting changes meanwhile.
  const std::string interface = wlan_interface.get();
  heartbeat_kick(wlan_scan_heartbeat_key);
  const CommandResult dump = run_cmd({"iw", "dev", interface, "scan", "dump"},
                                     {.clean_env = true, .timeout_s = scan_dump_timeout_s});
  if (dump.rc == 0 && wlan_scan_cache_is_fresh(dump.out, wlan_scan_cache_max_age_s)) {
    // A fresh cache can still give an empty list, for example when its only network is an
    // unconnected one at -85 dBm; that empty list is written all the same.
    const std::vector<WlanScanNetwork> networks =
        parse_wlan_scan(dump.out, wlan_scan_minimum_signal_dbm, wlan_scan_cache_max_age_s);
    if (write_wlan_scan_json(networks, interface)) {
      attach_verboselog("[WLAN-Scan]: " + std::to_string(networks.size()) + " nutzbare SSID(s) aus Cache gespeichert");
    }
    // Returns even when the write failed: the cache was usable, and an active scan would not help
    // with a file that cannot be written.
    return;
  }
  const double now = clock.monotonic();
  // Measured on the monotonic clock, so setting the time neither shortens nor lengthens the block.
  // After a time-out at 1000 s the block ends at 2800 s, and a pass at 1310 s reports 1490 s left.
  if (now < blocked_until) {
    attach_verboselog("[WLAN-Scan]: Cache leer/veraltet; aktiver Scan nach Timeout noch " +
                      std::to_string(static_cast<long long>(blocked_until - now)) + "s gesperrt");
    return;
  }
  const CommandResult scan =
      run_cmd({"iw", "dev", interface, "scan"}, {.clean_env = true, .timeout_s = active_scan_timeout_s});
  heartbeat_kick(wlan_scan_heartbeat_key);
  if (scan.rc == 0) {
    blocked_until = 0.0;
    // Parsed without an age limit, since these results come from a scan made just now.
    const std::vector<WlanScanNetwork> networks = parse_wlan_scan(scan.out, wlan_scan_minimum_signal_dbm);
    if (write_wlan_scan_json(networks, interface)) {
      attach_verboselog("[WLAN-Scan]: " + std::to_string(networks.size()) +
                        " nutzbare SSID(s) aus aktivem Scan gespeichert");
    }
  } else if (scan.rc == 124) {
    // The clock is read again because `now` dates from before the scan. The block spans about six
    // intervals, during which a fresh cache is still used; other failures set no block and are
    // retried at the next interval.
    blocked_until = clock.monotonic() + active_scan_block_s;
    attach_verboselog("[WLAN-Scan]: aktiver Scan nach " +
                      std::to_string(static_cast<long long>(active_scan_timeout_s)) +
                      "s abgebrochen; aktiver Scan fuer 30 Minuten gesperrt");
  } else {
    attach_verboselog("[WLAN-Scan]: aktiver Scan fehlgeschlagen rc=" + std::to_string(scan.rc) + ": " +
                      trim(scan.err));
  }
}

}  // namespace

void wlan_scan_thread() {
  const RunningFlagScope running(wlan_scan_thread_running);
  if (scan_wait_or_stop(first_scan_after_s)) {
    return;
  }
  // Lives outside the loop so that a block outlasts the round that set it; 0 means that none is
  // set.
  double blocked_until = 0.0;
  while (!scan_wait_or_stop(0)) {
    heartbeat_kick(wlan_scan_heartbeat_key);
    // A scan that fails is told once, and the next one comes after the interval.
    run_thread_round("wlan_scan_thread", [&] {
      if (radio.acquire(radio_reason, scan_radio_wait_s, &wlan_scan_stop_event, scan_radio_step_s,
                        scan_radio_log_wait_over_s)) {
        // Created only after the lock was won, under the same reason, and its scope covers the
        // whole pass including the rethrow below.
        const RadioHold hold(radio_reason);
        try {
          scan_pass(blocked_until);
        } catch (...) {
          rethrow_if_process_ended();
          attach_verboselog("[WLAN-Scan]: Ausnahme " + current_failure_text());
          // Passed on after the verbose line, so that `run_thread_round` learns of the failure as
          // well.
          throw;
        }
      } else if (!wlan_scan_stop_event.is_set()) {
        // Reached only when the wait for the lock ran out; a wait ended by the stop event stays
        // silent. The file is left as it was until a later round.
        attach_verboselog("[WLAN-Scan]: Funk-Lock nicht innerhalb von 60 Sekunden frei; Scan vertagt");
      }
    });
    // The last kick before the 300 s pause; the next one comes at the top of the loop, so the
    // heartbeat's limit must be longer than the interval.
    heartbeat_kick(wlan_scan_heartbeat_key);
    if (scan_wait_or_stop(scan_interval_s)) {
      break;
    }
  }
}

}  // namespace damvex
