/*
 * Gives a test a temporary directory laid out like the device's file system and installs a fake
 * platform over it. Device paths go through path(), which puts them below that directory, so the
 * helpers read and write there and not on the host's own paths. `kept_` is made before the
 * constructor sets process-wide values, and is let go before the fake platform. Commands and
 * file-system calls that change owners are recorded by the fakes and merged by owner_changes().
 */
#include "support/temp_root.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "support/process_state.hpp"

namespace damvex::testing {

TempRoot::TempRoot() : kept_(std::make_unique<KeptProcessState>()) {
  std::string templ = (std::filesystem::temp_directory_path() / "damvex-root-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = templ;
  for (const char* d : {"var/www/html", "home/pi", "etc", "run/lock", "var/log", "tmp", "var/tmp"}) {
    std::filesystem::create_directories(std::filesystem::path(dir_) / d);
  }
  fake_ = std::make_unique<FakePlatform>(dir_);
  // ADD_FAILURE marks the test as failed but lets it run on, so one run can show several
  // unscripted commands.
  fake_->processes.set_unscripted_handler([](const FakeProcesses::Call& call) {
    ADD_FAILURE() << "unscripted command: " << call.text();
  });
  fake_->ble.set_violation_handler([](const std::string& what) { ADD_FAILURE() << "BLE: " << what; });
  fake_->install();
  // The test stands in for the main program, started with the verbose log on (as `-verbose` does).
  main_process_pid = ::getpid();
  verbose_log_flag = true;
}

TempRoot::~TempRoot() {
  kept_.reset();
  fake_.reset();
  // Setting the variable to any value keeps the directory for a look afterwards.
  if (std::getenv("DAMVEX_KEEP_ROOT") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TempRoot::path(std::string_view device_path) const {
  // Joined as text, because std::filesystem's `/` would drop the root before an absolute path.
  // "etc/hosts" and "/etc/hosts" give the same result.
  std::string out = dir_;
  if (device_path.empty() || device_path.front() != '/') {
    out += '/';
  }
  out += device_path;
  return out;
}

void TempRoot::write(std::string_view device_path, std::string_view content) const {
  const std::filesystem::path p = path(device_path);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A missing file reads as empty text; exists() tells the two apart.
std::string TempRoot::read(std::string_view device_path) const {
  std::ifstream in(path(device_path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempRoot::exists(std::string_view device_path) const {
  std::error_code ec;
  // Does not follow links, so a dangling link counts as existing.
  const auto st = std::filesystem::symlink_status(path(device_path), ec);
  return st.type() != std::filesystem::file_type::not_found && st.type() != std::filesystem::file_type::none;
}

std::vector<std::string> TempRoot::queued_mails() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path("/var/www/html"))) {
    const std::string name = e.path().filename().string();
    if (name.rfind("email.", 0) == 0) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified, hence the sort. It goes by text: "email.10" comes before
  // "email.9".
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> TempRoot::temporaries(std::string_view device_folder) const {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form makes a missing folder give an empty list instead of throwing.
  for (std::filesystem::directory_iterator it(path(device_folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (temporary_name_form(name)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void TempRoot::fail_temporaries_of(std::string_view device_path, int err, int times) {
  const std::filesystem::path target(path(device_path));
  // Matches by prefix, as the end of a temporary's name varies: for etc/a.json it is the root's
  // etc/.a.json. with its final dot.
  fs().fail_opens_beginning_with((target.parent_path() / ("." + target.filename().string() + ".")).string(), err,
                                 times);
}

void TempRoot::set_age(std::string_view device_path, double age_s) {
  // The age counts from `clock()`, so moving that clock later changes it. Fractions are cut:
  // 1000.9 less 0.5 is stored as 1000.
  const double wall = std::chrono::duration<double>(clock().wall().time_since_epoch()).count() - age_s;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(wall);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // Sets a link's own times, not its target's. A failed ASSERT leaves only this function; the test
  // goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path(device_path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << device_path;
}

std::vector<TempRoot::OwnerChange> TempRoot::owner_changes() {
  std::vector<OwnerChange> out;
  for (const FakeProcesses::Call& call : runner().calls_of("chown")) {
    const std::vector<std::string> args = call.args();
    if (args.size() >= 2) {
      // The last argument is the path and the one before it the owner, unless that is "--": "pi:pi
      // -- /x" gives owner pi:pi and path /x. Only the last of several paths is recorded.
      out.push_back({args[args.size() - 2] == "--" && args.size() >= 3 ? args[args.size() - 3] : args[args.size() - 2],
                     args.back()});
    }
  }
  // These follow all the commands, so the list is not in order of time across the two sources.
  for (const FakeFileSystem::OwnerChange& change : fs().owner_changes()) {
    out.push_back({change.owner, change.path});
  }
  return out;
}

std::vector<std::string> TempRoot::owners_given(std::string_view device_path) {
  std::vector<std::string> owners;
  for (const OwnerChange& change : owner_changes()) {
    // Compares whole paths, so a recursive change of a parent folder does not count for the files
    // in it.
    if (change.path == path(device_path)) {
      owners.push_back(change.owner);
    }
  }
  return owners;
}

}  // namespace damvex::testing
