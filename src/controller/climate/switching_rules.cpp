/*
 * Decides once per pass, from the room's mean humidity and dew point, whether the dehumidifier's
 * switching table is set on or off, and keeps the forced pause that follows a switch-off.
 * switching_rules_step reads the clock once, fills a Pass and hands it through the stages in a
 * fixed order: first those that can end a pause early, then switching on, then switching off, then
 * the end of a timetable release. The stages talk to each other through the globals for the
 * pause's countdown, end minute and cause, and the status line is overwritten by whichever stage
 * writes last.
 */
#include "controller/climate/switching_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/outdoor_statistics.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/weekly_timetable.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

std::string automatik_name_html;
std::string automatik_wert_html;
// Kept from pass to pass so that sonderschaltung_countdown can rebuild the value text with the
// reason for the pause in front, although the value itself is reset at the start of each step.
std::string automatik_wert_praefix_html;

void reset_other_status_lines() {
  einschaltperiode_anstieg_ausblenden();
  geraetestoerung_zeile_normal_anzeigen();
  plomvar_zeile_zuruecksetzen();
}

// Minutes of the forced pause still to run, 0 when none is counting. It may reach past midnight,
// unlike the end minute below.
int sonderschaltung_entfeuchtet_gesamt = 0;
// The minute of the day before which switch_on_rule stays blocked; -1 blocks nothing. A pause that
// runs into the next day is cut off here at minutes_per_day.
int lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = -1;
PauseCause pausenursache{PAUSENURSACHE_KEINE};
// Carries a request from one stage to a later pass: switch_on_rule sets it when the humidity has
// climbed too far during a pause, and shorten_pause_parameters clears it at the next lower limit.
bool sonderschaltung_entfeuchtet_verkleinern = false;
bool abschaltung_minimaler_taupunkt = false;

// Clears countdown and cause but not the end minute, so switch_on_rule stays blocked until that
// minute; zwangspause_aufheben clears all three.
void zwangspause_beenden() {
  sonderschaltung_entfeuchtet_gesamt = 0;
  pausenursache = PAUSENURSACHE_KEINE;
}

void zwangspause_ende_aufheben() { lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = -1; }

void zwangspause_aufheben() {
  sonderschaltung_entfeuchtet_gesamt = 0;
  lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = -1;
  pausenursache = PAUSENURSACHE_KEINE;
}

// The one number serves as both end minute and remaining time, which agree only at minute 0 of the
// day: 90 minutes carried over end at minute 90.
void zwangspause_aus_uebertrag_fortsetzen(int minuten, const PauseCause& ursache) {
  lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = minuten;
  sonderschaltung_entfeuchtet_gesamt = minuten;
  pausenursache = ursache;
}

// At minute 1320 this leaves 120 minutes and an end at 1440. The cause stays at none, so
// timetable_release, which asks for the humidity cause, does not cut this pause short.
void zwangspause_durch_taste_bis_tagesende(int jetzt) {
  sonderschaltung_entfeuchtet_gesamt = minutes_per_day - jetzt;
  lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = minutes_per_day;
  pausenursache = PAUSENURSACHE_KEINE;
  automatik_name_html = "Automatikbetrieb";
  automatik_wert_praefix_html = automatik_praefix_taste_aus_html;
}

void taupunktabschaltung_neuer_tag() { abschaltung_minimaler_taupunkt = false; }

void automatikzeile_ohne_wert() {
  automatik_name_html = "Automatikbetrieb";
  automatik_wert_html = "n/v";
}

// While this is true, the five values below describe the release: the on-block's first minute, the
// minute of the release, the first minute after the block, the end of the pause it cut short and
// the humidity at that moment. They are set and cleared together.
bool zeitschaltfreigabe_aktiv = false;
int zeitschaltfreigabe_schaltzeit_startminute = -1;
int zeitschaltfreigabe_startminute = -1;
int zeitschaltfreigabe_endminute = -1;
int zeitschaltfreigabe_urspruengliches_pausenende = -1;
double zeitschaltfreigabe_start_luftfeuchtigkeit = 0.0;

void clear_timetable_release() {
  zeitschaltfreigabe_aktiv = false;
  zeitschaltfreigabe_schaltzeit_startminute = -1;
  zeitschaltfreigabe_startminute = -1;
  zeitschaltfreigabe_endminute = -1;
  zeitschaltfreigabe_urspruengliches_pausenende = -1;
  zeitschaltfreigabe_start_luftfeuchtigkeit = 0.0;
}


namespace {

constexpr CallerTag rules_caller{"switching_rules_step"};
// A pause or an on-run is only worth a timetable release, and the dehumidifier only worth
// stopping, after this many minutes.
constexpr int mindesteinschaltzeit = 30;
constexpr int schnelle_wiedereinschaltung_minuten = 30;
// E shrinks by this much once after a pause that proved too long.
constexpr int zwangspause_verkleinerung = 12;

void rules_log(std::string_view text) { attach_verboselog(text, rules_caller); }

std::string h2(double value) { return fixed_decimals(value, 2); }

// What one pass decides on: the minute, the room's mean humidity and dew point at it.
struct Pass {
  int now = 0;
  int lt_minute = 0;
  double h = 0.0;
  double tp = 0.0;
};

// Writes to the log and changes nothing. With a room at 20.0 and a recommended gap of 5.5 the
// compared value is 14.5; against a TF80 of 13.0 that is 1.5 above and counts as just kept, since
// the clear message needs more than 2.0.
void log_tf80_margin(const Pass& p) {
  const double raum = minute_at(dhtSensorTemperatur, p.now) - empfohlener_taupunktdifferenz_schwellwert;
  const std::string werte = float_text(p_round(raum, 2)) + "° C / TF80 " + float_text(tf80_temperatur) + "° C";
  if (raum < tf80_temperatur) {
    rules_log("[pruefe automatisch Einschalten]: Schimmelgefahr, TF80-Wert nicht eingehalten: " + werte);
  } else if (raum > tf80_temperatur + 2.0) {
    rules_log("[pruefe automatisch Einschalten]: TF80-Wert eingehalten: " + werte);
  } else {
    rules_log("[pruefe automatisch Einschalten]: TF80-Wert knapp eingehalten: " + werte);
  }
}

// Stage: a timetable on-block ends a humidity pause early when the room is already half-way
// back to the upper limit and the block has time enough left.
void timetable_release(const Pass& p) {
  // Pauses with another cause, such as the dew point, are left alone, and so is a pass in which a
  // release is already active.
  if (pausenursache != PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT || sonderschaltung_entfeuchtet_gesamt <= 0 ||
      zeitschaltfreigabe_aktiv) {
    return;
  }
  // Works on its own copy of the timetable, so the scans below see one consistent plan.
  const MinuteTable<int> plan = trelvix_schalttabelle_inminuten.get();
  if (minute_at(plan, p.now) == 0) {
    return;
  }
  const std::shared_ptr<const Settings> s = settings();
  // The halfway mark: limits of 50 and 61 give 55.5, and dividing by 2.0 keeps that half point.
  const double f = (s->minimale_luftfeuchtigkeit + s->maximale_luftfeuchtigkeit) / 2.0;
  int start = p.now;
  while (start > 0 && plan[static_cast<std::size_t>(start - 1)] != 0) {
    --start;
  }
  // Ends on the first minute that is off, or on minutes_per_day, so end itself lies outside the
  // block and a block running past midnight counts only up to the day's end.
  int end = p.now;
  while (end < minutes_per_day && plan[static_cast<std::size_t>(end)] != 0) {
    ++end;
  }
  const int rest = end - p.now;
  if (p.h < f || rest < mindesteinschaltzeit) {
    return;
  }
  zeitschaltfreigabe_schaltzeit_startminute = start;
  zeitschaltfreigabe_startminute = p.now;
  zeitschaltfreigabe_endminute = end;
  // Has to be saved before the end minute is set to -1 below; otherwise end_timetable_release
  // would find no time left and would not bring the pause back.
  zeitschaltfreigabe_urspruengliches_pausenende = lt_zeitinminuten_sonderschaltung_entfeuchtet_ende;
  zeitschaltfreigabe_start_luftfeuchtigkeit = p.h;
  zeitschaltfreigabe_aktiv = true;
  schalttabelle_bereich_setzen(p.now, end, true);
  sonderschaltung_entfeuchtet_gesamt = 0;
  lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = -1;
  pausenursache = PAUSENURSACHE_KEINE;
  led_status_clear(LED_STATUS_FORCED_PAUSE);
  rules_log(
      fmt::format("[Zeitschaltfreigabe]: Mindestwertpause beendet, Feuchtigkeit {}% >= {}%, verbleibende Schaltzeit "
                  "{} Minute{} ({} - {} Uhr)",
                  h2(p.h), h2(f), rest, plural_s(rest), hhmm(start), hhmm(end)));
}

// Stage: a sudden strong moisture entry must not wait for the end of a pause.
void moisture_entry_pause_end(const Pass& p) {
  // With an upper limit of 60 this acts from 70 on, and only while a moisture entry is flagged.
  if (!erkennung_feuchtigkeitseintrag.load() || p.h < settings()->maximale_luftfeuchtigkeit + 10) {
    return;
  }
  // switch_on_rule blocks while now is less than the end minute, so setting it to the current
  // minute lets that rule switch on in this same pass. The economy pause blocks the rule
  // separately and has to be ended as well.
  lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = p.now;
  if (plomvar_zwangspause_inminuten > 0) {
    plomvar_zwangspause_beenden();
    led_status_clear(LED_STATUS_PLOMVAR);
    rules_log("[Plomvar]: Zwangspause beendet");
  }
}

// A switch-on soon after a switch-off means the last on-run was too short: the next one is
// longer. The grown length reaches the settings file with the next save of any component.
void lengthen_on_run_after_quick_reswitch() {
  // Without a recorded switch-off there is no pause to measure, and the on-run length stays as it
  // is.
  const std::optional<double> aus = relais_ausschaltzeit_monotonic.get();
  if (!aus) {
    return;
  }
  // Measured on the monotonic clock, so setting the wall clock or a change of daylight saving time
  // does not distort the pause.
  const int pause_minuten = clamped_int((platform().clock.monotonic() - *aus) / 60.0);
  rules_log("[pruefe automatisch Einschalten]: Einschalten nach Pause von " + std::to_string(pause_minuten) +
            " Minuten");
  if (geraetestoerung_status) {
    rules_log("[pruefe automatisch Einschalten]: keine Anpassung waehrend Gerätestörung");
    return;
  }
  // A pause that a settings save or a timetable reload ended, or a run it cut, says nothing about
  // the length of the last on-run.
  if (naechste_einschaltung_nach_neuaufbau) {
    rules_log("[pruefe automatisch Einschalten]: keine Anpassung nach Neuaufbau der Schalttabelle");
    return;
  }
  if (pause_minuten > schnelle_wiedereinschaltung_minuten) {
    return;
  }
  // Above the top of its range the next save would store a value that reads back as the range's
  // minimum, one minute.
  const int hoechstwert = static_cast<int>(catalogue_entry(15).maximum);
  // The lock is held from reading the old length to storing the new one, so that no other holder
  // of it can change the setting in between.
  std::lock_guard lock(settings_mutex());
  const int alt = settings()->sonderschaltung_automatisch_entfeuchten;
  const int neu = std::min(hoechstwert, alt + sonderschaltung_automatisch_entfeuchten_verlaengerung);
  // At the top of the range the capped value equals the old one, so nothing is stored or logged.
  if (neu <= alt) {
    return;
  }
  change_settings([neu](Settings& s) { s.sonderschaltung_automatisch_entfeuchten = neu; });
  rules_log("[pruefe automatisch Einschalten]: Einschaltdauer um " + std::to_string(neu - alt) + " Minuten auf " +
            std::to_string(neu) + " verlaengert");
}

// Stage: on at the upper limit, for the on-run length from now (renewed every minute the
// humidity stays up), unless a pause still blocks.
void switch_on_rule(const Pass& p) {
  const int max = settings()->maximale_luftfeuchtigkeit;
  if (p.now < lt_zeitinminuten_sonderschaltung_entfeuchtet_ende || p.h < max || plomvar_zwangspause_inminuten > 0) {
    return;
  }
  // Read once before the switching table is changed, so both decisions below go by the state in
  // which the pass found the relay.
  const bool aus = !relais_status.load();
  // More than one point above the limit means the humidity went on rising while the device was
  // off: with a limit of 60, 61.5 sets the request and 61.0 does not.
  if (aus && p.h > max + 1) {
    sonderschaltung_entfeuchtet_verkleinern = true;
    rules_log(
        "[pruefe automatisch Einschalten]: Pruefung der Parameter nach vorangegangener Zwangspause im Anschluss an "
        "die Entfeuchtung");
  }
  if (aus) {
    lengthen_on_run_after_quick_reswitch();
  }
  // Fetched again after the possible lengthening above, so that this very switch-on already uses
  // the longer run.
  const std::shared_ptr<const Settings> s = settings();
  set_schalttabelle(true, s->sonderschaltung_automatisch_entfeuchten, true);
  automatik_name_html = "<B>Automatikbetrieb</B>";
  automatik_wert_html = std::to_string(s->minimale_luftfeuchtigkeit) + "%  <  <B>&#8960; " + h2(p.h) +
                        "%  &ge;  " + std::to_string(s->maximale_luftfeuchtigkeit) + "%</B>";
}

// Once after a pause that proved too long: a shorter pause, and unless the dew point was the
// cause, a lower humidity limit that stays within 20 points of the upper one.
void shorten_pause_parameters(const Pass& p) {
  // Cleared first, so one request is used up even when the values below turn out to be at their
  // limits.
  sonderschaltung_entfeuchtet_verkleinern = false;
  rules_log("[automatisch Ausschalten] - Aenderungsanforderung Zwangspause erkannt");
  std::lock_guard lock(settings_mutex());
  const std::shared_ptr<const Settings> s = settings();
  const int a = s->sonderschaltung_automatisch_entfeuchten;
  int e = s->sonderschaltung_entfeuchtet;
  int min = s->minimale_luftfeuchtigkeit;
  // The pause shrinks towards the on-run length but not below it. With a run of 60, a pause of 100
  // becomes 88, one of 70 becomes 60 and one of 60 stays.
  if (e >= a + zwangspause_verkleinerung) {
    e -= zwangspause_verkleinerung;
  } else if (e > a) {
    e = a;
  }
  if (p.tp > s->minimaler_taupunkt) {
    // With an upper limit of 60 the lower one can fall from 41 to 40 and then stays there.
    if (min > s->maximale_luftfeuchtigkeit - 20) {
      --min;
      rules_log(
          "[automatisch Ausschalten] - Reduzierung der minimalen Luftfeuchtigkeit um 1%, minimale Luftfeuchtigkeit: " +
          std::to_string(min) + "%");
    }
  } else {
    rules_log("[automatisch Ausschalten] - es erfolgt keine Reduzierung der Grenzwerte (Taupunkt)");
  }
  // Nothing moved, so neither the settings nor the file is touched.
  if (e == s->sonderschaltung_entfeuchtet && min == s->minimale_luftfeuchtigkeit) {
    return;
  }
  change_settings([e, min](Settings& edit) {
    edit.sonderschaltung_entfeuchtet = e;
    edit.minimale_luftfeuchtigkeit = min;
  });
  write_json_config("nomail");
}

void lower_limit_mail(const Pass& p, bool taupunkt_ursache, const std::string& pausenende_text) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += "<B>Unterer Grenzwert erreicht: " + escape_html_text(s->geraetename_html) + " in " + escape_html_text(s->standort_html) +
          " arbeitet m&ouml;glicherweise nicht mehr effektiv</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  // Shows the pair of values that triggered the pause, dew point or humidity, and leaves out the
  // other.
  if (taupunkt_ursache) {
    body += _row("Aktueller Taupunkt", h2(p.tp) + "&deg; C", cr);
    body += _row("Minimaler Taupunkt", h2(s->minimaler_taupunkt) + "&deg; C", cr);
  } else {
    body += _row("Aktuelle Luftfeuchtigkeit", h2(p.h) + "%", cr);
    body += _row("Minimale Luftfeuchtigkeit", fmt::format("{:02}%", s->minimale_luftfeuchtigkeit), cr);
  }
  body += _spacer(cr);
  body += _row("Zwangspause bis&nbsp;&nbsp;", pausenende_text, cr);
  body += _hr(cr);
  body += _spacer(cr);
  body += _row("F&uuml;llstand Wassertank", fuellstand_wassertank_prozent_html.get(), cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("normal", "Unterer Grenzwert erreicht", body);
}

void create_forced_pause(const Pass& p, bool war_ein, bool taupunkt_ursache) {
  automatik_name_html = "Automatikbetrieb";
  // An open release has to be dropped here, because the limit was reached after all. Left active,
  // end_timetable_release would later bring back the old pause and send a mail saying the limit
  // was missed.
  if (zeitschaltfreigabe_aktiv) {
    rules_log("[Zeitschaltfreigabe]: Minimalwert erreicht, neue Zwangspause wird erzeugt");
    clear_timetable_release();
  }
  led_status_set(LED_STATUS_FORCED_PAUSE);
  // Reads the settings after shorten_pause_parameters has run, so a pause just shortened already
  // applies here.
  const int r = half_hour_pause_length(p.lt_minute, settings()->sonderschaltung_entfeuchtet);
  sonderschaltung_entfeuchtet_gesamt = r;
  // Passes the cause on, so the caller has to set pausenursache before calling.
  set_schalttabelle(false, r, true, pausenursache);
  // At minute 1380 with 120 minutes, the countdown holds 120 and the end minute is capped at 1440,
  // while the text gives 01:00 with the note for tomorrow.
  lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = std::min(minutes_per_day, p.now + r);
  const std::string pausenende_text =
      _clock_hhmm(floor_mod(p.now + r, minutes_per_day)) + (p.now + r >= minutes_per_day ? " (morgen)" : "");
  reset_other_status_lines();
  // While the device is already off and the values stay at the limit, the pause is created anew in
  // each pass; CSV and mail are tied to the relay having been on, so they do not repeat every
  // minute.
  if (war_ein) {
    writefile_csv();
    lower_limit_mail(p, taupunkt_ursache, pausenende_text);
  }
}

void sonderschaltung_countdown() {
  if (sonderschaltung_entfeuchtet_gesamt <= 0) {
    return;
  }
  automatik_wert_html = automatik_wert_praefix_html + "&nbsp;&nbsp;<font color=\"#FF8000\">(Pause noch " +
                        fmt::format("{:02}h.{:02}m", sonderschaltung_entfeuchtet_gesamt / 60,
                                    sonderschaltung_entfeuchtet_gesamt % 60) +
                        ")</font>";
  // Counted down after the text is built. A 60-minute pause created at minute 600 and not renewed
  // shows 60 there and 1 at minute 659, then drops to 0, in time for the end minute 660.
  --sonderschaltung_entfeuchtet_gesamt;
  if (sonderschaltung_entfeuchtet_gesamt == 0) {
    led_status_clear(LED_STATUS_FORCED_PAUSE);
    pausenursache = PAUSENURSACHE_KEINE;
  }
}

// Stage: off at the lower limits, after the minimum on-time since the last switching, with a
// forced pause that ends on a half hour.
void switch_off_rule(const Pass& p) {
  int mindestzeit = mindesteinschaltzeit;
  const bool taupunkt_ursache = p.tp <= settings()->minimaler_taupunkt;
  // At the minimum dew point the device may stop at once, without the 30 minutes that a humidity
  // switch-off waits for.
  if (taupunkt_ursache) {
    taupunkt_restlaufzeit_beenden();
    mindestzeit = 0;
  }
  // The last switching may lie later in the day than now (restored from the device-off file, or
  // an hour repeated at the change to standard time): the run then began yesterday.
  const int laufzeit = floor_mod(p.now - relais_schaltzeit.load(), minutes_per_day);
  // Returns ahead of the countdown at the end, so a forced pause does not count down during a
  // dew-point alarm.
  if (sonderschaltung_taupunkt_gesamt > 0) {
    rules_log("[automatisch Ausschalten] - überspringe Pruefung während aktivem Taupunktalarm");
    return;
  }
  if (p.h <= settings()->minimale_luftfeuchtigkeit || taupunkt_ursache) {
    // Must come before the settings are read below, so that the texts show a lowered limit and the
    // new pause gets its shortened length.
    if (sonderschaltung_entfeuchtet_verkleinern) {
      shorten_pause_parameters(p);
    }
    const std::shared_ptr<const Settings> s = settings();
    const std::string min = std::to_string(s->minimale_luftfeuchtigkeit);
    const std::string max = std::to_string(s->maximale_luftfeuchtigkeit);
    automatik_name_html = "<B>Automatikbetrieb</B>";
    if (taupunkt_ursache) {
      pausenursache = PAUSENURSACHE_MINIMALER_TAUPUNKT;
      abschaltung_minimaler_taupunkt = true;
      automatik_wert_praefix_html = automatik_praefix_minimaler_taupunkt_html;
      automatik_wert_html = automatik_wert_praefix_html + "&nbsp;&nbsp;(" + min + "%  <  <b>&#8960; " + h2(p.h) + "%";
      // With the dew point as the cause the humidity can lie anywhere, even at or above the upper
      // limit, so the text needs both forms.
      if (p.h < s->maximale_luftfeuchtigkeit) {
        automatik_wert_html += "</b>  <  " + max + "%)";
      } else {
        automatik_wert_html += "  &ge;  " + max + "%</b>)";
      }
    } else {
      pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
      automatik_wert_praefix_html = automatik_praefix_minimale_luftfeuchtigkeit_html;
      automatik_wert_html = automatik_wert_praefix_html + "&nbsp;&nbsp;(<b>" + min + "%  &ge;  &#8960; " + h2(p.h) +
                            "%</b>  <  " + max + "%)";
    }
    const bool ein = relais_status.load();
    // A relay that is already off has no on-time to wait for. A run begun at minute 1430 has
    // lasted 20 minutes at minute 10 of the next day, so a humidity switch-off waits 10 more.
    if (!ein || laufzeit >= mindestzeit) {
      create_forced_pause(p, ein, taupunkt_ursache);
    } else {
      const int rest = mindestzeit - laufzeit;
      rules_log("[automatisch Ausschalten] - Pruefung nach Mindesteinschaltzeit " + std::to_string(mindestzeit) +
                " Minuten moeglich (noch " + std::to_string(rest) + " Minute" + std::string(plural_s(rest)) + ")");
    }
  }
  // Runs in the same pass that creates a pause, so the new pause shows its full length at once and
  // this minute counts as its first.
  sonderschaltung_countdown();
  rules_log("[automatisch Ausschalten] - Prüfung beendet");
}

// Takes the block, the release and the starting humidity from the release globals, so it has to be
// sent before clear_timetable_release wipes them.
void timetable_mail(const Pass& p, int restored_end) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  for (const std::string_view line :
       {"<B>Vorschlag zur manuellen Konfigurations&auml;nderung!</B><br><br>",
        "Der Entfeuchter wurde innerhalb einer konfigurierten Einschaltzeit vorzeitig aus einer Zwangspause "
        "freigegeben.<br>",
        "Die minimale Luftfeuchtigkeit wurde in der verf&uuml;gbaren Laufzeit nicht erreicht. Die urspr&uuml;ngliche "
        "Zwangspause wurde deshalb wiederhergestellt.<br><br>",
        "Bitte pr&uuml;fen Sie, ob die konfigurierte Einschaltzeit verl&auml;ngert oder fr&uuml;her begonnen werden "
        "kann.<br><br>"}) {
    body += line;
    body += cr;
  }
  body += html_email_tabelle();
  body += _device_rows(s->geraetename_html, s->standort_html, cr);
  body += _hr(cr);
  body += _row("Konfigurierte Einschaltzeit",
               hhmm(zeitschaltfreigabe_schaltzeit_startminute) + " - " + hhmm(zeitschaltfreigabe_endminute) + " Uhr",
               cr);
  body += _row("Tats&auml;chliche Freigabe", hhmm(zeitschaltfreigabe_startminute) + " Uhr", cr);
  body += _row("Verf&uuml;gbare Laufzeit",
               std::to_string(zeitschaltfreigabe_endminute - zeitschaltfreigabe_startminute) + " Minuten", cr);
  body += _spacer(cr);
  body += _row("Luftfeuchtigkeit bei Freigabe", h2(zeitschaltfreigabe_start_luftfeuchtigkeit) + " %", cr);
  body += _row("Luftfeuchtigkeit am Ende", h2(p.h) + " %", cr);
  body += _row("Minimale Luftfeuchtigkeit", std::to_string(s->minimale_luftfeuchtigkeit) + " %", cr);
  body += _row("Wiederhergestellte Zwangspause bis", hhmm(restored_end) + " Uhr", cr);
  body += _hr(cr);
  body += _spacer(cr);
  body += _row("F&uuml;llstand Wassertank", fuellstand_wassertank_prozent_html.get(), cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("high", "Zeitschaltzeit Entfeuchtung anpassen", body);
}

// Stage: at the end of the released block, a pause that the release cut short and that is not
// over yet comes back, and the owner is told that the block did not reach the lower limit.
void end_timetable_release(const Pass& p) {
  if (!zeitschaltfreigabe_aktiv || p.now < zeitschaltfreigabe_endminute) {
    return;
  }
  // An original end at minute 900 and a block ending at 840 leave 60 minutes to restore; an end
  // already passed, or -1, gives 0, and the release is then closed without pause or mail.
  const int rest = std::max(0, zeitschaltfreigabe_urspruengliches_pausenende - p.now);
  if (rest > 0) {
    const int ende = std::min(minutes_per_day, zeitschaltfreigabe_urspruengliches_pausenende);
    schalttabelle_bereich_setzen(p.now, ende, false);
    sonderschaltung_entfeuchtet_gesamt = rest;
    lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = ende;
    // Only a pause with this cause can be released, so this is the cause it had; a later on-block
    // of the timetable may release it again.
    pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
    led_status_set(LED_STATUS_FORCED_PAUSE);
    rules_log(
        "[Zeitschaltfreigabe]: Minimalwert innerhalb der Schaltzeit nicht erreicht; urspruengliche Zwangspause bis " +
        hhmm(ende) + " Uhr wiederhergestellt");
    timetable_mail(p, ende);
  }
  clear_timetable_release();
}

void band_text(const Pass& p) {
  const std::shared_ptr<const Settings> s = settings();
  const int min = s->minimale_luftfeuchtigkeit;
  const int max = s->maximale_luftfeuchtigkeit;
  // Writes the plain band text strictly between the limits and only when no pause or dew-point
  // alarm is active. Otherwise the text of an earlier stage stays in place.
  if (plomvar_zwangspause_inminuten > 0 || sonderschaltung_taupunkt_gesamt > 0 || !(min < p.h && p.h < max) ||
      !(p.tp > s->minimaler_taupunkt || minute_at(schalttabelle_inminuten, p.now) != 0) ||
      p.now < lt_zeitinminuten_sonderschaltung_entfeuchtet_ende) {
    return;
  }
  automatik_wert_html = std::to_string(min) + "%  <  <B>&#8960; " + h2(p.h) + "%</B>  <  " + std::to_string(max) + "%";
}

}  // namespace

void switching_rules_step() {
  // One reading of the clock for the whole step, so that its stages agree on the minute.
  const ClockValues clock = clock_values();
  Pass p;
  p.now = clock.lt_zeitinminuten;
  p.lt_minute = clock.lt_minute;
  p.h = minute_at(mittelwert_luftfeuchtigkeit, p.now);
  p.tp = minute_at(taupunkt, p.now);

  // Puts a placeholder on the status line first; the stages below overwrite it when they have
  // something to show.
  automatikzeile_ohne_wert();
  log_tf80_margin(p);

  // The order matters: the first two stages can lift a pause so that switch_on_rule acts in the
  // same pass, and switch_off_rule comes after it so that a dew point at its minimum overrides a
  // switch-on just entered.
  if (dehumidifier_configured()) {
    timetable_release(p);
    moisture_entry_pause_end(p);
    switch_on_rule(p);
    switch_off_rule(p);
  }
  // Stays outside the condition, so an open release is still closed at its end when no
  // dehumidifier is configured.
  end_timetable_release(p);
  band_text(p);
}

}  // namespace damvex
