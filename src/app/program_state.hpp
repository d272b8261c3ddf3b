#pragma once

#include <atomic>

namespace damvex {

// True from the program start until the start pass of the minute loop has ended: readers of the
// settings take values without their run-time side effects while it is set.
extern std::atomic<bool> programmstart;

}  // namespace damvex
