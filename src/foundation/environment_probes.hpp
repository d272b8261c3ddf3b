#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace damvex {

// Free space of the root file system in whole kByte (blocks available to unprivileged users);
// none when it cannot be read.
std::optional<std::uint64_t> sdcard_free_kbytes();

// This is a test installation: the ends exit instead of rebooting or powering off. False until
// the start-up's probe sets it.
extern std::atomic<bool> beta_environment_flag;

}  // namespace damvex
