#pragma once

#include <cstdint>
#include <optional>

namespace damvex {

// Free space of the root file system in whole kByte (blocks available to unprivileged users);
// none when it cannot be read.
std::optional<std::uint64_t> sdcard_free_kbytes();

}  // namespace damvex
