#include "foundation/mail/mail_queue.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "foundation/files/watched_folder.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

ClockMutex email_queue_lock;
std::optional<double> letzte_mail_gesendet_monotonic;
int status_email_counter = 0;

std::optional<int> reserve_email_status_number(bool high_priority) {
  constexpr double normal_mail_spacing_s = 900.0;
  std::lock_guard lock(email_queue_lock);
  const double now = platform().clock.monotonic();
  if (!high_priority && letzte_mail_gesendet_monotonic &&
      now - *letzte_mail_gesendet_monotonic < normal_mail_spacing_s) {
    return std::nullopt;
  }
  letzte_mail_gesendet_monotonic = now;
  return ++status_email_counter;
}

namespace {

constexpr CallerTag slot_caller{"get_next_email_queue_slot"};
constexpr CallerTag sendmail_engine_caller{"sendmail_engine_thread"};
constexpr std::string_view queue_prefix = "email.";
constexpr std::string_view sending_suffix = ".sending";

struct QueueEntry {
  std::string name;
  int number = 0;
  bool sending = false;
  bool own = false;  // the service's own sealed file, not something planted
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
};

std::string queue_dir() { return root_path("/var/www/html"); }

// "email." plus exactly four digits, optionally ".sending".
std::optional<QueueEntry> parse_queue_name(const std::string& name) {
  if (!name.starts_with(queue_prefix)) {
    return std::nullopt;
  }
  const std::string_view rest = std::string_view(name).substr(queue_prefix.size());
  if (rest.size() < 4 || !all_digits(rest.substr(0, 4))) {
    return std::nullopt;
  }
  const std::string_view tail = rest.substr(4);
  if (!tail.empty() && tail != sending_suffix) {
    return std::nullopt;
  }
  QueueEntry e;
  e.name = name;
  e.number = (rest[0] - '0') * 1000 + (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
  e.sending = !tail.empty();
  return e;
}

// The web server's user can put files at the queue's names. Only the service's own sealed files
// are mail; anything else stands there for nothing: it is told once and never sent, counted, moved
// or deleted.
void tell_foreign_entry(const std::string& path, std::uint64_t inode) {
  static auto* told = new std::set<std::string>();  // under `email_queue_lock`
  if (told->insert(path + ":" + std::to_string(inode)).second) {
    const std::string shown = queue_device_path(std::filesystem::path(path).filename().string());
    journalctl_log("Fremde Datei in der Mail-Warteschlange wird nicht versendet: " + shown, "warning");
    attach_verboselog("[sendmail_thread]: fremde Datei in der Mail-Warteschlange wird nicht versendet: {" + shown + "}",
                      sendmail_engine_caller);
  }
}

// What stands at one queue name now; none when it is no queue name or nothing stands there.
std::optional<QueueEntry> look_at_queue_name(const std::string& folder, const std::string& name) {
  std::optional<QueueEntry> e = parse_queue_name(name);
  if (!e) {
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat((folder + "/" + name).c_str(), &st) != 0) {
    return std::nullopt;  // gone in the meantime
  }
  e->own = sealed_own_file(st);
  e->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  e->inode = static_cast<std::uint64_t>(st.st_ino);
  return e;
}

// The queue's names as the web root's watch tells them (under `email_queue_lock`): the engine looks
// at the queue every round and `sendmail` at every mail, and reading the whole web root each time
// cost as much as the queue had grown. Whoever changes a queue name (this process, the support
// worker that links its mail in, a reset or restore, a planted file) the watch names it, and only
// that name is looked at again; a full look when the watch says so and at the safety net's pace.
// Its full look reads the state of every queued mail (one lstat each, some milliseconds at the cap of
// 2,500), so the safety net comes once an hour; an overflow or a lost watch still brings it at once.
constexpr double queue_full_look_period_s = 3600.0;

struct QueueIndex {
  WatchedFolder folder{queue_full_look_period_s};
  std::map<std::string, QueueEntry> entries;  // by name
  bool complete = false;  // the last full look got through
};

QueueIndex& queue_index() {
  static auto* index = new QueueIndex();
  return *index;
}

void refresh_queue_index(QueueIndex& index) {
  const std::string folder = queue_dir();
  const FolderChanges changes = index.folder.changes(folder);
  if (changes.look_fully || !index.complete) {
    index.complete = false;
    index.entries.clear();
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      if (std::optional<QueueEntry> e = look_at_queue_name(folder, name)) {
        index.entries.insert_or_assign(name, std::move(*e));
      }
    }
    index.complete = true;
    return;
  }
  for (const std::string& name : changes.names) {
    if (std::optional<QueueEntry> e = look_at_queue_name(folder, name)) {
      index.entries.insert_or_assign(name, std::move(*e));
    } else {
      index.entries.erase(name);
    }
  }
}

// Every queue name that something stands at, the service's own mails marked; oldest first.
std::vector<QueueEntry> scan_queue() {
  QueueIndex& index = queue_index();
  refresh_queue_index(index);
  std::vector<QueueEntry> entries;
  entries.reserve(index.entries.size());
  for (const auto& [name, e] : index.entries) {
    if (!e.own) {
      tell_foreign_entry(queue_file_path(name), e.inode);
    }
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const QueueEntry& a, const QueueEntry& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
  });
  return entries;
}

// A name that something else than the service's own mail stands at.
bool held_by_foreign(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !sealed_own_file(st);
}

void sync_queue_dir() { (void)platform().fs.sync_directory(queue_dir()); }

// rename(2) that never replaces the target; 0 or the errno.
int move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    return err;
  }
  // A file system without RENAME_NOREPLACE: the link claims the name, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  ::unlink(from.c_str());
  return 0;
}

// Moves a file to a queue name. A mail of the service's own there (the support request's) is never
// replaced; what another user planted there is, by the rename, which never follows or opens it.
int move_into_queue_name(const std::string& from, const std::string& to) {
  const int err = move_no_replace(from, to);
  if (err == EEXIST && held_by_foreign(to)) {
    return platform().fs.rename(from, to);
  }
  return err;
}

// The lowest number that neither name of stands at; failing that, the lowest that no mail of the
// service's own holds (planted files there are replaced rather than let a planted queue drop mail).
std::optional<int> lowest_free_number(const std::vector<QueueEntry>& entries) {
  std::array<bool, max_email_queue + 1> taken{};
  std::array<bool, max_email_queue + 1> held_by_own{};
  for (const QueueEntry& e : entries) {
    if (e.number >= 1 && e.number <= max_email_queue) {
      taken[static_cast<std::size_t>(e.number)] = true;
      held_by_own[static_cast<std::size_t>(e.number)] = held_by_own[static_cast<std::size_t>(e.number)] || e.own;
    }
  }
  for (const auto& in_use : {taken, held_by_own}) {
    for (int n = 1; n <= max_email_queue; ++n) {
      if (!in_use[static_cast<std::size_t>(n)]) {
        return n;
      }
    }
  }
  return std::nullopt;
}

// Moves a `.sending` file under a free queue name, keeping its time; the name it took or none.
std::optional<std::string> move_to_free_name(const std::string& sending_name) {
  for (int attempt = 0; attempt <= max_email_queue; ++attempt) {
    const std::optional<int> free = lowest_free_number(scan_queue());
    if (!free) {
      return std::nullopt;
    }
    const std::string target = queue_file_name(*free);
    const int err = move_into_queue_name(queue_file_path(sending_name), queue_file_path(target));
    if (err == 0) {
      sync_queue_dir();
      return target;
    }
    if (err != EEXIST) {
      throw std::system_error(err, std::generic_category(), queue_device_path(sending_name));
    }
    // A mail of the service's own at a name the index calls free: the index missed it (a folder
    // replaced under the watch), and choosing from it again would meet the same names.
    queue_index().folder.look_fully_next();
  }
  return std::nullopt;
}

std::string sending_to_queue_name(const std::string& sending_name) {
  return sending_name.substr(0, sending_name.size() - sending_suffix.size());
}

}  // namespace

void unset_letzte_mail_gesendet() {
  std::lock_guard lock(email_queue_lock);
  letzte_mail_gesendet_monotonic.reset();
}

std::string queue_file_name(int number) { return fmt::format("email.{:04}", number); }

std::string queue_file_path(const std::string& name) { return queue_dir() + "/" + name; }

std::string queue_device_path(const std::string& name) { return "/var/www/html/" + name; }

std::optional<SlotChoice> choose_email_queue_slot() {
  std::lock_guard lock(email_queue_lock);
  const std::vector<QueueEntry> entries = scan_queue();
  if (const std::optional<int> free = lowest_free_number(entries)) {
    return SlotChoice{*free, false};
  }
  // Entries are sorted oldest first.
  const auto oldest = std::find_if(entries.begin(), entries.end(), [](const QueueEntry& e) {
    return e.own && !e.sending && e.number >= 1 && e.number <= max_email_queue;
  });
  if (oldest == entries.end()) {
    attach_verboselog("[sendmail]: E-Mail-Warteschlange voll, alle Dateien befinden sich im Versandstatus",
                      slot_caller);
    return std::nullopt;
  }
  attach_verboselog(
      "[sendmail]: E-Mail-Warteschlange voll -> aelteste Mail wird nach erfolgreichem Schreiben ersetzt: {" +
          queue_device_path(oldest->name) + "}",
      slot_caller);
  return SlotChoice{oldest->number, true};
}

std::optional<int> get_next_email_queue_slot() {
  const std::optional<SlotChoice> choice = choose_email_queue_slot();
  return choice ? std::optional<int>(choice->number) : std::nullopt;
}

std::optional<std::string> claim_email_queue_slot(const std::string& tmp_path, SlotChoice choice) {
  std::lock_guard lock(email_queue_lock);
  for (int attempt = 0; attempt <= max_email_queue; ++attempt) {
    const std::string name = queue_file_name(choice.number);
    const std::string target = queue_file_path(name);
    if (choice.replaces) {
      const int err = platform().fs.rename(tmp_path, target);
      if (err != 0) {
        throw std::system_error(err, std::generic_category(), queue_device_path(name));
      }
      sync_queue_dir();
      return name;
    }
    if (::link(tmp_path.c_str(), target.c_str()) == 0) {
      ::unlink(tmp_path.c_str());
      sync_queue_dir();
      return name;
    }
    if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), queue_device_path(name));
    }
    if (held_by_foreign(target)) {
      const int err = platform().fs.rename(tmp_path, target);
      if (err != 0) {
        throw std::system_error(err, std::generic_category(), queue_device_path(name));
      }
      sync_queue_dir();
      return name;
    }
    // Its own mail at a name the index called free: the index missed it (see `move_to_free_name`).
    queue_index().folder.look_fully_next();
    const std::optional<SlotChoice> next = choose_email_queue_slot();
    if (!next) {
      return std::nullopt;
    }
    choice = *next;
  }
  return std::nullopt;
}

std::optional<ReservedMail> reserve_next_email_for_sending() {
  std::lock_guard lock(email_queue_lock);
  try {
    const std::vector<QueueEntry> entries = scan_queue();
    const auto oldest =
        std::find_if(entries.begin(), entries.end(), [](const QueueEntry& e) { return e.own && !e.sending; });
    if (oldest == entries.end()) {
      return std::nullopt;
    }
    ReservedMail mail{oldest->name, oldest->name + std::string(sending_suffix)};
    int err = move_into_queue_name(queue_file_path(mail.queue_name), queue_file_path(mail.sending_name));
    if (err == EEXIST) {
      // A `.sending` file left by an ended process whose queue name was taken again: renaming over
      // it would lose that mail, so it goes back into the queue first.
      if (const std::optional<std::string> requeued = move_to_free_name(mail.sending_name)) {
        attach_verboselog("[sendmail_thread]: liegengebliebene Versand-Mail zurueck in Queue gelegt: {" +
                          queue_device_path(*requeued) + "}");
        err = move_into_queue_name(queue_file_path(mail.queue_name), queue_file_path(mail.sending_name));
      }
    }
    if (err == ENOENT) {
      return std::nullopt;
    }
    if (err != 0) {
      throw std::system_error(err, std::generic_category(), queue_device_path(mail.queue_name));
    }
    attach_verboselog("[sendmail_thread]: reserviere Mail fuer Versand {" + queue_device_path(mail.sending_name) + "}");
    return mail;
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[sendmail_thread]: Reservierung der Queue-Mail fehlgeschlagen: " + current_failure_text());
    return std::nullopt;
  }
}

std::optional<std::string> return_email_to_queue(const ReservedMail& mail) {
  std::lock_guard lock(email_queue_lock);
  // Swapped for a planted file while it was out: that one stays where it is.
  if (held_by_foreign(queue_file_path(mail.sending_name))) {
    return std::nullopt;
  }
  const int err = move_into_queue_name(queue_file_path(mail.sending_name), queue_file_path(mail.queue_name));
  if (err == 0) {
    sync_queue_dir();
    return mail.queue_name;
  }
  if (err == ENOENT) {
    return std::nullopt;
  }
  if (err != EEXIST) {
    throw std::system_error(err, std::generic_category(), queue_device_path(mail.sending_name));
  }
  // The support request linked a mail of its own into the name while this one was being sent.
  return move_to_free_name(mail.sending_name);
}

void delete_sent_email(const ReservedMail& mail) {
  std::lock_guard lock(email_queue_lock);
  if (held_by_foreign(queue_file_path(mail.sending_name))) {
    return;
  }
  if (::unlink(queue_file_path(mail.sending_name).c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), queue_device_path(mail.sending_name));
  }
}

void recover_sending_emails() {
  std::lock_guard lock(email_queue_lock);
  try {
    for (const QueueEntry& e : scan_queue()) {
      if (!e.sending || !e.own) {
        continue;
      }
      const std::string queue_name = sending_to_queue_name(e.name);
      const int err = sealed_own_file_at(queue_file_path(queue_name))
                          ? EEXIST
                          : move_into_queue_name(queue_file_path(e.name), queue_file_path(queue_name));
      if (err == 0) {
        attach_verboselog("[sendmail_thread]: liegengebliebene Versand-Mail zurueck in Queue gelegt: {" +
                              queue_device_path(queue_name) + "}",
                          sendmail_engine_caller);
      } else if (err == EEXIST) {
        attach_verboselog(
            "[sendmail_thread]: Warnung: .sending-Datei bleibt bestehen, da regulärer Slot bereits existiert: {" +
                queue_device_path(e.name) + "}",
            sendmail_engine_caller);
      } else if (err != ENOENT) {
        throw std::system_error(err, std::generic_category(), queue_device_path(e.name));
      }
    }
    sync_queue_dir();
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog(
        "[sendmail_thread]: Wiederherstellung einer .sending-Mail fehlgeschlagen: " + current_failure_text(),
        sendmail_engine_caller);
  }
}

bool queued_emails_exist() {
  std::lock_guard lock(email_queue_lock);
  const std::vector<QueueEntry> entries = scan_queue();
  return std::any_of(entries.begin(), entries.end(), [](const QueueEntry& e) { return e.own && !e.sending; });
}

void delete_queued_emails() {
  std::lock_guard lock(email_queue_lock);
  for (const QueueEntry& e : scan_queue()) {
    if (e.own && !e.sending) {
      ::unlink(queue_file_path(e.name).c_str());
    }
  }
  sync_queue_dir();
}

}  // namespace damvex
