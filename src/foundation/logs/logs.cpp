#include "foundation/logs/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/planted_entries.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/logs/verbose_lines.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

Guarded<std::string> last_bootlog_entry;
std::atomic<bool> verbose_log_flag{false};
std::atomic<bool> freier_sdcard_speicherplatz{true};
std::recursive_mutex verbose_log_lock;
Guarded<std::string> last_programmerrorlog_entry;
std::atomic<pid_t> main_process_pid{0};

void verboselog_schalten(bool an) { verbose_log_flag.store(an); }

void hauptprozess_vermerken() { main_process_pid = ::getpid(); }

void verboselog_mangels_speicherplatz_einstellen() { freier_sdcard_speicherplatz.store(false); }

std::optional<std::uint64_t> sdcard_free_kbytes() { return platform().fs.free_kbytes(root_path("/")); }

std::string dateiname_bootlog() { return root_path("/var/www/html/bootlog.log"); }
std::string dateiname_verboselog() { return root_path("/var/www/html/verbose.log"); }
std::string dateiname_errorlog() { return root_path("/var/www/html/damvex_err.log"); }
std::string dateiname_updatelog() { return root_path("/var/www/html/update.log"); }
std::string dateiname_backuplog() { return root_path("/var/www/html/backup.log"); }
std::string dateiname_sftp_client_log() { return root_path("/var/log/damvex/sftp.log"); }

namespace {

// Appends to a log (with O_TRUNC: empties it first); never through a link at its name. 0 or the
// errno.
int write_all(const std::string& path, std::string_view data, int extra_flags = 0) {
  const UniqueFd fd = open_for_appending(path, extra_flags);
  if (!fd) {
    return errno != 0 ? errno : EIO;
  }
  return platform().fs.write(fd.get(), data);
}

bool for_lack_of_space(int err) { return err == ENOSPC || err == EDQUOT; }

// Neither a full card nor a link planted at a log's name is a case for the log's repair: a reset
// would throw the history away, and a handover or rewrite would act on the planted entry.
bool no_case_for_repair(int err) { return err == 0 || for_lack_of_space(err) || refused_as_planted(err); }

// The logs whose name held a link or a file that is no regular file: the journal says so once per
// log and start; the entry stays where it is and the log takes no lines.
void report_planted_log(const std::string& path) {
  static auto* guard = new std::mutex();
  static auto* reported = new std::set<std::string>();
  {
    std::lock_guard lock(*guard);
    if (!reported->insert(path).second) {
      return;
    }
  }
  journalctl_log("Log " + path + " ist ein Link oder keine regulaere Datei: nicht beschrieben", "warning");
}

// The logs that a full file system stopped. A log is not cut or reset for lack of space, which
// would throw its history away for a repair line: it takes no lines until an append succeeds
// again, and the journal says so once.
class SpaceWatch {
 public:
  void stopped(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      if (!stopped_.insert(path).second) {
        return;
      }
    }
    journalctl_log("kein Speicherplatz frei: " + path + " wird nicht weitergeschrieben, bis wieder Platz ist",
                   "warning");
  }
  void written(const std::string& path) {
    std::lock_guard lock(mutex_);
    stopped_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> stopped_;
};

SpaceWatch& space_watch() {
  static auto* watch = new SpaceWatch();
  return *watch;
}

// A folder, FIFO, socket or device at a log's name goes aside (with its boot-log line) before the
// line is written, each time one is found, and the log starts anew. Called before any log's lock
// is taken: the boot-log line takes the boot log's lock, and the boot log's own repair takes the
// verbose log's.
void keep_log_place(const std::string& path) {
  if (clear_planted_entry(path)) {
    clear_hard_link(path);
  }
}

int append(const std::string& path, std::string_view data) {
  int err = write_all(path, data);
  if (err == EMLINK || ((err == EISDIR || refused_as_planted(err)) && planted_entry_kind(path))) {
    // Planted since `keep_log_place` looked, or not to be moved (told there): never a repair.
    return EINVAL;
  }
  if (err == 0) {
    space_watch().written(path);
  } else if (for_lack_of_space(err)) {
    space_watch().stopped(path);
  } else if (refused_as_planted(err)) {
    report_planted_log(path);
  }
  return err;
}

int rewrite(const std::string& path, std::string_view data) {
  delete_file(path);
  return write_all(path, data, O_TRUNC);
}

int append_with_handover(const std::string& path, std::string_view data) {
  const int err = append(path, data);
  if (no_case_for_repair(err)) {
    return err;
  }
  // Usually a file that another user created (a console start, a maintenance command).
  chown_file(usercontext.get(), path);
  return append(path, data);
}

std::recursive_mutex& file_lock(const std::string& path) {
  static auto* guard = new std::mutex();
  static auto* locks = new std::map<std::string, std::unique_ptr<std::recursive_mutex>>();
  std::lock_guard lock(*guard);
  auto& slot = (*locks)[path];
  if (!slot) {
    slot = std::make_unique<std::recursive_mutex>();
  }
  return *slot;
}

std::string file_stamp() { return clock_values().bootlog_zeit_localtime_text; }

std::string journal_form(std::string_view level_name, std::string_view message) {
  const LocalTime lt = platform().clock.local_now();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} [{}] {}\n", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second, lt.microsecond / 1000, level_name, message);
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Each level as callers name it, as the logger writes it, and its syslog priority for the journal.
struct LogLevel {
  std::string_view lowered;
  std::string_view name;
  std::string_view journal_priority;
};
constexpr LogLevel log_levels[] = {{"debug", "DEBUG", "<7>"},
                                   {"info", "INFO", "<6>"},
                                   {"warning", "WARNING", "<4>"},
                                   {"error", "ERROR", "<3>"},
                                   {"critical", "CRITICAL", "<2>"}};

// The logger's name of a level, or empty for one it does not know.
std::string_view level_name(std::string_view lowered) {
  for (const LogLevel& level : log_levels) {
    if (level.lowered == lowered) {
      return level.name;
    }
  }
  return {};
}

std::mutex& console_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// A whole line in one call, flushed at once: systemd stamps what arrives, and a line must never
// wait in a buffer while the process hangs.
void print_line(std::string_view line) {
  std::lock_guard lock(console_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The cut writes what it read back where the web server's user reads it: a hard link planted at a
// log's name to a sealed file must not bring that file's lines there.
std::string read_file(const std::string& path) {
  std::string reason;
  const UniqueFd fd = open_for_web_copy(path, reason);
  std::optional<std::string> content;
  if (fd) {
    content = read_all(fd.get(), reason, log_file_cap);
  }
  if (!content) {
    throw Error("Datei nicht lesbar: " + path + ": " + reason);
  }
  return repair_utf8(*content);
}

// "update.log" gives "update.~log", a name without extension "<name>.~tmp".
std::string temporary_name(const std::string& file) {
  const std::filesystem::path p(file);
  const std::string ext = p.extension().string();
  const std::string base = (p.parent_path() / p.stem()).string();
  return ext.empty() ? base + ".~tmp" : base + ".~" + ext.substr(1);
}

// Writes the lines from `first` on through the temporary beside the file and moves it in.
void replace_with_lines(const std::string& file, const std::vector<std::string>& lines, std::size_t first) {
  std::string kept;
  for (std::size_t i = first; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept += '\n';
  }
  const std::string tmp = temporary_name(file);
  const UniqueFd fd = create_file_afresh(tmp);
  const int err = !fd ? (errno != 0 ? errno : EIO) : platform().fs.write(fd.get(), kept);
  if (err != 0) {
    delete_file(tmp);
    throw_errno(err, "Temporaere Datei nicht beschreibbar: " + tmp);
  }
  // rename(2) onto the log: `mv` would move the cut into a folder planted at the name, which
  // `os_replace_file` puts aside instead.
  const CommandResult moved = os_replace_file(tmp, file);
  if (moved.rc != 0) {
    throw Error("Verschieben von " + tmp + " nach " + file + " fehlgeschlagen: " + moved.err);
  }
}

void reset_after_failed_cut(const std::string& file) {
  const std::string sep(bootlog_trennstrich);
  rewrite(file, sep + "\nLog nach Systemproblem zurueckgesetzt.\n" + sep + "\n");
}

void attach_tagged_log(const std::string& path, std::string_view tag, std::string_view text, int max_lines) {
  try {
    const std::string line = file_stamp() + ": [" + std::string(tag) + "]: " + clear_sonderzeichen(text);
    keep_log_place(path);
    // Held over the append and the cut: the cut rewrites the whole file, and a line appended by
    // another thread meanwhile would be lost or break the cut.
    std::lock_guard lock(file_lock(path));
    const int err = append_with_handover(path, line + "\n");
    if (for_lack_of_space(err) || refused_as_planted(err)) {
      return;
    }
    if (err != 0) {
      rewrite(path, std::string(bootlog_trennstrich) + "\n" + file_stamp() + ": [" + std::string(tag) + "]: " +
                        std::string(tag) + " nach Systemproblem zurueckgesetzt.\n" + line + "\n");
    }
    truncate_log(path, max_lines);
  } catch (...) {
    rethrow_if_process_ended();
  }
}

// ---- verbose log ----

// Who writes a verbose line: a function name from `std::source_location`, or a name given
// explicitly (the start-up sequence and the main loop).
struct VerboseCaller {
  std::string_view function_name;
  std::string_view explicit_name;
};

std::string caller_tag(const VerboseCaller& caller) {
  if (!caller.explicit_name.empty() || caller.function_name.empty()) {
    return "[" + std::string(caller.explicit_name.empty() ? "Main" : caller.explicit_name) + "]";
  }
  return "[" + caller_name(caller.function_name) + "]";
}

std::int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

// `sdcard_free_kb_warning` as a number: the digits without "," and " kByte".
constexpr std::uint64_t free_space_limit_kb() {
  std::uint64_t v = 0;
  for (char c : sdcard_free_kb_warning) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  return v;
}
static_assert(free_space_limit_kb() == 750000);

// A worker started by exec has no clock thread: it formats the local time itself.
std::string verbose_stamp() {
  if (main_process_pid.load() == ::getpid()) {
    return file_stamp();
  }
  try {
    const LocalTime lt = platform().clock.local_now();
    return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", lt.day, lt.month, lt.year, lt.hour, lt.minute, lt.second);
  } catch (...) {
    rethrow_if_process_ended();
    return "<Zeit nicht definiert>";
  }
}

void write_verbose(std::string_view text, const VerboseCaller& caller) {
  try {
    if (!verbose_log_flag.load() || !freier_sdcard_speicherplatz.load()) {
      return;
    }
    std::string stop_notice;
    keep_log_place(dateiname_verboselog());
    {
      std::lock_guard lock(verbose_log_lock);
      if (!freier_sdcard_speicherplatz.load()) {
        return;  // stopped by the call that held the lock before
      }
      const std::string path = dateiname_verboselog();
      std::string all_text(text);
      std::string rename_message;
      if (file_size(path) > maximum_file_size_verbose_log) {
        rename_message = rename_current_logfile(path);
        const std::optional<std::uint64_t> free_kb = sdcard_free_kbytes();
        if (free_kb && *free_kb < free_space_limit_kb()) {
          freier_sdcard_speicherplatz.store(false);
          stop_notice = "freier Speicherplatz " + group_thousands(static_cast<std::int64_t>(*free_kb)) +
                        " kByte liegt unter " + std::string(sdcard_free_kb_warning) + " - Protokollierung eingestellt";
          all_text += "\n" + stop_notice;
        }
      }
      const std::string time = verbose_stamp();
      const VerboseLines lines = verbose_lines(all_text, caller_tag(caller), time);
      std::string block;
      if (!rename_message.empty()) {
        block += time + ": " + rename_message + "\n";
      }
      for (const std::string& l : lines.folded) {
        block += l + "\n";
      }
      const int err = append_with_handover(path, block);
      if (!no_case_for_repair(err)) {
        const std::string sep(bootlog_trennstrich);
        std::string reset = sep + "\nVerboselog nach Systemproblem zurueckgesetzt.\n" + sep + "\n";
        for (const std::string& l : lines.plain) {
          reset += l + "\n";
        }
        rewrite(path, reset);
      }
    }
    // Outside the verbose lock: the boot log's own repair writes to the verbose log.
    if (!stop_notice.empty()) {
      attach_bootlog(stop_notice);
    }
  } catch (...) {
    rethrow_if_process_ended();
  }
}

// ---- error log ----

void record_exception(const VerboseCaller& caller, std::source_location where) {
  try {
    const std::exception_ptr handled = std::current_exception();
    if (!handled) {
      return;
    }
    const std::string type = current_exception_type_name();
    unsigned line = where.line();
    std::string text;
    try {
      std::rethrow_exception(handled);
    } catch (const ProcessEnded&) {
      return;  // the end of the process, not an error
    } catch (const Error& e) {
      line = e.where().line();
      text = e.what();
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    // One entry is one line of the error log, whatever text from outside the message carries.
    text = log_text(text, std::numeric_limits<std::size_t>::max());

    write_verbose("Exception " + type + " in Zeile " + std::to_string(line) + " aufgetreten: " + text, caller);

    const ClockValues lt = clock_values();
    std::string entry = fmt::format(
        "Programm-Exception aufgetreten am / um: {:02}.{:02}.{:04} {:02}:{:02}:{:02}; Type: {}; Line number: {}; ",
        lt.lt_tag, lt.lt_monat, lt.lt_jahr, lt.lt_stunde, lt.lt_minute, lt.lt_sekunde, type, line);
    if (!text.empty()) {
      entry += "Message: " + text;
    }
    last_programmerrorlog_entry.set(entry);
    keep_log_place(dateiname_errorlog());
    // A second failure drops the line: the error log has no reset of its own.
    append_with_handover(dateiname_errorlog(), entry + "\n");
    journalctl_log(entry, "critical");
  } catch (...) {
    rethrow_if_process_ended();
  }
}

}  // namespace

void setup_journalctl_logging() {
  run_guarded([&] {
    const std::string dir = root_path("/var/log/damvex/");
    const std::string user = usercontext.get();
    make_directory(dir);
    chown_file(user + ":" + user, dir);
    chmod_file(dir, "755");
    delete_file(dateiname_sftp_client_log());
  });
}

std::atomic<bool> journal_stream_stdout{false};

bool names_journal_stream(std::string_view journal_stream, int fd) {
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const auto whole = [](std::string_view text, std::uint64_t& out) {
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && at == end;
  };
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  struct stat st{};
  return whole(journal_stream.substr(0, colon), device) && whole(journal_stream.substr(colon + 1), inode) &&
         ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

void settle_journal_stream() {
  journal_stream_stdout = names_journal_stream(env_text("JOURNAL_STREAM"), STDOUT_FILENO);
}

namespace {

// The syslog priority of a level by the logger's name of it.
std::string_view journal_priority_of(std::string_view name) {
  for (const LogLevel& level : log_levels) {
    if (level.name == name) {
      return level.journal_priority;
    }
  }
  return "<6>";
}

// journald reads every line as an entry of its own: a message of several lines carries the
// priority on each, so that its continuation is not filed as info.
void print_journal_line(std::string_view name, const std::string& line) {
  if (!journal_stream_stdout.load() || interactive_session.load()) {
    print_line(line);
    return;
  }
  const std::string_view priority = journal_priority_of(name);
  std::string out;
  out.reserve(line.size() + priority.size());
  std::size_t from = 0;
  while (from < line.size()) {
    const std::size_t end = line.find('\n', from);
    const std::size_t next = end == std::string::npos ? line.size() : end + 1;
    out.append(priority).append(line, from, next - from);
    from = next;
  }
  print_line(out);
}

}  // namespace

void journalctl_log(std::string_view message, std::string_view level) {
  run_guarded([&] {
    const std::string lowered = to_lower(level);
    std::string_view name = level_name(lowered);
    if (name.empty()) {
      print_journal_line("WARNING", journal_form("WARNING", "Unbekanntes Log-Level '" + lowered + "', benutze INFO."));
      name = "INFO";
    }
    if (interactive_session.load()) {
      print_line(std::string(message) + "\n");
    } else {
      print_journal_line(name, journal_form(name, message));
    }
  });
}

void sftp_client_log(std::string_view level, std::string_view message) {
  run_guarded([&] {
    std::string_view name = level_name(to_lower(level));
    keep_log_place(dateiname_sftp_client_log());
    append(dateiname_sftp_client_log(), journal_form(name.empty() ? "INFO" : name, message));
  });
}

void attach_bootlog(std::string_view text, bool bootlog_time_message) {
  try {
    const std::string folded = clear_sonderzeichen(text);
    const std::string line = bootlog_time_message ? file_stamp() + ": " + folded : folded;
    const std::string path = dateiname_bootlog();
    keep_log_place(path);
    std::lock_guard lock(file_lock(path));
    const int err = append_with_handover(path, line + "\n");
    if (err == 0) {
      last_bootlog_entry.set(line);
      return;
    }
    if (no_case_for_repair(err)) {
      return;
    }
    try {
      throw_errno(err, "Bootlog nicht beschreibbar: " + path);
    } catch (const std::system_error&) {
      attach_exception();
    }
    if (rewrite(path, std::string(bootlog_trennstrich) + "\n" + file_stamp() +
                          ": Bootlog nach Systemproblem zurueckgesetzt.\n" + line + "\n") == 0) {
      last_bootlog_entry.set(line);
    }
  } catch (...) {
    rethrow_if_process_ended();
  }
}

void boot_and_journal(std::string_view text, std::string_view level) {
  attach_bootlog(text);
  journalctl_log(text, level);
}

void attach_verboselog(std::string_view text, std::source_location where) {
  write_verbose(text, {where.function_name(), {}});
}

void attach_verboselog(std::string_view text, CallerTag caller) { write_verbose(text, {{}, caller.name}); }

void attach_exception(std::source_location where) { record_exception({where.function_name(), {}}, where); }

void attach_exception(CallerTag caller, std::source_location where) { record_exception({{}, caller.name}, where); }

void attach_updatelog(std::string_view text) {
  attach_tagged_log(dateiname_updatelog(), "Updatelog", text, max_zeilen_updatelog);
}

void attach_backuplog(std::string_view text) {
  attach_tagged_log(dateiname_backuplog(), "Backuplog", text, max_zeilen_backuplog);
}

namespace {

// Rewrites a log under its lock from the line that `first_kept` picks. A log that does not exist,
// or that `first_kept` keeps whole (none), stays as it is: false. A failed cut is recorded and
// resets the log, except for lack of space: then the log stays whole.
bool cut_log(const std::string& file,
             const std::function<std::optional<std::size_t>(const std::vector<std::string>&)>& first_kept) {
  std::lock_guard lock(file_lock(file));
  // A link at the log's name stays as it is: a cut would put a file in its place.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  try {
    // Before the read: a folder planted at the temporary's name goes aside with a boot-log line,
    // which the boot log's own cut must keep.
    clear_planted_entry(temporary_name(file));
    const std::vector<std::string> all = split_lines(read_file(file));
    const std::optional<std::size_t> first = first_kept(all);
    if (!first) {
      return false;
    }
    replace_with_lines(file, all, *first);
  } catch (const std::system_error& e) {
    attach_exception();
    if (!for_lack_of_space(e.code().value())) {
      reset_after_failed_cut(file);
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    reset_after_failed_cut(file);
  }
  return true;
}

}  // namespace

void truncate_log(const std::string& file, int lines) {
  try {
    const std::size_t keep = static_cast<std::size_t>(std::max(lines, 0));
    cut_log(file, [keep](const std::vector<std::string>& all) -> std::optional<std::size_t> {
      if (all.size() <= keep) {
        return std::nullopt;
      }
      return all.size() - keep;
    });
  } catch (...) {
    rethrow_if_process_ended();
  }
}

void truncate_blocklog(const std::string& file, std::string_view separator) {
  try {
    const bool cut = cut_log(file, [separator](const std::vector<std::string>& all) -> std::optional<std::size_t> {
      for (std::size_t i = all.size(); i-- > 0;) {
        if (all[i].find(separator) != std::string_view::npos) {
          return i;
        }
      }
      return std::nullopt;
    });
    if (!cut) {
      return;  // no block to keep: the other logs stay too
    }
    delete_file(dateiname_errorlog());
    last_programmerrorlog_entry.set("");
    std::lock_guard verbose(verbose_log_lock);
    delete_all_logfiles(dateiname_verboselog());
  } catch (...) {
    rethrow_if_process_ended();
  }
}

std::string rename_current_logfile(const std::string& file) {
  try {
    if (!exists_no_follow(file)) {
      return "Datei " + file + " existiert nicht \u2013 nichts umbenannt";
    }
    const std::filesystem::path p(file);
    const std::string base = (p.parent_path() / p.stem()).string();
    const std::string ext = p.extension().string();
    std::string target;
    for (unsigned n = 0;; ++n) {
      target = fmt::format("{}_{:03}{}", base, n, ext);
      if (!exists_no_follow(target)) {
        break;
      }
    }
    const CommandResult moved = move_rename_file(file, target);
    if (moved.rc != 0) {
      return "Datei " + file + " nicht nach " + target + " umbenannt: " + moved.err;
    }
    return "Datei " + file + " nach " + target + " umbenannt";
  } catch (...) {
    rethrow_if_process_ended();
    return "Datei " + file + " nicht umbenannt";
  }
}

void delete_all_logfiles(const std::string& file) {
  run_guarded([&] {
    const std::filesystem::path p(file);
    delete_file((p.parent_path() / p.stem()).string() + "_*" + p.extension().string());
    delete_file(file);
  });
}

void empty_sftp_client_logfile(const std::string& file) {
  run_guarded([&] {
    keep_log_place(file);
    write_all(file, "", O_TRUNC);  // in place, never through a link that its owner planted
    const std::string user = usercontext.get();
    chown_file(user + ":" + user, file);
  });
}

}  // namespace damvex
