#include "foundation/device/browser_presence.hpp"

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> browser_online_erkannt{false};
std::atomic<bool> browser_online_thread_running{false};

std::string dateiname_damvex_browser() { return root_path("/var/www/html/damvex_browser.php"); }
std::string dateiname_browser_online() { return root_path("/var/www/html/browser.dat"); }

void create_damvex_browser() {
  static constexpr const char* seite =
      "<!DOCTYPE html>\n"
      "<html lang=\"de\" xml:lang=\"de\">\n"
      "<?php\n"
      "$datei = fopen(__DIR__ . '/browser.dat', 'w');\n"
      "fwrite($datei, \"The user's IP address is - \" . $_SERVER['REMOTE_ADDR']);\n"
      "fclose($datei);\n"
      "echo 'Datei erzeugt.';\n"
      "?>\n"
      "</html>\n";
  // Once at start: a page that cannot be written (a full card) must not end the start; the page
  // of an earlier start stays.
  try {
    write_textfile_atomic(dateiname_damvex_browser(), seite);
  } catch (const std::exception&) {
    report_write_failure("create_damvex_browser");
  }
}

void browser_online_thread() {
  delete_file(dateiname_browser_online());
  statusdatei_freigeben();
}

void statusdatei_freigeben() { browser_online_erkannt = true; }

}  // namespace damvex
