#pragma once

#include <atomic>
#include <string>

namespace damvex {

// The marker that the browser-presence page writes when a browser requests it.
std::string dateiname_browser_dat();

// The gate of the current-values status file: false at start, opened once, never closed.
extern std::atomic<bool> browser_online_erkannt;
// Listed in the reports; the presence thread is too short-lived to set it.
extern std::atomic<bool> browser_online_thread_running;

// Deletes the marker and opens the gate, without waiting for a browser.
void browser_online_thread();

}  // namespace damvex
