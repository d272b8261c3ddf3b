/*
 * Holds the start flag, already true before any thread is started.
 */
#include "app/program_state.hpp"

namespace damvex {

std::atomic<bool> programmstart{true};

}  // namespace damvex
