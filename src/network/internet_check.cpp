#include "network/internet_check.hpp"

namespace damvex {

// Least form until the internet check exists: offline.
std::atomic<bool> internet_connectivity{false};

}  // namespace damvex
