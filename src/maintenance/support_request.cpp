/*
 * Turns a support request left in the web root as JSON into a mail in the send queue, optionally
 * with an encrypted archive of the web root. The main process starts the program again as a
 * worker, hands it a snapshot of its state on standard input and lets a monitor thread wait for
 * the exit code. The worker parses snapshot and request, builds the archive in two stages,
 * composes the mail and links it into a free queue slot. Both processes report through one status
 * file; a worker that fails only returns 1, and the monitor turns that into the final error
 * status. One slot, guarded by a mutex, keeps a second worker from starting while one runs.
 */
#include "maintenance/support_request.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/version.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/mail/mail_message.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/mail/mail_status.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/archive_walk.hpp"
#include "maintenance/zip_archive.hpp"
#include "network/tailscale.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace stdfs = std::filesystem;

std::string dateiname_supportrequest() { return webserver_dateipfad() + "damvex_support_data.json"; }
std::string dateiname_support_status() { return webserver_dateipfad() + "damvex_support_status.json"; }

// The pid of the running worker, empty when none runs. It is set and cleared under the lock below,
// and being filled is what refuses a second request.
std::optional<int> supportrequest_process;
std::mutex supportrequest_process_lock;

namespace {

// Monitors that have not finished their report yet (under the lock), and their wake-up when one
// has: the regular end waits for both, so that the worker's outcome is on disk before it.
int supportrequest_monitors = 0;
// Notified through the platform clock, as the waiting side also waits through that clock.
std::condition_variable supportrequest_process_ended;

}  // namespace

bool supportrequest_process_is_running() {
  std::lock_guard lock(supportrequest_process_lock);
  return supportrequest_process.has_value();
}

// The lock is held from the test of the slot to its filling, so two callers cannot both find it
// empty and start two workers. A spawn that fails throws before slot and monitor count are
// touched, so nothing has to be undone and the next request can try again.
void start_supportrequest_process(const std::string& request_id) {
  int pid = -1;
  {
    std::lock_guard lock(supportrequest_process_lock);
    if (supportrequest_process) {
      throw Error("Eine Supportanfrage wird bereits verarbeitet");
    }
    // Not a fork of this threaded process: a lock another thread holds at the fork would stay
    // held in the copy. The program starts again in its worker mode and gets on its standard
    // input what a fork would have carried.
    SpawnSpec spec;
    // This path names the program file of the running process, so the worker needs no knowledge of
    // where the program is installed.
    spec.path = root_path("/proc/self/exe");
    spec.argv = {std::string(supportrequest_worker_name)};
    // An entry for the selector that this process inherited is dropped before the worker's own is
    // added, so the worker finds exactly one value under that name.
    const std::string selector = std::string(worker_variable) + "=";
    for (const std::string& entry : process_environment()) {
      if (!entry.starts_with(selector)) {
        spec.env.push_back(entry);
      }
    }
    spec.env.push_back(selector + std::string(supportrequest_worker_value));
    spec.stdin_data = support_context_text(support_context_now());
    const SpawnOutcome started = platform().processes.spawn(spec);
    if (started.failure) {
      attach_verboselog("[Support Request Prozess]: nicht gestartet: " + *started.failure);
      throw Error("Separater Supportprozess benötigt Linux/fork");
    }
    pid = started.pid;
    supportrequest_process = pid;
    // Counted under the same lock as the slot is filled, before the thread exists: a waiter that
    // looks in between already sees that a report is due.
    ++supportrequest_monitors;
  }
  try {
    start_thread("supportrequest-process-monitor",
                 [pid, request_id] { _supportrequest_process_monitor(pid, request_id); });
  } catch (...) {
    // Without its monitor nobody would free the slot, and the regular end would wait for ever.
    {
      std::lock_guard lock(supportrequest_process_lock);
      supportrequest_process.reset();
      --supportrequest_monitors;
    }
    platform().clock.notify_all(supportrequest_process_ended);
    throw;
  }
  attach_verboselog("[Support Request Prozess]: gestartet pid=" + std::to_string(pid) + " request_id=" + request_id);
}

// Runs in its own thread, one for each worker started. The slot is freed as soon as the worker has
// ended, but the monitor count drops only after the outcome is reported. Between the two a new
// request may start, so the count can be above one, which a plain flag could not express.
void _supportrequest_process_monitor(int pid, const std::string& request_id) {
  const std::optional<int> ended = platform().processes.wait_spawned(pid);
  // A worker that is no child of this process any more cannot be asked; it counts as failed.
  const int exitcode = ended.value_or(-1);
  {
    std::lock_guard lock(supportrequest_process_lock);
    // An empty slot or one that holds another pid is left as it is.
    if (supportrequest_process == pid) {
      supportrequest_process.reset();
    }
  }
  run_logged([&] {
    if (exitcode == 0) {
      attach_verboselog("[Support Request Prozess]: erfolgreich beendet request_id=" + request_id);
    } else {
      // The worker does not write this status itself when it fails, so a crash and an orderly
      // return of 1 reach the web page in the same way. With exit code 0 nothing is written, and
      // the worker's last status stands.
      write_support_progress("error", "Supportdaten konnten nicht erstellt werden", 100, 0, 0, 0, 0, false,
                             "Prozess-Exitcode " + std::to_string(exitcode));
      attach_verboselog("[Support Request Prozess]: mit Exitcode " + std::to_string(exitcode) +
                        " beendet request_id=" + request_id);
    }
  });
  {
    std::lock_guard lock(supportrequest_process_lock);
    --supportrequest_monitors;
  }
  platform().clock.notify_all(supportrequest_process_ended);
}

// Blocks without a time limit until the slot is empty and no monitor is still reporting. The slot
// alone would not do, since it is freed before the final status is written. The loop tests both
// again after each wake-up, because a condition variable may wake without cause.
void wait_for_supportrequest_process() {
  std::unique_lock lock(supportrequest_process_lock);
  while (supportrequest_process || supportrequest_monitors > 0) {
    platform().clock.wait_for(supportrequest_process_ended, lock, Clock::forever);
  }
}

// Both signs are needed: the fixed argv[0] and the selector in the environment. A normal start
// that merely inherited the variable therefore stays a normal start.
bool supportrequest_worker_mode(std::string_view argv0) {
  const char* selected = std::getenv(std::string(worker_variable).c_str());
  return argv0 == supportrequest_worker_name && selected != nullptr && selected == supportrequest_worker_value;
}

// Replaces the whole status record by writing a temporary beside the target and renaming it over,
// so a reader sees either the old record or the new one, not half of one. Out-of-range numbers are
// clamped, for example percent 120 to 100 and a negative count to 0. Apart from what
// rethrow_if_process_ended lets through, a failure is swallowed: a status that cannot be written
// must not end the request it describes.
void write_support_progress(std::string_view state, std::string_view phase, int percent, std::int64_t files_done,
                            std::int64_t files_total, std::int64_t bytes_done, std::int64_t bytes_total,
                            bool indeterminate, std::string_view detail) {
  const std::string target = dateiname_support_status();
  // The worker and the main process write it both: each through a temporary of its own.
  std::string tmp;
  try {
    nlohmann::ordered_json record;
    record["schema_version"] = 1;
    record["state"] = std::string(state);
    record["phase"] = std::string(phase);
    record["percent"] = std::clamp(percent, 0, 100);
    record["files_done"] = std::max<std::int64_t>(files_done, 0);
    record["files_total"] = std::max<std::int64_t>(files_total, 0);
    record["bytes_done"] = std::max<std::int64_t>(bytes_done, 0);
    record["bytes_total"] = std::max<std::int64_t>(bytes_total, 0);
    record["indeterminate"] = indeterminate;
    record["detail"] = std::string(detail);
    record["updated_ts"] = std::chrono::duration<double>(platform().clock.wall().time_since_epoch()).count();
    tmp = write_temporary_beside(target, json_text(record, {.indent = std::nullopt, .newline = true}));
    if (os_replace_file(tmp, target).rc == 0) {
      return;
    }
  } catch (...) {
    rethrow_if_process_ended();
  }
  // Reached when the rename failed or something threw. The name is empty if the temporary was
  // never returned, and then there is nothing to remove.
  if (!tmp.empty()) {
    remove_temporary(tmp);
  }
}

// ---------------------------------------------------------------------------------------------
// The worker's side

namespace {

constexpr std::string_view support_subject = "Quarnivo Supportrequest";
// The newest 20 verbose logs go into the archive, older ones stay out.
constexpr std::size_t max_verbose_logs = 20;
constexpr std::string_view support_request_source = "damvex_support_data.json";
constexpr std::string_view support_context_source = "Supportkontext";

// A member of another type reads as missing, with the members' journal line: the request then
// fails as one without that field.
std::string required_text_member(const nlohmann::ordered_json& doc, const char* key, std::string_view source) {
  // The test is for presence only; whether the text has any content is not checked here.
  std::optional<std::string> text = json_text_of(doc, key, source);
  if (!text) {
    throw Error(std::string("Supportanfrage ohne Text ") + key);
  }
  return std::move(*text);
}

bool bool_member(const nlohmann::ordered_json& doc, const char* key, std::string_view source) {
  const std::optional<bool> flag = json_flag_of(doc, key, source);
  if (!flag) {
    throw Error(std::string("Supportanfrage ohne Schalter ") + key);
  }
  return *flag;
}

std::string ja_nein(bool value) { return value ? "ja" : "nein"; }

// Fills a label to 16 columns so the values in the mail line up: "Name:" gets 11 spaces,
// "Tailscale Link:" gets one. A label of 16 or more characters is returned unchanged and would
// touch its value.
std::string padded(std::string_view label) {
  std::string s(label);
  if (s.size() < 16) {
    s.append(16 - s.size(), ' ');
  }
  return s;
}

// Compares in lower case and accepts "verbose.log" and "verbose_<digits>.log". In "verbose_12.log"
// the head takes 8 characters and the tail 4, which leaves "12".
bool is_verbose_log_name(std::string name) {
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (name == "verbose.log") {
    return true;
  }
  constexpr std::string_view head = "verbose_";
  constexpr std::string_view tail = ".log";
  // The length test also refuses "verbose_.log": its 12 characters are head and tail alone, and
  // all_of over no digits would be true.
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) {
    return false;
  }
  const std::string_view digits = std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size());
  return std::all_of(digits.begin(), digits.end(), is_digit);
}

// The mail queue's files: `email.NNNN`, its `.tmp` and `.sending` forms, and the support mail's
// own temporary. They are left out as the backups are: each support mail that waits in the queue
// holds the archive before it, so with the server unreachable every archive would double the last.
bool mail_queue_name(std::string_view name) {
  if (name == "supportemail.tmp") {
    return true;
  }
  constexpr std::string_view head = "email.";
  if (!name.starts_with(head) || name.size() < head.size() + 4) {
    return false;
  }
  // "email.0007.sending" splits into the digits "0007" and the tail ".sending" and matches;
  // "email.00071" leaves the tail "1" and does not. The length test above guarantees the four
  // characters.
  const std::string_view digits = name.substr(head.size(), 4);
  const std::string_view tail = name.substr(head.size() + 4);
  return std::all_of(digits.begin(), digits.end(), is_digit) && (tail.empty() || tail == ".tmp" || tail == ".sending");
}

struct SupportFile {
  ZipFileMember member;
  std::string path;  // as the walk found it
  bool verbose_log = false;
};

// Resolves links in the part of the path that exists and keeps the rest, so it also works for a
// file that is not there yet. On an error the path comes back as given.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const stdfs::path real = stdfs::weakly_canonical(path, ec);
  return ec ? path : real.string();
}

// Step 7's attach-failure texts.
void attach_failed() {
  attach_verboselog("[Support Request]: Anhaengen Konfigurationsarchiv fehlgeschlagen");
}

}  // namespace

// All ten members are required, and the first one missing fails the whole request, so no
// half-filled request reaches the mail. Parser exceptions become Error here, with a text fit for
// the log. Members that are not named here are ignored.
SupportRequest parse_support_request(std::string_view text) {
  nlohmann::ordered_json doc;
  try {
    doc = parse_json(text);
  } catch (const nlohmann::json::exception&) {
    throw Error("Supportanfrage ist kein JSON");
  }
  if (!doc.is_object()) {
    throw Error("Supportanfrage ist kein JSON-Objekt");
  }
  SupportRequest r;
  r.id = required_text_member(doc, "id", support_request_source);
  r.name = required_text_member(doc, "name", support_request_source);
  r.email = required_text_member(doc, "email", support_request_source);
  r.phone = required_text_member(doc, "phone", support_request_source);
  r.sender = required_text_member(doc, "sender", support_request_source);
  r.recipient = required_text_member(doc, "recipient", support_request_source);
  r.seriennummer = required_text_member(doc, "seriennummer", support_request_source);
  r.message = required_text_member(doc, "message", support_request_source);
  r.attach_config = bool_member(doc, "attach_config", support_request_source);
  r.attach_tailscale_link = bool_member(doc, "attach_tailscale_link", support_request_source);
  return r;
}

// Collects in the main process what the worker cannot know, as a freshly started program has none
// of this run's state. It is taken once at the start of the worker; later changes do not reach it.
SupportContext support_context_now() {
  SupportContext c;
  c.version = version;
  c.usercontext = usercontext.get();
  // Stopped for low card space, it stays stopped in the worker too.
  c.verbose = verbose_log_flag.load() && freier_sdcard_speicherplatz.load();
  c.sn_hex_formatiert = sn_hex_formatiert.get();
  const std::shared_ptr<const Settings> s = settings();
  c.email_sender = s->email_sender;
  c.geraetename_html = s->geraetename_html;
  const TailscaleState t = tailscale_state.get();
  // A missing link is carried as an empty text, because the worker insists that this member is a
  // text.
  c.tailscale_url = t.tailscale_url.value_or("");
  c.tailscale_ipv4 = t.tailscale_ipv4;
  c.tailscale_ipv6 = t.tailscale_ipv6;
  c.tailscale_stop_zeit = t.tailscale_stop_zeit;
  return c;
}

// The keys written here are the ones parse_support_context asks for, and that function requires
// each of them. A new field has to be added in support_context_now, here and in the parser
// together, or the worker ends with exit code 1 before it looks at the request.
std::string support_context_text(const SupportContext& c) {
  nlohmann::ordered_json doc;
  doc["version"] = c.version;
  doc["usercontext"] = c.usercontext;
  doc["verbose"] = c.verbose;
  doc["sn_hex_formatiert"] = c.sn_hex_formatiert;
  doc["email_sender"] = c.email_sender;
  doc["geraetename_html"] = c.geraetename_html;
  doc["tailscale_url"] = c.tailscale_url;
  doc["tailscale_ipv4"] = c.tailscale_ipv4;
  doc["tailscale_ipv6"] = c.tailscale_ipv6;
  doc["tailscale_stop_zeit"] = c.tailscale_stop_zeit;
  return json_text(doc, {.indent = std::nullopt, .newline = true});
}

SupportContext parse_support_context(std::string_view text) {
  nlohmann::ordered_json doc;
  try {
    doc = parse_json(text);
  } catch (const nlohmann::json::exception&) {
    throw Error("Supportkontext ist kein JSON");
  }
  if (!doc.is_object()) {
    throw Error("Supportkontext ist kein JSON-Objekt");
  }
  SupportContext c;
  c.version = required_text_member(doc, "version", support_context_source);
  c.usercontext = required_text_member(doc, "usercontext", support_context_source);
  c.verbose = bool_member(doc, "verbose", support_context_source);
  c.sn_hex_formatiert = required_text_member(doc, "sn_hex_formatiert", support_context_source);
  c.email_sender = required_text_member(doc, "email_sender", support_context_source);
  c.geraetename_html = required_text_member(doc, "geraetename_html", support_context_source);
  c.tailscale_url = required_text_member(doc, "tailscale_url", support_context_source);
  c.tailscale_ipv4 = required_text_member(doc, "tailscale_ipv4", support_context_source);
  c.tailscale_ipv6 = required_text_member(doc, "tailscale_ipv6", support_context_source);
  c.tailscale_stop_zeit = required_text_member(doc, "tailscale_stop_zeit", support_context_source);
  return c;
}

std::string dateiname_supportfile() { return webserver_dateipfad() + "damvex_support.zip"; }

// The serial number comes from the context, not from the request, whose own value is only logged.
// The Tailscale lines appear only when the owner asked for them. Just the message is unescaped
// from HTML; the contact fields are inserted as they came.
std::string support_mail_text(const SupportRequest& request, const SupportContext& context) {
  std::vector<std::string> lines{"Kontaktdaten",
                                 padded("Name:") + request.name,
                                 padded("eMail:") + request.email,
                                 padded("Telefon:") + request.phone,
                                 padded("Seriennummer:") + context.sn_hex_formatiert};
  if (request.attach_tailscale_link) {
    lines.push_back(padded("Tailscale Link:") + context.tailscale_url);
    lines.push_back(padded("Tailscale IPv4:") + context.tailscale_ipv4);
    lines.push_back(padded("Tailscale IPv6:") + context.tailscale_ipv6);
    lines.push_back(padded("Tailscale Ende:") + context.tailscale_stop_zeit);
  }
  lines.emplace_back("");
  lines.emplace_back("Nachricht:");
  lines.push_back(html_unescape(request.message));
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

// Reports 10 percent at once, which also starts the one-second pause that done() keeps between
// writes.
SupportArchivingProgress::SupportArchivingProgress(std::int64_t files_total, std::int64_t bytes_total,
                                                   std::string detail)
    : files_total_(files_total), bytes_total_(bytes_total), detail_(std::move(detail)) {
  write(10);
}

// Adds to the running totals on each call but writes the status at most once a second, so
// thousands of small files do not mean thousands of file replacements. The last call passes that
// limit, so the end of the stage is shown.
void SupportArchivingProgress::done(std::uint64_t bytes, std::int64_t files, bool last) {
  files_done_ += files;
  bytes_done_ += static_cast<std::int64_t>(bytes);
  if (!last && platform().clock.monotonic() - last_write_ < 1.0) {
    return;
  }
  // Archiving fills the band from 10 to 75 percent, between the 5 of the scan and the 80 of the
  // encryption. With 30 of 120 bytes done the share is 0.25, and 26.25 is rounded to 26. If all
  // files are empty the number of files decides, and with no files at all the share stays 1, which
  // gives 75.
  double share = 1.0;
  if (bytes_total_ > 0) {
    share = static_cast<double>(bytes_done_) / static_cast<double>(bytes_total_);
  } else if (files_total_ > 0) {
    share = static_cast<double>(files_done_) / static_cast<double>(files_total_);
  }
  write(static_cast<int>(std::nearbyint(10.0 + 65.0 * std::min(share, 1.0))));
}

void SupportArchivingProgress::write(int percent) {
  write_support_progress("archiving", "Dateien werden archiviert", percent, files_done_, files_total_, bytes_done_,
                         bytes_total_, false, detail_);
  last_write_ = platform().clock.monotonic();
}

// Works in stages: walk the tree and collect candidates, drop the older verbose logs, add up the
// sizes, look again which files still exist, then write. The totals must be known before the first
// write, since the progress is measured against them.
void zip_support_directory(const std::string& directory_path, const std::string& zip_file_name) {
  std::string top = directory_path;
  // Trailing slashes go because paths are joined below with a "/" of their own; a lone "/" is
  // kept.
  while (top.size() > 1 && top.back() == '/') {
    top.pop_back();
  }
  // The finished archive and the status file lie in the directory being packed. The status file is
  // moreover replaced while the packing runs.
  const std::vector<std::string> excluded{resolved(dateiname_supportfile()), resolved(dateiname_support_status())};
  // The one link taken is the program's `sftp.log` link into its log folder.
  const std::string web_real = resolved(top);
  const std::string logs_real = resolved(root_path("/var/log/damvex"));
  // The backups would fill the archive past what a mail carries, and support needs the data as it
  // stands, not its history.
  const std::string backup_real = web_real + "/backup";
  ArchiveWalk rules;
  rules.enter = [](const std::string& name) { return name != "backup"; };
  // A name equal to its leaf lies directly in the web root, so a file that merely looks like a
  // queue file in a subfolder is still taken.
  rules.take = [](const std::string& leaf, const std::string& name) { return name != leaf || !mail_queue_name(leaf); };
  // This bounds where a member may lie: under the web root but outside its backup folder, or under
  // the log folder.
  rules.holds = [&](const std::string& path) {
    return (path_inside(path, web_real) && !path_inside(path, backup_real)) || path_inside(path, logs_real);
  };
  rules.skipped = [](const std::string& name, std::string_view reason) {
    attach_verboselog("[Support Request]: " + repair_utf8(name) + " nicht archiviert: " + std::string(reason));
  };
  rules.skip_unreadable = true;
  // Every name in the web root is the web server's user's to plant: a link or a hard link there
  // must not carry a file that the service keeps sealed (0600, root-only) into a mail. By the mode
  // alone (`WebUser{}`): support needs the settings also where their handover to www-data failed.
  rules.readable_by = WebUser{};
  rules.only_own_links = true;
  std::vector<SupportFile> files;
  walk_archive_members(top, rules, [&](ZipFileMember m) {
    if (std::find(excluded.begin(), excluded.end(), m.source_path) != excluded.end()) {
      return;
    }
    SupportFile f;
    f.path = top + "/" + m.name;
    f.verbose_log = is_verbose_log_name(base_name(m.name));
    f.member = std::move(m);
    files.push_back(std::move(f));
  });

  std::vector<const SupportFile*> logs;
  for (const SupportFile& f : files) {
    if (f.verbose_log) {
      logs.push_back(&f);
    }
  }
  // Newest first; at equal times the greater path comes first, so the choice does not depend on
  // the order of the walk.
  std::sort(logs.begin(), logs.end(), [](const SupportFile* a, const SupportFile* b) {
    return a->member.mtime != b->member.mtime ? a->member.mtime > b->member.mtime : a->path > b->path;
  });
  const std::size_t found = logs.size();
  // With 23 logs found, the 3 oldest land here and the status says "20 von 23"; with 5 found the
  // range is empty.
  std::vector<const SupportFile*> dropped(logs.begin() + static_cast<std::ptrdiff_t>(std::min(found, max_verbose_logs)),
                                          logs.end());
  std::vector<ZipFileMember> members;
  std::uint64_t bytes_total = 0;
  for (const SupportFile& f : files) {
    // The comparison is by address: dropped points into files, so files must not grow or be
    // reordered after the pointers were taken.
    if (std::find(dropped.begin(), dropped.end(), &f) == dropped.end()) {
      bytes_total += f.member.size;
      members.push_back(f.member);
    }
  }
  SupportArchivingProgress progress(static_cast<std::int64_t>(members.size()), static_cast<std::int64_t>(bytes_total),
                             std::to_string(std::min(found, max_verbose_logs)) + " von " + std::to_string(found) +
                                 " Verbose-Logs ausgewählt");

  ZipWriter zip = ZipWriter::replace(zip_file_name);
  // A file gone since the walk is skipped, its size counted as done with the next file written
  // (with the last one when nothing follows).
  std::vector<std::uint64_t> done_with(members.size(), 0);
  std::vector<std::int64_t> files_with(members.size(), 0);
  std::vector<std::size_t> present;
  std::uint64_t carried = 0;
  std::int64_t carried_files = 0;
  // Hands the share of a vanished file to the next one present. With sizes 10, 20 and 30 and the
  // second gone, the first file reports 10 bytes and one file, the third 50 bytes and two files.
  // The sum still reaches the totals announced before, so the progress ends at 75 percent.
  for (std::size_t i = 0; i < members.size(); ++i) {
    struct stat st {};
    if (::lstat(members[i].source_path.c_str(), &st) != 0) {
      carried += members[i].size;
      ++carried_files;
      continue;
    }
    done_with[i] = carried + members[i].size;
    files_with[i] = carried_files + 1;
    carried = 0;
    carried_files = 0;
    present.push_back(i);
  }
  // Whatever vanished after the last file present has no successor and is added to that file.
  if (!present.empty()) {
    done_with[present.back()] += carried;
    files_with[present.back()] += carried_files;
    carried = 0;
    carried_files = 0;
  }
  std::size_t remaining = present.size();
  for (const std::size_t i : present) {
    ZipEntryOptions options;
    // The bytes and files are copied into the callback, while progress and remaining are shared by
    // all callbacks and outlive the loop. Counting down first makes the last file see 0 and so
    // force its status write.
    options.on_written = [&progress, &remaining, bytes = done_with[i], files = files_with[i]] {
      --remaining;
      progress.done(bytes, files, remaining == 0);
    };
    zip.add_file(members[i], options);
  }
  zip.close();
  // Without any file present no callback runs, so the closing status is written here. The carried
  // sums still hold everything that vanished, as they are reset only when a file was there to take
  // them.
  if (present.empty()) {
    progress.done(carried, carried_files, true);
  }
}

// Wraps the plain archive as the single member of a second, password-protected one, so that the
// names of the packed files are inside the encrypted content too. An empty password is refused
// before any file is opened or created.
void compress_and_encrypt_file(const std::string& file_path, const std::string& zip_file_name,
                               const std::string& password) {
  if (password.empty()) {
    throw Error("Kein Passwort fuer das Supportarchiv eingerichtet");
  }
  std::string reason;
  const UniqueFd fd = open_for_reading(file_path, reason);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("Supportarchiv " + file_path + " nicht lesbar: " + reason);
  }
  // Made 0600 before anything is in it: the archive lies in the web root and holds every secret
  // of the device under one password, so the web server must never be able to serve it.
  const UniqueFd out = create_file_afresh(zip_file_name, 0600);
  if (!out) {
    throw Error("Supportarchiv " + zip_file_name + " nicht anlegbar: " + std::strerror(errno));
  }
  ZipFileMember m;
  m.name = base_name(file_path);
  // Where the platform can name the open descriptor, the writer reads the very file that was
  // checked above, whatever the path leads to by then. The descriptor therefore has to stay open
  // until add_file has returned.
  m.source_path = platform().fs.descriptor_path(fd.get()).value_or(file_path);
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.mode = st.st_mode;
  m.mtime = st.st_mtime;
  m.size = static_cast<std::uint64_t>(st.st_size);
  ZipWriter zip = ZipWriter::replace(zip_file_name);
  ZipEntryOptions options;
  options.level = 5;
  options.password = password;
  zip.add_file(m, options);
  zip.close();
  // Set once more after the writer has closed the file. A failure counts as an error, and the
  // caller then removes the archive.
  if (set_file_mode(zip_file_name, 0600) != 0) {
    throw Error("Supportarchiv " + zip_file_name + ": Modus nicht setzbar");
  }
}

// Builds the plain archive under a scratch name outside the web root, so that the walk cannot meet
// the file it is writing, and puts only the encrypted one into the web root. On success just the
// scratch file is removed; on a failure the target goes as well, so no partial archive is left
// behind.
void create_supportfile() {
  std::string scratch = root_path("/var/tmp") + "/damvex_support_XXXXXX.zip";
  // The 4 is the length of ".zip": mkstemps expects the six X directly before a suffix of that
  // length. The call creates the file and so reserves the name; the descriptor is not needed, as
  // the archive is written by name.
  const int fd = ::mkstemps(scratch.data(), 4);
  if (fd < 0) {
    throw Error("Supportarchiv: keine temporaere Datei anlegbar: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  try {
    delete_file(dateiname_supportfile());
    attach_verboselog("[Support Request]: sammle alle Dateien und erzeuge ZIP-Archiv");
    write_support_progress("scanning", "Dateibestand wird ermittelt", 5, 0, 0, 0, 0, true);
    zip_support_directory(webserver_dateipfad(), scratch);
    attach_verboselog("[Support Request]: komprimiere und verschluessele ZIP-Archiv");
    write_support_progress("encrypting", "Supportarchiv wird verschlüsselt", 80, 0, 0, 0, 0, true);
    compress_and_encrypt_file(scratch, dateiname_supportfile(), installation_values().passwort_supportfile);
    attach_verboselog("[Support Request]: ZIP-Archiv erstellt");
  } catch (...) {
    ::unlink(scratch.c_str());
    delete_file(dateiname_supportfile());
    throw;
  }
  ::unlink(scratch.c_str());
}

// Carries one request from the JSON file to the queue. An error before the request file is deleted
// leaves that file in place; after that the draft in memory is the only copy. A failure to build
// the archive ends the request, while a failure to attach a finished one does not.
void handle_supportrequest(const SupportContext& context) {
  const std::string data_file = dateiname_supportrequest();
  chown_file("pi", data_file);
  std::string reason;
  const std::optional<std::string> text = read_file_text(data_file, &reason);
  if (!text) {
    throw Error("Supportanfrage " + data_file + " nicht lesbar: " + reason);
  }
  const SupportRequest request = parse_support_request(*text);
  set_realtime_mailstatus("testing", "erstelle Daten...");
  attach_verboselog("[Support Request]: neue Support Nachricht erhalten");
  attach_verboselog("[Support Request]: Seriennummer: " + request.seriennummer);
  attach_verboselog("[Support Request]: MessageId: " + request.id);
  attach_verboselog("[Support Request]: Absender: " + request.sender);
  attach_verboselog("[Support Request]: Empfaenger: " + request.recipient);
  attach_verboselog("[Support Request]: Konfiguration anhaengen: " + ja_nein(request.attach_config));
  attach_verboselog("[Support Request]: Kontaktname: " + request.name);
  attach_verboselog("[Support Request]: Kontaktemail: " + request.email);
  attach_verboselog("[Support Request]: Kontakttelefon: " + request.phone);
  attach_verboselog("[Support Request]: Tailscale Link anhaengen: " + ja_nein(request.attach_tailscale_link));
  const InstallationValues installation = installation_values();
  MailDraft draft;
  // Sender and recipient of the mail come from the context and the installation values. Those
  // named in the request are only logged, so writing the request file does not decide where the
  // archive is sent.
  draft.from_name = context.geraetename_html;
  draft.from_address = context.email_sender;
  draft.to = installation.support_email_empfaenger;
  draft.subject = std::string(support_subject);
  draft.text = support_mail_text(request, context);
  // Deleted before the archive is built, so the request with its contact data is not packed along
  // with the web root.
  delete_file(data_file);

  bool archive_built = false;
  std::string left_out;  // why the configuration the owner asked for is not in the mail
  if (request.attach_config) {
    create_supportfile();
    archive_built = true;
  } else {
    write_support_progress("mail", "Supportmail wird erstellt", 85);
  }
  attach_verboselog("[Support Request]: erzeuge eMail Supportnachricht");
  write_support_progress("mail", "Supportmail wird erstellt", 88);
  if (archive_built) {
    attach_verboselog("[Support Request]: haenge Konfigurationsarchiv an");
    // An archive that cannot be attached is logged and the mail goes out without it: the message
    // itself is still worth sending.
    try {
      const std::string archive = dateiname_supportfile();
      const std::int64_t size = get_filesize(archive);
      // Tested before the cast below, where -1 would turn into a huge unsigned number and be
      // reported as an archive that is too large.
      if (size < 0) {
        throw Error("Supportarchiv " + archive + " nicht lesbar");
      }
      if (static_cast<std::uint64_t>(size) > support_archive_max_bytes) {
        attach_verboselog("[Support Request]: Konfigurationsarchiv mit " + std::to_string(size) +
                          " Bytes zu gross fuer eine Mail");
        left_out = "Konfiguration nicht angehaengt: das Archiv ist mit " + std::to_string(size) +
                   " Bytes zu gross fuer eine Mail (hoechstens " + std::to_string(support_archive_max_bytes) +
                   " Bytes).";
        // The draft lives outside the try block, so the note stays in the mail although the next
        // line throws. left_out keeps the same sentence for the final status.
        draft.text += "\n" + left_out + "\n";
        throw Error("Supportarchiv " + archive + " zu gross: " + std::to_string(size) + " Bytes");
      }
      std::string read_reason;
      // The limit is given again, because the file is read only after its size was taken.
      std::optional<std::string> bytes = read_file_text(archive, &read_reason, support_archive_max_bytes);
      if (!bytes) {
        throw Error("Supportarchiv " + archive + " nicht lesbar: " + read_reason);
      }
      draft.attachments.push_back({"damvex_support.zip", std::move(*bytes)});
      attach_verboselog("[Support Request]: Konfigurationsarchiv angehaengt");
    } catch (const std::exception&) {
      rethrow_if_process_ended();
      attach_exception();
      attach_failed();
    }
    // Removed whether it was attached or not, so the archive does not stay in the web root.
    delete_file(dateiname_supportfile());
  }

  const std::string tmp = webserver_dateipfad() + "supportemail.tmp";
  // The mail is complete and synced before it gets a queue name, so a slot does not show a
  // half-written mail.
  write_synced_file(tmp, compose_mail(draft), 0600);
  write_support_progress("queueing", "Mail wird in die Warteschlange gestellt", 95);
  attach_verboselog("[Support Request]: temporaere Mail erzeugt");
  std::optional<std::string> slot;
  {
    std::lock_guard lock(email_queue_lock);
    // Tries the numbers from 1 upward and stops at the first link that succeeds. EEXIST means the
    // slot is taken and the next is tried; another error ends the request, after errno is saved
    // and the temporary removed.
    for (int n = 1; n <= max_email_queue && !slot; ++n) {
      const std::string name = queue_file_name(n);
      // A hard link never replaces a slot that exists, whoever took it.
      if (::link(tmp.c_str(), queue_file_path(name).c_str()) == 0) {
        slot = name;
      } else if (errno != EEXIST) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), queue_device_path(name));
      }
    }
  }
  ::unlink(tmp.c_str());
  // Returns instead of throwing, so the worker exits with 0 and the monitor does not replace this
  // reason with a bare exit code.
  if (!slot) {
    attach_verboselog("[Support Request]: keine freie Queue-Nummer verfügbar, E-Mail wurde nicht abgelegt");
    set_realtime_mailstatus("error", "Warteschlange belegt");
    write_support_progress("error", "Supportdaten konnten nicht erstellt werden", 100, 0, 0, 0, 0, false,
                           "Warteschlange belegt");
    return;
  }
  set_realtime_mailstatus("testing", "erstelle Daten... fertig");
  // The state says queued, not sent: the worker's part ends with the mail in its slot. If the
  // archive was too large, the reason is repeated here for the web page.
  write_support_progress("queued_for_mail", "Supportmail liegt in der Versandwarteschlange", 100, 0, 0, 0, 0, false,
                         left_out.empty() ? std::string("Der SMTP-Versand erfolgt durch die Mail-Engine.")
                                          : "Der SMTP-Versand erfolgt durch die Mail-Engine. " + left_out);
  attach_verboselog("[Support Request]: Mail {" + queue_device_path(*slot) + "}, Betreff {" +
                    std::string(support_subject) + "}, Empfaenger {" + installation.support_email_empfaenger +
                    "} in Warteschlange abgelegt");
}

// Turns the outcome into the exit code the monitor reads: 0 for a request handled, including one
// that found the queue full, and 1 for an exception. It logs the failure and sets the mail status,
// but leaves the progress file to the monitor.
int _supportrequest_process_worker(const SupportContext& context) {
  try {
    handle_supportrequest(context);
    return 0;
  } catch (...) {
    rethrow_if_process_ended();
    run_guarded([&] {
      attach_verboselog("[Support Request Prozess]: FEHLER " + current_failure_text());
      attach_exception();
      set_realtime_mailstatus("error", "Supportdaten konnten nicht erstellt werden");
    });
    return 1;
  }
}

// Reads the context from standard input, to its end or the cap, and applies it before any work
// starts. An error here returns 1 with the request file untouched, and the monitor reports it.
int supportrequest_worker_entry() {
  SupportContext context;
  try {
    std::string reason;
    const std::optional<std::string> text = read_all(0, reason, status_file_cap);
    if (!text) {
      throw Error("Supportkontext nicht lesbar: " + reason);
    }
    context = parse_support_context(*text);
    // Log switch and user context are taken over before the version is compared, so a mismatch is
    // already logged under the settings of the main process.
    verboselog_schalten(context.verbose);
    benutzerkontext_uebernehmen(context.usercontext);
    if (context.version != version) {
      throw Error("Supportkontext der Version " + context.version + " statt " + version);
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return 1;
  }
  return _supportrequest_process_worker(context);
}

}  // namespace damvex
