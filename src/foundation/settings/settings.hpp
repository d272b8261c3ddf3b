#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "foundation/process/clock_mutex.hpp"
#include "foundation/settings/setting_sanitizers.hpp"

namespace damvex {

// Built-in values that stand in the defaults below; the mail engine compares the placeholders
// of the mail account with these same constants ("not configured").
inline constexpr const char* self_url_root_default = "http://quarnivo.local/";
inline constexpr const char* ntp_server_ip_default = "de.pool.ntp.org";
inline constexpr const char* email_empfaenger_default = "empfaenger@domain.xy";
inline constexpr const char* email_sender_default = "absender@domain.xy";
inline constexpr const char* email_smtp_server_default = "smtp.domain.xy";
inline constexpr const char* email_sender_user_default = "smtp_benutzername";
inline constexpr const char* email_sender_password_default = "************";
inline constexpr const char* openweather_zip_default = "10115";
inline constexpr const char* openweather_cityname_default = "Berlin";

// The value of `leistungsaufnahme_entfeuchter_watt` that means the dehumidifiers hang on SEM6000
// plugs; 0 means no dehumidifier (room monitor), any other value is a fixed power in watts.
inline constexpr int leistung_ble_watt = 6000;

// The number of persisted settings.
inline constexpr int setting_count = 56;

// Every setting at the display position of its own number.
constexpr std::array<int, setting_count> default_positionen() {
  std::array<int, setting_count> positions{};
  for (int i = 0; i < setting_count; ++i) {
    positions[static_cast<std::size_t>(i)] = i + 1;
  }
  return positions;
}

// The 56 persisted settings (numbered as in the settings file, 001 to 056), their boolean twins
// and the values derived from them. One record, read as a consistent snapshot by every thread.
struct Settings {
  std::string geraetename_html = "Quarnivo";                          // 001
  std::string standort_html = "Standort";                             // 002
  std::string self_url_root = self_url_root_default;                  // 003
  std::string self_ip = "127.0.0.1";                                  // 004
  std::string wlan_ssid;                                              // 005
  std::string wlan_psk;                                               // 006 (secret)
  std::string ntp_server_ip = ntp_server_ip_default;                  // 007
  int messdaten_tcp_port = 1;                                         // 008
  std::string webserver_outdoor;                                      // 009
  int messdaten_dateianzahl_max = 10;                                 // 010
  int leistungsaufnahme_entfeuchter_watt = 175;                       // 011
  int dhtSensorTyp = 22;                                              // 012
  double korrektur_luftfeuchtigkeit = 0.0;                            // 013
  int maximale_luftfeuchtigkeit = 55;                                 // 014
  int sonderschaltung_automatisch_entfeuchten = 120;                  // 015
  int minimale_luftfeuchtigkeit = 35;                                 // 016
  int sonderschaltung_entfeuchtet = 90;                               // 017
  double minimaler_taupunkt = 4.5;                                    // 018
  double taupunkt_hysterese = 4;                                      // 019
  int sonderschaltung_taupunkt = 240;                                 // 020
  int plomvar_dauer_inminuten = 120;                                  // 021
  double plomvar_wassergehalt = 0.02;                                 // 022
  int sonderschaltung_plomvar = 720;                                  // 023
  int maximale_luftfeuchtigkeit_alarm = 90;                           // 024
  int minimale_luftfeuchtigkeit_alarm = 10;                           // 025
  double maximale_temperatur_alarm = 45;                              // 026
  double minimale_temperatur_alarm = 2;                               // 027
  int entfeuchter_enteisung_anzahl_schwellwert = 10;                  // 028
  int tageseinschaltzeit_schwellwert = 180;                           // 029
  double taupunktdifferenz_schwellwert = 7.1;                         // 030
  std::string remote_luftentfeuchter_hostname;                        // 031
  double feuchtigkeitseintrag_steigung_wassergehalt = 0.25;           // 032
  int auswertungszeitraum_steigung_steigend = 10;                     // 033
  double schwellwert_luftfeuchtigkeit = 6.0;                          // 034
  int schwellwert_langsames_sinken_referenzentfeuchtung = 40;         // 035
  double wassergehalt_steigung_absolut = 0.15;                        // 036
  int wassergehalt_steigung_intervall = 30;                           // 037
  std::string email_benachrichtigung = "ja";                          // 038
  std::string email_empfaenger = email_empfaenger_default;            // 039
  std::string email_sender = email_sender_default;                    // 040
  std::string email_smtp_server = email_smtp_server_default;          // 041
  std::string email_sender_user = email_sender_user_default;          // 042
  std::string email_sender_password = email_sender_password_default;  // 043 (secret)
  int email_smtp_port = 25;                                           // 044
  std::string email_smtp_ssl = "nein";                                // 045
  std::string backup_host_active = "nein";                            // 046
  std::string backup_host;                                            // 047
  std::string backup_protocol_name = "sftp";                          // 048
  int backup_protocol_port = 22;                                      // 049
  std::string backup_username = "nv";                                 // 050
  std::string backup_password = "nv";                                 // 051 (secret)
  std::string backup_root_folder = "/";                               // 052
  std::string backup_delete_remote_files = "nein";                    // 053
  std::string tailscale_remote_zeit = "01:00:00";                     // 054
  std::string led_dark_mode = "nein";                                 // 055
  std::string verbose_log = "nein";                                   // 056

  // Boolean twins of the yes/no settings ("ja"). The verbose log's twin `verbose_log_flag` is
  // the logs' own process-wide flag, which the derivation sets.
  bool email_benachrichtigung_flag = true;
  bool email_smtp_ssl_flag = false;
  bool backup_host_active_flag = false;
  bool backup_delete_remote_files_flag = false;
  bool led_dark_mode_flag = false;
  // Set by the command-line switch `-verbose`: the verbose log stays on whatever 056 says.
  bool verbose_log_flag_override = false;

  // Display positions on the settings page, by setting number; the system stores and checks them
  // but does not use them otherwise.
  std::array<int, setting_count> positionen = default_positionen();
  int anzahl_config_variablen = setting_count;
  int& position(int nummer) { return positionen.at(static_cast<std::size_t>(nummer - 1)); }
  int position(int nummer) const { return positionen.at(static_cast<std::size_t>(nummer - 1)); }

  // By setting number: a decimal setting keeps the text of its default ("4" for 019) until it is
  // first read.
  std::array<bool, setting_count> read_since_start{};

  // Derived on every read (`derive_config_values`); before the first read from the defaults.
  int tailscale_remotedauer_tage = 1;
  int tailscale_remotedauer_stunden = 0;
  int tailscale_remotedauer_minuten = 0;
  std::string url_outdoor = "aktualwerte_outdoor.dat";
  std::string leistungsaufnahme_entfeuchter_watt_html = "175.0";
  std::string self_html = std::string(self_url_root_default) + "damvexkern.php";
  std::string self_html_damvex_png =
      std::string(self_url_root_default) + "damvex_grafik.php?image=damvex&output=file&grafikanzahl=0";
  std::string self_html_temperatur_png =
      std::string(self_url_root_default) + "damvex_grafik.php?image=temperatur&output=file&grafikanzahl=0";
  std::string self_html_wasserdampf_png =
      std::string(self_url_root_default) + "damvex_grafik.php?image=wasserdampf&output=file&grafikanzahl=0";
  std::string self_html_leistung_png =
      std::string(self_url_root_default) + "damvex_grafik.php?image=leistung&output=file&grafikanzahl=0";
  std::string ProgrammErrLogFileLink = std::string(self_url_root_default) + "damvex_logviewer.php?file=damvex_err.log";
  std::string BootLogFileLink = std::string(self_url_root_default) + "damvex_logviewer.php?file=bootlog.log";

  // The OpenWeather place, kept in 008 and 009 while no port or neighbour URL is set there.
  std::string openweather_countrycode = "DE";
  std::string openweather_zip = openweather_zip_default;
  std::string openweather_cityname = openweather_cityname_default;
};

// The current settings; a snapshot that never changes under the reader.
std::shared_ptr<const Settings> settings();
// Whether the current settings name a dehumidifier (`leistungsaufnahme_entfeuchter_watt` above 0),
// not a room monitor only.
bool dehumidifier_configured();

// Serialises every change of the settings and every save of the settings file, whoever does it.
// Re-entrant, so that a read may save inside itself.
ClockMutex& settings_mutex();

// Copies the current settings, lets `edit` change the copy and publishes it, all under
// `settings_mutex()`.
void change_settings(const std::function<void(Settings&)>& edit);

// A power setting (11) that holds in memory only: while the value in force is `in_memory`, every
// save writes `saved` in its place, whoever saves (the plugs' 175 while no plug has a role must
// not end plug mode, 6000, in the file). Once another value is in force, the hold ends. None ends
// it at once. A read of the settings takes `saved` as the hold's own value, since the file holds it
// and the settings page sends back what the file holds; any other value of the page is the owner's
// and ends the hold.
struct PowerSettingHeld {
  int in_memory = 0;
  int saved = 0;
};
void hold_power_setting_in_memory(std::optional<PowerSettingHeld> held);
// The hold that stands while `in_force` is in force; none when none does.
std::optional<PowerSettingHeld> power_setting_held(int in_force);
// The value of setting 11 that a save writes for the value in force.
int power_setting_to_save(int in_force);

}  // namespace damvex
