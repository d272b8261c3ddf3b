/*
 * Starts a fixed group of background threads and supplies the data by which a later stop can end
 * them. `program_thread_table` joins the running flags, the rows to wait for and `stop_signals`
 * into one `ThreadTable`; whoever holds that table carries out the stop. The names tie the parts
 * together: a name of the start group is also a row of the stop table and, with `_running`
 * appended, one of the flags. The stop table has further rows for threads that `start_all_threads`
 * does not start.
 */
#include "app/thread_table.hpp"

#include <memory>
#include <optional>
#include <string>

#include "controller/panel/clock_thread.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/sensors/sensor_polling.hpp"
#include "controller/sensors/weather_station.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_engine.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/self_update.hpp"
#include "network/internet_check.hpp"
#include "network/neighbour_discovery.hpp"
#include "network/network_watchdog.hpp"
#include "network/tailscale.hpp"
#include "network/wlan_scan.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"

namespace damvex {

namespace {

// A plain function pointer is enough because these bodies take no arguments, and it lets the group
// be a constexpr array.
struct StartedThread {
  std::string_view name;
  void (*body)();
};

// The BLE loop and the plug worker wait on their own queues, not on the run flag.
void stop_signals() {
  // The events come before the guarded steps, so trouble with the BLE loop or its queue cannot
  // keep them from being set.
  discover_network_stop_event.set();
  internet_check_stop_event.set();
  wlan_scan_stop_event.set();
  programm_update_stop_event.set();
  ble_stop_event.set();
  // The shared_ptr keeps the loop alive during the cancel even if its owner lets go of it
  // meanwhile. The queue has a guard of its own below, so a failed cancel does not cost the worker
  // its wake-up.
  run_guarded([&] {
    if (const std::shared_ptr<BleLoop> loop = ble_loop.get()) {
      loop->cancel_current("shutdown");
    }
  });
  // The empty optional carries no command; it is an entry that brings a worker waiting on the
  // queue back from its wait.
  run_guarded([&] {
    ble_command_queue.put(std::nullopt);
  });
}

}  // namespace

// Rows run without a gap from 6 to 20, one per thread. `tailscale_stop_thread` and
// `update_localtime_thread` have a running flag below but no row here.
const std::vector<ThreadStopRow> END_ALL_THREADS_TABLE = {
    {"ble_leistung_status_thread", 6},   {"ble_worker_thread", 7},        {"browser_online_thread", 8},
    {"check_internet_online_thread", 9}, {"wlan_scan_thread", 10},        {"discover_network_thread", 11},
    {"led_watchdog_thread", 12},         {"messdaten_empfangen_thread", 13}, {"netzwerk_watchdog_thread", 14},
    {"programm_update_thread", 15},      {"sendmail_engine_thread", 16},  {"sensor_abfragen_thread", 17},
    {"system_watchdog_thread", 18},      {"tailscale_install_thread", 19}, {"tasten_thread", 20},
};

// The flags go in as pointers, so the stop reads their state when it looks, not when the table was
// built.
ThreadTable program_thread_table() {
  return ThreadTable{
      .running_flags =
          {
              {"ble_leistung_status_thread_running", &ble_leistung_status_thread_running},
              {"ble_worker_thread_running", &ble_worker_thread_running},
              {"browser_online_thread_running", &browser_online_thread_running},
              {"check_internet_online_thread_running", &check_internet_online_thread_running},
              {"wlan_scan_thread_running", &wlan_scan_thread_running},
              {"discover_network_thread_running", &discover_network_thread_running},
              {"led_watchdog_thread_running", &led_watchdog_thread_running},
              {"messdaten_empfangen_thread_running", &messdaten_empfangen_thread_running},
              {"netzwerk_watchdog_thread_running", &netzwerk_watchdog_thread_running},
              {"programm_update_thread_running", &programm_update_thread_running},
              {"sendmail_engine_thread_running", &sendmail_engine_thread_running},
              {"sensor_abfragen_thread_running", &sensor_abfragen_thread_running},
              {"system_watchdog_thread_running", &system_watchdog_thread_running},
              {"tailscale_install_thread_running", &tailscale_install_thread_running},
              {"tailscale_stop_thread_running", &tailscale_stop_thread_running},
              {"tasten_thread_running", &tasten_thread_running},
              {"update_localtime_thread_running", &update_localtime_thread_running},
          },
      .stop_rows = END_ALL_THREADS_TABLE,
      .stop_signals = stop_signals,
  };
}

void start_all_threads() {
  static constexpr StartedThread group[] = {
      {"netzwerk_watchdog_thread", netzwerk_watchdog_thread},
      {"wlan_scan_thread", wlan_scan_thread},
      {"sendmail_engine_thread", sendmail_engine_thread},
      {"programm_update_thread", programm_update_thread},
      {"browser_online_thread", browser_online_thread},
      {"discover_network_thread", discover_network_thread},
      {"ble_worker_thread", ble_worker_thread},
      {"ble_leistung_status_thread", ble_leistung_status_thread},
      {"system_watchdog_thread", system_watchdog_thread},
  };
  // The log line precedes the start, so after a failed start the last name logged is that of the
  // thread concerned.
  for (const StartedThread& t : group) {
    attach_verboselog("starte " + std::string(t.name));
    start_thread(std::string(t.name), t.body);
  }
  attach_verboselog("alle Hintergrund-Threads gestartet");
}

}  // namespace damvex
