#include "plugs/ble_power_polling.hpp"

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_queue.hpp"

namespace damvex {

std::atomic<bool> ble_leistung_status_thread_running{false};
std::atomic<int> messung_leistungsaufnahme_ble{-1};

// Least form until the plug subsystem exists: there is no power history or switch state yet to
// drop, only the last reading.
void standard_ble_mark_on_requested() {
  messung_leistungsaufnahme_ble = -1;
  attach_verboselog("[Standard BLE Schaltung]: Einschalten angefordert; alte Standard-Messwerte verworfen");
}

// Least form until the plug subsystem exists: there is nothing to poll; it only stays alive.
void ble_leistung_status_thread() { stand_in_thread(ble_leistung_status_thread_running, "ble_leistung_status_thread", &ble_stop_event); }

}  // namespace damvex
