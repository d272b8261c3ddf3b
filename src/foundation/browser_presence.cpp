/*
 * Clears a leftover browser marker from the web root, then sets a shared flag to true; the flag
 * does not depend on a browser.
 */
#include "foundation/browser_presence.hpp"

#include "foundation/file_helpers.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> browser_online_erkannt{false};
std::atomic<bool> browser_online_thread_running{false};

std::string dateiname_browser_dat() { return root_path("/var/www/html/browser.dat"); }

void browser_online_thread() {
  delete_file(dateiname_browser_dat());
  browser_online_erkannt = true;
}

}  // namespace damvex
