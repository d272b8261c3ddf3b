/*
 * Keeps the settings as an immutable snapshot behind an atomic pointer: readers load it without
 * the mutex, while a change edits a copy and then stores it.
 */
#include "foundation/settings.hpp"

#include <atomic>

namespace damvex {

namespace {

std::atomic<std::shared_ptr<const Settings>>& current() {
  static auto* value = new std::atomic<std::shared_ptr<const Settings>>(std::make_shared<const Settings>());
  return *value;
}

}  // namespace

std::shared_ptr<const Settings> settings() { return current().load(); }

std::recursive_mutex& settings_mutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

void change_settings(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(settings_mutex());
  auto copy = std::make_shared<Settings>(*current().load());
  // An edit that throws leaves the old snapshot in force.
  edit(*copy);
  current().store(std::move(copy));
}

}  // namespace damvex
