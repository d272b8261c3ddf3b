#include "network/internet_check.hpp"

namespace damvex {

std::atomic<bool> internet_connectivity{false};

}  // namespace damvex
