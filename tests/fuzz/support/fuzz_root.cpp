/*
 * Gives the fuzz targets a throwaway directory that stands in for the device's file system, and
 * the checks that turn a broken rule into an abort. The first `get` silences standard output,
 * binds the subsystems and builds the one root; a target then calls `reset`, writes its input
 * under device paths and runs a reader. Snapshots taken before and after a reader go to
 * `changed_outside`, which names the first file touched beyond the allowed prefixes. The
 * directory, the settings and the fake platform are shared by the whole process, so state lasts
 * from one input to the next until `reset` clears it.
 */
#include "fuzz/support/fuzz_root.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "app/bindings.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/json_writer.hpp"

namespace damvex::fuzzing {

namespace fs = std::filesystem;

namespace {

constexpr const char* device_folders[] = {"var/www/html", "home/pi", "etc", "run/lock", "var/log", "tmp"};

// A finding aborts the process before it can remove its root: the roots of processes that have
// ended go first, so that a long fuzz run does not fill the memory.
void remove_roots_of_ended_processes(const fs::path& base) {
  std::error_code ec;
  // With the error code, a base that cannot be opened gives an end iterator and the loop does
  // nothing.
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("damvex-fuzz-", 0) != 0) {
      continue;
    }
    // The prefix is 12 characters long, so "damvex-fuzz-4711-aB3dE9" has its next dash at 16 and
    // yields 16 - 12 = 4 characters, "4711". A name without that dash yields its whole rest, which
    // the digit test below then judges.
    const std::string pid = name.substr(12, name.find('-', 12) - 12);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (!fs::exists(fs::path("/proc") / pid, ec)) {
      fs::remove_all(entry.path(), ec);
    }
  }
}

std::string make_root_dir() {
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                            ? fs::path("/dev/shm")
                            : fs::temp_directory_path();
  remove_roots_of_ended_processes(base);
  // `mkdtemp` replaces the six X in place, so the name must be a mutable string. The process id in
  // it is what a later process looks up under /proc.
  std::string templ = (base / ("damvex-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return templ;
}

}  // namespace

FuzzRoot& FuzzRoot::get() {
  // Held by a pointer that is never deleted, so the object is still there when the exit handler
  // calls `get` again.
  static FuzzRoot* root = [] {
    // The console copy of every log line would cost more than most readers; the logs stay in the
    // root, and libFuzzer reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
      std::perror("stdout");
    }
    bind_subsystems();
    auto* r = new FuzzRoot();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(get().dir(), ec);
    });
    return r;
  }();
  return *root;
}

// The order matters: the platform is built over `dir_`, and `reset` uses both `fake_` and `dir_`,
// so it comes last.
FuzzRoot::FuzzRoot() : dir_(make_root_dir()) {
  fake_ = std::make_unique<FakePlatform>(dir_);
  fake_->processes.set_file_tools_in_process();
  fake_->install();
  main_process_pid = ::getpid();
  reset();
}

void FuzzRoot::reset() {
  // The runner records every call: kept over a fuzz run, the record alone grows without end.
  fake_->processes.clear_calls();
  std::error_code ec;
  // Removes what lies in the root but keeps the root itself, whose path the fake platform was
  // given.
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    fs::remove_all(entry.path(), ec);
  }
  for (const char* d : device_folders) {
    fs::create_directories(fs::path(dir_) / d, ec);
  }
  change_settings([](Settings& s) {
    s = Settings{};
    s.verbose_log_flag_override = true;
  });
  verbose_log_flag = true;
}

std::string FuzzRoot::path(std::string_view device_path) const {
  std::string out = dir_;
  // "etc/hostname" and "/etc/hostname" both end up as the same file below the root.
  if (device_path.empty() || device_path.front() != '/') {
    out += '/';
  }
  out += device_path;
  return out;
}

void FuzzRoot::write(std::string_view device_path, std::string_view content) const {
  const fs::path p = path(device_path);
  std::error_code ec;
  // Makes missing parents, so a target can write below /proc, which is not among the usual
  // folders.
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::optional<std::string> FuzzRoot::read(std::string_view device_path) const {
  std::ifstream in(path(device_path), std::ios::binary);
  // A file that cannot be opened gives nullopt, which keeps it apart from an empty file, read as
  // "".
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> FuzzRoot::snapshot() const {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Cutting off the root leaves the leading slash, so the keys have the form `changed_outside`
    // compares with its prefixes, such as "/etc/hostname".
    const std::string device_path = it->path().string().substr(dir_.size());
    // Links are tested first because `is_regular_file` follows them and would record the target's
    // content instead.
    if (it->is_symlink(ec)) {
      files[device_path] = "-> " + fs::read_symlink(it->path(), ec).string();
    } else if (it->is_regular_file(ec)) {
      files[device_path] = read(device_path).value_or("");
    }
  }
  return files;
}

bool is_json_object_text(std::string_view text) {
  try {
    return parse_json(text).is_object();
  } catch (...) {
    return false;
  }
}

void fuzz_fail(std::string_view what) {
  // A string_view need not end in a NUL, so its length is passed as the precision.
  std::fprintf(stderr, "FUZZ FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

std::string changed_outside(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after,
                            std::initializer_list<std::string_view> allowed) {
  const auto is_allowed = [&](const std::string& device_path) {
    for (std::string_view a : allowed) {
      // A plain prefix test: "/var/log/" allows "/var/log/a" but not "/var/logs/a", hence the
      // closing slash for folders.
      if (device_path.rfind(a, 0) == 0) {
        return true;
      }
    }
    return false;
  };
  for (const auto& [name, content] : before) {
    const auto it = after.find(name);
    if (!is_allowed(name) && (it == after.end() || it->second != content)) {
      return name + (it == after.end() ? " removed" : " changed");
    }
  }
  // Only names new in `after` matter here; the first pass has already compared the files known
  // before.
  for (const auto& [name, content] : after) {
    if (!is_allowed(name) && before.count(name) == 0) {
      return name + " created";
    }
  }
  return {};
}

}  // namespace damvex::fuzzing
