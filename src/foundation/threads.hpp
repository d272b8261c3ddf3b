#pragma once

#include <atomic>

namespace damvex {

// The run flag of every long-running worker thread; the stop sequence clears it.
extern std::atomic<bool> ausfuehrung_hauptprogramm;

}  // namespace damvex
