#pragma once

#include <atomic>

namespace damvex {

extern std::atomic<bool> sendmail_engine_thread_running;

// The mail engine thread's body; runs while `ausfuehrung_hauptprogramm` is set.
void sendmail_engine_thread();

}  // namespace damvex
