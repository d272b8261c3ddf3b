/*
 * Picks a working time server, points the system's time service at it and waits until the clock
 * agrees. configure_ntp_with_fallbacks tries the requested server, the gateway and the default in
 * that order: a candidate is probed, written into the service's configuration and then watched by
 * _wait_for_sync_and_maybe_step, which may step the clock once. Offsets come from timesyncd,
 * ntpdate, sntp or a UDP measurement, depending on what the device has. The source label of the
 * last offset and the last timesync-status text are shared between these steps. If no candidate
 * works, network time is switched off and the internal clock is used.
 */
#include "network/ntp_configuration.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <sstream>

#include <fmt/format.h>

#include "foundation/device/panel_indications.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "network/sntp.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

// Reset to "unknown" at the start of each _get_current_offset call and then set by its timesyncd
// and UDP paths; the wait loop prints it beside the offset.
Guarded<std::string> last_ntp_offset_src{std::string("unknown")};
// True only after all candidates have failed. An explicit "localhost", a failed configuration and
// a successful synchronisation set it back to false.
std::atomic<bool> ntp_internal_clock_fallback{false};

namespace {

constexpr const char* reason_synchronised = "Zeit erfolgreich synchronisiert.";
// Also serves as a key: ntp_server_setting_after compares a result's reason with this text to
// recognise the internal-clock result, so other failures must carry a different reason.
constexpr const char* reason_internal_clock = "Kein NTP-Server funktional, NTP deaktiviert (nur interne Uhr).";

constexpr const char* dropin_dir = "/etc/systemd/timesyncd.conf.d";
// Written with short poll intervals while configuring, rewritten with long ones after
// synchronisation and deleted when the internal clock takes over.
constexpr const char* dropin_file = "/etc/systemd/timesyncd.conf.d/99-custom-ntp.conf";
constexpr const char* main_conf_file = "/etc/systemd/timesyncd.conf";
constexpr const char* ntp_conf_file = "/etc/ntp.conf";
// Only the file's modification time is used, as the last source for the time of the last
// synchronisation.
constexpr const char* synchronized_marker = "/run/systemd/timesync/synchronized";
constexpr const char* timesyncd_unit = "systemd-timesyncd.service";

// A session's bus and runtime variables would send timedatectl and systemctl to a user bus.
const std::vector<std::string> removed_variables = {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS",
                                                    "XDG_RUNTIME_DIR"};

// Time-outs of the steps, in seconds.
constexpr double detect_timeout_s = 5.0;
constexpr double service_timeout_s = 10.0;
constexpr double status_timeout_s = 5.0;
constexpr double probe_timeout_s = 5.0;
constexpr double ntpdate_query_timeout_s = 12.0;
constexpr double sntp_query_timeout_s = 10.0;
constexpr double udp_timeout_s = 2.0;
constexpr double udp_step_timeout_s = 2.5;
constexpr double ntp_service_stop_timeout_s = 8.0;
constexpr double step_tool_timeout_s = 20.0;
// Pause between two checks of the wait loop. After a step attempt it is taken twice, so the next
// measurement comes about 10 s later.
constexpr double wait_cycle_s = 5.0;

// Poll intervals of timesyncd: quick while configuring, relaxed once synchronised.
constexpr int poll_configuring_min_s = 16;
constexpr int poll_configuring_max_s = 64;
// Used as both minimum and maximum, which fixes the interval at 30 minutes.
constexpr int poll_synchronised_s = 1800;

constexpr std::size_t error_text_limit = 200;

// The remembered `timedatectl timesync-status` text of one configuration.
Guarded<std::string> remembered_status_text;

// Six decimals show whole microseconds: 0.0025 becomes "0.002500".
std::string offset_text(double offset) { return fmt::format("{:.6f}", offset); }

std::string cut(std::string_view text) { return utf8_prefix(text, error_text_limit); }

// The boot log, and the journal too while the program starts.
void boot_log_starting(const std::string& text, std::string_view level = "info") {
  attach_bootlog(text);
  if (start_pass_running()) {
    journalctl_log(text, level);
  }
}

// A missing key and an empty value look the same to the callers.
std::string value_of(const std::map<std::string, std::string>& kv, const std::string& key) {
  const auto it = kv.find(key);
  return it == kv.end() ? std::string() : it->second;
}

// The first non-empty value among the keys, else "?".
std::string first_value(const std::map<std::string, std::string>& kv, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (std::string v = value_of(kv, key); !v.empty()) {
      return v;
    }
  }
  return "?";
}

// Runs of white space count as one separator, so no empty words arise; blank text gives an empty
// list.
std::vector<std::string> blank_separated(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  return words;
}

// A last line without a line break is kept, and empty text gives no line at all.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Returns the text's length when only blanks follow, so callers must check the index before
// reading a character there.
std::size_t skip_blanks(std::string_view s, std::size_t at) {
  while (at < s.size() && is_blank(s[at])) {
    ++at;
  }
  return at;
}

// A decimal number ([sign] digits [. digits]) at `at`; its value and the index after it.
std::optional<std::pair<double, std::size_t>> decimal_at(std::string_view s, std::size_t at, bool signed_number) {
  // Marks the start including the sign, while `digits` below marks the start without it. For
  // "+1.5ms" the result is 1.5 with index 4, the position of the unit.
  const std::size_t begin = at;
  if (signed_number && at < s.size() && (s[at] == '+' || s[at] == '-')) {
    ++at;
  }
  const std::size_t digits = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
    ++at;
  }
  // At least one digit must come before the point: "-" and ".5" give nothing.
  if (at == digits) {
    return std::nullopt;
  }
  // The point is consumed only if a digit follows it. "5." therefore reads as 5 with index 1, and
  // the point stays for the caller.
  if (at + 1 < s.size() && s[at] == '.' && s[at + 1] >= '0' && s[at + 1] <= '9') {
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      ++at;
    }
  }
  std::string number(s.substr(begin, at - begin));
  // parse_decimal gets the number without a plus sign; a minus stays, since it carries the value.
  if (!number.empty() && number.front() == '+') {
    number.erase(0, 1);
  }
  // Digits beyond the double range read as an infinity, which no clock is off by.
  const std::optional<double> value = parse_decimal(number);
  if (!value || !std::isfinite(*value)) {
    return std::nullopt;
  }
  return std::make_pair(*value, at);
}

// A whole number of microseconds: an optional sign and ASCII digits, blanks around allowed.
std::optional<long long> whole_microseconds(std::string_view text) {
  // Returns nothing for text with a unit or a fraction, such as "12ms" or "1.5", so that the
  // caller turns to the next source instead of using a wrong scale.
  const std::string t = trim(text);
  std::size_t at = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    at = 1;
  }
  // Refuses empty text and a lone sign. The limit of 18 digits keeps the value below the long long
  // maximum of about 9.2e18, so std::stoll below cannot throw.
  if (at == t.size() || t.size() - at > 18) {
    return std::nullopt;
  }
  for (std::size_t i = at; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') {
      return std::nullopt;
    }
  }
  return std::stoll(t[0] == '+' ? t.substr(1) : t);
}

// "Offset: <number><unit>" of `timedatectl timesync-status`, in seconds.
std::optional<double> status_offset(std::string_view text) {
  // Takes the first line that has the key, a number and a known unit; lines that miss one of these
  // are passed over. "Offset: -1.5ms" gives -1.5 * 0.001 = -0.0015 s.
  for (const std::string& line : lines_of(text)) {
    const std::size_t key = line.find("Offset:");
    if (key == std::string::npos) {
      continue;
    }
    const auto number = decimal_at(line, skip_blanks(line, key + 7), true);
    if (!number) {
      continue;
    }
    // Blanks between number and unit are allowed, so "1.5 ms" reads like "1.5ms".
    const std::size_t unit_at = skip_blanks(line, number->second);
    const std::string_view rest = std::string_view(line).substr(unit_at);
    struct Unit {
      std::string_view name;
      double factor;
    };
    for (const Unit u : {Unit{"us", 1e-6}, Unit{"ms", 1e-3}, Unit{"s", 1.0}}) {
      // The unit first: a shorter rest has no character behind the unit's length.
      if (!rest.starts_with(u.name)) {
        continue;
      }
      // A letter right behind the unit means that it is another word: "5sec" starts with "s" but
      // is refused. "1min 2s" matches no unit either, so a compound time is never read as its
      // first number.
      if (rest.size() == u.name.size() || !std::isalpha(static_cast<unsigned char>(rest[u.name.size()]))) {
        return number->first * u.factor;
      }
    }
  }
  return std::nullopt;
}

// The first "offset <number>" of a line (in any case when asked).
std::optional<double> word_offset(std::string_view line, bool any_case) {
  // Only the search runs on the lowered copy. The index found there is used on the original line,
  // so to_lower must keep the length.
  const std::string haystack = any_case ? to_lower(line) : std::string(line);
  for (std::size_t at = haystack.find("offset"); at != std::string::npos; at = haystack.find("offset", at + 1)) {
    const std::size_t after = at + 6;
    // The word must stand before a blank: "offset:" and "offsets" are passed over and the search
    // goes on behind them. "offset -0.0123 sec" gives -0.0123.
    if (after >= line.size() || !is_blank(line[after])) {
      continue;
    }
    if (const auto number = decimal_at(line, skip_blanks(line, after), true)) {
      return number->first;
    }
  }
  return std::nullopt;
}

// Tries both output forms on a line before moving to the next, so the first line with a readable
// offset decides when the tool lists several servers.
std::optional<double> ntpdate_offset(std::string_view out) {
  for (const std::string& line : lines_of(out)) {
    if (const std::optional<double> offset = word_offset(line, false)) {
      return offset;
    }
    // ntpsec's form: date time (zone) offset +/- error server ...
    const std::vector<std::string> fields = blank_separated(line);
    if (fields.size() >= 6 && fields[4] == "+/-") {
      // The offset is the field before "+/-". It must be a number to its last character, so a
      // field such as "0.5x" is refused.
      const auto number = decimal_at(fields[3], 0, true);
      if (number && number->second == fields[3].size()) {
        return number->first;
      }
    }
  }
  return std::nullopt;
}

// Unlike the ntpdate search this one ignores case, so "Offset" is found too.
std::optional<double> sntp_offset(std::string_view out) {
  for (const std::string& line : lines_of(out)) {
    if (const std::optional<double> offset = word_offset(line, true)) {
      return offset;
    }
  }
  return std::nullopt;
}

// The same text goes into the drop-in and the main file. The empty FallbackNTP line keeps
// timesyncd from using its built-in server list, so that the chosen server is the only one named
// here.
std::string timesyncd_file_text(const std::string& server, int poll_min, int poll_max) {
  return "[Time]\nNTP=" + server + "\nFallbackNTP=\nPollIntervalMinSec=" + std::to_string(poll_min) +
         "\nPollIntervalMaxSec=" + std::to_string(poll_max) + "\n";
}

// Replaces the whole of ntp.conf with a single server. The default restrictions stop other hosts
// from querying or changing the daemon, while the two loopback entries leave local tools full
// access.
std::string ntp_conf_text(const std::string& server) {
  return "# Managed by damvex (autogenerated)\n"
         "driftfile /var/lib/ntp/ntp.drift\n"
         "server " + server + " iburst prefer\n"
         "\n"
         "restrict -4 default kod notrap nomodify nopeer noquery\n"
         "restrict -6 default kod notrap nomodify nopeer noquery\n"
         "restrict 127.0.0.1\n"
         "restrict ::1\n";
}

// Writes a configuration file; none when it worked, else (code, error text).
std::optional<std::pair<int, std::string>> write_config(const char* device_path, const std::string& text) {
  try {
    write_textfile_atomic(root_path(device_path), text);
    return std::nullopt;
  } catch (const Error& e) {
    // An error without a code is reported as EIO, so the log never shows rc=0 for a failed write.
    return std::make_pair(e.code() != 0 ? e.code() : EIO, std::string(e.what()));
  } catch (const std::exception& e) {
    return std::make_pair(EIO, std::string(e.what()));
  }
}

std::optional<std::pair<int, std::string>> write_dropin(const std::string& server, int poll_min, int poll_max) {
  return write_config(dropin_file, timesyncd_file_text(server, poll_min, poll_max));
}

// timesyncd reads its files when it starts, so a changed file takes effect only after this. The
// command's result is not looked at; _configure_timesyncd judges by the status it reads back
// afterwards.
void restart_timesyncd() { _run_system_cmd({"systemctl", "restart", timesyncd_unit}, service_timeout_s); }

std::string servers_line(const std::map<std::string, std::string>& kv) {
  return "SystemNTPServers='" + value_of(kv, "SystemNTPServers") + "', RuntimeNTPServers='" +
         value_of(kv, "RuntimeNTPServers") + "', FallbackNTPServers='" + value_of(kv, "FallbackNTPServers") + "'";
}

// Second attempt when the drop-in does not show up in the service's status. It replaces the whole
// main file with the drop-in's text.
bool _write_timesyncd_main_conf(const std::string& server, int poll_min, int poll_max) {
  if (const auto failure = write_config(main_conf_file, timesyncd_file_text(server, poll_min, poll_max))) {
    attach_verboselog("[timesyncd] FEHLER: /etc/systemd/timesyncd.conf schreiben rc=" + std::to_string(failure->first) +
                      ", err='" + cut(failure->second) + "'");
    return false;
  }
  return true;
}

bool tool_installed(const char* name) { return platform().processes.find_in_path(name).has_value(); }

// ntpdate wins over sntp when both are installed. The result is found once per configuration and
// handed down to the measuring and stepping methods; none means that a step uses a UDP measurement
// with timedatectl.
std::optional<std::string> _detect_ntp_tool() {
  for (const char* tool : {"ntpdate", "sntp"}) {
    if (tool_installed(tool)) {
      boot_log_starting(std::string("Zeitservertechnik: '") + tool + "'");
      return std::string(tool);
    }
  }
  boot_log_starting("Zeitservertechnik: System default, nutze 'timedatectl'/'ntpd' (ntpdate/sntp nicht installiert)");
  return std::nullopt;
}

// Tests only whether an exchange with the server completes; the reply is dropped and the clock
// stays untouched. Any exception, whether from the name lookup or a time-out, counts as an
// unusable server and is logged rather than passed on.
bool _check_ntp_server_basic(const std::string& server, double timeout = probe_timeout_s) {
  boot_log_starting("pruefe NTP-Server: " + server);
  try {
    platform().datagram.exchange(server, ntp_port, sntp_request(), timeout);
    return true;
  } catch (const std::exception& e) {
    attach_bootlog("FEHLER bei Abfrage NTP-Server: " + server + " (" + e.what() + ")");
    if (start_pass_running()) {
      journalctl_log("FEHLER bei Abfrage NTP-Server: " + server + " (" + e.what() + ")", "warning");
    }
    return false;
  }
}

void _restart_ntp_service_if_present() {
  for (const char* unit : {"ntp.service", "ntpd.service"}) {
    // systemctl status returns 0 only for an active unit, so a stopped or missing service is not
    // started here. The first active unit is restarted and the second name is then not tried.
    if (_run_system_cmd({"systemctl", "status", unit}, status_timeout_s).rc == 0) {
      _run_system_cmd({"systemctl", "restart", unit}, service_timeout_s);
      return;
    }
  }
}

// True means that the file was written, not that a daemon runs. The wait loop measures the offset
// itself and can step the clock without one.
bool _configure_ntpd_persistent(const std::string& server) {
  if (const auto failure = write_config(ntp_conf_file, ntp_conf_text(server))) {
    attach_bootlog("[ntpd] FEHLER: /etc/ntp.conf schreiben rc=" + std::to_string(failure->first) +
                   " err=" + cut(failure->second));
    return false;
  }
  _restart_ntp_service_if_present();
  return true;
}

// Success is decided by what timesyncd reports, not by the written file: the drop-in comes first,
// and the main file follows only if the server is missing from the status. Without timesyncd the
// work goes to the ntpd path. False makes configure_ntp_with_fallbacks give up on network time for
// this run.
bool _configure_timesyncd(const std::string& server, int) {
  const std::string backend = _detect_time_backend();
  attach_verboselog("[time backend] backend=" + backend + ", target_server=" + server);
  if (backend != "timesyncd") {
    attach_verboselog("[timesyncd] timesyncd nicht nutzbar -> klassischer ntpd/ntpdate Pfad");
    return _configure_ntpd_persistent(server);
  }
  if (const CommandResult r = make_directory(root_path(dropin_dir)); r.rc != 0) {
    attach_verboselog("[timesyncd] FEHLER: mkdir rc=" + std::to_string(r.rc) + ", err='" + cut(r.err) + "'");
    return false;
  }
  // The short intervals of 16 to 64 s bring a first synchronisation within the wait; the wait loop
  // replaces them after success.
  if (const auto failure = write_dropin(server, poll_configuring_min_s, poll_configuring_max_s)) {
    attach_verboselog("[timesyncd] FEHLER: drop-in write rc=" + std::to_string(failure->first) + ", err='" +
                      cut(failure->second) + "'");
    return false;
  }
  _run_system_cmd({"timedatectl", "set-ntp", "true"}, service_timeout_s);
  restart_timesyncd();
  std::map<std::string, std::string> kv = _timesync_status_kv();
  bool ok = _timesync_config_points_to_server(kv, server);
  attach_verboselog(std::string("[timesyncd] verify drop-in: ok=") + bool_text(ok) + ", " + servers_line(kv));
  if (ok) {
    return true;
  }
  attach_verboselog("[timesyncd] drop-in scheint nicht zu greifen -> schreibe /etc/systemd/timesyncd.conf als Fallback");
  if (!_write_timesyncd_main_conf(server, poll_configuring_min_s, poll_configuring_max_s)) {
    return false;
  }
  restart_timesyncd();
  // The status must be read again after the restart, since the map still holds the answer from
  // before the main file was written.
  kv = _timesync_status_kv();
  ok = _timesync_config_points_to_server(kv, server);
  attach_verboselog(std::string("[timesyncd] verify main-conf: ok=") + bool_text(ok) + ", " + servers_line(kv));
  attach_bootlog("[timesyncd] status: SystemNTPServers='" + value_of(kv, "SystemNTPServers") + "', FallbackNTPServers='" +
                 value_of(kv, "FallbackNTPServers") + "', ServerAddress='" + value_of(kv, "ServerAddress") +
                 "', PollIntervalUSec='" + value_of(kv, "PollIntervalUSec") + "'");
  return ok;
}

// Tells that the system clock counts as synchronised, not by which server or how closely. The wait
// loop therefore asks for a small offset as well. A failed command reads as not synchronised.
bool _ntp_synchronized_yes() {
  const CommandResult r = _run_system_cmd({"timedatectl", "show", "-p", "NTPSynchronized", "--value"}, status_timeout_s);
  const std::string v = to_lower(trim(r.out));
  return r.rc == 0 && (v == "yes" || v == "true" || v == "1");
}

std::optional<double> _ntpdate_query_offset(const std::string& server) {
  // Only the standard output is read; the code says nothing the output does not.
  return ntpdate_offset(_run_system_cmd({"ntpdate", "-q", server}, ntpdate_query_timeout_s).out);
}

// Relies on the measurement holding both offset and delay whenever it is ok, as both are
// dereferenced. Sets the source label only on success.
std::optional<double> udp_offset(const std::string& server) {
  const NtpMeasurement m = _udp_ntp_measure(server, udp_timeout_s);
  if (!m.ok) {
    return std::nullopt;
  }
  last_ntp_offset_src.set("udp");
  attach_verboselog("[NTP offset] udp offset=" + offset_text(*m.offset_sec) + "s (delay=" + offset_text(*m.delay_sec) +
                    ")");
  return m.offset_sec;
}

// Local time and not UTC, because timedatectl set-time reads its argument in the device's time
// zone.
std::string local_stamp(WallTime t) {
  const LocalTime l = platform().clock.local(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

// The stamp has whole seconds, so the fraction of the given time is dropped: a time ending in .9 s
// is set as .0 s.
CommandResult _set_time_via_timedatectl(double unix_time) {
  const auto instant = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(unix_time)));
  return _run_system_cmd({"timedatectl", "set-time", local_stamp(instant)}, service_timeout_s);
}

// The measured offset is not used: the tool or a fresh UDP measurement determines the time again
// at the moment of the step. The tool is the one detected earlier, and the returned code tells the
// caller whether the step took.
CommandResult _hard_step_clock_from_offset(double, const std::optional<std::string>& ntp_tool, const std::string& server) {
  if (ntp_tool == "ntpdate") {
    attach_verboselog("[NTP hard-step] nutze ntpdate -u " + server + " (stop/start ntp.service falls vorhanden)");
    // The daemon is stopped so that it does not steer the clock while ntpdate sets it, and it is
    // started again whatever ntpdate returned. Both service results are ignored because the unit
    // may not exist; only ntpdate's own result is returned.
    _run_system_cmd({"systemctl", "stop", "ntp.service"}, ntp_service_stop_timeout_s);
    CommandResult r = _run_system_cmd({"ntpdate", "-u", server}, step_tool_timeout_s);
    _run_system_cmd({"systemctl", "start", "ntp.service"}, ntp_service_stop_timeout_s);
    return r;
  }
  if (ntp_tool == "sntp") {
    attach_verboselog("[NTP hard-step] nutze sntp -S " + server);
    return _run_system_cmd({"sntp", "-t", "5", "-S", server}, step_tool_timeout_s);
  }
  attach_verboselog("[NTP hard-step] kein ntpdate/sntp -> UDP NTP messen und timedatectl set-time verwenden");
  const NtpMeasurement m = _udp_ntp_measure(server, udp_step_timeout_s);
  if (!m.ok) {
    attach_verboselog("[NTP hard-step] FEHLER: UDP NTP nicht möglich: reason=" + m.reason);
    // A failed measurement is put in the form of a failed command, so that the caller logs its
    // reason like a tool's error text.
    return {"", m.reason, rc_runner_failure};
  }
  return _set_time_via_timedatectl(*m.server_unix_time);
}

// The last synchronisation as timesyncd tells it, else as its status text or its marker file do.
std::string last_sync_text(const std::map<std::string, std::string>& kv) {
  if (std::string v = first_value(kv, {"LastSyncUSec", "LastSyncTimeUSec", "LastSyncTimestampUSec"}); v != "?") {
    return v;
  }
  // The remembered text is filled only when _get_current_offset had to ask for timesync-status.
  // Both labels are searched because the output may be in English or German.
  for (const std::string& line : lines_of(remembered_status_text.get())) {
    for (const char* label : {"Last synchronized:", "Letzte Synchronisation:"}) {
      if (const std::size_t at = line.find(label); at != std::string::npos) {
        return trim(line.substr(at + std::strlen(label)));
      }
    }
  }
  struct stat st {};
  // timesyncd touches this file on synchronising, so its modification time stands for the last
  // synchronisation.
  if (::stat(root_path(synchronized_marker).c_str(), &st) == 0) {
    return local_stamp(WallTime(std::chrono::seconds(st.st_mtim.tv_sec)));
  }
  return "?";
}

// Recognises address literals only: IPv4 with a first byte of 127, and the IPv6 loopback address.
// A host name parses as neither and gives false.
bool is_loopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

// Shared by an explicit "localhost" and by the failure of all candidates. Both carry the same
// reason, so ntp_server_setting_after must also look at the requested server to tell them apart.
NtpSyncResult internal_clock() {
  wlan_activity_light(false);
  return {false, "localhost", std::nullopt, false, false, reason_internal_clock};
}

}  // namespace

// The tools here are started through this method so that removed_variables are gone from their
// environment and they talk to the system bus.
CommandResult _run_system_cmd(const std::vector<std::string>& cmd_list, std::optional<double> timeout_s) {
  return run_cmd(cmd_list, {.timeout_s = timeout_s, .remove_env = removed_variables});
}

// timesyncd counts only if its unit exists and show-timesync answers with text; an installed but
// unusable service falls through to the tools. The test runs again on each offset query, so a
// service that comes up or fails during the wait is noticed.
std::string _detect_time_backend() {
  const auto usable = [](const CommandResult& r) { return r.rc == 0 && !trim(r.out).empty(); };
  if (usable(_run_system_cmd({"systemctl", "cat", timesyncd_unit}, detect_timeout_s)) &&
      usable(_run_system_cmd({"timedatectl", "show-timesync", "--all"}, detect_timeout_s))) {
    return "timesyncd";
  }
  for (const char* tool : {"ntpdate", "sntp"}) {
    if (tool_installed(tool)) {
      return tool;
    }
  }
  return "udp";
}

// An empty map stands for a failed command, and callers treat it as nothing known. Lines are split
// at the first "=", so a value may contain further ones; a repeated key keeps its last value.
std::map<std::string, std::string> _timesync_status_kv() {
  std::map<std::string, std::string> kv;
  const CommandResult r = _run_system_cmd({"timedatectl", "show-timesync", "--all"}, status_timeout_s);
  if (r.rc != 0) {
    return kv;
  }
  for (const std::string& line : lines_of(r.out)) {
    if (const std::size_t eq = line.find('='); eq != std::string::npos) {
      kv[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
  }
  return kv;
}

// Compares whole entries, so "ntp1" does not match "ntp10". The fallback list is not consulted,
// since a server found only there was not set by this configuration.
bool _timesync_config_points_to_server(const std::map<std::string, std::string>& kv, const std::string& server) {
  const std::string wanted = trim(server);
  if (wanted.empty()) {
    return false;
  }
  for (const char* key : {"SystemNTPServers", "RuntimeNTPServers"}) {
    for (const std::string& entry : blank_separated(value_of(kv, key))) {
      if (entry == wanted) {
        return true;
      }
    }
  }
  return false;
}

// Goes from the cheapest source to the most independent one: timesyncd's own figures or an
// installed tool first, a UDP measurement last. A source without a readable offset leads to the
// next, and none is returned only when the UDP measurement fails too.
std::optional<double> _get_current_offset(const std::string& server, const std::optional<std::string>& ntp_tool) {
  last_ntp_offset_src.set("unknown");
  const std::string backend = _detect_time_backend();
  if (backend == "timesyncd") {
    const std::map<std::string, std::string> kv = _timesync_status_kv();
    if (const auto it = kv.find("OffsetUSec"); it != kv.end()) {
      if (const std::optional<long long> us = whole_microseconds(it->second)) {
        // The property is in microseconds: 2500 gives 0.0025 s.
        const double offset = static_cast<double>(*us) / 1000000.0;
        last_ntp_offset_src.set("timesyncd:OffsetUSec");
        attach_verboselog("[NTP offset] timesyncd OffsetUSec=" + std::to_string(*us) + " -> " + offset_text(offset) + "s");
        return offset;
      }
      attach_verboselog("[NTP offset] OffsetUSec nicht int: '" + it->second + "'");
    }
    const CommandResult status = _run_system_cmd({"timedatectl", "timesync-status"}, status_timeout_s);
    // Kept for last_sync_text, which looks here when the status properties hold no synchronisation
    // time.
    remembered_status_text.set(status.out);
    if (const std::optional<double> offset = status_offset(status.out)) {
      last_ntp_offset_src.set("timesync-status");
      attach_verboselog("[NTP offset] timesync-status Offset -> " + offset_text(*offset) + "s");
      return offset;
    }
    if (const std::optional<double> offset = udp_offset(server)) {
      return offset;
    }
    attach_verboselog(
        "[NTP offset] timesyncd: kein Offset ermittelbar (OffsetUSec fehlt, timesync-status leer, UDP fail)");
    return std::nullopt;
  }
  if (ntp_tool == "ntpdate" || backend == "ntpdate") {
    if (const std::optional<double> offset = _ntpdate_query_offset(server)) {
      attach_verboselog("[NTP offset] ntpdate offset=" + offset_text(*offset) + "s");
      return offset;
    }
  }
  if (ntp_tool == "sntp" || backend == "sntp") {
    if (const std::optional<double> offset = sntp_offset(_run_system_cmd({"sntp", "-q", server}, sntp_query_timeout_s).out)) {
      attach_verboselog("[NTP offset] sntp offset=" + offset_text(*offset) + "s");
      return offset;
    }
  }
  return udp_offset(server);
}

std::string time_not_set_line(const CommandResult& step) {
  return "Zeit konnte nicht gesetzt werden (rc=" + std::to_string(step.rc) + "): " + cut(step.err);
}

// Measures, logs and decides once per cycle until the offset is small enough, the time is up or
// the program stops. Returns whether a step succeeded and the latest offset. There is no separate
// success flag: the caller compares the offset with the soft threshold itself.
std::pair<bool, std::optional<double>> _wait_for_sync_and_maybe_step(const std::string& server, double soft_threshold_sec,
                                                                     double hard_threshold_sec, int max_wait_sec,
                                                                     const std::optional<std::string>& ntp_tool) {
  const std::string backend = _detect_time_backend();
  const bool timesyncd = backend == "timesyncd";
  attach_verboselog("[NTP sync] Start: server=" + server + ", backend=" + backend + ", soft=" +
                    float_text(soft_threshold_sec) + "s, hard=" + float_text(hard_threshold_sec) +
                    "s, max_wait=" + std::to_string(max_wait_sec) + "s, ntp_tool=" + ntp_tool.value_or("None"));
  Clock& clock = platform().clock;
  // Monotonic time, because a step of the wall clock during the wait would otherwise shorten or
  // stretch it.
  const double start = clock.monotonic();
  bool stepped = false;
  // One step at most, whether it took or not: a refused step would be refused again.
  bool step_tried = false;
  // Keeps the latest reading through cycles that yield none, for the time-out message and the
  // result.
  std::optional<double> last_offset;
  for (;;) {
    const double elapsed = clock.monotonic() - start;
    // Tested only at the start of a cycle, so slow commands can carry the wait past the limit. A
    // limit of 0 returns at once, without any measurement.
    if (elapsed >= max_wait_sec) {
      boot_and_journal("NTP-Zeit konnte nicht gesetzt werden (Timeout " + std::to_string(max_wait_sec) +
                           "s, letzter Offset=" + (last_offset ? offset_text(*last_offset) : std::string("None")) + ")",
                       "warning");
      return {stepped, last_offset};
    }
    std::optional<double> offset = _get_current_offset(server, ntp_tool);
    if (offset) {
      last_offset = offset;
    }
    const bool synced = timesyncd && _ntp_synchronized_yes();
    std::string service_items;
    if (timesyncd) {
      const std::map<std::string, std::string> kv = _timesync_status_kv();
      service_items = ", active=" + first_value(kv, {"ServerAddress", "ServerName"}) + ", LastSync=" + last_sync_text(kv) +
                      ", Poll=" + first_value(kv, {"PollIntervalUSec", "PollIntervalMinUSec", "PollIntervalMaxUSec"});
    }
    // The service says it is synchronised but no source gave an offset. Without one the success
    // test below cannot pass, so one more UDP measurement is tried in the same cycle.
    if (timesyncd && synced && !offset) {
      const NtpMeasurement m = _udp_ntp_measure(server, udp_timeout_s);
      if (m.ok) {
        offset = m.offset_sec;
        last_offset = offset;
        attach_verboselog("[NTP sync] synced=yes aber Offset fehlt -> UDP offset=" + offset_text(*offset) + "s");
      }
    }
    attach_bootlog(std::string("Warten auf NTP Zeitsynchronisation: synced=") + bool_text(synced) +
                   ", offset=" + (offset ? offset_text(*offset) : std::string("n/a")) +
                   " Sekunden (src=" + last_ntp_offset_src.get() + ", server=" + server + service_items +
                   ", elapsed=" + fmt::format("{:.1f}", elapsed) + "/" + std::to_string(max_wait_sec) +
                   "s, hard_stepped=" + bool_text(stepped) + ")");
    // The sign does not matter: with a threshold of 0.5, both 0.3 and -0.3 pass. With timesyncd
    // the service must also report synchronisation, while the other backends have no such report
    // and are judged by the offset alone.
    if (offset && std::fabs(*offset) <= soft_threshold_sec && (!timesyncd || synced)) {
      if (timesyncd) {
        // Switches to the long poll interval. A failed write is only logged, since the clock is
        // already right.
        if (const auto failure = write_dropin(server, poll_synchronised_s, poll_synchronised_s)) {
          attach_verboselog("[timesyncd] FEHLER: drop-in write rc=" + std::to_string(failure->first) + ", err='" +
                            cut(failure->second) + "'");
        }
        restart_timesyncd();
      }
      boot_and_journal("interne Uhr synchronisiert. Differenz: " + float_text(p_round(std::fabs(*offset), 5)) +
                       " Sekunden (server=" + server + ", hard_stepped=" + bool_text(stepped) + ")");
      // Cleared so that the next configuration does not report this one's last synchronisation.
      remembered_status_text.set("");
      return {stepped, offset};
    }
    // Offsets between the two thresholds are not stepped: with soft 0.5 and hard 5, an offset of 2
    // s is left to the time service while the loop goes on waiting.
    if (offset && std::fabs(*offset) > hard_threshold_sec && !step_tried) {
      attach_verboselog("[NTP sync] Offset " + offset_text(*offset) + "s > " + fmt::format("{:.3f}", hard_threshold_sec) +
                        "s -> hard-step");
      const CommandResult step = _hard_step_clock_from_offset(*offset, ntp_tool, server);
      step_tried = true;
      if (step.rc == 0) {
        stepped = true;
        boot_and_journal("Zeit manuell gesetzt");
      } else {
        attach_bootlog(time_not_set_line(step));
      }
      pause(wait_cycle_s);
    }
    pause(wait_cycle_s);
    // A stop of the program ends the wait; the caller's result says the clock is not set.
    if (!ausfuehrung_hauptprogramm.load()) {
      return {stepped, last_offset};
    }
  }
}

// The first candidate that answers, can be configured and reaches the soft threshold ends the
// search. One that fails the probe or the wait leads to the next, and each new candidate gets the
// full waiting time again. On every return the activity light is switched off.
NtpSyncResult configure_ntp_with_fallbacks(const std::string& ntp_server_ip, const std::string& gateway_ip,
                                           const std::string& ntp_server_ip_default, int poll_interval_sec,
                                           double soft_threshold_sec, double hard_threshold_sec, int max_wait_sec) {
  // The owner's choice and not a failure, so the fallback flag is cleared. The comparison is exact
  // and comes before any trimming.
  if (ntp_server_ip == "localhost") {
    ntp_internal_clock_fallback = false;
    boot_and_journal("Es wird die interne Zeitquelle genutzt. Bitte manuell abgleichen.", "warning");
    return internal_clock();
  }
  const std::optional<std::string> ntp_tool = _detect_ntp_tool();
  const bool starting = start_pass_running();
  if (starting) {
    show_boot_phase(BootPhase::wifi);
  }
  wlan_activity_light(true);
  // Holds a reference to the caller's string, which is valid because the parameters outlive the
  // loop.
  struct Candidate {
    const std::string& text;
    bool gateway;
  };
  for (const Candidate& candidate : {Candidate{ntp_server_ip, false}, Candidate{gateway_ip, true},
                                     Candidate{ntp_server_ip_default, false}}) {
    const std::string trimmed = trim(candidate.text);
    if (trimmed.empty()) {
      continue;
    }
    const std::string server = check_host_or_ip(trimmed);
    // A name that begins with "-" is no host name, and a tool would read it as an option. A
    // loopback gateway means that none was found: a local ntpd there would become the server.
    if (server.empty() || server.front() == '-' || (candidate.gateway && is_loopback(server)) ||
        !_check_ntp_server_basic(server)) {
      continue;
    }
    // Ends the search without trying the remaining candidates. The reason names the server and
    // differs from reason_internal_clock, so ntp_server_setting_after turns the setting into
    // "localhost".
    if (!_configure_timesyncd(server, poll_interval_sec)) {
      boot_and_journal(
          "Die Konfiguration des NTP-Dienstes ist fehlgeschlagen. Es wird die interne Zeitquelle genutzt. Bitte manuell "
          "abgleichen.",
          "warning");
      ntp_internal_clock_fallback = false;
      wlan_activity_light(false);
      return {false, "localhost", std::nullopt, false, false,
              "Konfiguration des NTP-Dienstes fuer " + server + " fehlgeschlagen."};
    }
    if (starting) {
      show_boot_phase(BootPhase::ntp);
    }
    // On the ntpd path this is the first time that network time is switched on; the timesyncd path
    // has already done it.
    _run_system_cmd({"timedatectl", "set-ntp", "true"}, service_timeout_s);
    const auto [stepped, offset] =
        _wait_for_sync_and_maybe_step(server, soft_threshold_sec, hard_threshold_sec, max_wait_sec, ntp_tool);
    // Applies the wait loop's own soft limit to the returned offset, so a time-out with a large or
    // missing offset moves on to the next candidate.
    if (offset && std::fabs(*offset) <= soft_threshold_sec) {
      ntp_internal_clock_fallback = false;
      wlan_activity_light(false);
      boot_log_starting("aktiver NTP-Server: " + server);
      return {true, server, offset, true, stepped, reason_synchronised};
    }
  }
  _run_system_cmd({"timedatectl", "set-ntp", "false"}, service_timeout_s);
  // Both files go, since the drop-in, and after a second attempt the main file too, may still name
  // the last candidate tried.
  delete_file(root_path(dropin_file));
  delete_file(root_path(main_conf_file));
  restart_timesyncd();
  boot_and_journal("Abfrage NTP-Server als Zeitserver fehlgeschlagen.", "warning");
  boot_and_journal("Umstellung der Zeitquelle auf interne Uhr.", "warning");
  // Tells this outcome from a deliberate "localhost", which returns the same result with the flag
  // cleared.
  ntp_internal_clock_fallback = true;
  return internal_clock();
}

// Gives the server name to keep as the setting after a run. If "ntp1" was requested and no
// candidate worked, the result says "localhost" but "ntp1" is returned, so a later run can try it
// again.
std::string ntp_server_setting_after(const std::string& requested, const NtpSyncResult& result) {
  // A power cut after which the device starts before the router must not end network time for
  // good: only the owner's own "localhost" and a server that could not be configured give it.
  if (!result.success && result.chosen_server == "localhost" && result.reason == reason_internal_clock &&
      requested != "localhost") {
    return requested;
  }
  // After a success this is the server that worked, so a gateway or default that stood in for the
  // requested server becomes the setting.
  return result.chosen_server;
}

}  // namespace damvex
