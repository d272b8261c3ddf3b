#include "network/time_sync.hpp"

namespace damvex {

// Least form until time synchronisation is built.
void ntp_checksync_thread() {}

}  // namespace damvex
