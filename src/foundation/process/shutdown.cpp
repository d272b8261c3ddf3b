#include "foundation/process/shutdown.hpp"

#include <memory>

#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "platform/errors.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/threads.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_switching.hpp"

namespace damvex {

std::recursive_mutex shutdown_lock;
std::atomic<bool> shutdown_in_progress{false};
std::atomic<bool> orderly_shutdown_complete{false};
Guarded<ShutdownResult> shutdown_ble_results;

namespace {

std::string yes_no(std::optional<bool> value) {
  if (!value) {
    return "-";
  }
  return *value ? "ja" : "nein";
}

// "<type>: <text>" of the exception being handled.
std::string failure_text() { return current_exception_type_name() + ": " + current_exception_text(); }

// A plug group that cannot be switched off is reported; the stop goes on.
bool switch_group_off(bool detected, bool (*switch_group)(std::string_view, int)) {
  if (!detected) {
    return true;
  }
  try {
    return switch_group("off", 2);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return false;
  }
}

// How long the stop waits for a switch in progress before it drives the relay pin itself.
constexpr double relais_lock_wait_s = 5.0;

// The relay off, through `set_relais` when no other thread holds it. A main loop stalled inside a
// switch must not keep the dehumidifier on through a reboot, so after the wait the pin is driven
// low directly; the stalled switch cannot switch on again, since the stop has begun.
void relay_off() {
  if (lock_relais_within(relais_lock_wait_s)) {
    std::lock_guard lock(relais_lock, std::adopt_lock);
    set_relais(false, false, true);
    return;
  }
  platform().gpio.write(relais_gpio, Level::low);
  relais_status_alt = false;
  attach_verboselog("[shutdown] Relais-Sperre nach 5 s nicht frei; Relais-Pin direkt ausgeschaltet");
}

class InProgress {
 public:
  InProgress() { shutdown_in_progress = true; }
  ~InProgress() { shutdown_in_progress = false; }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
};

}  // namespace

std::string to_string(const ShutdownResult& r) {
  return "tp_off=" + yes_no(r.tp_off) + " standard_off=" + yes_no(r.standard_off) + " relay_off=" + yes_no(r.relay_off) +
         " ble_loop_stopped=" + yes_no(r.ble_loop_stopped);
}

ShutdownResult geraete_und_threads_sicher_beenden() {
  std::lock_guard lock(shutdown_lock);
  if (orderly_shutdown_complete.load()) {
    const ShutdownResult done = shutdown_ble_results.get();
    attach_verboselog("[shutdown] bereits vollständig durchgeführt: " + to_string(done));
    return done;
  }
  InProgress in_progress;
  ble_normal_operations_blocked.set();
  ShutdownResult result;
  attach_verboselog("[shutdown] START – Verbraucher ausschalten, danach Threads und BLE-Loop beenden");

  if (ble_stop_event.is_set()) {
    attach_verboselog(
        "[shutdown] WARNUNG: BLE-Stop war bereits gesetzt; Ausschaltbefehle können nicht mehr gesendet werden");
  } else {
    result.tp_off = switch_group_off(ble_sensor_tp_detect.load(), set_ble_tp_devices);
    result.standard_off = switch_group_off(ble_sensor_detect.load(), set_ble_devices);
  }

  try {
    relay_off();
    result.relay_off = true;
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[shutdown] Relais konnte nicht sicher ausgeschaltet werden: " + failure_text());
  }

  if (ausfuehrung_hauptprogramm.load()) {
    try {
      end_all_threads(current_thread_name(), 20.0);
    } catch (...) {
      rethrow_if_process_ended();
      attach_verboselog("[shutdown] Threads konnten nicht vollständig beendet werden: " + failure_text());
    }
  } else {
    ble_stop_event.set();
  }

  const std::shared_ptr<BleLoop> loop = ble_loop.get();
  if (loop) {
    try {
      result.ble_loop_stopped = loop->stop(8.0);
    } catch (...) {
      rethrow_if_process_ended();
      attach_verboselog("[shutdown] BLE-Loop konnte nicht vollständig beendet werden: " + failure_text());
    }
    ble_loop.set(nullptr);
  } else {
    result.ble_loop_stopped = true;
  }

  shutdown_ble_results.set(result);
  orderly_shutdown_complete = true;
  attach_verboselog("[shutdown] ENDE – Ergebnis " + to_string(result));
  return result;
}

}  // namespace damvex
