// Files of the web root read by the root service: the log search over planted log files, with the
// search text from the web command, and the watchdog's marker whose first line goes to the boot
// log. The first byte chooses; for the search, a NUL parts the text from the file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/files/log_search.hpp"
#include "foundation/startup/startup_control.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("log files", [&] {
    if (data[0] % 2 == 0) {
      const std::size_t cut = text.find('\0');
      std::string wanted(text.substr(0, cut));
      wanted = utf8_prefix(repair_utf8(wanted), 500);
      if (wanted.empty()) {
        wanted = "x";
      }
      root.write("/var/log/damvex/a.log", cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
      const auto before = root.snapshot();
      search_in_files(root.path("/var/log/damvex"), "*.log", wanted, 100);
      if (const std::string changed = changed_outside(before, root.snapshot(), {"/var/www/html/", "/var/log/damvex/.", "/tmp/"}); !changed.empty()) {
        fuzz_fail("the log search: " + changed);
      }
    } else {
      root.write("/var/www/html/reboot_alive.dat", text);
      if (const auto message = detect_boot_message_from_watchdog_marker(root.path("/var/www/html/reboot_alive.dat"))) {
        if (message->find('\n') != std::string::npos) {
          fuzz_fail("the marker's message breaks the boot log's line");
        }
      }
    }
  });
  return 0;
}
