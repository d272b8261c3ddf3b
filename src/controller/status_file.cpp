/*
 * Renders the device's live state of one minute as fixed text lines and swaps them in as the
 * status file. writefile_dat drives the pass: it fetches the outdoor values from the configured
 * source, feeds them to the outdoor statistics, has aktualwerte_text collect the values that other
 * controller parts keep up to date, and replaces the file through a temporary one. A line's
 * position is its meaning to the reader, so entries may change their text but not their place.
 */
#include "controller/status_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/outdoor_statistics.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/sensors/outdoor_values.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/device/version.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "network/internet_check.hpp"
#include "network/neighbour_discovery.hpp"
#include "network/tailscale.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> ble_error{false};

std::string dateiname_aktualwerte() { return root_path("/var/www/html/aktualwerte.dat"); }

namespace {

constexpr std::string_view status_tag = "[Aktualwerte Datei]: ";
constexpr std::string_view max_hinweis = " &deg; <sup><small><font color=\"red\">max</font></small></sup>";
constexpr std::string_view min_hinweis = " &deg; <sub><small><font color=\"blue\">min</font></small></sub>";

// Every line of the writer carries its name, whichever helper writes it.
void status_log(std::string_view text) {
  attach_verboselog(std::string(status_tag) + std::string(text), CallerTag{"writefile_dat"});
}

std::string wert_oder_nv(std::optional<double> value) { return value ? float_text(*value) : "n/v"; }
// Humidity is no optional here: -1 stands for a missing value. The exact comparison works because
// a double holds -1 without rounding.
std::string feuchte_oder_nv(double value) { return value == -1 ? "n/v" : float_text(value); }

// The front end reads the file by line position: a line break inside a value (an SSID, a
// service's message, a reverse-DNS name) would shift every later line.
std::string eine_zeile(std::string text) {
  // Each break character becomes one blank, so a CR LF pair leaves two blanks, which
  // blank_paare_ersetzen later turns into non-breaking ones.
  for (char& c : text) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return text;
}

// Every pair of blanks, counted from the left without overlap.
std::string blank_paare_ersetzen(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  // Three blanks give one replaced pair and one plain blank. A blank at a line's end and one at
  // the next line's start are no pair, since the line break lies between them.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') {
      out += "&nbsp;&nbsp;";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The outdoor values of this call from the configured source.
OutdoorValues aussenwerte_holen(const Settings& s) {
  // A set webserver_outdoor selects the local sources, the weather station before the neighbour's
  // URL; an empty one selects OpenWeather.
  if (!s.webserver_outdoor.empty()) {
    const WifiOutdoorValues station = wifi_outdoor_values.get();
    // The temperature alone decides whether the station counts as a source. If only its humidity
    // is missing, the station is still used and the humidity becomes -1.
    if (station.wifi_temperatur_out) {
      OutdoorValues values{.temperatur = station.wifi_temperatur_out,
                           .luftfeuchtigkeit = station.wifi_luftfeuchtigkeit_out.value_or(-1)};
      status_log("Aussentemperatur (WiFi Wetterstation) = " + wert_oder_nv(values.temperatur) + " C");
      status_log("Aussenluftfeuchtigkeit (WiFi Wetterstation) = " + feuchte_oder_nv(values.luftfeuchtigkeit) + "%");
      return values;
    }
    return fetch_damvex_outdoor_values(s.url_outdoor);
  }
  OutdoorValues values = fetch_openweather_outdoor_values(s.openweather_zip, s.openweather_cityname,
                                                          s.openweather_countrycode, openweather_apikey());
  // The settings are changed only when the service names another city, not at every fetch. The
  // snapshot in s keeps the old name for the rest of this pass.
  if (values.cityname != s.openweather_cityname) {
    change_settings([&](Settings& next) { next.openweather_cityname = values.cityname; });
  }
  // The message is handed on before it is tested, so an "err" is passed on as well.
  openweather_meldung_uebernehmen(values.message);
  if (values.message != "err") {
    status_log("Aussentemperatur (OpenWeather) = " + wert_oder_nv(values.temperatur) + " C");
    status_log("Aussenluftfeuchtigkeit (OpenWeather) = " + feuchte_oder_nv(values.luftfeuchtigkeit) + "%");
  } else {
    status_log("unbekannter Fehler bei online Abfrage OpenWeather");
  }
  return values;
}

// Line 4: the dew point against the room temperature less the margin and, with a dehumidifier,
// against the minimum dew point.
std::string taupunkt_zeile(double td, double temperatur, const Settings& s, std::optional<double> aussentemperatur) {
  // With a room at 20.0 degrees and a margin of 3.0 the limit is 17.0, and a dew point of exactly
  // 17.0 already counts as too high.
  const double max = temperatur - s.taupunkt_hysterese;
  // The comparisons below use the unrounded values, the texts rounded ones: 16.996 against a limit
  // of 17.0 prints as 17.00 and still shows as below it.
  const std::string td_text = fmt::format("{:4.2f}", td);
  const std::string max_text = fmt::format("{:4.1f}", max) + std::string(max_hinweis);
  std::string zeile;
  // A rated power of 0 W means that no dehumidifier is configured, so the minimum dew point has no
  // part in the line.
  if (s.leistungsaufnahme_entfeuchter_watt == 0) {
    if (td >= max) {
      zeile = "<b> " + td_text + " &deg;  &ge;  " + max_text + " (!)</b>";
    } else {
      zeile = "<b> " + td_text + " &deg;</b>  <  " + max_text;
    }
  } else {
    const double min = s.minimaler_taupunkt;
    const std::string min_text = fmt::format("{:4.1f}", min) + std::string(min_hinweis);
    // Reaching the minimum exactly counts as reached, just as at the upper limit.
    if (min >= td) {
      zeile = "<b> " + min_text + " (</b><font color=\"green\">&dArr;</font><b>)  &ge;  " + td_text +
              " &deg;</b>  <  " + max_text;
    } else if (td < max) {
      zeile = " " + min_text + "  <  <b>" + td_text + " &deg;</b>  <  " + max_text;
    } else {
      zeile = " " + min_text + "  <  <b>" + td_text + " &deg;  &ge;  " + max_text + " (!)</b>";
    }
  }
  if (aussentemperatur) {
    zeile += "<font color=\"#464646\">  <small>(TF<sub>80</sub>: " + fixed_decimals(tf80_temperatur, 1) +
             "&nbsp;&deg;)</small></font>";
  }
  return zeile;
}

// Line 31.
std::string aussen_zeile(std::optional<double> aussentemperatur, bool openweather) {
  std::string zeile = "<font color=\"#464646\">(";
  if (aussentemperatur) {
    zeile += fmt::format("{:2.1f}", *aussentemperatur) + "&deg;";
  } else if (openweather) {
    // The service's message is foreign text and is escaped in full, so that markup in it cannot
    // alter the page.
    zeile += "<font color=\"#ff0000\"><small>" + html_escape(openweather_message);
  } else {
    zeile += "n/v";
  }
  zeile += " <font color=\"#03c8fd\"><sup><small>out</small></sup><font color=\"#464646\">)</font>";
  return zeile;
}

std::string fusszeile() {
  std::string zeile = copyright_html().get();
  if (verbose_log_flag) {
    zeile += verbose_log_html;
  }
  if (tailscale_status_active) {
    zeile += tailscale_remotezugriff_html;
  }
  return zeile;
}

std::string aktualwerte_text(const Settings& s, long m, std::optional<double> aussentemperatur) {
  const double temperatur = minute_at(dhtSensorTemperatur, m);
  const std::vector<std::string> zeilen{
      fmt::format("{:4.1f}", luftfeuchtigkeit_der_minute(m)),
      fmt::format("{:4.2f}", minute_at(mittelwert_luftfeuchtigkeit, m)),
      fmt::format("{:4.1f}", temperatur),
      taupunkt_zeile(minute_at(taupunkt, m), temperatur, s, aussentemperatur),
      minute_at(schalttabelle_inminuten, m) == 0 ? std::string("aus") : "<B>EIN</B>" + remote_entfeuchtung_html.get(),
      relais_dauer_html,
      messdauer_absolut_html,
      messung_leistungsaufnahme_entfeuchter_watt_html,
      leistungsaufnahme_entfeuchter_durchschnitt_html,
      leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html,
      messdauer_absolut_html,
      minimale_luftfeuchtigkeit_absolut_html,
      maximale_luftfeuchtigkeit_absolut_html,
      minimale_temperatur_absolut_html,
      maximale_temperatur_absolut_html,
      taupunkt_html,
      automatik_name_html,
      automatik_wert_html,
      geraetestoerung_name_html,
      geraetestoerung_wert_html,
      plomvar_name_html,
      plomvar_wert_html,
      // The owner's texts, which the settings page lets through with their markup characters.
      escape_html_text(s.geraetename_html),
      escape_html_text(s.standort_html),
      sensor_zeitstempel_verbose.get(),
      fusszeile(),
      minimale_luftfeuchtigkeit_einschaltperiode_html,
      s.leistungsaufnahme_entfeuchter_watt_html,
      wlan_qualitaet_html,
      wlan_info_html,
      aussen_zeile(aussentemperatur, s.webserver_outdoor.empty()),
      leistungsaufnahme_entfeuchter_gesamt_kwh_html,
      html_escape(kleinerer_nachbar_ip_hostname.get()),
      html_escape(self_ip_hostname.get()),
      html_escape(groesserer_nachbar_ip_hostname.get()),
      internet_connectivity ? "online" : "offline",
      escape_html_text(s.ntp_server_ip),
      ble_error ? "bluetooth_false" : "bluetooth_true",
      s.leistungsaufnahme_entfeuchter_watt == leistung_ble_watt ? "bluetooth_adapter" : "local",
  };
  std::string text;
  for (const std::string& zeile : zeilen) {
    // Breaks are removed from the value before the line's own break is added, so the number of
    // lines equals the number of entries whatever the values contain.
    text += eine_zeile(zeile);
    text += '\n';
  }
  return blank_paare_ersetzen(repair_utf8(text));
}

}  // namespace

void writefile_dat(bool led_tasten_override) {
  status_log("wird generiert");
  if (!led_tasten_override) {
    wlanactivity_led_set(true);
  }
  // The minute is taken before the fetch, so the room values stay those of one minute even if the
  // fetch runs into the next.
  const long m = clock_values().lt_zeitinminuten;
  const std::shared_ptr<const Settings> s = settings();
  const OutdoorValues aussen = aussenwerte_holen(*s);
  if (!led_tasten_override) {
    wlanactivity_led_set(false);
  }
  // Without a temperature the statistics keep their state. They are updated before the text is
  // built and ahead of the browser gate, so they go on while nobody looks at the page.
  if (aussen.temperatur) {
    aussenstatistik_fortschreiben(*aussen.temperatur, minute_at(dhtSensorTemperatur, m), *s);
  }
  const std::string text = aktualwerte_text(*s, m, aussen.temperatur);
  // The gate saves only the writing of the file; the fetch, the statistics and the text are done
  // by now.
  if (!browser_online_erkannt) {
    return;
  }
  std::string tmp;
  try {
    // The new text is written in full beside the target first, so a reader of the status file does
    // not meet a half-written one.
    tmp = write_temporary_beside(dateiname_aktualwerte(), text);
  } catch (const std::exception&) {
    // tmp is still empty here, as the call threw before giving a path, so there is nothing to
    // remove by name.
    report_write_failure("writefile_dat");
    return;
  }
  // The replace reports its failure through rc, not through the catch above. Only rc 0 counts as a
  // successful write.
  const CommandResult r = os_replace_file(tmp, dateiname_aktualwerte());
  if (r.rc == 0) {
    status_log("erfolgreich erstellt");
    write_succeeded("writefile_dat");
  } else {
    // The old status file stays in use, and the temporary file would otherwise be left beside it.
    remove_temporary(tmp);
    status_log("Fehler bei Replace rc=" + std::to_string(r.rc) + " err=" + r.err + " out=" + r.out);
  }
}

}  // namespace damvex
