#include "foundation/mail/mail_status.hpp"

#include <mutex>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/guarded.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {
Guarded<MailStatus> last_status;
// The engine, the support request and the settings reader all write the file.
std::mutex status_file_lock;
}  // namespace

std::string dateiname_realtime_mailtest() { return root_path("/var/www/html/damvex_realtime_mailtest.php"); }

MailStatus last_realtime_mailstatus() { return last_status.get(); }

void reset_realtime_mailstatus() { last_status.set(MailStatus{}); }

// The page is replaced by a rename, never deleted first: a full card keeps the last page up. Every
// status change writes it, so a failure is told once until the page is written again.
void set_realtime_mailstatus(std::string_view kategorie, std::string_view browsertext) {
  constexpr std::string_view writer = "set_realtime_mailstatus";
  run_guarded([&] {
    std::lock_guard lock(status_file_lock);
    last_status.set(MailStatus{std::string(kategorie), std::string(browsertext)});
    const std::string file = dateiname_realtime_mailtest();
    try {
      write_textfile_atomic(file, "<p class=\"" + std::string(kategorie) + "\">" + std::string(browsertext) + "</p>");
      const CommandResult r = chown_file("www-data", file);
      if (r.rc != 0) {
        throw Error("chown www-data fehlgeschlagen fuer " + file + ": " + r.err);
      }
      write_succeeded(writer);
    } catch (...) {
      rethrow_if_process_ended();
      report_write_failure(writer);
    }
  });
}

}  // namespace damvex
