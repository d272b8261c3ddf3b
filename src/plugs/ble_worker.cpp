#include "plugs/ble_worker.hpp"

#include <array>
#include <source_location>
#include <string>
#include <string_view>

#include "foundation/files/write_failures.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_switching.hpp"

namespace damvex {

std::atomic<bool> ble_worker_thread_running{false};

namespace {

constexpr std::string_view p = "[ble_worker_thread]: ";
constexpr int worker_max_retry = 5;

struct GroupSwitch {
  std::string_view group;
  bool (*switch_group)(std::string_view action, int max_retry, bool gated, bool* any_switched);
};
constexpr std::array<GroupSwitch, 2> group_switches{{
    {"Standard", set_ble_devices},
    {"TP", set_ble_tp_devices},
}};

void worker_log(const std::string& text, std::source_location where = std::source_location::current()) {
  attach_verboselog(std::string(p) + text, where);
}

void carry_out(const BleCommandItem& item) {
  try {
    if (!ble_normal_work_allowed() || !ausfuehrung_hauptprogramm.load()) {
      worker_log("Stop aktiv -> verwerfe Item: " + to_string(item));
      return;
    }
    worker_log("Verarbeite {" + item.group + "} -> '" + item.action + "' wegen ['" + item.reason +
               "'] (Warteschlange: " + std::to_string(ble_command_queue.size()) + ")");
    for (const GroupSwitch& g : group_switches) {
      if (g.group == item.group) {
        // Gated: an order under way when the stop begins must not undo the stop's switch-off.
        bool any = false;
        const bool detected = item.group == "Standard" && ble_sensor_detect.load();
        const bool ok = g.switch_group(item.action, worker_max_retry, true, &any);
        if (detected) {
          // One plug of the group that is gone leaves the others' switching and power good: the
          // group is on once any plug is; it is off only once every plug is.
          const bool off = _normalize_ble_switch_action(item.action) == "off";
          standard_ble_mark_switch_result(item.action, off ? ok : any);
        }
        // A plug left on against its group's rule: one that moved to the other group, or one an
        // order under way when a plug set came switched on from the lists before it.
        switch_off_plugs_not_wanted(item.group, worker_max_retry, true);
        return;
      }
    }
    worker_log("Fehler - Unbekannter Typ \"" + item.group + "\"");
  } catch (...) {
    rethrow_if_process_ended();
    worker_log("Kritischer Fehler: " + current_failure_text());
  }
}

}  // namespace

void ble_worker_thread() {
  RunningFlagScope running(ble_worker_thread_running);
  worker_log("gestartet");
  bool ending = false;
  while (!ending && ausfuehrung_hauptprogramm.load()) {
    heartbeat_kick("ble_worker_thread");
    bool carried = false;
    // What escapes a round is told once and the next order comes: an ended worker would leave
    // every later switching of the plugs undone until the watchdog's reboot.
    const bool ran = run_thread_round("ble_worker_thread", [&] {
      BleQueueEntry entry;
      if (!ble_command_queue.get(entry, ble_worker_queue_wait_s)) {
        if (ble_stop_event.is_set()) {
          worker_log("Stop-Event erkannt (Queue leer/timeout) -> beende");
          ending = true;
        }
        return;
      }
      if (!entry) {
        worker_log("Stop-Signal empfangen");
        ending = true;
        return;
      }
      carried = true;
      carry_out(*entry);
    });
    if (!ending && (carried || !ran) && !ble_stop_event.is_set()) {
      ble_stop_event.wait(ble_worker_item_pause_s);
    }
  }
  worker_log("beendet");
}

}  // namespace damvex
