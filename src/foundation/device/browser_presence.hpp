#pragma once

#include <atomic>
#include <string>

// The browser-presence page of the web root and the gate of the status file.

namespace damvex {

// The page that a browser requests (damvex_browser.php) and the marker it writes (browser.dat),
// in the web root. The system never reads the marker; it deletes it.
std::string dateiname_damvex_browser();
std::string dateiname_browser_online();

// The gate of the current-values status file: false at start, opened once, never closed. While
// it is closed `writefile_dat` writes no file.
extern std::atomic<bool> browser_online_erkannt;
// Opens the gate.
void statusdatei_freigeben();

// Writes the browser-presence page: requested, it writes the client's address into the marker
// beside it and answers "Datei erzeugt.". A page that cannot be written is told and keeps the
// previous one.
void create_damvex_browser();

// Listed in the reports; the presence thread is too short-lived to set it.
extern std::atomic<bool> browser_online_thread_running;

// The presence thread: deletes the marker and opens the gate at once, without waiting for a
// browser.
void browser_online_thread();

}  // namespace damvex
