#include "controller/climate/slow_decrease.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/measurements/minute_table.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "plugs/plug_switching.hpp"

namespace damvex {

int luftfeuchtigkeit_minutenzaehler = 0;
double luftfeuchtigkeit_30_minuten = -1;
double luftfeuchtigkeit_60_minuten = -1;
double referenz_luftentfeuchtung = 0.0;

namespace {

constexpr CallerTag calc_caller{"calc_referenz_luftentfeuchtung"};
constexpr std::string_view step_topic = "[langsam sinkende Luftfeuchtigkeit]: ";
constexpr std::string_view mittelwert_text =
    "berechneter Mittelwert fuer die Senkung der Luftfeuchtigkeit zwischen Minute 30 und 60: ";
constexpr int marke_30 = 30;
constexpr int marke_60 = 60;
constexpr int fenster_ausgewertet = 61;

void calc_log(std::string_view text) { attach_verboselog(text, calc_caller); }
void step_log(std::string_view text) { attach_verboselog(std::string(step_topic) + std::string(text), main_caller); }

std::optional<std::pair<int, double>> read_reference(const std::string& path) {
  try {
    std::string error;
    // Its numbers reach the log and go back into the file: only as the web server's user could read it.
    const std::optional<std::string> text = read_file_for_copy(path, &error);
    if (!text) {
      throw Error("Referenzdatei " + path + " nicht lesbar: " + error);
    }
    return parse_referenz_luftentfeuchtung(*text, path);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception(calc_caller);
    return std::nullopt;
  }
}

std::pair<int, double> stored_reference() {
  std::optional<std::pair<int, double>> werte;
  if (check_file_exists(dateiname_referenz())) {
    werte = read_reference(dateiname_referenz());
  }
  if (!werte && check_file_exists(dateiname_referenz_bak())) {
    werte = read_reference(dateiname_referenz_bak());
  }
  return werte.value_or(std::pair{0, 0.0});
}

// The previous version stays as .bak. The new version is on the card before the main file moves
// and the renames are synced after: a power loss in between must not leave an empty main file,
// which would read as no stored fall while the .bak still holds the learned reference. The web
// server's user can put a folder at either name: it goes aside, where a move would put the file
// into it.
void store_reference(int count, double sum) {
  write_textfile_atomic_keeping_previous(dateiname_referenz(), dateiname_referenz_bak(),
                                         std::to_string(count) + "\n" + float_text(p_round(sum, 1)) + "\n");
  if (const std::optional<std::string> reason = sync_directory(webserver_dateipfad())) {
    throw Error("Referenzdatei " + dateiname_referenz() + " geschrieben, Verzeichnis nicht synchronisiert: " + *reason);
  }
}

// The window's 60-minute mark: the fall is judged against the reference, which it joins first.
void evaluate_window(double h) {
  luftfeuchtigkeit_60_minuten = h;
  step_log("aktuelle Luftfeuchtigkeit " + float_text(h) + "% fuer Referenzauswertung Stand 60 Minuten gemerkt");
  if (h <= referenz_mindestfeuchte) {
    step_log("keine Auswertung zum Zeitpunkt 60 Minuten, da aktuelle Luftfeuchtigkeit <= 60% ist");
    return;
  }
  step_log("überprüfe möglichen Feuchtigkeitseintrag");
  referenz_luftentfeuchtung = calc_referenz_luftentfeuchtung(luftfeuchtigkeit_30_minuten, luftfeuchtigkeit_60_minuten,
                                                             false);
  const double referenz = referenz_luftentfeuchtung;
  if (referenz <= 0) {
    step_log("keine Auswertung möglich");
    return;
  }
  const double differenz = p_round(luftfeuchtigkeit_30_minuten - luftfeuchtigkeit_60_minuten, 2);
  const double stand = p_round(100 / referenz * differenz, 2);
  if (stand < settings()->schwellwert_langsames_sinken_referenzentfeuchtung) {
    sonderbetrieb_feuchtigkeitseintrag_beginnen();
    send_feuchtigkeitseintrags_mail("langsames Sinken der Luftfeuchtigkeit um " + float_text(differenz) +
                                    "% in 60 Minuten");
    step_log("Feuchtigkeitseintrag erkannt. Langsames Sinken der Luftfeuchtigkeit um " + float_text(differenz) +
             "% in 60 Minuten, entspricht " + float_text(stand) + "% vom Referenzwert " + float_text(referenz) + "%");
  } else {
    step_log("kein Feuchtigkeitseintrag erkannt");
  }
}

void follow_window() {
  int& zaehler = luftfeuchtigkeit_minutenzaehler;
  if (zaehler < marke_60) {
    step_log("Auswertungszeitraum seit Einschalten/letzter Geraetestoerung: " + std::to_string(zaehler) + " Minute" +
             std::string(plural_s(zaehler)));
    ++zaehler;
  }
  const double h = minute_at(mittelwert_luftfeuchtigkeit, clock_values().lt_zeitinminuten);
  // A rise above the 30-minute value restarts the second half, also after an evaluated window.
  if (zaehler > marke_30 && h > luftfeuchtigkeit_30_minuten) {
    zaehler = marke_30;
    luftfeuchtigkeit_30_minuten = h;
    step_log("aktuelle Luftfeuchtigkeit " + float_text(h) + "% fuer Referenzauswertung Stand 30 Minuten erneut gemerkt");
  } else if (zaehler == marke_30) {
    luftfeuchtigkeit_30_minuten = h;
    step_log("aktuelle Luftfeuchtigkeit " + float_text(h) + "% fuer Referenzauswertung Stand 30 Minuten gemerkt");
  } else if (zaehler == marke_60) {
    evaluate_window(h);
    zaehler = fenster_ausgewertet;
  }
}

}  // namespace

void luftfeuchtigkeit_messfenster_neu_starten() { luftfeuchtigkeit_minutenzaehler = 0; }

void luftfeuchtigkeit_messfenster_und_marken_neu_starten() {
  luftfeuchtigkeit_30_minuten = -1;
  luftfeuchtigkeit_60_minuten = -1;
  luftfeuchtigkeit_minutenzaehler = 0;
}

std::string dateiname_referenz() { return webserver_dateipfad() + "damvex_referenz.dat"; }
std::string dateiname_referenz_bak() { return webserver_dateipfad() + "damvex_referenz.bak"; }

std::pair<int, double> parse_referenz_luftentfeuchtung(std::string_view text, const std::string& path) {
  // An empty file is what a write cut short by a power loss leaves: the previous version then
  // still holds the learned reference, and reading 0/0 would throw it away.
  if (trim(text).empty()) {
    throw Error("Referenzdatei " + path + " ist leer");
  }
  const std::vector<std::string> lines = split_lines(text);
  const std::string anzahl_text = lines.empty() ? std::string() : trim(lines[0]);
  const std::string summe_text = lines.size() < 2 ? std::string() : trim(lines[1]);
  int anzahl = 0;
  if (!anzahl_text.empty()) {
    const std::optional<int> wert = strict_whole_number(anzahl_text);
    if (!wert || *wert < 0) {
      throw Error("Referenzdatei " + path + ": Zeile 1 ist keine Anzahl");
    }
    anzahl = *wert;
  }
  double summe = 0.0;
  if (!summe_text.empty()) {
    const std::optional<double> wert = parse_decimal(summe_text);
    if (!wert || !std::isfinite(*wert)) {
      throw Error("Referenzdatei " + path + ": Zeile 2 ist keine Dezimalzahl");
    }
    summe = *wert;
  }
  return {anzahl, summe};
}

double calc_referenz_luftentfeuchtung(double humidity_30, double humidity_60, bool read_only) {
  const double differenz = p_round(humidity_30 - humidity_60, 2);
  auto [anzahl, summe] = stored_reference();
  // A count at the top of int has nowhere to go; the reference then stays as it is.
  if (!read_only && differenz >= referenz_mindestdifferenz && anzahl < std::numeric_limits<int>::max()) {
    ++anzahl;
    summe += differenz;
    // A full card fails every evaluated window: told once, until a save gets through again.
    try {
      store_reference(anzahl, summe);
      write_succeeded(calc_caller.name);
      calc_log(std::string(mittelwert_text) + "Differenz " + float_text(differenz) + "% gespeichert");
    } catch (...) {
      rethrow_if_process_ended();
      report_write_failure(calc_caller.name);
    }
  } else if (differenz < referenz_mindestdifferenz) {
    calc_log(std::string(mittelwert_text) + "Differenz der Messwerte " + float_text(differenz) +
             "% ist geringer als 2.0%");
  }
  const double referenz = anzahl >= referenz_mindestanzahl ? p_round(summe / anzahl, 2) : 0.0;
  if (referenz == 0) {
    calc_log(std::string(mittelwert_text) + "noch keine ausreichende Anzahl an Messwerten vorhanden (" +
             std::to_string(anzahl) + " von 3)");
  } else {
    calc_log(std::string(mittelwert_text) + float_text(referenz) + "%");
  }
  return referenz;
}

void slow_decrease_step() {
  if (!relais_status.load() || geraetestoerung_status || !(ad_sensor_detect.load() || ble_sensor_detect.load())) {
    return;
  }
  step_log("starte Auswertung");
  if (erkennung_feuchtigkeitseintrag.load()) {
    luftfeuchtigkeit_minutenzaehler = 0;
    step_log("Feuchtigkeitseintrag bereits erkannt, es erfolgt keine zusätzliche Prüfung");
  } else {
    follow_window();
  }
  step_log("Auswertung abgeschlossen");
}

// ---- transitions for the subsystems below

void referenz_luftentfeuchtung_loeschen() {
  delete_file(dateiname_referenz());
  delete_file(dateiname_referenz_bak());
  referenz_luftentfeuchtung = 0.0;
}

void referenz_luftentfeuchtung_einlesen() { referenz_luftentfeuchtung = calc_referenz_luftentfeuchtung(0, 0, true); }


}  // namespace damvex
