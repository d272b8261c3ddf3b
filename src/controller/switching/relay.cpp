#include "controller/switching/relay.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "controller/panel/led_status.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/device_off.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/switching_hooks.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"
#include "plugs/plug_switching.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

ClockMutex relais_lock;
Guarded<LocalDateTime> relais_ausschaltzeit;
Guarded<std::optional<double>> relais_ausschaltzeit_monotonic;

namespace {

// The state column of the console's switching line.
constexpr int console_row = 6;
constexpr int console_run_time_column = 36;

std::string local_date_time_text(LocalDateTime t) {
  // As the original program printed its date-times: the fraction only when there is one.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::microseconds> tod{t - day};
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (tod.subseconds().count() != 0) {
    text += fmt::format(".{:06}", tod.subseconds().count());
  }
  return text;
}

void show_run_start() {
  locate("(seit 00h." + std::string(color::BLUE) + "00m" + std::string(color::END) + ")", console_run_time_column,
         console_row);
}

// Drives the relay on, unless a stop began meanwhile (possibly on another thread): the stop
// switches it off for good.
bool drive_on() {
  if (relay_stop_begun()) {
    attach_verboselog("Einschalten abgelehnt: das Programm wird beendet");
    return false;
  }
  platform().gpio.write(relais_gpio, Level::high);
  return true;
}

void switch_off(bool queue_ble) {
  feuchtigkeitseintrag_einschaltreferenz_verwerfen();
  geraetestoerung_verifikation_beenden();

  save_device_off();

  // Also for a plug that left its role while on: the switch-off reaches it.
  if (queue_ble && ble_worker_thread_running.load() && ble_switch_off_order_needed()) {
    queue_normal_ble_command({"Standard", "off", "Relais Status - Entfeuchter ausschalten"});
  }
  platform().gpio.write(relais_gpio, Level::low);
  attach_verboselog("Entfeuchter wurde ausgeschaltet");

  const LocalDateTime now = platform().clock.local_now().naive();
  relais_ausschaltzeit.set(now);
  relais_ausschaltzeit_monotonic.set(platform().clock.monotonic());
  attach_verboselog("merke letzte Ausschaltzeit: " + local_date_time_text(now));
  if (ausfuehrung_hauptprogramm.load()) {
    show_run_start();
  }
  remote_markierung_beenden();
  if (plomvar_sperre_beenden()) {
    attach_verboselog("setze Plomvar Sperrzeit auf 0 Minuten");
  }

  // The pin is low before the tracker hears of it: a failure from here on leaves the relay off.
  // A tracker busy beyond the switch-off's wait (a class-analysis rebuild on the main thread) would
  // also hold up the fill refresh: the texts then stay as they were.
  const std::shared_ptr<FillScoreTracker> tracker = wassertank_tracker();
  if (!tracker || tracker->on_dehumidifier_off(std::nullopt, "relay_off")) {
    wassertank_fuellstand_aktualisieren();
  }
  feuchtigkeitseintrag_sperren(20);
  attach_verboselog("Fuellstand Wassertank:    " + fuellstand_wassertank_prozent.get());
  attach_verboselog("netto Entfeuchtungszeit:  " + std::to_string(entfeuchtungsdauer_minuten.load()) + " Minuten");

  if (sonderbetrieb_feuchtigkeitseintrag_beenden()) {
    attach_verboselog("der Sonderbetrieb nach Feuchtigkeitseintrag wird in den Normalzustand zurueckgesetzt");
  }
  konfigurationsanpassung_freigeben();
}

void switch_on(bool queue_ble) {
  if (!drive_on()) {
    relais_pinzustand_merken(false);
    return;
  }
  if (geraetestoerung_nach_einschalten()) {
    attach_verboselog("[Geraetestoerung]: erneute Verifikation nach Einschalten gestartet; Anlaufzeit " +
                      std::to_string(geraetestoerung_verifikation_anlaufzeit) + " Minuten");
  }
  // Unlike the switch-off order, this one does not wait for the worker to run: it is carried
  // out once the worker starts.
  if (queue_ble && ble_sensor_detect.load()) {
    standard_ble_mark_on_requested();
    queue_normal_ble_command({"Standard", "on", "Relais Status - Entfeuchter einschalten"});
  }
  show_run_start();

  const int now = clock_values().lt_zeitinminuten;
  const double temperatur = sensor_temperatur.load();
  const double feuchte = sensor_luftfeuchtigkeit.load();
  const double wassergehalt = p_round(absolute_luftfeuchtigkeit(temperatur, feuchte), 2);
  einschaltperiode_neu_starten(now, {.luftfeuchtigkeit = p_round(feuchte, 2),
                                     .wassergehalt = wassergehalt,
                                     .einschaltwerte = true,
                                     .wassergehaltsreferenz = true,
                                     .laufzeit = true});
  plomvar_neu_starten();
  messfenster_und_marken_neu_starten();
  led_status_clear(LED_STATUS_FORCED_PAUSE);

  attach_verboselog("Entfeuchter wurde eingeschaltet");
  attach_verboselog("Temperatur:       " + float_text(temperatur) + "° C");
  attach_verboselog("Luftfeuchtigkeit: " + float_text(feuchte) + "%");
  attach_verboselog("Wassergehalt:     " + float_text(wassergehalt) + " g/cbm");
}

}  // namespace

bool lock_relais_within(double seconds) { return relais_lock.try_lock_for(seconds); }

bool relay_stop_begun() { return shutdown_in_progress.load() || orderly_shutdown_complete.load(); }

void set_relais(bool demand, bool queue_ble, bool force_during_calibration) {
  std::lock_guard lock(relais_lock);
  tankmessung_schaltwunsch_merken(demand);
  if (tankmessung_wartungsmodus.load()) {
    demand = false;
  }
  // A stop that has begun wins over the calibration's hold: the relay then goes off.
  if (!demand && !force_during_calibration && laufende_leistungskalibrierung.load() && !relay_stop_begun()) {
    platform().gpio.write(relais_gpio, Level::high);
    relais_pinzustand_merken(true);
    attach_verboselog("[Leistungskalibrierung]: Abschaltanforderung blockiert");
    return;
  }
  // The stop may run on another thread while the main loop goes on; a minute pass inside its
  // waits must not switch the dehumidifier on again behind it.
  if (demand && relay_stop_begun()) {
    attach_verboselog("Einschalten abgelehnt: das Programm wird beendet");
    return;
  }
  if (ausfuehrung_hauptprogramm.load()) {
    locate("Schaltzustand           =   " +
               (demand ? std::string(color::GREEN) + "EIN" : std::string(color::BLUE) + "AUS") +
               std::string(color::END),
           1, console_row);
  }
  if (demand == relais_status_alt.load()) {
    return;
  }
  relais_umgeschaltet(demand);
  if (demand) {
    switch_on(queue_ble);
  } else {
    switch_off(queue_ble);
  }
}

// A main loop stalled inside a switch must not keep the dehumidifier on through a reboot, so after
// the wait the pin is driven low directly; the stalled switch cannot switch on again, since the
// stop has begun.
void relay_off_for_stop() {
  if (lock_relais_within(relais_lock_wait_s)) {
    std::lock_guard lock(relais_lock, std::adopt_lock);
    set_relais(false, false, true);
    return;
  }
  platform().gpio.write(relais_gpio, Level::low);
  relais_pinzustand_merken(false);
  attach_verboselog("[shutdown] Relais-Sperre nach 5 s nicht frei; Relais-Pin direkt ausgeschaltet");
}

}  // namespace damvex
