#include "foundation/settings/settings.hpp"

#include "foundation/text/guarded.hpp"

namespace damvex {

namespace {

// A snapshot handed out under a plain mutex. libstdc++'s std::atomic<std::shared_ptr> releases
// its internal lock with relaxed order after a load, so ThreadSanitizer sees a reader's load and
// the next store race; a copy under a mutex is as cheap here and has a plain order.
Guarded<std::shared_ptr<const Settings>>& current() {
  static auto* value = new Guarded<std::shared_ptr<const Settings>>(std::make_shared<const Settings>());
  return *value;
}

Guarded<std::optional<PowerSettingHeld>>& power_held() {
  static auto* value = new Guarded<std::optional<PowerSettingHeld>>();
  return *value;
}

}  // namespace

std::shared_ptr<const Settings> settings() { return current().get(); }

void hold_power_setting_in_memory(std::optional<PowerSettingHeld> held) { power_held().set(held); }

std::optional<PowerSettingHeld> power_setting_held(int in_force) {
  const std::optional<PowerSettingHeld> held = power_held().get();
  return held && held->in_memory == in_force ? held : std::nullopt;
}

int power_setting_to_save(int in_force) {
  return power_held().with([in_force](std::optional<PowerSettingHeld>& held) {
    if (!held) {
      return in_force;
    }
    if (held->in_memory != in_force) {
      held.reset();
      return in_force;
    }
    return held->saved;
  });
}

bool dehumidifier_configured() { return settings()->leistungsaufnahme_entfeuchter_watt > 0; }

ClockMutex& settings_mutex() {
  static auto* mutex = new ClockMutex();
  return *mutex;
}

void change_settings(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(settings_mutex());
  auto copy = std::make_shared<Settings>(*current().get());
  edit(*copy);
  current().set(std::move(copy));
}

}  // namespace damvex
