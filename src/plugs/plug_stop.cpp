#include "plugs/plug_stop.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "foundation/logs/logs.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_recovery.hpp"
#include "plugs/plug_switching.hpp"

namespace damvex {

namespace {

// A plug group that cannot be switched off is reported; the stop goes on.
bool switch_group_off(bool detected, bool (*switch_group)(std::string_view, int, bool, bool*)) {
  if (!detected) {
    return true;
  }
  try {
    // Ungated: the stop's own switch-off is the one order that runs after the gate closed.
    return switch_group("off", stop_switch_off_attempts, false, nullptr);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return false;
  }
}

}  // namespace

void block_normal_ble_operations() { ble_normal_operations_blocked.set(); }

std::pair<std::optional<bool>, std::optional<bool>> switch_plugs_off_for_stop() {
  // A repair of the adapter under way ends first: none may power-cycle it after the "off".
  if (!end_ble_recovery_for_stop()) {
    attach_verboselog("[shutdown] WARNUNG: Bluetooth-Recovery nach " + fixed_decimals(ble_recovery_stop_wait_s, 0) +
                      " s nicht beendet; Verbraucher werden trotzdem ausgeschaltet");
  }
  if (ble_stop_event.is_set()) {
    attach_verboselog(
        "[shutdown] WARNUNG: BLE-Stop war bereits gesetzt; Ausschaltbefehle können nicht mehr gesendet werden");
    return {};
  }
  const bool tp_off = switch_group_off(ble_sensor_tp_detect.load(), set_ble_tp_devices);
  const bool standard_off = switch_group_off(ble_sensor_detect.load(), set_ble_devices);
  // A plug that left its role while on counts with the dehumidifier plugs, which it fed.
  bool outside_off = false;
  run_logged([&] {
    outside_off = switch_off_plugs_outside_roles(stop_switch_off_attempts, false);
  });
  return {tp_off, standard_off && outside_off};
}

void set_ble_stop() { ble_stop_event.set(); }

bool stop_ble_loop_for_stop() {
  const std::shared_ptr<BleLoop> loop = ble_loop.get();
  if (!loop) {
    return true;
  }
  bool stopped = false;
  try {
    stopped = loop->stop(ble_loop_stop_timeout_s);
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[shutdown] BLE-Loop konnte nicht vollständig beendet werden: " + current_failure_text());
  }
  ble_loop_entfernen();
  return stopped;
}

}  // namespace damvex
