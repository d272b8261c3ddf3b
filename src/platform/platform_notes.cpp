/*
 * Keeps one process-wide sink behind a mutex and calls a copy of it after the lock is released, so
 * that a sink may itself note or be replaced without a deadlock.
 */
#include "platform/platform_notes.hpp"

#include <mutex>
#include <utility>

namespace damvex {

namespace {

std::mutex sink_mutex;
std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}

}  // namespace

void set_platform_note_sink(std::function<void(const std::string&)> s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

void platform_note(const std::string& line) {
  std::function<void(const std::string&)> s;
  {
    std::lock_guard lock(sink_mutex);
    s = sink();
  }
  if (s) {
    s(line);
  }
}

}  // namespace damvex
