#include "foundation/threads.hpp"

namespace damvex {

// True from the start, so that `pause` works before the start-up sets it.
std::atomic<bool> ausfuehrung_hauptprogramm{true};

}  // namespace damvex
