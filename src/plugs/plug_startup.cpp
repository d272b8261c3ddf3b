#include "plugs/plug_startup.hpp"

#include <filesystem>
#include <memory>

#include "controller/switching/device_off.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_switching.hpp"

namespace damvex {

Guarded<std::string> bluetooth_interface{std::string("hci0")};
Guarded<std::string> ble_os_status;
std::atomic<bool> ble_ready{false};

std::string detect_bluetooth_interface() {
  std::error_code ec;
  std::filesystem::directory_iterator it(root_path("/sys/class/bluetooth"), ec);
  std::string first;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("hci", 0) == 0 && (first.empty() || name < first)) {
      first = name;
    }
  }
  return first.empty() ? "hci0" : first;
}

std::string ensure_bluetooth_powered(CommandRunnerFunction, bool) { return "OK"; }

bool init_ble_loop_if_possible(const std::string& ble_os_status) {
  if (ble_os_status != "OK" || ble_stop_event.is_set()) {
    return false;
  }
  ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
  return true;
}

void convert_sem6000_legacy_to_json() {}

void init_leistungsmessung_startup() {
  ad_sensor_detect = false;
  ble_sensor_detect = false;
  ble_sensor_tp_detect = false;
  const int watt = settings()->leistungsaufnahme_entfeuchter_watt;
  // A fixed power: the last switch-off still tells the running times where the last run ended.
  if (watt > 0 && watt != leistung_ble_watt) {
    const auto [minute, when] = read_device_off();
    relais_schaltzeit = minute;
    relais_device_off_dt.set(when);
  }
}

}  // namespace damvex
