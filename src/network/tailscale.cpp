#include "network/tailscale.hpp"

#include "foundation/process/threads.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> tailscale_status_active{false};
std::atomic<bool> tailscale_install_thread_running{false};
std::atomic<bool> tailscale_stop_thread_running{false};

bool check_tailscale_is_installed() { return platform().processes.find_in_path("tailscale").has_value(); }

bool check_tailscale_status() { return false; }

void tailscale_install_thread() { RunningFlagScope running(tailscale_install_thread_running); }

void tailscale_stop_thread() { RunningFlagScope running(tailscale_stop_thread_running); }

}  // namespace damvex
