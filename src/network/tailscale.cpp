#include "network/tailscale.hpp"

namespace damvex {

std::atomic<bool> tailscale_status_active{false};

}  // namespace damvex
