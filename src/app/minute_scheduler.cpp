#include "app/minute_scheduler.hpp"

#include <malloc.h>

#include <fmt/format.h>

#include <mutex>
#include <string>

#include "app/day_file_reload.hpp"
#include "controller/button_actions.hpp"
#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/daily_adjustment.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/icing_pause.hpp"
#include "controller/climate/outdoor_statistics.hpp"
#include "controller/climate/slow_decrease.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/measurements/minute_table.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/status_file.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "controller/switching/weekly_timetable.hpp"
#include "controller/web_commands.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/stop_request.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "network/quarnivo_identity.hpp"
#include "network/time_sync.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

bool tageswechsel = false;
int lt_sekunde_ausgabe = -1;
int lt_wochentag_morgen = 99;
std::optional<std::pair<int, int>> lt_tag_letzte_datenerfassung;
int lt_zeitinminuten_letzte_datenerfassung = -1;
LocalDateTime ts_next_jahresdurchschnitt{};
int ntp_polling_counter = ntp_polling_check_internet_intervall;

namespace {

// The calibration hold's second poll: the minute test of the hold's second comes this much later.
constexpr double hold_poll_s = 0.1;
// The longest wait for the next published second, so that a clock thread that has ended does not
// stop the loop; longer than a second, so that the published second comes first.
constexpr double next_second_wait_s = 2.0;

// The clock record is read anew at every use: a pass that runs across a minute boundary stores
// its later steps under the new minute, and records that minute as done.
int jetzt_minute() { return clock_values().lt_zeitinminuten; }

void minute_log(std::string_view text) { attach_verboselog(text, main_caller); }

// The orderly end after a stop request; does not return.
// Sleeps until the clock thread publishes the next second or a stop is requested.
void wait_for_next_second(std::uint64_t seen) {
  shutdown_event.also_wake(clock_values_published());
  if (!shutdown_event.is_set()) {
    clock_values_published().wait_after(seen, next_second_wait_s);
  }
}

void end_when_stop_requested() {
  if (!shutdown_event.is_set()) {
    return;
  }
  const std::optional<std::string> reason = shutdown_reason.get();
  hauptprogramm_beenden(reason && !reason->empty() ? *reason : std::string("STOP SERVICE"));
}

void console_clock_line() {
  const ClockValues c = clock_values();
  const std::string_view sommerzeit = c.lt_dst == 1   ? "Sommerzeit."
                                      : c.lt_dst == 0 ? "Winterzeit."
                                                      : "(keine Sommerzeitinformation vorhanden).";
  locate(fmt::format("Heute ist {}, der {:02d}.{:02d}.{:04d}. Es ist {:02d}:{:02d}:{:02d} Uhr, {}",
                     liste_wochentag.at(static_cast<std::size_t>(c.lt_wochentag)), c.lt_tag, c.lt_monat, c.lt_jahr,
                     c.lt_stunde, c.lt_minute, c.lt_sekunde, sommerzeit),
         1, 1);
}

bool tank_session_needs_tick() {
  const std::string state = tankmessung_sitzung.get().state;
  return state == "preparing" || state == "completing";
}

// Section 2 of the rebuild outside a day change: every running special state ends. True when one
// did.
bool end_special_states() {
  bool beendet = false;
  clear_timetable_release();
  if (sonderschaltung_entfeuchtet_gesamt > 0) {
    led_status_clear(LED_STATUS_FORCED_PAUSE);
    minute_log("[Zwangspause]: Zwangspause nach Unterschreiten der Minimalwerte beendet");
    zwangspause_beenden();
    beendet = true;
  }
  if (sonderschaltung_taupunkt_gesamt > 0) {
    led_status_clear(LED_STATUS_SOS);
    minute_log("[Taupunktalarm]: Sonderbetrieb Taupunktalarm beendet");
    taupunkt_restlaufzeit_beenden();
    reset_plomvar_state(jetzt_minute());
    beendet = true;
  }
  if (plomvar_zwangspause_inminuten > 0) {
    led_status_clear(LED_STATUS_PLOMVAR);
    minute_log("[Plomvar]: Zwangspause beendet");
    plomvar_zwangspause_beenden();
    beendet = true;
  }
  return beendet;
}

// Pauses and on-runs that passed midnight come back into the new day's table.
void apply_carry_over() {
  if (sonderschaltung_uebertrag_ein > 0) {
    set_schalttabelle(true, sonderschaltung_uebertrag_ein, false);
    uebertrag_ein_verbraucht();
  } else if (sonderschaltung_uebertrag_aus > 0) {
    zwangspause_aus_uebertrag_fortsetzen(sonderschaltung_uebertrag_aus, sonderschaltung_uebertrag_aus_pausenursache);
    minute_log(fmt::format("[Zwangspause Tageswechsel]: Restpause {} Minuten, Pausenursache {}",
                        sonderschaltung_entfeuchtet_gesamt, pausenursache));
    set_schalttabelle(false, sonderschaltung_uebertrag_aus, false);
    uebertrag_aus_verbraucht();
  } else if (plomvar_zwangspause_inminuten > 0) {
    set_schalttabelle(false, plomvar_zwangspause_inminuten, false);
  }
}

void count_minutes() {
  if (relais_status.load() && !geraetestoerung_status) {
    const int netto = entfeuchtungsdauer_minuten.load();
    minute_log(fmt::format("netto Betriebszeit Entfeuchter: {} Minute{}", netto, plural_s(netto)));
    entfeuchtungsdauer_minute_zaehlen();
  }
  messdauer_minute_zaehlen();
  if (enteisungs_timer_zaehlen()) {
    minute_log("Enteisungstimer neu gestellt");
  }
}

void clock_check() {
  if (ntp_polling_counter > 0) {
    minute_log(fmt::format("Ueberpruefung NTP-Synchronisation in {} Minute{}", ntp_polling_counter,
                        plural_s(ntp_polling_counter)));
    --ntp_polling_counter;
    return;
  }
  minute_log("pruefe NTP-Synchronisation");
  start_thread(std::string(ntp_checksync_thread_name), ntp_checksync_thread);
  ntp_polling_counter = ntp_polling_check_internet_intervall;
}

// The on-period extremes start again from the minute's values at a new day.
void restart_on_period_extremes() {
  const int jetzt = jetzt_minute();
  const double feuchte = p_round(minute_at(dhtSensorLuftfeuchtigkeit, jetzt), 2);
  // From the latest sensor values, not from the minute's tables.
  const double wasser = p_round(absolute_luftfeuchtigkeit(sensor_temperatur.load(), sensor_luftfeuchtigkeit.load()), 2);
  einschaltperiode_neu_starten(jetzt, {.luftfeuchtigkeit = feuchte, .wassergehalt = wasser});
  minute_log("Tageswechsel: aktuelle minimale Luftfeuchtigkeit: " + float_text(minimale_luftfeuchtigkeit_einschaltperiode) +
          "%");
  minute_log("Tageswechsel: aktuelle maximale Luftfeuchtigkeit: " + float_text(maximale_luftfeuchtigkeit_einschaltperiode) +
          "%");
  minute_log("Tageswechsel: aktuelle minimaler Wassergehalt: " + float_text(minimaler_wassergehalt_einschaltperiode) +
          " g/cbm");
  minute_log("Tageswechsel: aktuelle maximaler Wassergehalt: " + float_text(maximaler_wassergehalt_einschaltperiode) +
          " g/cbm");
}

void day_change_tail() {
  if (tageswechsel) {
    // The allocator keeps the pages that a day's passes free in its arenas, scattered between
    // live blocks, and a service that runs for months would hold ever more of them: once a day
    // they go back to the system.
    ::malloc_trim(0);
    cleanfiles();
    aussentemperaturen_neuer_tag();
    restart_on_period_extremes();
  }
  messdaten_fileliste();
  tageswechsel = false;
  programmstart_beendet();
}

// The loop-level handler's work, inside its catch block: the failure is recorded, the restart
// reason left behind, and the device restarts. The restart must follow even when the reason
// cannot be written.
[[noreturn]] void end_after_loop_failure() {
  attach_exception(main_caller);
  attach_bootlog("Programm-Exception im Hauptprogramm aufgetreten - das Geraet startet neu");
  run_logged(main_caller, [&] {
    writefile_reboot_alive("Reboot nach Programm-Exception im Hauptprogramm");
  });
  if (beta_environment_flag.load()) {
    system_exit();
  }
  system_reboot();
}

}  // namespace

bool wait_poll() {
  // Taken before the record is read: a second published in between ends the wait at once.
  const std::uint64_t seen = clock_values_published().generation();
  if (clock_values().lt_sekunde != lt_sekunde_ausgabe) {
    lt_sekunde_ausgabe = clock_values().lt_sekunde;
    const int wochentag = clock_values().lt_wochentag;
    if (wochentag == lt_wochentag_morgen) {
      konfigurationsaenderung_melden();
    }
    lt_wochentag_morgen = floor_mod(wochentag + 1, 7);
    console_clock_line();
    if (programmstart) {
      return true;
    }
    if (taste_aktion.load() > 0 && tasten_aktion_bedienbar(minute_der_raumwerte)) {
      return true;
    }
    hauptschleife_unterbrechung_merken(action_dateien_verarbeiten());
    if (tank_session_needs_tick()) {
      tankmessung_controller_tick();
    }
    leistungskalibrierung_tick();
    if (laufende_leistungskalibrierung.load()) {
      calibration_hold();
      platform().clock.sleep(hold_poll_s);
      end_when_stop_requested();
      return false;
    }
    if (hauptschleife_unterbrechen) {
      return true;
    }
  }
  if (clock_values().lt_zeitinminuten != lt_zeitinminuten_letzte_datenerfassung) {
    return true;
  }
  wait_for_next_second(seen);
  end_when_stop_requested();
  return false;
}

bool day_change_step() { return day_change_for(clock_values()); }

bool day_change_for(const ClockValues& uhr) {
  const std::pair<int, int> tag = uhr.lt_tag_id;
  if (tag == std::pair{0, 0} || tag == lt_tag_letzte_datenerfassung) {
    return false;
  }
  lt_tag_letzte_datenerfassung = tag;
  minutentabellen_fuer_tag(uhr);
  // The new weekday is taken with the new day: a day change that the wait loop did not see come
  // (a pass or a backup that ran past midnight) must not be followed by the weekday rollover's
  // rebuild, which would end the pauses that the day change carried over as if the settings had
  // changed.
  lt_wochentag_morgen = floor_mod(uhr.lt_wochentag + 1, 7);
  tageswechsel = true;
  konfigurationsaenderung_melden();
  messfehler_zaehlung_neu_beginnen();
  taupunktabschaltung_neuer_tag();
  // Only a release whose block reached midnight still runs here; its end minute 1440 never comes
  // in the new day, and it would block every release until something else cleared it.
  clear_timetable_release();
  plomvar_grenzwertreduzierung_freigeben();
  schalttabelle_leeren();
  automatisches_backup_neuer_tag();
  if (!programmstart) {
    relais_schaltzeit_tagesbeginn();
    reset_plomvar_state(0);
  }
  return true;
}

void minutenschleife_vorbereiten() {
  lt_zeitinminuten_letzte_datenerfassung = -1;
  ts_next_jahresdurchschnitt = next_full_hour_run_at();
}

void hourly_merge_step() {
  const LocalDateTime now = platform().clock.local_now().naive();
  if (now < ts_next_jahresdurchschnitt) {
    return;
  }
  minute_log("[Aktualisierung Jahresdurchschnittswerte]: Start");
  jahresdurchschnitt();
  ts_next_jahresdurchschnitt = next_full_hour_run_at(now);
  minute_log("[Aktualisierung Jahresdurchschnittswerte]: Ende");
}

void rebuild_step() {
  konfigurationsaenderung_erledigt();
  // The next mail of priority "normal" is not held back by the spacing rule.
  unset_letzte_mail_gesendet();
  // A pause end still ahead blocks the switch-on rule even when the pause's minutes have run out.
  const bool pausenende_voraus = lt_zeitinminuten_sonderschaltung_entfeuchtet_ende > jetzt_minute();
  zwangspause_ende_aufheben();
  // Only a new day (or the start) sets the relay from the rebuilt table at once. Within the day
  // the current minute stays as the last pass decided it: a settings save must neither stop a
  // running compressor nor start one for the rest of the minute, and the next pass decides on the
  // new values and the new plan.
  const bool neuer_tag = tageswechsel || programmstart;
  if (!tageswechsel) {
    const bool aus = !relais_status.load();
    const bool beendet = end_special_states();
    if ((beendet || pausenende_voraus) && aus) {
      einschaltung_nach_neuaufbau_vormerken();
    }
  } else {
    konfigurationsanpassung_neuer_tag(taupunkt_alarm.load());
  }

  readfile_schaltzeit_js(clock_values().lt_wochentag);
  // The minutes before the current one keep what the day held; after it today's plan counts.
  if (neuer_tag) {
    schalttabelle_ab_minute_uebernehmen(trelvix_schalttabelle_inminuten.get(), jetzt_minute());
  } else {
    schalttabelle_nach_minute_neu_planen(trelvix_schalttabelle_inminuten.get(), jetzt_minute());
  }
  if (tageswechsel) {
    apply_carry_over();
  }
  schalttabelle_luftfeuchtigkeit_zuruecksetzen();
  reload_todays_day_file(programmstart, tageswechsel);
  if (programmstart && settings()->leistungsaufnahme_entfeuchter_watt == 0) {
    // A room monitor has no dehumidifier: the rest of the day stays off.
    set_schalttabelle(false, minutes_per_day, false);
  }
  schaltzeiten_anzeigen();
  if (programmstart) {
    wassertank_fuellstand_aktualisieren();
  }
  if (neuer_tag) {
    relais_der_schalttabelle_folgen();
  }
}

void run_cycle() {
  hauptschleife_lebenszeichen_geben();
  publish_quarnivo_identity();
  if (const int aktion = taste_aktion.load(); aktion >= 1 && aktion <= 4) {
    tasten_aktion_ausfuehren(minute_der_raumwerte);
  }
  daily_adjustment_step();
  day_change_step();
  hourly_merge_step();
  if (config_aenderung || programmstart) {
    rebuild_step();
  }
  if (jetzt_minute() != lt_zeitinminuten_letzte_datenerfassung || programmstart) {
    minute_pass();
  }
}

void minute_pass() {
  minute_log(fmt::format("führe Aktionen für Tagesminute {} aus", jetzt_minute()));
  wlan_link_statistics_step();
  plomvar_zeile_zuruecksetzen();
  raumwerte_abwarten();
  // The room's values belong to the minute and the day the clock shows after the wait: a pass of
  // 23:59 whose wait ran into the next day turns the tables over to that day first, so that the
  // relay follows the new day's minute 0 (with what the old day carried over) and a press of the
  // button after the pass is not undone by a day change still to come.
  const ClockValues uhr = clock_values();
  if (day_change_for(uhr)) {
    rebuild_step();
  }
  room_values_step(uhr.lt_zeitinminuten);
  on_period_and_moisture_entry_step();
  dew_point_step();
  climate_alarm_limits_step();
  switching_rules_step();
  relay_decision_step();
  power_minute_step(taupunkt_alarm.load());
  device_fault_step();
  economy_pause_step();
  slow_decrease_step();

  schaltzeiten_anzeigen();
  writefile_dat(false);
  writefile_csv();
  writefile_leistung();
  {
    const int jetzt = jetzt_minute();
    writefile_min_max(minute_at(dhtSensorLuftfeuchtigkeit, jetzt), minute_at(dhtSensorTemperatur, jetzt));
  }

  count_minutes();
  clock_check();
  if (tageswechsel || programmstart) {
    day_change_tail();
  }
  lt_zeitinminuten_letzte_datenerfassung = jetzt_minute();
  minute_log(fmt::format("alle Aktionen für Tagesminute {} durchgeführt", lt_zeitinminuten_letzte_datenerfassung));
}

void minute_scheduler() {
  try {
    for (;;) {
      while (!wait_poll()) {
      }
      run_cycle();
    }
  } catch (...) {
    rethrow_if_process_ended();
    end_after_loop_failure();
  }
}

}  // namespace damvex
