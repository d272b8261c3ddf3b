#include "foundation/mail/mail_status.hpp"

#include <mutex>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/guarded.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {
Guarded<MailStatus> last_status;
// The engine, the support request and the settings reader all write the file.
std::mutex status_file_lock;
}  // namespace

std::string dateiname_realtime_mailtest() { return root_path("/var/www/html/damvex_realtime_mailtest.php"); }

MailStatus last_realtime_mailstatus() { return last_status.get(); }

void reset_realtime_mailstatus() { last_status.set(MailStatus{}); }

void set_realtime_mailstatus(std::string_view kategorie, std::string_view browsertext) {
  run_logged([&] {
    std::lock_guard lock(status_file_lock);
    last_status.set(MailStatus{std::string(kategorie), std::string(browsertext)});
    const std::string file = dateiname_realtime_mailtest();
    delete_file(file);
    write_textfile_atomic(file, "<p class=\"" + std::string(kategorie) + "\">" + std::string(browsertext) + "</p>");
    const CommandResult r = chown_file("www-data", file);
    if (r.rc != 0) {
      throw Error("chown www-data fehlgeschlagen fuer " + file + ": " + r.err);
    }
  });
}

}  // namespace damvex
