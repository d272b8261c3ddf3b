#include "controller/button_actions.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/climate/economy_pause.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/status_file.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/session_facts.hpp"
#include "maintenance/data_reset.hpp"
#include "platform/platform.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

namespace {

constexpr double lamp_step_s = 1.0;

void button_log(std::string_view text) { attach_verboselog(text, main_caller); }

int current_minute() { return clock_values().lt_zeitinminuten; }

// The outputs' farewell before the end: the relay off, a second later the given pins lit for a
// second.
void lamp_signal(const std::vector<int>& pins) {
  set_relais(false);
  pause(lamp_step_s);
  Gpio& gpio = platform().gpio;
  for (int pin : pins) {
    gpio.write(pin, Level::high);
  }
  pause(lamp_step_s);
  for (int pin : pins) {
    gpio.write(pin, Level::low);
  }
}

// The minute tables are the current day's once one of its minutes has been measured. Before the
// start pass's minute they are still empty (today's day file is read after the button's step),
// and at 00:00:00 the day change has not run yet: they hold the day before, which the day file of
// the new day must not take over, and the day change would then rebuild the switching table over
// the button's. Action 1 waits for the minute pass of the same cycle, which puts them in place;
// after a 23:59 pass that ran into 00:00 the values stand under 1439 with no pass due before
// 00:01, and action 1 waits for that one. The tables' day counts as well, for a clock that moved
// on to a later day between two passes.
bool tabellen_des_tages(int now, int zuletzt_gemessen) {
  return zuletzt_gemessen >= 0 && zuletzt_gemessen <= now && minutentabellen_von_heute();
}

struct Kurvenstart {
  double luftfeuchtigkeit;
  double wassergehalt;
};

// The newest measured mean humidity and water content. In the first second of a minute the
// current minute has no values yet (its pass follows the button's step), and at 00:00:00 the
// newest are those of minute 1439 of the day before, also when the pass of 23:59 ran into 00:00
// and marked minute 0 as done; a curve started from a minute's empty 0 would make every later
// value a rise. None before any minute was measured: action 2 then waits for the start pass's
// minute.
std::optional<Kurvenstart> neueste_messwerte(int zuletzt_gemessen) {
  if (zuletzt_gemessen < 0) {
    return std::nullopt;
  }
  const double h = p_round(minute_at(mittelwert_luftfeuchtigkeit, zuletzt_gemessen), 2);
  const double wc = p_round(minute_at(mittelwert_wassergehalt, zuletzt_gemessen), 2);
  if (!(h > 0) || !(wc > 0)) {
    return std::nullopt;
  }
  return Kurvenstart{h, wc};
}

// Action 1: the dehumidifier on or off for the rest of the day, against whatever the rules and
// the timetable said.
void ein_ausschalten(int zuletzt_gemessen) {
  const int now = current_minute();
  if (!tabellen_des_tages(now, zuletzt_gemessen)) {
    return;
  }
  button_log("[Tastendruck]: 1 (ein- oder ausschalten)");
  tastenaktion_erledigt();
  if (minute_at(schalttabelle_inminuten, now) == 0) {
    set_schalttabelle(true, minutes_per_day, false);
    plomvar_zwangspause_beenden();
    zwangspause_aufheben();
    led_status_clear(LED_STATUS_FORCED_PAUSE | LED_STATUS_PLOMVAR);
  } else {
    set_schalttabelle(false, minutes_per_day, false);
    uebertrag_verwerfen();
    led_status_set(LED_STATUS_FORCED_PAUSE);
    zwangspause_durch_taste_bis_tagesende(now);
    reset_other_status_lines();
  }
  clear_timetable_release();
  schaltzeiten_anzeigen();
  set_relais(minute_at(schalttabelle_inminuten, now) != 0);
  writefile_dat(true);
  writefile_csv();
  writefile_min_max(minute_at(dhtSensorLuftfeuchtigkeit, now), minute_at(dhtSensorTemperatur, now));
}

// Action 2: the owner emptied the water tank.
void wassertank_geleert(int zuletzt_gemessen) {
  const std::optional<Kurvenstart> werte = neueste_messwerte(zuletzt_gemessen);
  if (!werte) {
    return;
  }
  button_log("[Tastendruck]: 2 (Wassertank manuell geleert)");
  tastenaktion_erledigt();
  if (geraetestoerung_status) {
    button_log("manuelle Leerung Wassertank erkannt, aktualisiere Fuellstandsberechnung");
    report_to_tank_tracker([](FillScoreTracker& t) { t.on_tank_emptied({{"reason", "initial_empty_confirmed"}}); });
  } else {
    button_log("manuelle vorzeitige Leerung Wassertank erkannt, verwerfe Fuellstandsberechnung");
    report_to_tank_tracker(
        [](FillScoreTracker& t) { t.on_tank_manually_emptied({{"reason", "user_pressed_reset"}}); });
  }
  wassertank_fuellstand_aktualisieren();

  const int now = current_minute();
  einschaltperiode_neu_starten(
      now, {.luftfeuchtigkeit = werte->luftfeuchtigkeit, .wassergehalt = werte->wassergehalt, .laufzeit = true});

  if (led_status_has(LED_STATUS_FAULT)) {
    geraetestoerung_beenden(GeraetestoerungEnde::taste_tank_geleert, now, werte->wassergehalt);
  }
}

// Action 3: power off.
[[noreturn]] void ausschalten() {
  button_log("[Tastendruck]: 3 (Geraet ausschalten)");
  lamp_signal({ledwatchdog_gpio, wlanactivity_gpio});
  attach_bootlog("Das System wird heruntergefahren.");
  copyright_html().set(copyright_default_html() + std::string(warte_auf_geraeteneustart_html));
  writefile_dat(true);
  geraete_und_threads_sicher_beenden();
  // The power-off waits in a shell of its own that outlives this process, which ends at once.
  const std::string shutdown_command = usercontext_is_root.load() ? "shutdown -h 0" : "sudo shutdown -h 0";
  run_cmd({"/bin/bash", "-l", "-c", "sleep 5; " + shutdown_command}, {.detached = true});
  system_exit();
}

// Action 4: back to the factory settings.
[[noreturn]] void werkseinstellungen() {
  button_log("[Tastendruck]: 4 (Geraet auf Werkseinstellungen zuruecksetzen)");
  // The relay pin too: the dehumidifier runs for that second.
  lamp_signal({ledwatchdog_gpio, wlanactivity_gpio, relais_gpio});
  geraete_und_threads_sicher_beenden();
  reset_to_factory_default();
  system_reboot();
}

}  // namespace

bool tasten_aktion_bedienbar(int raumwerte_minute) {
  switch (taste_aktion.load()) {
    case 1:
      return tabellen_des_tages(current_minute(), raumwerte_minute);
    case 2:
      return neueste_messwerte(raumwerte_minute).has_value();
    default:
      return true;
  }
}

void tasten_aktion_ausfuehren(int raumwerte_minute) {
  switch (taste_aktion.load()) {
    case 1:
      ein_ausschalten(raumwerte_minute);
      break;
    case 2:
      wassertank_geleert(raumwerte_minute);
      break;
    case 3:
      ausschalten();
    case 4:
      werkseinstellungen();
    default:
      break;
  }
}

}  // namespace damvex
