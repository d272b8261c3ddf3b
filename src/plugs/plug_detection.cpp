#include "plugs/plug_detection.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "foundation/logs/logs.hpp"
#include "foundation/process/progress_file.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_registry.hpp"
#include "plugs/sem6000_protocol.hpp"

namespace damvex {

Event stop_print_points;

namespace {

constexpr std::string_view prefix = "[detect_sem6000]: ";
constexpr double scan_s = 10.0;
// The time a result text stands on the page before the next step.
constexpr double result_shown_s = 1.1;
// The pause after a failed try grows with the try: 3, 6, 9, 12 s.
constexpr double pause_per_try_s = 3.0;
// The dot thread ends within this of its stop; it wakes at once on the stop, so this only bounds
// a thread that could not start.
constexpr double dots_end_within_s = 5.0;

// The dots of one step: the text first, then a dot a second from a thread of its own, until the
// step ends. The thread has ended once `stop` returns, so the step's result text is the only
// writer of the progress file after it.
class ProgressDots {
 public:
  explicit ProgressDots(std::string text) : ended_(std::make_shared<Event>()) {
    stop_print_points.clear();
    writefile_php_check(text);
    // The text stands already; the thread only appends.
    start_thread("print_point_thread", [text = std::move(text), ended = ended_] {
      print_point_thread(text, stop_print_points, 1.0, 1.0);
      ended->set();
    });
  }
  ProgressDots(const ProgressDots&) = delete;
  ProgressDots& operator=(const ProgressDots&) = delete;
  ~ProgressDots() { stop(); }

  void stop() {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    stop_print_points.set();
    if (!ended_->wait(dots_end_within_s)) {
      attach_verboselog(std::string(prefix) + "Fortschrittspunkte enden nicht");
    }
  }

 private:
  std::shared_ptr<Event> ended_;
  bool stopped_ = false;
};

// An address as a progress text shows it: the page reads the file as HTML.
std::string shown_address(const BleDeviceInfo& plug) { return html_escape(_plug_text_for_log(plug.address)); }
// An address as a log line shows it.
std::string logged_address(const BleDeviceInfo& plug) { return _plug_text_for_log(to_upper(plug.address)); }

// Tests one plug until it answers or its tries are used up.
bool answers(const BleDeviceInfo& plug, int tries, std::string_view text_tail) {
  ProgressDots dots("lese Werte für '" + shown_address(plug) + "'" + std::string(text_tail));
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (check_sem6000(&plug)) {
      dots.stop();
      writefile_php_check(" ok");
      pause(result_shown_s);
      return true;
    }
    if (attempt < tries) {
      pause(attempt * pause_per_try_s);
    }
  }
  dots.stop();
  writefile_php_check(" fehlgeschlagen");
  pause(result_shown_s);
  return false;
}

std::string local_now_text() {
  const LocalTime t = platform().clock.local_now();
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute, t.second);
}

// The scan's plugs by upper-cased address (a later result wins) and the addresses in scan order.
struct ScanIndex {
  std::map<std::string, BleDeviceInfo> by_address;
  std::vector<std::string> order;
};

ScanIndex scan_index_of(const std::vector<BleDeviceInfo>& scanned) {
  ScanIndex index;
  for (const BleDeviceInfo& plug : scanned) {
    const std::string key = to_upper(trim(plug.address));
    if (index.by_address.insert_or_assign(key, plug).second) {
      index.order.push_back(key);
    }
  }
  return index;
}

void reset_to_factory_pin(BleDeviceInfo& plug) {
  const int code = ble_device_force_reset_pin(&plug);
  if (code == BLE_OK) {
    plug.pin = SEM6000_FACTORY_PIN();
    attach_verboselog(std::string(prefix) + "PIN-Reset fuer " + logged_address(plug) + " erfolgreich (code=" +
                      std::to_string(code) + ")");
  } else {
    attach_verboselog(std::string(prefix) + "PIN-Reset fuer " + logged_address(plug) + " fehlgeschlagen (code=" +
                      std::to_string(code) + ")");
  }
}

// A role plug still on the factory PIN gets a random one; it keeps its old PIN when that fails.
void give_new_pin(BleDeviceInfo& plug) {
  const std::string pin = trim(plug.pin);
  if (!pin.empty() && pin != SEM6000_FACTORY_PIN()) {
    return;
  }
  const std::optional<std::string> drawn = _new_random_pin();
  if (!drawn) {
    attach_verboselog(std::string(prefix) + "Zufallsquelle liefert keine neue PIN fuer " + logged_address(plug));
    return;
  }
  const int code = ble_device_change_pin(&plug, *drawn);
  if (code != BLE_OK) {
    attach_verboselog(std::string(prefix) + "neue PIN fuer " + logged_address(plug) + " nicht gesetzt (code=" +
                      std::to_string(code) + ")");
  }
}

}  // namespace

std::pair<std::vector<BleDeviceInfo>, std::vector<BleDeviceInfo>> detect_sem6000(bool force_pin_reset) {
  attach_verboselog(std::string(prefix) + "starte Scan (force_pin_reset=" + (force_pin_reset ? "true" : "false") +
                    ")");
  std::vector<BleDeviceInfo> scanned;
  {
    ProgressDots dots("BLE Scanning (ca. 10 Sekunden) ");
    scanned = ble_devicescan(scan_s);
  }
  const ScanIndex heard = scan_index_of(scanned);
  const std::size_t found = heard.order.size();
  writefile_php_check(found == 0 ? std::string("keine SEM-6000 Geräte gefunden")
                                 : std::to_string(found) + (found == 1 ? " Gerät" : " Geräte") + " gefunden");
  pause(result_shown_s);

  Sem6000DeviceFile known = readfile_sem6000();
  std::set<std::string> known_addresses;
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    for (BleDeviceInfo& plug : known.of(role.role)) {
      const std::string key = to_upper(trim(plug.address));
      known_addresses.insert(key);
      if (const auto it = heard.by_address.find(key); it != heard.by_address.end()) {
        plug = _updated_device_from_scan(plug, it->second);
      }
    }
  }
  attach_verboselog(std::string(prefix) + "Scanwerte fuer bekannte Geraete uebernommen (rssi/distance)");

  std::vector<BleDeviceInfo> new_plugs;
  const std::string discovered_at = local_now_text();
  for (const std::string& address : heard.order) {
    if (known_addresses.contains(address)) {
      continue;
    }
    const BleDeviceInfo& scan = heard.by_address.at(address);
    BleDeviceInfo plug;
    plug.address = address;
    plug.name = scan.name;
    plug.pin = SEM6000_FACTORY_PIN();
    plug.rssi = scan.rssi;
    plug.distance_m = scan.rssi ? estimate_distance_from_rssi(static_cast<double>(*scan.rssi)) : std::nullopt;
    plug.comment = discovered_at;
    new_plugs.push_back(std::move(plug));
  }

  constexpr std::string_view role_tail = " (ca. 6 Sekunden) ";
  Sem6000RoleLists result;
  std::vector<BleDeviceInfo> lost_from_roles;
  for (const BleDeviceInfo& plug : known.active_tp) {
    _append_unique_device(answers(plug, 5, role_tail) ? result.active_tp : lost_from_roles, &plug);
  }
  for (const BleDeviceInfo& plug : known.active) {
    _append_unique_device(answers(plug, 5, role_tail) ? result.active : lost_from_roles, &plug);
  }
  std::vector<BleDeviceInfo> passive_answering;
  for (const BleDeviceInfo& plug : known.passive) {
    _append_unique_device(answers(plug, 4, role_tail) ? passive_answering : lost_from_roles, &plug);
  }
  std::vector<BleDeviceInfo> lost_answering;
  std::vector<BleDeviceInfo> still_lost;
  for (const BleDeviceInfo& plug : known.nocommunication) {
    _append_unique_device(answers(plug, 2, " (ca. 20 Sekunden) ") ? lost_answering : still_lost, &plug);
  }
  std::vector<BleDeviceInfo> new_answering;
  std::vector<BleDeviceInfo> new_failing;
  for (BleDeviceInfo& plug : new_plugs) {
    if (force_pin_reset) {
      reset_to_factory_pin(plug);
    }
    _append_unique_device(answers(plug, 2, " ") ? new_answering : new_failing, &plug);
  }

  for (const std::vector<BleDeviceInfo>* part : {&passive_answering, &lost_answering, &new_answering}) {
    result.passive.insert(result.passive.end(), part->begin(), part->end());
  }
  for (const std::vector<BleDeviceInfo>* part : {&lost_from_roles, &still_lost, &new_failing}) {
    result.nocommunication.insert(result.nocommunication.end(), part->begin(), part->end());
  }
  if (result.active.empty() && !result.passive.empty()) {
    result.active.push_back(result.passive.front());
    result.passive.erase(result.passive.begin());
  }
  for (std::vector<BleDeviceInfo>* role : {&result.active_tp, &result.active}) {
    for (BleDeviceInfo& plug : *role) {
      give_new_pin(plug);
    }
  }
  writefile_sem6000(result);
  return {result.active_tp, result.active};
}

}  // namespace damvex
