/*
 * Asks the platform's file system anew at each call; no value is cached here.
 */
#include "foundation/environment_probes.hpp"

#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> beta_environment_flag{false};

std::optional<std::uint64_t> sdcard_free_kbytes() { return platform().fs.free_kbytes(root_path("/")); }

}  // namespace damvex
