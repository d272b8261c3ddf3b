#include "maintenance/program_update.hpp"

namespace damvex {

// Least form until the self-update exists: nothing is staged.
std::atomic<bool> programm_update_flag{false};

}  // namespace damvex
