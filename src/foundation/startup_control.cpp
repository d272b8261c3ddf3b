#include "foundation/startup_control.hpp"

namespace damvex {

std::atomic<bool> interactive_session{false};

}  // namespace damvex
