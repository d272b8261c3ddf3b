#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The support request: the web command hands the owner's request to a worker process, which
// builds the support mail (optionally with an archive of the web root) and queues it; the worker
// reports its progress in a status file that the support page polls.

namespace damvex {

// damvex_support_data.json in the web root: the request, read and deleted by the worker.
std::string dateiname_supportrequest();
// damvex_support_status.json in the web root: the worker's progress (`SupportProgress`).
std::string dateiname_support_status();

// The worker's process id from its start until the monitor has seen it end, guarded by the lock.
extern std::optional<int> supportrequest_process;
extern std::mutex supportrequest_process_lock;

// The worker process exists and its end has not been seen yet.
bool supportrequest_process_is_running();

// Starts the worker for the request that the caller has written to the data file: the program
// again (`/proc/self/exe`) in its worker mode, with what it needs of this process on its standard
// input, and the monitor thread that waits for its end. Throws `Error` with "Eine Supportanfrage
// wird bereits verarbeitet" while one runs and "Separater Supportprozess benötigt Linux/fork"
// when it cannot be started.
void start_supportrequest_process(const std::string& request_id);

// The regular end of the program waits here until the monitor has seen a live worker end.
void wait_for_supportrequest_process();

// The worker's first argument and the environment variable that, together, select the worker mode.
inline constexpr std::string_view supportrequest_worker_name = "damvex-supportrequest";
inline constexpr std::string_view worker_variable = "DAMVEX_WORKER";
inline constexpr std::string_view supportrequest_worker_value = "supportrequest";
// The process was started as the support worker (its first argument and `DAMVEX_WORKER`).
bool supportrequest_worker_mode(std::string_view argv0);
// The worker mode's body on the installed platform: reads the context from standard input, then
// runs the worker; the exit code.
int supportrequest_worker_entry();

// Writes the progress record (`SupportProgress`: compact JSON, UTF-8 unescaped, a final line
// end) atomically through a temporary of its own (`write_temporary_beside`), so that the worker
// and the main program never share one. The percentage is limited to 0..100 and the counts to at
// least 0. Never fails towards its caller.
void write_support_progress(std::string_view state, std::string_view phase, int percent, std::int64_t files_done = 0,
                            std::int64_t files_total = 0, std::int64_t bytes_done = 0, std::int64_t bytes_total = 0,
                            bool indeterminate = false, std::string_view detail = "");

// ---------------------------------------------------------------------------------------------
// The worker's side

// The request as the web command wrote it; every key is required.
struct SupportRequest {
  std::string id;
  std::string name;
  std::string email;
  std::string phone;
  std::string sender;
  std::string recipient;
  std::string seriennummer;  // logged only; the mail names the device's own serial number
  std::string message;       // with HTML entities
  bool attach_config = false;
  bool attach_tailscale_link = false;
};

// Reads the request file's text (outside input: the web page's payload). Throws `Error` for a text
// that is no JSON object, or lacks a key, or has one of the wrong type.
SupportRequest parse_support_request(std::string_view text);

// What the worker takes from the main program: the values a fork would have carried. The support
// password and address are not among them; the worker reads them from the installation values.
struct SupportContext {
  std::string version;      // the program's, which the worker must share
  std::string usercontext;  // the user that owns the logs
  bool verbose = false;     // the verbose log is written
  std::string sn_hex_formatiert;
  std::string email_sender;
  std::string geraetename_html;
  std::string tailscale_url;
  std::string tailscale_ipv4;
  std::string tailscale_ipv6;
  std::string tailscale_stop_zeit;
};

// The context from this process's current values.
SupportContext support_context_now();
// The context as the worker reads it on its standard input: one JSON object, one line.
std::string support_context_text(const SupportContext& context);
// Throws `Error` for a text that is no JSON object or lacks a key or has one of the wrong type.
SupportContext parse_support_context(std::string_view text);

// The archive of the support mail in the web root, and the most it may hold to be attached: the
// mail engine reads a queued mail up to `mail_file_cap`, and Base64 grows the archive by a third.
std::string dateiname_supportfile();
inline constexpr std::uint64_t support_archive_max_bytes = std::uint64_t{6} << 20;

// The text/plain body of the support mail, lines joined by "\n" with a final "\n".
std::string support_mail_text(const SupportRequest& request, const SupportContext& context);

// Reads the request, builds the mail (with the archive when asked) and links it into a free queue
// slot, reporting progress and mail status; errors pass on to the worker's body.
void handle_supportrequest(const SupportContext& context);

// Builds `damvex_support.zip` (mode 0600, root's) from the web root; the scratch file goes in any
// case.
void create_supportfile();

// The archiving step's progress: 10 at its start, then 10 + 65 x the share done (bytes, else files,
// else all), halves to the even number; written after the last file and otherwise only once at
// least a second (monotonic clock) has passed since the last write, so that a web root of many
// small files costs no file write per file.
class SupportArchivingProgress {
 public:
  SupportArchivingProgress(std::int64_t files_total, std::int64_t bytes_total, std::string detail);
  void done(std::uint64_t bytes, std::int64_t files, bool last);

 private:
  void write(int percent);

  std::int64_t files_total_;
  std::int64_t bytes_total_;
  std::string detail_;
  std::int64_t files_done_ = 0;
  std::int64_t bytes_done_ = 0;
  double last_write_ = 0.0;
};

// The plain zip of `directory_path` into the existing empty file `zip_file_name`, with the
// archiving progress: every regular file except the archive and the progress file, the top-level
// `backup` folder and the mail queue, and of the verbose logs only the 20 newest. No link is taken
// but the program's `sftp.log`, and no file sealed to its owner.
void zip_support_directory(const std::string& directory_path, const std::string& zip_file_name);

// `zip_file_name` made afresh with mode 0600, holding `file_path` as its one entry, level 5,
// encrypted with `password` (traditional zip encryption).
void compress_and_encrypt_file(const std::string& file_path, const std::string& zip_file_name,
                               const std::string& password);

// The worker's body: `handle_supportrequest`, with its errors logged and reported; the exit code.
int _supportrequest_process_worker(const SupportContext& context);

// The monitor thread's body: waits for the worker `pid`, frees the slot and records a failure.
void _supportrequest_process_monitor(int pid, const std::string& request_id);

}  // namespace damvex
