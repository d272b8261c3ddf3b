#pragma once

#include <atomic>

namespace damvex {

// Started from a terminal: journal lines go to the console and the status screen is drawn.
extern std::atomic<bool> interactive_session;

}  // namespace damvex
