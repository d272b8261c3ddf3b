#include "foundation/process/progress_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/files/write_failures.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

std::string dateiname_realtime_refresh_checkdevice() {
  return root_path("/var/www/html/damvex_realtime_refresh_checkdevice.php");
}

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  const int err = errno;
  throw Error(what + " " + path + ": " + std::strerror(err));
}

void write_or_fail(int fd, std::string_view text, const std::string& path) {
  if (const int err = platform().fs.write(fd, text); err != 0) {
    errno = err;
    fail("Schreiben fehlgeschlagen:", path);
  }
}

// Removes the temporary file however the writer ends, unless it became the progress file.
struct TemporaryFile {
  std::string path;
  bool replaced = false;
  ~TemporaryFile() {
    if (!replaced && !path.empty()) {
      ::unlink(path.c_str());
    }
  }
};

}  // namespace

void writefile_php_check(std::string_view message) {
  const std::string target = dateiname_realtime_refresh_checkdevice();
  const std::filesystem::path web_root = std::filesystem::path(target).parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(web_root, ignored);

  TemporaryFile tmp;
  NewTemporary made = create_temporary_beside(target, 0640);
  if (!made.fd) {
    fail("Temporaere Datei nicht anlegbar:", made.path.empty() ? target : made.path);
  }
  UniqueFd fd = std::move(made.fd);
  tmp.path = made.path;
  // The web server reads the file through its group; nobody else needs to. Through the descriptor:
  // the name lies where the web server's user can swap it.
  if (const int err = platform().fs.change_owner(fd.get(), ":www-data"); err != 0) {
    attach_verboselog("chgrp www-data fehlgeschlagen fuer " + tmp.path + ": " + std::strerror(err));
  }
  write_or_fail(fd.get(), repair_utf8(message), tmp.path);
  if (::close(fd.release()) != 0) {
    fail("Schliessen fehlgeschlagen:", tmp.path);
  }
  const CommandResult r = os_replace_file(tmp.path, target);
  if (r.rc == 0) {
    tmp.replaced = true;
  } else {
    attach_verboselog("os_replace_file fehlgeschlagen: " + r.err);
  }
}

void print_point_thread(std::string base_message, Event& stop_event, double dot_interval_s, double check_interval_s) {
  Clock& clock = platform().clock;
  std::string message = std::move(base_message);
  double due = clock.monotonic() + dot_interval_s;
  while (!stop_event.is_set()) {
    const double left = due - clock.monotonic();
    if (left > 0) {
      stop_event.wait(std::min(left, check_interval_s));
      continue;
    }
    message += '.';
    // A dot that cannot be written is told once; the next one may be.
    run_thread_round("print_point_thread", [&] { writefile_php_check(message); });
    due += dot_interval_s;
  }
}

}  // namespace damvex
