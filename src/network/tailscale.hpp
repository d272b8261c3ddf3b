#pragma once

#include <atomic>

namespace damvex {

// Tailscale remote access is active.
extern std::atomic<bool> tailscale_status_active;

// Running flags of the Tailscale installation and stop threads (the bodies come with remote
// access).
extern std::atomic<bool> tailscale_install_thread_running;
extern std::atomic<bool> tailscale_stop_thread_running;

}  // namespace damvex
