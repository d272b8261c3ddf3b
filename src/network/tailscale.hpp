#pragma once

#include <atomic>

namespace damvex {

// Tailscale remote access is active.
extern std::atomic<bool> tailscale_status_active;

// Running flags of the Tailscale installation and stop threads (the bodies come with remote
// access).
extern std::atomic<bool> tailscale_install_thread_running;
extern std::atomic<bool> tailscale_stop_thread_running;

// The Tailscale client is installed (its command is found).
bool check_tailscale_is_installed();
// Remote access is active. Until remote access is built it is never active.
bool check_tailscale_status();

// The installation thread and the stop thread at the end of the time limit. Until remote access is
// built they end at once.
void tailscale_install_thread();
void tailscale_stop_thread();

}  // namespace damvex
