#pragma once

#include <atomic>

namespace damvex {

// Tailscale remote access is active.
extern std::atomic<bool> tailscale_status_active;

}  // namespace damvex
