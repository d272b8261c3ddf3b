#include "network/tailscale.hpp"

namespace damvex {

std::atomic<bool> tailscale_status_active{false};
std::atomic<bool> tailscale_install_thread_running{false};
std::atomic<bool> tailscale_stop_thread_running{false};

}  // namespace damvex
