/*
 * Once a day, takes a backup and then tunes the humidity limits from the day's measurements.
 * daily_adjustment_step is the entry: evaluation_step gathers averages, defrost count and planned
 * on-time into a DayReview, which konfigurationsanpassung passes through the icing rule, then the
 * TF80 rule, and through the dew-point rule only if TF80 did not apply. A rule either changes and
 * saves the settings under settings_mutex() or, when it has no room to move, mails a proposal
 * after releasing that lock. An atomic flag admits one evaluation until the new-day functions at
 * the end release it.
 */
#include "controller/climate/daily_adjustment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controller/climate/economy_pause.hpp"
#include "controller/climate/outdoor_statistics.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/weekly_timetable.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/numbers.hpp"
#include "maintenance/backup_archive.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "plugs/plug_switching.hpp"
#include "tank/tank_fill_text.hpp"

namespace damvex {

// Set after the backup attempt whether or not it succeeded, and cleared by
// automatisches_backup_neuer_tag, so a failed backup is not repeated by a later run before that
// reset.
bool automatisches_backup_durchgefuehrt = false;
// Whoever turns this from false to true with exchange owns the evaluation; a second caller sees
// true and backs off. The owner does not clear it when finished, which is what limits the
// evaluation to one per release.
std::atomic<bool> blockierung_automatische_konfigurationsanpassung{false};
// Notes that the new day arrived while a dew-point alarm was running, so the block above still has
// to be lifted once the alarm lets go.
std::atomic<bool> tageswechsel_blockierung_automatische_konfigurationsanpassung{false};
LocalDateTime zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung{};

namespace {

// Local time of the daily run, handed to next_run_at.
constexpr int zeitpunkt_stunde = 23;
constexpr int zeitpunkt_minute = 59;

// The icing threshold rises with a mould risk after an icing raise, up to this.
constexpr int enteisung_schwellwert_obergrenze = 25;

constexpr std::string_view tag_text = "[automatische Konfigurationsanpassung]: ";

constexpr std::string_view erklaerung_enteisung =
    "Erh&ouml;hung der Grenzwerte, da der Entfeuchter zu h&auml;ufig automatisch enteist wurde";
constexpr std::string_view erklaerung_taupunktdifferenz = "Taupunktdifferenz (<font color=\"green\">&uArr;</font>)";
constexpr std::string_view erklaerung_schimmelgefahr =
    "Schimmelgefahr, der TF80-Wert bzw. Taupunkt hat sich zu sehr der Raumtemperatur gen&auml;hert";
constexpr std::string_view pfeil_runter = "<font color=\"red\">&dArr;</font>";
constexpr std::string_view pfeil_hoch = "<font color=\"green\">&uArr;</font>";

constexpr std::string_view betreff_enteisung = "Ineffiziente automatische Enteisung";
// The subject has a non-ASCII letter, so it is written as an RFC 2047 encoded word; the other
// subjects are plain ASCII and need none.
constexpr std::string_view betreff_messdatei = "=?iso-8859-1?Q?Die_Me=DFdatei_kann_nicht_ausgewertet_werden?=";
constexpr std::string_view betreff_tf80 = "Konfigurationsanpassung TF80-Wert";
constexpr std::string_view betreff_taupunktdifferenz = "Ineffiziente Taupunktdifferenz";
constexpr std::string_view betreff_schimmel = "Konfigurationsanpassung Taupunktdifferenz";

constexpr std::string_view vorschlag = "<B>Vorschlag zur manuellen Konfigurations&auml;nderung!</B><br><br>";
constexpr std::string_view schlusssatz =
    "Eine automatische Anpassung der Grenzwerte scheint nicht mehr zielf&uuml;hrend. Bitte Raum/Ger&auml;t "
    "pr&uuml;fen!<br><br>";

void anpassung_log(std::string_view text) { attach_verboselog(std::string(tag_text) + std::string(text), main_caller); }

// ---- mails

std::string line(std::string_view text) { return std::string(text) + std::string(cr); }

std::string plan_satz(int plan) {
  return line("Die manuell geplante Einschaltzeit des Entfeuchters betr&auml;gt " + std::to_string(plan) +
              " Minuten und sollte reduziert werden.<br><br>");
}

// Every proposal starts with this and then appends its own rows, so the introductory sentences
// must be complete before the call: they stand ahead of the table.
std::string head(const Settings& s, std::string_view texts) {
  return html_email_kopf() + std::string(texts) + html_email_tabelle() +
         _device_rows(s.geraetename_html, s.standort_html, cr);
}

std::string limit_rows(const Settings& s) {
  return _row("Maximale Luftfeuchtigkeit", std::to_string(s.maximale_luftfeuchtigkeit) + " %", cr) +
         _row("Minimale Luftfeuchtigkeit", std::to_string(s.minimale_luftfeuchtigkeit) + " %", cr);
}

std::string zwangspause_row(const Settings& s) {
  return _row("Zwangspause min. Grenzwerte", std::to_string(s.sonderschaltung_entfeuchtet) + " Minuten", cr);
}

std::string differenz_row(double g) { return _row("Differenz Temperatur - Taupunkt", _fmt1(g) + " &deg; C", cr); }

// The rule, the tank and the links that close every proposal.
std::string tail(const Settings& s) {
  return _hr(cr) + _spacer(cr) + _row("F&uuml;llstand Wassertank", fuellstand_wassertank_prozent_html.get(), cr) +
         _email_footer(s.self_ip, s.self_html, s.self_url_root, cr);
}

void mail(std::string_view betreff, const std::string& body) { sendmail("high", betreff, body); }

// M1 and M2: too many defrosts, and the limits have no room left or the plan runs too short.
void enteisung_mail(int n, bool plan_zu_kurz, int plan) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = head(*s, line(vorschlag) +
                                  line("Es wurde eine Ineffizienz der automatischen Enteisung des Entfeuchters "
                                       "erkannt.<br>") +
                                  (plan_zu_kurz ? plan_satz(plan) : line(schlusssatz)));
  body += _spacer(cr);
  body += _row("Erkannte Enteisungsvorg&auml;nge", std::to_string(n), cr);
  body += _spacer(cr);
  body += limit_rows(*s);
  if (plan_zu_kurz) {
    body += zwangspause_row(*s);
  }
  body += tail(*s);
  mail(betreff_enteisung, body);
}

// M3 and M8: the day file could not be read for the one or the other evaluation.
void messdatei_mail(std::string_view auswertung) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = head(*s, line("<B>Die Me&szlig;datei kann nicht auf " + std::string(auswertung) +
                                   " ausgewertet werden</B><br><br>"));
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  mail(betreff_messdatei, body);
}

// M4: the TF80 rule wants the limits moved beyond their room.
void tf80_mail(double tf80, int a) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body =
      head(*s, line(vorschlag) + line("Die TF80-Anpassung kann nicht umgesetzt werden.<br><br>") + line(schlusssatz));
  body += _hr(cr);
  body += _row("TF80-Wert", fixed_decimals(tf80, 1) + " &deg; C", cr);
  body += _row("TF80-Anpassung", fixed_decimals(a, 1) + " %", cr);
  body += _spacer(cr, true);
  body += limit_rows(*s);
  body += tail(*s);
  mail(betreff_tf80, body);
}

// M5 and M6: a long run although the gap was wide enough, with the limits at their top or with a
// plan that runs too short.
void taupunktdifferenz_mail(const DayReview& tag, double g, double r, bool plan_zu_kurz) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = head(*s, line(vorschlag) +
                                  line("Es wurde eine Ineffizienz der Temperaturdifferenz Raumluft - Taupunkt "
                                       "gegen&uuml;ber der Laufzeit des Entfeuchters erkannt.<br>") +
                                  (plan_zu_kurz ? plan_satz(tag.plan) : line(schlusssatz)));
  body += _hr(cr);
  body += _row("Tageseinschaltzeit", std::to_string(tag.durchschnitt.einschaltminuten) + " Minuten", cr);
  body += differenz_row(g);
  if (plan_zu_kurz) {
    body += _row("Empfohlene Differenz", _fmt1(r) + " &deg; C", cr);
  }
  // Read live and not from the DayReview, as in dew_point_rules, so the mail names the second way
  // in which a day counts as a long run.
  body += _row("Minimaler Taupunkt unterschritten", abschaltung_minimaler_taupunkt ? "ja" : "nein", cr);
  body += _spacer(cr);
  body += limit_rows(*s);
  body += zwangspause_row(*s);
  body += tail(*s);
  mail(betreff_taupunktdifferenz, body);
}

// M7: a mould risk, and the limits are at their floors.
void schimmel_mail(double g) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = head(*s, line(vorschlag) +
                                  line("Der Taupunkt hat sich zu sehr der Raumtemperatur gen&auml;hert.<br>") +
                                  line(schlusssatz));
  body += _hr(cr);
  body += differenz_row(g);
  body += _spacer(cr, true);
  body += limit_rows(*s);
  body += zwangspause_row(*s);
  body += tail(*s);
  mail(betreff_schimmel, body);
}

// ---- rules

struct Limits {
  int maximum = 0;
  int minimum = 0;
};

// For a read-modify-write the caller must already hold settings_mutex() and keep it until
// save_limits returns; otherwise a change made in between would be overwritten with values derived
// from the old limits.
Limits current_limits() {
  const std::shared_ptr<const Settings> s = settings();
  return {s->maximale_luftfeuchtigkeit, s->minimale_luftfeuchtigkeit};
}

// Sets both limits and saves with the change mail; the caller holds `settings_mutex()`.
void save_limits(const Limits& l, std::string_view erklaerung) {
  // The change in memory comes first because the save writes the settings as they then stand.
  // Callers that alter a further setting do so before calling this, so that one save and one mail
  // cover everything.
  change_settings([l](Settings& edit) {
    edit.maximale_luftfeuchtigkeit = l.maximum;
    edit.minimale_luftfeuchtigkeit = l.minimum;
  });
  write_json_config("mail", erklaerung);
}

// Returns whether a limit was raised (the icing raise mark).
bool icing_rules(const DayReview& tag) {
  const int n = tag.enteisungen;
  const int grenze = settings()->entfeuchter_enteisung_anzahl_schwellwert;
  if (n >= grenze && tag.durchschnitt.einschaltminuten > tag.plan) {
    bool erhoeht = false;
    {
      // The limits are read again under the lock and it is held through the save, so no other
      // holder of the mutex can slip in a change between reading and writing.
      std::lock_guard lock(settings_mutex());
      const std::shared_ptr<const Settings> s = settings();
      Limits l{s->maximale_luftfeuchtigkeit, s->minimale_luftfeuchtigkeit};
      // A limit at or above its cap stays as it is: one set higher by hand would otherwise be
      // lowered in memory without a save, and the next unrelated save would write the cap.
      if (l.maximum < maximale_luftfeuchtigkeit_obergrenze) {
        ++l.maximum;
        erhoeht = true;
      }
      if (l.minimum < minimale_luftfeuchtigkeit_obergrenze) {
        ++l.minimum;
        erhoeht = true;
      }
      // At twice the threshold the minimum dew point rises as well. With a threshold of 5, 5 to 9
      // defrosts move only the limits, and 10 or more also add 0.1 to minimaler_taupunkt. This can
      // justify a save even when both limits are at their caps.
      const bool taupunkt = n >= 2 * grenze;
      if (erhoeht || taupunkt) {
        // Rounding to one decimal keeps repeated steps of 0.1 from piling up binary remainders
        // such as 0.30000000000000004.
        const double tp = taupunkt ? p_round(s->minimaler_taupunkt + 0.1, 1) : s->minimaler_taupunkt;
        change_settings([tp](Settings& edit) { edit.minimaler_taupunkt = tp; });
        save_limits(l, erklaerung_enteisung);
        // False here means that only the minimum dew point moved. The mould rule then does not
        // raise the icing threshold, since that needs a raised limit.
        return erhoeht;
      }
    }
    // Reached with the lock released, when both limits are at or above their caps and the count is
    // below twice the threshold.
    enteisung_mail(n, false, tag.plan);
  } else if (n >= grenze) {
    enteisung_mail(n, true, tag.plan);
  } else if (n == -1) {
    messdatei_mail("Enteisungsvorg&auml;nge");
  }
  return false;
}

// True when the rule applies, whatever it could change.
bool tf80_rule(const DayReview& tag, double r) {
  const double t = tag.durchschnitt.temperatur;
  const double h = tag.durchschnitt.mittelwert_luftfeuchtigkeit;
  const double tf80 = calc_tf80(t, h);
  const double d = p_round(t - tf80, 1);
  const int a = clamped_int(p_round((d - r) / 2, 0));
  anpassung_log("Tagesdurchschnitt Temperatur: " + float_text(t) + " °C, Luftfeuchtigkeit: " + float_text(h) + " %");
  anpassung_log("TF80-Wert: " + float_text(tf80) + " °C");
  anpassung_log("Differenz Temperatur - TF80-Wert: " + float_text(d) + " °C");
  anpassung_log("empfohlene Taupunktdifferenz: " + float_text(r) + " °C");
  anpassung_log(
      "Anpassung Luftfeuchtigkeitsgrenzwerte: " + std::to_string(a) + " % " +
      (a <= -1 || a >= 1 ? "(es erfolgt eine Anpassung der Grenzwerte)" : "(keine Anpassung der Grenzwerte)"));
  // Copied once so that the log line and the decision below agree even if the flag changes in
  // between.
  const bool plomvar = plomvar_blockierung_grenzwertreduzierung;
  if (a <= -1 && plomvar) {
    anpassung_log("Plomvar verhindert die Anpassung der minimalen und maximalen Luftfeuchtigkeitsgrenzwerte");
  }
  // A reduction blocked by plomvar counts as not applying, so the dew-point rule still gets its
  // turn; an increase is not affected by plomvar.
  if (!(a >= 1 || (a <= -1 && !plomvar))) {
    return false;
  }
  {
    std::lock_guard lock(settings_mutex());
    const Limits alt = current_limits();
    // Each limit is clamped on its own, so one may stop at its bound while the other still moves.
    // std::clamp requires the lower bound not to exceed the upper one, which the constants must
    // keep to.
    const Limits neu{
        std::clamp(alt.maximum + a, maximale_luftfeuchtigkeit_untergrenze, maximale_luftfeuchtigkeit_obergrenze),
        std::clamp(alt.minimum + a, minimale_luftfeuchtigkeit_untergrenze, minimale_luftfeuchtigkeit_obergrenze)};
    if (neu.maximum != alt.maximum || neu.minimum != alt.minimum) {
      // The arrow follows the sign of a, which cannot be 0 at this point.
      save_limits(neu, "TF80-Wert (" + std::string(a < 0 ? pfeil_runter : pfeil_hoch) + ")");
      return true;
    }
  }
  // Neither limit could move. The result is still true, so the dew-point rule does not act on the
  // same day after the proposal.
  tf80_mail(tf80, a);
  return true;
}

// Sorts the day into three cases. A long run beyond the plan with a wide enough gap raises the
// limits; a long run within the plan with a gap above r only mails; a gap below r lowers the
// limits. A short run with a sufficient gap changes nothing, nor does a long run within the plan
// whose gap equals r.
void dew_point_rules(const DayReview& tag, bool erhoehungsmarke, double r) {
  const double g = tag.durchschnitt.differenz_temperatur_taupunkt;
  // Comparing at one decimal hides differences too small to display: a gap of 4.96 against r = 5.0
  // counts as equal and does not lower the limits.
  const double g1 = p_round(g, 1);
  const double r1 = p_round(r, 1);
  const int on = tag.durchschnitt.einschaltminuten;
  const std::shared_ptr<const Settings> s = settings();
  // A switch-off at the minimum dew point counts as a long run regardless of the minutes.
  const bool lang = abschaltung_minimaler_taupunkt || on >= s->tageseinschaltzeit_schwellwert;
  if (lang && on > tag.plan && g1 >= r1) {
    {
      std::lock_guard lock(settings_mutex());
      const Limits alt = current_limits();
      if (alt.maximum != maximale_luftfeuchtigkeit_obergrenze || alt.minimum != minimale_luftfeuchtigkeit_obergrenze) {
        // Half the excess over the configured threshold, not over r. A gap of 10.0 with a
        // threshold of 4.0 gives 3 points. The lower bound of 1 ensures a real step where rounding
        // would give 0.
        const int a = std::max(1, clamped_int(p_round((g - settings()->taupunktdifferenz_schwellwert) / 2, 0)));
        save_limits({std::min(maximale_luftfeuchtigkeit_obergrenze, alt.maximum + a),
                     std::min(minimale_luftfeuchtigkeit_obergrenze, alt.minimum + a)},
                    erklaerung_taupunktdifferenz);
        return;
      }
    }
    taupunktdifferenz_mail(tag, g, r, false);
  } else if (lang && g1 > r1) {
    // The gap exceeds r, but the on-time stayed within the plan, so the limits are left alone and
    // the mail suggests changing the plan.
    taupunktdifferenz_mail(tag, g, r, true);
  } else if (g1 < r1) {
    {
      std::lock_guard lock(settings_mutex());
      // A fresh snapshot, because the one taken at the top predates the lock and may be outdated.
      const std::shared_ptr<const Settings> jetzt = settings();
      Limits l{jetzt->maximale_luftfeuchtigkeit, jetzt->minimale_luftfeuchtigkeit};
      bool gesenkt = false;
      // Either flag forbids lowering, yet the threshold step further down remains possible.
      if (!plomvar_blockierung_grenzwertreduzierung && !abschaltung_minimaler_taupunkt) {
        // The whole shortfall counts here, not half as when raising, so the limits come down
        // faster than they go up. With r = 8.0 and g = 5.4 the 2.6 rounds to 3 points; a shortfall
        // of 0.1 still gives 1.
        const int a = std::max(1, clamped_int(p_round(r - g, 0)));
        // A limit already at or below its floor stays: the floor must not raise it.
        if (l.maximum > maximale_luftfeuchtigkeit_untergrenze) {
          l.maximum = std::max(maximale_luftfeuchtigkeit_untergrenze, l.maximum - a);
          gesenkt = true;
        }
        if (l.minimum > minimale_luftfeuchtigkeit_untergrenze) {
          l.minimum = std::max(minimale_luftfeuchtigkeit_untergrenze, l.minimum - a);
          gesenkt = true;
        }
      }
      // The icing rule raised a limit earlier in this same run and the gap is now too small, so
      // the two rules pull against each other. One more tolerated defrost makes the next icing
      // raise less likely.
      const bool schwelle =
          erhoehungsmarke && jetzt->entfeuchter_enteisung_anzahl_schwellwert < enteisung_schwellwert_obergrenze;
      if (gesenkt || schwelle) {
        if (schwelle) {
          change_settings([](Settings& edit) { ++edit.entfeuchter_enteisung_anzahl_schwellwert; });
        }
        // If only the threshold moved, l still holds the unchanged limits, and this call serves to
        // save the threshold.
        save_limits(l, erklaerung_schimmelgefahr);
        return;
      }
    }
    // Also reached when one of the two flags forbade the reduction and the threshold did not rise.
    schimmel_mail(g);
  }
}

// The planned moment itself is already due, and so is any later one, so a pass that misses the
// exact minute still does the run.
bool is_due() {
  return !(platform().clock.local_now().naive() < zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung);
}

void backup_step() {
  if (automatisches_backup_durchgefuehrt) {
    anpassung_log("SKIP - heutiges Backup liegt bereits vor");
    return;
  }
  anpassung_log("erstelle Backup mit GFS-Bereinigung");
  // The evaluation goes on after a failed backup; the backup itself reports how it failed.
  run_logged(main_caller, [&] {
    create_backupfile();
  });
  automatisches_backup_durchgefuehrt = true;
}

// Without a detected sensor or plug and with no power consumption configured, the evaluation is
// skipped; the backup is made regardless.
bool dehumidifier_or_plugs() {
  return ble_sensor_tp_detect.load() || ble_sensor_detect.load() || settings()->leistungsaufnahme_entfeuchter_watt > 0;
}

int planned_on_time() {
  const WeeklyTimetable plan = dayData.get();
  // The weekday is reduced modulo the table size to stay within it. The reference points into the
  // local copy plan, which therefore has to outlive the count. Only slots equal to 1 count, so 40
  // of them give 40 times timetable_slot_minutes.
  const auto& heute = plan[static_cast<std::size_t>(clock_values().lt_wochentag) % plan.size()];
  return timetable_slot_minutes * static_cast<int>(std::count(heute.begin(), heute.end(), 1));
}

void evaluation_step() {
  // Test and set in one atomic step, so two callers cannot both get through.
  if (blockierung_automatische_konfigurationsanpassung.exchange(true)) {
    anpassung_log("blockiert, überspringe Prüfung Konfigurationsanpassungen");
    return;
  }
  DayReview tag;
  tag.durchschnitt = auswertung_tagesdurchschnitt_temperatur_taupunkt_luftfeuchtigkeit(auswertung_tag);
  tag.enteisungen = auswertung_enteisung(auswertung_tag);
  tag.plan = planned_on_time();
  anpassung_log("Enteisungen erkannt: " + std::to_string(tag.enteisungen) +
                ", Grenzwert: " + std::to_string(settings()->entfeuchter_enteisung_anzahl_schwellwert));
  konfigurationsanpassung(tag);
}

}  // namespace

// The order matters: the icing rule comes first because its result feeds the dew-point rule, and
// it judges the defrost count by itself, so it runs even when the averages turn out unusable and
// the remaining rules are dropped.
void konfigurationsanpassung(const DayReview& tag) {
  differenz_temperatur_taupunkt_uebernehmen(tag.durchschnitt.differenz_temperatur_taupunkt);
  const bool erhoehungsmarke = icing_rules(tag);
  empfohlene_taupunktdifferenz_mindestens_einstellung();
  // The averages use -1 as their mark for a day file that could not be read.
  if (tag.durchschnitt.einschaltminuten == -1) {
    messdatei_mail("Taupunktdifferenz");
    return;
  }
  // Without a measured minute the TF80 value has no meaning, and a gap of 0 would lower the limits
  // for a day that has no data.
  if (tag.durchschnitt.mittelwert_luftfeuchtigkeit == 0.0) {
    anpassung_log("keine gültigen Messwerte des Tages, keine Prüfung von TF80-Wert und Taupunktdifferenz");
    return;
  }
  // Read only now, after both calls that deal with the gap values, and handed to both rules so
  // that they judge by the same number.
  const double r = empfohlener_taupunktdifferenz_schwellwert;
  if (!tf80_rule(tag, r)) {
    dew_point_rules(tag, erhoehungsmarke, r);
  }
}

void daily_adjustment_step() {
  if (!is_due()) {
    return;
  }
  anpassung_log("Start - überpüfe Konfigurationsanpassungen und erstelle Backup");
  // The backup precedes the evaluation and so is taken before any limit is changed.
  backup_step();
  if (dehumidifier_or_plugs()) {
    // A fault of the evaluation must not end the minute pass, and the next run stays due tomorrow.
    run_logged(main_caller, [&] {
      evaluation_step();
    });
  }
  // Planned whether or not an evaluation took place; with the old time left in place, every
  // following pass would be due again.
  naechste_konfigurationsanpassung_planen();
}

void naechste_konfigurationsanpassung_planen() {
  zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung =
      next_run_at(zeitpunkt_stunde, zeitpunkt_minute);
}

void automatisches_backup_neuer_tag() { automatisches_backup_durchgefuehrt = false; }

// While the alarm runs, the block stays and only the deferral is noted; otherwise the new day
// lifts the block at once.
void konfigurationsanpassung_neuer_tag(bool taupunktalarm_laeuft) {
  if (taupunktalarm_laeuft) {
    tageswechsel_blockierung_automatische_konfigurationsanpassung = true;
  } else {
    blockierung_automatische_konfigurationsanpassung = false;
  }
}

// Returns the previous state: false tells the caller that it has just taken the block, true that
// it was already set.
bool konfigurationsanpassung_blockieren() { return blockierung_automatische_konfigurationsanpassung.exchange(true); }

// Lifts the block only if a day change was deferred, so a block set without one stays. The
// exchange consumes the mark, and a repeated call does nothing.
void aufgeschobene_konfigurationsanpassung_freigeben() {
  if (tageswechsel_blockierung_automatische_konfigurationsanpassung.exchange(false)) {
    blockierung_automatische_konfigurationsanpassung = false;
  }
}

}  // namespace damvex
