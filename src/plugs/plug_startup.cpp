#include "plugs/plug_startup.hpp"

#include <filesystem>
#include <memory>

#include "controller/climate/slow_decrease.hpp"
#include "controller/switching/device_off.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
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

namespace {

constexpr std::string_view raummonitor_text = "Kein Luftentfeuchter konfiguriert. Der Betrieb erfolgt als Raummonitor.";
constexpr std::string_view ersteinrichtung_text = "Ersteinrichtung des Quarnivo erfolgt.";

std::string dateiname_adwandler_detect() { return webserver_dateipfad() + "damvex_adwandler_detect.dat"; }

// A marker for the front end; a full card must not stop the start for it.
void write_marker(const std::string& path, std::string_view text) {
  try {
    write_synced_file(path, text);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
  }
}

// The graphs of water vapour and energy show nothing without a dehumidifier: their suppression
// files carry the reason.
void write_graph_deny_files(std::string_view text) {
  for (const char* name : {"grafik_wasserdampf.deny", "grafik_energie.deny"}) {
    write_marker(webserver_dateipfad() + name, text);
  }
}

}  // namespace

void init_leistungsmessung_startup() {
  ad_sensor_detect = false;
  ble_sensor_detect = false;
  ble_sensor_tp_detect = false;
  const int watt = settings()->leistungsaufnahme_entfeuchter_watt;
  if (watt <= 0) {
    write_graph_deny_files(raummonitor_text);
    attach_bootlog(raummonitor_text);
    journalctl_log(raummonitor_text);
    return;
  }
  std::error_code ec;
  std::filesystem::remove(dateiname_adwandler_detect(), ec);
  if (aktuelle_scheinleistung_va() >= 0) {
    ad_sensor_detect = true;
    constexpr std::string_view erkannt = "AD-Wandler: interner Sensor zur Ueberwachung und Leistungsmessung erkannt.";
    attach_bootlog(erkannt);
    journalctl_log(erkannt);
    write_marker(dateiname_adwandler_detect(), ersteinrichtung_text);
    readfile_leistungskalibrierung();
  }
  // Until the plugs are built, plug mode without a current sensor finds no meter.
  if (ad_sensor_detect.load() || watt != leistung_ble_watt) {
    const auto [minute, when] = read_device_off();
    relais_schaltzeit = minute;
    relais_device_off_dt.set(when);
    referenz_luftentfeuchtung = calc_referenz_luftentfeuchtung(0, 0, true);
  }
}

}  // namespace damvex
