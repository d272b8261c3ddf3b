#include "controller/relay.hpp"

#include "controller/switching_table.hpp"
#include "foundation/logs.hpp"
#include "foundation/shutdown.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"
#include "plugs/plug_switching.hpp"

namespace damvex {

std::mutex relais_lock;

// Least form: the pin, the applied state and the plug order. The device-off record, the tank,
// the power calibration and the on-period state come with the switching rules.
void set_relais(bool demand, bool queue_ble, bool) {
  std::lock_guard lock(relais_lock);
  // The stop may run on another thread while the main loop goes on; a minute pass inside its
  // waits must not switch the dehumidifier on again behind it.
  if (demand && (shutdown_in_progress.load() || orderly_shutdown_complete.load())) {
    attach_verboselog("Einschalten abgelehnt: das Programm wird beendet");
    return;
  }
  if (demand == relais_status_alt.load()) {
    return;
  }
  relais_status_alt = demand;
  if (!demand) {
    if (queue_ble && ble_worker_thread_running.load() && ble_sensor_detect.load()) {
      queue_normal_ble_command({"Standard", "off", "Relais Status - Entfeuchter ausschalten"});
    }
    platform().gpio.write(relais_gpio, Level::low);
    attach_verboselog("Entfeuchter wurde ausgeschaltet");
  } else {
    platform().gpio.write(relais_gpio, Level::high);
    if (queue_ble && ble_sensor_detect.load()) {
      queue_normal_ble_command({"Standard", "on", "Relais Status - Entfeuchter einschalten"});
    }
    attach_verboselog("Entfeuchter wurde eingeschaltet");
  }
}

}  // namespace damvex
