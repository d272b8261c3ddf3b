/*
 * Installs the Tailscale client, finds out whether it is logged in, and logs it out when the
 * access period has passed. The status check compares the client's answer with the status file in
 * the web directory and makes sure an end time is stored; its result goes into
 * `tailscale_status_active`. While that flag is up, the stop thread compares the end-time file
 * with the clock and ends the access on expiry or on request. The install thread holds the stop
 * thread back through its running flag. Flags pass between the threads as atomics, addresses and
 * end time through the guarded `tailscale_state`.
 */
#include "network/tailscale.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_probes.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/device/zoned_time.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/planted_entries.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "network/apt_maintenance.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> tailscale_status_active{false};
// Raised by `tailscale_stopp_anfordern`, read in each stop pass that gets to its decision, and
// lowered by `end_access` once a thread has taken on the logout.
std::atomic<bool> tailscale_force_stop{false};
std::atomic<bool> tailscale_install_thread_running{false};
std::atomic<bool> tailscale_stop_thread_running{false};
Guarded<TailscaleState> tailscale_state;

std::string dateiname_tailscale_daten() { return webserver_dateipfad() + "tailscale_daten.txt"; }
// Not a lock: its first line holds the end time of the access, in the form
// `calc_tailscale_stop_zeit` produces.
std::string dateiname_tailscale_lock() { return webserver_dateipfad() + "tailscale_lock.txt"; }
std::string dateiname_tailscale_install_log() { return webserver_dateipfad() + "tailscale_install.log"; }

namespace {

// The front end's files of the remote access: on a full card the last whole file stays, the
// failure is told once, and the start and the threads go on.
void write_front_end_file(const std::string& path, std::string_view text) {
  try {
    write_textfile_atomic(path, text);
    write_succeeded("tailscale");
  } catch (const std::exception&) {
    report_write_failure("tailscale");
  }
}

constexpr double tailscale_ip_timeout_s = 10;
constexpr double logout_timeout_s = 30;
// The installation commands had no limit, so a hanging one held up the install thread and, with
// it, every stop thread waiting for it.
constexpr double fetch_timeout_s = 60;
constexpr double apt_update_timeout_s = 600;
constexpr double apt_install_timeout_s = 1800;

// Pauses of the stop thread in its three waiting states. The active one also decides how late an
// expiry is noticed: about 25 s, plus the time the pass itself takes.
constexpr double install_wait_s = 60;
constexpr double active_pass_s = 25;
constexpr double inactive_wait_s = 45;

// The status reader compares the whole value with "verbunden", so this text counts as not
// connected although it contains that word.
constexpr std::string_view status_not_logged_in = "Status: nicht verbunden, Login erforderlich";
constexpr std::string_view status_logged_out = "Status: abgemeldet\nIPv4: n/v\nIPv6: n/v\n";

// Several threads of one name can run at once (every `tailscale_start` adds one of each); the
// running flag falls only when the last of them ends.
class SharedRunningFlag {
 public:
  explicit SharedRunningFlag(std::atomic<bool>& flag) : flag_(flag) {}

  // Counts one thread for as long as the object lives, so that every way out of the thread
  // function, an early return included, is counted down.
  class Scope {
   public:
    explicit Scope(SharedRunningFlag& shared) : shared_(shared) {
      // Count and flag change under one mutex; otherwise a thread just ending could lower the flag
      // that another has just raised. With two threads the count goes 1, 2, 1, 0, and the flag
      // falls at the 0.
      std::lock_guard lock(shared_.mutex_);
      ++shared_.running_;
      shared_.flag_ = true;
    }
    ~Scope() {
      std::lock_guard lock(shared_.mutex_);
      if (--shared_.running_ == 0) {
        shared_.flag_ = false;
      }
    }
    // A copy would count down a second time for a single count up.
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SharedRunningFlag& shared_;
  };

 private:
  std::atomic<bool>& flag_;
  std::mutex mutex_;
  int running_ = 0;
};

SharedRunningFlag install_threads{tailscale_install_thread_running};
SharedRunningFlag stop_threads{tailscale_stop_thread_running};

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Writes the form that `parse_tailscale_status_file` reads back. A missing address gets no line,
// which the reader returns as none and the status check treats as equal to an empty one.
std::string status_connected(const std::string& ipv4, const std::string& ipv6) {
  std::string text = "Status: verbunden\n";
  if (!ipv4.empty()) {
    text += "IPv4: " + ipv4 + "\n";
  }
  if (!ipv6.empty()) {
    text += "IPv6: " + ipv6 + "\n";
  }
  return text;
}

// Now as wall time of the end time's zone. The end time is written in that zone, so it is
// compared in it too, whatever the system's zone is.
LocalDateTime tailscale_zone_now() {
  const WallTime now = platform().clock.wall();
  const std::optional<std::string> zone = device_off_zone(gmt_zeitzone_string, "[calc_tailscale_stop_zeit]: ");
  // Without a usable zone the system's local time takes its place. `naive()` drops the zone, so
  // that the result can be compared with the end time read from the file.
  return zone ? local_time_in_zone(*zone, now).naive() : platform().clock.local(now).naive();
}

// Now plus the setting's period, seconds 00; local arithmetic, so that a period over a change of
// summer time ends at the same wall time.
std::string calc_tailscale_stop_zeit() {
  // One snapshot of the settings for all three parts of the period. At 14:37:52 a period of 1 day,
  // 2 hours and 30 minutes ends on the next day at 17:07:00, because the seconds are cut off
  // before adding.
  const std::shared_ptr<const Settings> s = settings();
  const LocalDateTime end = date::floor<std::chrono::minutes>(tailscale_zone_now()) +
                            date::days{s->tailscale_remotedauer_tage} +
                            std::chrono::hours{s->tailscale_remotedauer_stunden} +
                            std::chrono::minutes{s->tailscale_remotedauer_minuten};
  return plain_date_time_text(end);
}

// The state takes the new end time even when the file could not be written, as
// `write_front_end_file` reports such a failure instead of passing it on.
void write_new_stop_zeit() {
  const std::string end = calc_tailscale_stop_zeit();
  write_front_end_file(dateiname_tailscale_lock(), end);
  tailscale_state.with([&](TailscaleState& state) { state.tailscale_stop_zeit = end; });
}

void remove_stop_zeit_file() {
  std::error_code ec;
  // The error code overload does not throw on a file system error, and a file that is already gone
  // is no error.
  std::filesystem::remove(dateiname_tailscale_lock(), ec);
}

std::string first_line(const std::string& text) {
  const std::vector<std::string> lines = split_lines(text);
  return lines.empty() ? std::string() : lines.front();
}

// Logs the client out, once: of several stop threads only the one that clears the active flag
// goes on.
void end_access() {
  bool active = true;
  // Test and clearing are one atomic step. With a separate load and store two stop threads could
  // both see the flag up and both log out.
  if (!tailscale_status_active.compare_exchange_strong(active, false)) {
    return;
  }
  tailscale_force_stop = false;
  // A past end time left in place would be found at the next login and end that access at once;
  // without the file a new period begins.
  remove_stop_zeit_file();
  run_cmd({"tailscale", "logout"}, {.clean_env = false, .timeout_s = logout_timeout_s});
  tailscale_state.with([](TailscaleState& state) {
    state.tailscale_ipv4.clear();
    state.tailscale_ipv6.clear();
    state.tailscale_stop_zeit.clear();
  });
  attach_bootlog("Tailscale Fernwartung nach Zeitablauf gestoppt");
  attach_verboselog("[Tailscale]: abgemeldet");
  write_front_end_file(dateiname_tailscale_daten(), status_logged_out);
}

// One pass of the stop thread while access is active. `last_end` keeps the last end time read.
void stop_pass(std::optional<std::string>& last_end) {
  bool passed = false;
  const std::string path = dateiname_tailscale_lock();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::string error;
    const std::optional<std::string> text = read_file_text(path, &error);
    if (!text) {
      attach_verboselog("[Tailscale]: Endzeit nicht lesbar (" + error + "), Zugriff gilt als abgelaufen");
      passed = true;
    } else {
      const std::string line = first_line(*text);
      last_end = line;
      const std::optional<LocalDateTime> end = parse_plain_date_time(line);
      if (!end) {
        attach_verboselog("[Tailscale]: Endzeit ist keine gueltige Zeit, Zugriff gilt als abgelaufen");
        passed = true;
      } else {
        // The end time itself already counts as passed: with an end of 17:07:00 the access is over
        // at 17:07:00, not a second later.
        passed = !(tailscale_zone_now() < *end);
      }
    }
  } else {
    // Without an end time the access would stay open for good.
    write_new_stop_zeit();
    last_end = tailscale_state.get().tailscale_stop_zeit;
  }
  if (passed || tailscale_force_stop.load()) {
    end_access();
  }
  // After a logout the active flag is down, so the line on the running access is left out.
  if (last_end && tailscale_status_active.load()) {
    attach_verboselog("[Tailscale]: aktiv bis " + *last_end);
  }
}

// Appends a command's output to the installation log.
// In the web root: never through a link planted at its name.
void append_install_log(const CommandResult& r) {
  std::string text;
  // Standard output comes first, then the error output, each closed by a line break; an empty
  // stream adds nothing.
  for (const std::string* stream : {&r.out, &r.err}) {
    if (!stream->empty()) {
      text += *stream + '\n';
    }
  }
  clear_hard_link(dateiname_tailscale_install_log());
  if (const UniqueFd log = open_for_appending(dateiname_tailscale_install_log()); log && !text.empty()) {
    platform().fs.write(log.get(), text);
  }
}

std::string package_url(std::string_view codename, std::string_view file_suffix) {
  std::string base = installation_values().tailscale_package_url;
  // The configured base may end in slashes; they are removed so that the joined path has exactly
  // one. With "bookworm" and ".noarmor.gpg" the result ends in
  // "/stable/debian/bookworm.noarmor.gpg".
  while (base.ends_with('/')) {
    base.pop_back();
  }
  return base + "/stable/debian/" + std::string(codename) + std::string(file_suffix);
}

}  // namespace

// A colon decides the family, and the address check of that family decides validity. Each word
// sets its family's field anew: a later address replaces an earlier one, and an invalid word
// empties the field and is kept in `rejected` for the log.
TailscaleAddresses parse_tailscale_ip(std::string_view output) {
  TailscaleAddresses found;
  for (const std::string& word : split_at_white_space(output)) {
    const bool v6 = holds(word, ":");
    const bool valid = v6 ? is_ipv6_address(word) : is_ipv4_address(word);
    (v6 ? found.ipv6 : found.ipv4) = valid ? word : std::string();
    if (!valid) {
      found.rejected.push_back(word);
    }
  }
  return found;
}

TailscaleStatusFile parse_tailscale_status_file(std::string_view text) {
  TailscaleStatusFile file;
  for (const std::string& line : split_lines(text)) {
    const auto value_after = [&](std::string_view key) -> std::optional<std::string> {
      // The key must stand at the very start of the line; the value is trimmed, so "Status:
      // verbunden" gives "verbunden".
      if (!line.starts_with(key)) {
        return std::nullopt;
      }
      return trim(std::string_view(line).substr(key.size()));
    };
    if (const std::optional<std::string> status = value_after("Status:")) {
      file.connected = *status == "verbunden";
    } else if (const std::optional<std::string> v4 = value_after("IPv4:")) {
      // A key without a value is treated like a missing line.
      file.ipv4 = v4->empty() ? std::nullopt : v4;
    } else if (const std::optional<std::string> v6 = value_after("IPv6:")) {
      file.ipv6 = v6->empty() ? std::nullopt : v6;
    } else {
      // The first line with none of the three keys, an empty one included, ends the reading; what
      // was found before it stays.
      break;
    }
  }
  return file;
}

std::string tailscale_codename(std::string_view distribution) {
  const std::string text = to_lower(distribution);
  // The spaces around 13 keep it from matching inside a longer number or a version such as 6.13.2.
  // A text that names neither falls through to bookworm, an empty one too.
  if (holds(text, "trixie") || holds(text, " 13 ")) {
    return "trixie";
  }
  return "bookworm";
}

bool check_tailscale_is_installed() {
  // Stands for `command -v tailscale` in a login shell: the same search path, without a shell.
  const bool installed = platform().processes.find_in_path("tailscale").has_value();
  attach_bootlog(formatiere_statuszeile(
      "Tailscale:", installed ? "Installationsstatus > ok" : "Installationsstatus > wird nachinstalliert"));
  return installed;
}

// Returns whether the client is logged in and brings files and state into line with that. The
// files are read before anything is written, because the comparison further down needs their
// former content.
bool check_tailscale_status() {
  const CommandResult r = run_cmd({"tailscale", "ip"}, {.clean_env = false, .timeout_s = tailscale_ip_timeout_s});
  if (r.rc != 0) {
    attach_verboselog("[Tailscale]: IP-Abfrage fehlgeschlagen (rc=" + std::to_string(r.rc) + "): " + r.err);
  }
  const TailscaleAddresses found = parse_tailscale_ip(r.out);
  for (const std::string& word : found.rejected) {
    attach_verboselog("[Tailscale]: keine gueltige Adresse in der Ausgabe von tailscale ip: " + utf8_prefix(word, 64));
  }
  // An address alone is not enough: the command must have succeeded, and "NeedsLogin" in either
  // stream overrules the addresses.
  const bool active = r.rc == 0 && (!found.ipv4.empty() || !found.ipv6.empty()) && !holds(r.out, "NeedsLogin") &&
                      !holds(r.err, "NeedsLogin");

  TailscaleStatusFile file;
  std::error_code ec;
  if (std::filesystem::exists(dateiname_tailscale_daten(), ec)) {
    std::string error;
    if (const std::optional<std::string> text = read_file_text(dateiname_tailscale_daten(), &error)) {
      file = parse_tailscale_status_file(*text);
    } else {
      attach_verboselog("[Tailscale]: Statusdatei nicht lesbar (" + error + ")");
    }
  }
  // Remains none when no end time was read; for an active access that makes the last step write a
  // new one.
  std::optional<std::string> stop_zeit;
  if (std::filesystem::exists(dateiname_tailscale_lock(), ec)) {
    if (const std::optional<std::string> text = read_file_text(dateiname_tailscale_lock())) {
      stop_zeit = first_line(*text);
    } else {
      attach_verboselog("[Tailscale]: Endzeit nicht lesbar");
    }
  }
  // The addresses taken from the file are provisional. An inactive client clears them below, and a
  // difference from the client's own answer overwrites them.
  tailscale_state.with([&](TailscaleState& state) {
    if (file.ipv4) {
      state.tailscale_ipv4 = *file.ipv4;
    }
    if (file.ipv6) {
      state.tailscale_ipv6 = *file.ipv6;
    }
    if (stop_zeit) {
      state.tailscale_stop_zeit = *stop_zeit;
    }
  });

  if (!active) {
    // The period belongs to one login; with the file gone the next login gets a full one.
    remove_stop_zeit_file();
    write_front_end_file(dateiname_tailscale_daten(), status_not_logged_in);
    tailscale_state.with([](TailscaleState& state) {
      state.tailscale_ipv4.clear();
      state.tailscale_ipv6.clear();
    });
    attach_verboselog(std::string("[Tailscale]: ") + std::string(status_not_logged_in));
    return false;
  }
  // The status file is rewritten only when the connection or an address differs, so repeated
  // checks with the same result neither write to the card nor fill the log.
  if (!file.connected || file.ipv4.value_or("") != found.ipv4 || file.ipv6.value_or("") != found.ipv6) {
    write_front_end_file(dateiname_tailscale_daten(), status_connected(found.ipv4, found.ipv6));
    tailscale_state.with([&](TailscaleState& state) {
      state.tailscale_ipv4 = found.ipv4;
      state.tailscale_ipv6 = found.ipv6;
    });
    attach_verboselog("[Tailscale]: Status: verbunden");
    if (!found.ipv4.empty()) {
      attach_verboselog("[Tailscale]: IPv4: " + found.ipv4);
    }
    if (!found.ipv6.empty()) {
      attach_verboselog("[Tailscale]: IPv6: " + found.ipv6);
    }
  }
  if (!stop_zeit) {
    // An existing end time stays, so that a restart does not lengthen the period.
    write_new_stop_zeit();
  }
  return true;
}

void install_tailscale() {
  remove_old_packages();
  attach_updatelog("[tailscale]: Tailscale wird installiert");
  journalctl_log(formatiere_statuszeile("Tailscale:", "wird nachinstalliert"));
  attach_bootlog("Tailscale wird nachinstalliert");

  const std::string codename = tailscale_codename(distribution_version.get());
  const std::string log_path = dateiname_tailscale_install_log();
  // Empties the log of an earlier installation, since the commands below only append.
  write_synced_file(log_path, "");
  const std::string keyring = root_path("/usr/share/keyrings/tailscale-archive-keyring.gpg");
  const std::string source_list = root_path("/etc/apt/sources.list.d/tailscale.list");
  // Every command goes through here, so that its output is in the log whether it succeeded or not.
  const auto run = [](const std::vector<std::string>& command, double timeout_s) {
    const CommandResult r = run_cmd(command, {.timeout_s = timeout_s});
    append_install_log(r);
    return r;
  };
  // The results are looked at only at the end: the installed check decides.
  run({"mkdir", "-p", "--mode=0755", root_path("/usr/share/keyrings")}, fetch_timeout_s);
  // The order matters: the directory must exist before the key is stored in it, and key and source
  // list must be there before `apt update` reads the package lists. With -f, curl fails on an HTTP
  // error instead of saving the error page under the target name.
  run({"curl", "-fsSL", "-o", keyring, package_url(codename, ".noarmor.gpg")}, fetch_timeout_s);
  run({"curl", "-fsSL", "-o", source_list, package_url(codename, ".tailscale-keyring.list")}, fetch_timeout_s);
  run({"apt", "update"}, apt_update_timeout_s);
  const CommandResult installed = run({"apt", "install", "tailscale", "-y"}, apt_install_timeout_s);

  // The exit code is tested first, so the installed check, which writes a boot log line of its
  // own, runs only after a successful command.
  if (installed.rc == 0 && check_tailscale_is_installed()) {
    attach_updatelog("[tailscale]: Tailscale wurde installiert. Log gespeichert unter: " + log_path);
    journalctl_log(formatiere_statuszeile("Tailscale:", "erfolgreich installiert"));
    attach_bootlog("Tailscale erfolgreich installiert");
    return;
  }
  attach_updatelog("[tailscale]: Installation fehlgeschlagen (rc=" + std::to_string(installed.rc) + ")");
  journalctl_log(formatiere_statuszeile("Tailscale:", "Installation fehlgeschlagen"));
  attach_bootlog("Tailscale Installation fehlgeschlagen");
}

void tailscale_install_thread() {
  // Taken before the first check, so that the stop thread also waits during the apt update and
  // upgrade.
  SharedRunningFlag::Scope running(install_threads);
  if (!check_apt_update()) {
    attach_bootlog("[FEHLER]: <apt update> konnte nicht erfolgreich ausgefuehrt werden");
    return;
  }
  // Pending upgrades come first and end in a reboot. With none pending the installation follows
  // directly.
  if (check_apt_upgrade()) {
    // A failed upgrade (a full card) would otherwise reboot the device at every start.
    if (!run_apt_upgrade()) {
      return;
    }
    attach_bootlog("Neustart zur Systemaktualisierung nach <apt upgrade> zur Installation von Tailscale");
    // The upgrade is made: the reboot matters more than its reason.
    run_logged([] {
      writefile_reboot_alive("Neustart nach Systemaktualisierung durch <apt upgrade> zur Installation von Tailscale");
    });
    system_reboot();
  }
  install_tailscale();
}

// Runs until the main program's flag falls, going round three waits: for running installations,
// through the active access, and for the next login. Each loop tests that flag itself, so a
// shutdown is noticed after the current pause or pass.
void tailscale_stop_thread() {
  SharedRunningFlag::Scope running(stop_threads);
  // Lives outside the loops so that it carries over from pass to pass; each stop thread has its
  // own.
  std::optional<std::string> last_end;
  const auto keep_running = [] { return ausfuehrung_hauptprogramm.load(); };
  while (keep_running()) {
    while (keep_running() && tailscale_install_thread_running.load()) {
      pause(install_wait_s);
    }
    while (keep_running() && tailscale_status_active.load()) {
      // A failed pass must not end the thread: the access would then stay open without limit.
      run_thread_round("tailscale_stop_thread", [&] { stop_pass(last_end); });
      // A pass that has just ended the access goes on without the 25 s pause.
      if (tailscale_status_active.load()) {
        pause(active_pass_s);
      }
    }
    // A login is noticed here after at most one pause of 45 s; the outer loop then waits for any
    // running installation before the first pass.
    while (keep_running() && !tailscale_status_active.load()) {
      pause(inactive_wait_s);
    }
  }
}

// Raising the flag here is what sets the stop thread's passes going.
void tailscale_status_einlesen() { tailscale_status_active = check_tailscale_status(); }

// Only leaves the request. The logout command runs on the stop thread in a later pass, so the
// caller does not wait for it.
void tailscale_stopp_anfordern() { tailscale_force_stop = true; }


}  // namespace damvex
