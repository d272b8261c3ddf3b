#include <atomic>

namespace damvex {

// Stand-in until the logs define their verbose-log switch; delete this file when they do.
std::atomic<bool> verbose_log_flag{false};

}  // namespace damvex
