#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "foundation/text/guarded.hpp"
#include "platform/processes.hpp"

// The program's log channels: the journal (standard output), the boot, verbose, error, update
// and backup logs in the web root, and the SFTP client's own file. Every thread and every module
// writes through these calls; none of them passes an error to its caller. A file-log line is one
// write on an O_APPEND descriptor, so lines of different threads never mix inside a line.

namespace damvex {

namespace detail {
constexpr std::array<char, 136> dashes() {
  std::array<char, 136> a{};
  for (char& c : a) {
    c = '-';
  }
  return a;
}
inline constexpr std::array<char, 136> trennstrich_chars = dashes();
}  // namespace detail

// The boot log's block separator: 136 "-".
inline constexpr std::string_view bootlog_trennstrich{detail::trennstrich_chars.data(), detail::trennstrich_chars.size()};

// The last line written to the boot log, time stamp included (every mail shows it).
extern Guarded<std::string> last_bootlog_entry;
// The last line of the error log; empty after the boot-log cut.
extern Guarded<std::string> last_programmerrorlog_entry;

// The verbose log is written (setting `verbose_log` or the switch `-verbose`).
extern std::atomic<bool> verbose_log_flag;
// Switches the verbose log on or off (the setting, the switch, the support worker's context).
void verboselog_schalten(bool an);
// True at start; cleared once the free space fell below `sdcard_free_kb_warning`, which stops the
// verbose log until the next start.
extern std::atomic<bool> freier_sdcard_speicherplatz;
// The card is nearly full: the verbose log stops until the next start.
void verboselog_mangels_speicherplatz_einstellen();
// Free space of the root file system in whole kByte (blocks available to unprivileged users);
// none when it cannot be read.
std::optional<std::uint64_t> sdcard_free_kbytes();
// Serialises every write and rotation of the verbose log (re-entrant: a log call made while the
// log is written, such as an error record, must not lock up the thread).
extern std::recursive_mutex verbose_log_lock;

inline constexpr std::int64_t maximum_file_size_verbose_log = 5242880;
inline constexpr std::string_view sdcard_free_kb_warning = "750,000 kByte";
inline constexpr int max_zeilen_updatelog = 200;
inline constexpr int max_zeilen_backuplog = 200;

// The main program's process id, set at its start. A worker started by exec leaves it 0: its
// verbose lines then carry the local time it formats itself.
extern std::atomic<pid_t> main_process_pid;
// The main program notes its own process id at its start.
void hauptprozess_vermerken();

// File names of the logs, below the file-system root.
std::string dateiname_bootlog();
std::string dateiname_verboselog();
std::string dateiname_errorlog();
std::string dateiname_updatelog();
std::string dateiname_backuplog();
std::string dateiname_sftp_client_log();

// The verbose log's caller tag for code that passes it explicitly: the start-up sequence and the
// main loop write as "Main".
struct CallerTag {
  std::string_view name;
};
inline constexpr CallerTag main_caller{"Main"};

// Once at start-up: the folder of the SFTP client's log, handed to the run-context user with mode
// 755, and its previous file deleted.
void setup_journalctl_logging();

// Journal line at a level ("debug", "info", "warning", "error", "critical", any case); another
// level is warned about and taken as "info". An interactive session prints the bare message.
// While standard output is the journal's stream, each line begins with its level's syslog
// priority ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug, "<2>" critical), which journald
// takes as the entry's priority and strips from its text.
void journalctl_log(std::string_view message, std::string_view level = "info");

// Standard output is the stream systemd connected to the journal; set by `settle_journal_stream`.
extern std::atomic<bool> journal_stream_stdout;
// Whether `journal_stream` (systemd's JOURNAL_STREAM, "<device>:<inode>" in decimal) names the
// file open at `fd`: a start script that redirects standard output keeps the variable.
bool names_journal_stream(std::string_view journal_stream, int fd);
// Once at the start, before the first journal line: reads JOURNAL_STREAM against standard output.
void settle_journal_stream();

// Boot-log line, with time stamp unless `bootlog_time_message` is false (the start block).
void attach_bootlog(std::string_view text, bool bootlog_time_message = true);
// The same line in the boot log (with time stamp) and in the journal at `level`.
void boot_and_journal(std::string_view text, std::string_view level = "info");

// Verbose-log lines (the text may hold several), tagged with the calling function's name.
void attach_verboselog(std::string_view text, std::source_location where = std::source_location::current());
void attach_verboselog(std::string_view text, CallerTag caller);

// Inside a catch block: records the exception being handled in the error log, the verbose log and
// the journal; elsewhere it does nothing. The line is the throw site of a project `Error`, else
// the line of this call.
void attach_exception(std::source_location where = std::source_location::current());
void attach_exception(CallerTag caller, std::source_location where = std::source_location::current());

// Runs `body` for a step that the caller goes on after: a failure is recorded by
// `attach_exception` as from the line of this call, the end of the process passes on. Whether
// `body` ran through.
template <class Body>
bool run_logged(Body&& body, std::source_location where = std::source_location::current()) {
  try {
    body();
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception(where);
    return false;
  }
}
template <class Body>
bool run_logged(CallerTag caller, Body&& body, std::source_location where = std::source_location::current()) {
  try {
    body();
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception(caller, where);
    return false;
  }
}

void attach_updatelog(std::string_view text);
void attach_backuplog(std::string_view text);

// Keeps the last `lines` lines of a file.
void truncate_log(const std::string& file, int lines);
// Keeps the last block of a block log (from the last line holding `separator`), then deletes the
// error log and every verbose log.
void truncate_blocklog(const std::string& file, std::string_view separator);
// Moves a log to the first free "<base>_NNN.<extension>"; returns what it did, as a message.
std::string rename_current_logfile(const std::string& file);
// Deletes every "<base>_*.<extension>" beside the file, then the file.
void delete_all_logfiles(const std::string& file);
// Empties the SFTP client log and hands it to the run-context user.
void empty_sftp_client_logfile(const std::string& file);

// The SFTP client's messages: journal-form lines appended to `dateiname_sftp_client_log()`. The
// file is linked into the served web root, so the client passes at most protocol-level messages
// here, never packets or authentication data.
void sftp_client_log(std::string_view level, std::string_view message);

}  // namespace damvex
