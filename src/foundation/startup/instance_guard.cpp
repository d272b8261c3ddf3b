/*
 * Stops the controller from starting while another instance runs. check_running_damvexkern first
 * takes an exclusive flock on a lock file, waiting a limited time for its holder, and then
 * searches /proc for root processes that look like the program but hold no part in its own parent
 * chain. The descriptor kept in instance_lock_fd is what holds the lock for the life of the
 * process. A running instance ends the start with exit_code_instance_running; a failure of the
 * lock setup or of the search ends it with 1, so an unfinished check never lets the start go on.
 */
#include "foundation/startup/instance_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>

#include "foundation/device/version.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/process/process_end.hpp"
#include "foundation/process/process_table.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

// Below zero while the lock is not held, otherwise the locked descriptor.
std::atomic<int> instance_lock_fd{-1};

namespace {

// Upper bound for the walk up the parent chain, so that it ends whatever /proc reports.
constexpr int lineage_steps = 64;
constexpr std::size_t lock_metadata_bytes = 512;
// Floor for the pause between lock attempts; a configured pause of zero would otherwise make the
// wait a busy loop.
constexpr double least_retry_seconds = 0.01;

// "damvexkern", a versioned copy "damvexkern.6.6", or a script "damvexkern[ ._-]...sh".
bool is_program_name(const std::string& base) {
  constexpr std::string_view stem = "damvexkern";
  constexpr std::string_view extension = ".sh";
  const std::string name = to_lower(base);
  if (!name.starts_with(stem)) {
    return false;
  }
  const std::string_view rest = std::string_view(name).substr(stem.size());
  if (rest.empty()) {
    return true;
  }
  if (rest.front() == '.') {
    // For "damvexkern.6.6" this is "6.6", digits on both sides of the first dot. With "6.6.1" the
    // second half is "6.1", which is not all digits, so the name falls through to the script test.
    const std::string_view version_part = rest.substr(1);
    const auto dot = version_part.find('.');
    if (dot != std::string_view::npos && all_digits(version_part.substr(0, dot)) &&
        all_digits(version_part.substr(dot + 1))) {
      return true;
    }
  }
  if (!rest.ends_with(extension)) {
    return false;
  }
  // "damvexkern-test.sh" leaves "-test" and matches by its separator, "damvexkern.sh" leaves
  // nothing and matches too, while "damvexkernel.sh" leaves "el" and is refused.
  const std::string_view middle = rest.substr(0, rest.size() - extension.size());
  return middle.empty() || std::string_view(" ._-").find(middle.front()) != std::string_view::npos;
}

bool is_shell(const std::string& base) {
  const std::string name = to_lower(base);
  return name == "sh" || name == "bash" || name == "dash";
}

// Short options of sh, bash and dash that take the next word as their value ("-o pipefail",
// also at the end of a cluster, "-eo pipefail"), and the long ones of bash.
bool option_takes_value(const std::string& option) {
  if (option == "--rcfile" || option == "--init-file") {
    return true;
  }
  // Reads the last character, so the option must not be empty; the caller passes words of at least
  // two characters.
  return !option.starts_with("--") && (option.back() == 'o' || option.back() == 'O');
}

// Does not return, and the callers count on that: they go on to use the descriptor or report
// success without another check.
[[noreturn]] void lock_setup_failed(const std::string& error) {
  run_guarded([&] {
    journalctl_log("KRITISCH: Prozesssperre konnte nicht eingerichtet werden (" + error +
                       "); Quarnivo-Start wird abgebrochen.",
                   "error");
  });
  end_process(1);
}

std::string path_errno_text(int err, const std::string& path) { return std::string(std::strerror(err)) + ": " + path; }

// 0 when taken, EWOULDBLOCK while another description holds it, else the error.
int try_flock(int fd) {
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    // Both names for a busy lock become one value, so the caller has a single case to wait on.
    return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
}

// Gives an empty string for an empty file or a failed read. The text only enriches the warning;
// the flock alone decides who owns the lock.
std::string read_lock_metadata(int fd) {
  char buf[lock_metadata_bytes];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? trim(repair_utf8(std::string_view(buf, static_cast<std::size_t>(n)))) : std::string();
}

// Call it only with the lock held, since truncating would otherwise wipe the holder's line.
bool write_lock_metadata(int fd) {
  const std::string line = "pid=" + std::to_string(platform().processes.own_pid()) + " version=" + version + "\n";
  // Emptied first, because a shorter line would leave the tail of a longer earlier one behind it.
  if (::ftruncate(fd, 0) != 0) {
    return false;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    // pwrite may take fewer bytes than offered, so each round resumes at the count already
    // written.
    const ssize_t n = ::pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The service's runtime folder: made when the unit did not (a start by hand), and used only while
// it is root's own and nobody else can write it.
bool lock_folder_usable(const std::string& folder) {
  std::error_code ignored;
  // Errors here can be ignored: without the parent, the mkdir below fails and reports the reason.
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return false;
  }
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a proper folder still fails the
  // directory test.
  if (::lstat(folder.c_str(), &st) != 0) {
    return false;
  }
  // The owner must be this process's effective user. Mode 0755 passes, while 0775 has the group
  // write bit set and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // lstat succeeded, so errno is set by hand for the message the caller builds from it.
    errno = EPERM;
    return false;
  }
  return true;
}

// The lock file, opened for writing; one that is not the service's own sealed file, or a link,
// goes first, so that nobody else's file decides whether the controller starts.
UniqueFd open_lock_file(const std::string& path) {
  if (!lock_folder_usable(std::filesystem::path(path).parent_path().string())) {
    return UniqueFd();
  }
  // The first round may have to remove what stands in the way; the second then creates the file
  // afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_CLOEXEC matters for the lock itself: a
    // started command that inherited the descriptor would keep the flock alive after this process
    // has ended.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && sealed_own_file(st)) {
      return fd;
    }
    // The listed errors point to an object at the path that unlinking can clear. Any other error
    // goes back at once with errno intact.
    if (!fd && errno != ELOOP && errno != ENXIO && errno != EWOULDBLOCK) {
      return fd;
    }
    fd.reset();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return UniqueFd();
    }
  }
  errno = EEXIST;
  return UniqueFd();
}

struct FoundInstance {
  int pid;
  std::string cmdline;
  double age_s;
  std::optional<std::string> unit;
};

// The file starts with the uptime followed by a space, where from_chars stops: "5000.25 9000.10"
// gives 5000.25. A failure throws, which ends the start in check_running_damvexkern.
double system_uptime_seconds() {
  const auto text = read_proc_file("", "uptime");
  if (!text) {
    throw std::runtime_error("/proc/uptime nicht lesbar");
  }
  const std::string t = trim(*text);
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end == t.data()) {
    throw std::runtime_error("/proc/uptime unlesbar: " + t);
  }
  return value;
}

std::optional<std::string> system_unit_of(const std::string& pid) {
  for (const auto& path : proc_cgroup_paths(pid)) {
    // "/system.slice/example.service" yields "example.service"; a login session's scope yields
    // nothing, and the report then suggests kill instead of systemctl.
    if (path.find("/system.slice/") != std::string::npos && path.ends_with(".service")) {
      return base_name(path);
    }
  }
  return std::nullopt;
}

std::vector<FoundInstance> find_lockless_instances() {
  // The script or shell that launched this process may match the program name itself, so the own
  // parent chain is left out.
  const std::set<int> lineage = _get_own_process_lineage_pids();
  const double uptime = system_uptime_seconds();
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator(root_path("/proc"))) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    // The whole name must be a number, which drops entries such as "uptime"; one too large for an
    // int is dropped through ec.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && all_digits(name)) {
      pids.push_back(pid);
    }
  }
  // Directory order is not fixed; sorting gives the report ascending PIDs.
  std::sort(pids.begin(), pids.end());
  std::vector<FoundInstance> found;
  for (const int pid : pids) {
    if (lineage.count(pid) != 0) {
      continue;
    }
    const std::string entry = std::to_string(pid);
    if (proc_effective_uid(entry) != 0u) {
      continue;
    }
    const std::vector<std::string> args = proc_cmdline(entry);
    if (args.empty() || !_get_damvex_process_target(args)) {
      continue;
    }
    const auto started = proc_start_seconds(entry);
    if (!started) {
      continue;  // ended meanwhile
    }
    // The age is uptime minus start, both in seconds since boot: uptime 5000 and start 1200 make
    // 3800.
    found.push_back({pid, join_words(args), uptime - *started, system_unit_of(entry)});
  }
  return found;
}

std::string instance_report(const std::vector<FoundInstance>& found) {
  std::vector<std::string> units;
  std::map<std::string, std::vector<const FoundInstance*>> by_unit;
  std::vector<const FoundInstance*> without_unit;
  for (const auto& f : found) {
    if (!f.unit) {
      without_unit.push_back(&f);
      continue;
    }
    // The map sorts by name, so this list keeps the units in the order they were first met.
    if (by_unit.count(*f.unit) == 0) {
      units.push_back(*f.unit);
    }
    by_unit[*f.unit].push_back(&f);
  }
  std::string text = "Es läuft bereits mindestens eine Instanz der damvexkern:\n";
  for (const auto& unit : units) {
    const auto& members = by_unit[unit];
    // The greatest age marks the main process. Each unit has at least one member, and on equal
    // ages the first one, with the lowest PID, wins.
    const FoundInstance* oldest = *std::max_element(
        members.begin(), members.end(), [](const FoundInstance* a, const FoundInstance* b) { return a->age_s < b->age_s; });
    text += "systemd-Unit: " + unit + "\n";
    for (const FoundInstance* f : members) {
      text += "  PID " + std::to_string(f->pid) + ": " + f->cmdline + (f == oldest ? " (Hauptprozess)" : "") + "\n";
    }
    text += "\n";
  }
  if (!without_unit.empty()) {
    text += "Weitere laufende Instanzen (nicht über systemd gestartet):\n";
    for (const FoundInstance* f : without_unit) {
      text += "  PID " + std::to_string(f->pid) + ": " + f->cmdline + "\n";
    }
    text += "\n";
  }
  text += "Beenden der laufenden Instanz(en):";
  for (const auto& unit : units) {
    text += "\n  Sauber stoppen über:  sudo systemctl stop " + unit;
  }
  if (!without_unit.empty()) {
    text += "\n  Hart beenden einzelner PIDs z.B.:";
    for (const FoundInstance* f : without_unit) {
      text += "\n    sudo kill -9 " + std::to_string(f->pid);
    }
    text += "\n  oder alle Instanzen:\n    sudo pkill -f \"damvexkern\"";
  }
  return text;
}

}  // namespace

// Returns only with the lock held; each other outcome ends the process.
bool _acquire_damvex_instance_lock() {
  // A repeated call must stop here: opening the file again would make a second file description,
  // and its flock would collide with the one this process already holds.
  if (instance_lock_fd.load() >= 0) {
    return true;
  }
  const std::string path = root_path(instance_lock_path);
  UniqueFd fd = open_lock_file(path);
  // The message is built from errno as open_lock_file left it, so no other call may come between
  // the two.
  if (!fd) {
    lock_setup_failed(path_errno_text(errno, path));
  }

  Clock& clock = platform().clock;
  // Measured on the monotonic clock, so setting the wall clock neither shortens nor stretches the
  // wait.
  const double deadline = clock.monotonic() + instance_lock_wait_seconds;
  int result = try_flock(fd.get());
  while (result == EWOULDBLOCK && clock.monotonic() < deadline) {
    clock.sleep(std::max(least_retry_seconds, instance_lock_retry_seconds));
    result = try_flock(fd.get());
  }
  // One last attempt after the deadline, for a holder that let go at the very end.
  if (result == EWOULDBLOCK) {
    result = try_flock(fd.get());
  }
  if (result == EWOULDBLOCK) {
    const std::string metadata = read_lock_metadata(fd.get());
    // Closing this descriptor leaves the other instance's lock alone, which belongs to its own
    // file description.
    fd.reset();
    std::string warning =
        "Doppelstart verhindert: Eine Quarnivo-Instanz besitzt nach Ablauf der Wartefrist weiterhin die Prozesssperre.";
    if (!metadata.empty()) {
      warning += " Lockdatei-Metadaten (koennen veraltet sein): " + metadata;
    }
    run_guarded([&] {
      journalctl_log(warning, "warning");
    });
    end_process(exit_code_instance_running);
  }
  if (result != 0) {
    const int err = result;
    fd.reset();
    lock_setup_failed(path_errno_text(err, path));
  }
  if (!write_lock_metadata(fd.get())) {
    // Saved before the reset, since closing the file can change errno.
    const int err = errno;
    fd.reset();
    lock_setup_failed(path_errno_text(err, path));
  }
  // Never closed: the lock ends with the process.
  instance_lock_fd = fd.release();
  return true;
}

// With own PID 900, started by 850 under PID 1, the set is 1, 850 and 900. An unreadable parent
// ends the walk early and leaves the set with what was found so far.
std::set<int> _get_own_process_lineage_pids() {
  std::set<int> lineage;
  int pid = platform().processes.own_pid();
  for (int step = 0; step < lineage_steps; ++step) {
    if (pid <= 0 || lineage.count(pid) != 0) {
      break;
    }
    lineage.insert(pid);
    if (pid == 1) {
      break;
    }
    const auto parent = proc_parent_pid(std::to_string(pid));
    if (!parent) {
      break;
    }
    pid = *parent;
  }
  return lineage;
}

// Returns the word that names the program. For "bash -eo pipefail /opt/damvexkern.sh" the option
// skips two words and the script path matches; "nano damvexkern.sh" gives nothing, as nano is
// neither the program nor a shell.
std::optional<std::string> _get_damvex_process_target(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return std::nullopt;
  }
  if (is_program_name(base_name(argv.front()))) {
    return argv.front();
  }
  // No script interpreter runs the program; a shell may run the program file.
  if (!is_shell(base_name(argv.front()))) {
    return std::nullopt;
  }
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& arg = argv[i];
    // Either word ends the shell's options, so the next one is taken as the script even if it
    // begins with a dash.
    if (arg == "--" || arg == "-") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg.front() != '-') {
      break;
    }
    // Inline code: whatever it names is no instance of its own.
    if (!arg.starts_with("--") && arg.find('c') != std::string::npos) {
      return std::nullopt;
    }
    i += option_takes_value(arg) ? 2 : 1;
  }
  // Only the first word after the options counts; a program name among a script's arguments does
  // not. The index may lie past the end when the last option expected a value.
  if (i < argv.size() && is_program_name(base_name(argv[i]))) {
    return argv[i];
  }
  return std::nullopt;
}

void check_running_damvexkern() {
  try {
    _acquire_damvex_instance_lock();
    // Runs after the lock is taken and looks for instances that the lock cannot reveal, since they
    // do not hold it.
    const std::vector<FoundInstance> found = find_lockless_instances();
    if (found.empty()) {
      return;
    }
    run_guarded([&] {
      journalctl_log(
          "Bereits laufende sperrenlose Quarnivo-Altinstanz erkannt; der neue Start wird beendet. Die aktive Instanz "
          "wird nicht automatisch beendet.",
          "warning");
      journalctl_log(instance_report(found), "warning");
    });
    end_process(exit_code_instance_running);
  } catch (const ProcessEnded&) {
    // Has to pass unchanged; the handler below would turn exit_code_instance_running into exit
    // code 1.
    throw;
  } catch (...) {
    const std::string what = current_exception_text_or("unbekannter Fehler");
    attach_exception();
    run_guarded([&] {
      journalctl_log("KRITISCH: Unerwarteter Fehler in der Instanzpruefung (" + what +
                         "); Quarnivo-Start wird abgebrochen.",
                     "error");
    });
    // A failed search counts as a reason not to start, as it cannot rule out a running instance.
    end_process(1);
  }
}

}  // namespace damvex
