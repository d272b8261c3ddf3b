#include "controller/switching/device_fault.hpp"

#include "foundation/files/file_helpers.hpp"
#include "foundation/settings/config_document.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

std::string geraetestoerung_name_html;
std::string geraetestoerung_wert_html;

bool geraetestoerung_status = false;
int geraetestoerung_dauer = 0;
std::atomic<bool> geraetestoerung_verifikation_aktiv{false};
std::atomic<int> geraetestoerung_verifikation_fault_streak{0};
std::atomic<bool> geraetestoerung_verifikation_bestaetigt{false};
std::atomic<int> geraetestoerung_clear_streak{0};
bool geraetestoerung_voller_behaelter_geprueft = false;

std::string geraetestoerung_wert_normal_html() {
  return "n/v   ( " + std::string(wassertank_icon_html) + " " + fuellstand_wassertank_prozent_html.get() + " )";
}

std::string dateiname_geraetestoerung() { return webserver_dateipfad() + "geraetestoerung.dat"; }
std::string dateiname_geraetestoerung_bak() { return webserver_dateipfad() + "geraetestoerung.bak"; }

void deletefile_geraetestoerung() {
  delete_file(dateiname_geraetestoerung());
  delete_file(dateiname_geraetestoerung_bak());
}

// Least forms until the fault detection is built.
std::pair<int, int> readfile_geraetestoerung() { return {0, 0}; }

void device_fault_step() {}

}  // namespace damvex
