/*
 * Judges from the day's minute tables whether the dehumidifier has iced up and, if so, switches it
 * off to thaw. icing_pause_step tests its cheap conditions first and then calls pruefe_vereisung,
 * which cuts the day into on and off intervals and measures how far the water content moved during
 * the runs. A positive verdict leads to start_icing_pause, which starts the countdown, enters the
 * off time in the switching table, switches the device off and sends the mail. The step reads
 * enteisungs_timer without changing it; enteisungs_timer_zaehlen moves it on.
 */
#include "controller/climate/icing_pause.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/climate/economy_pause.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/measurements/minute_table.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/numbers.hpp"

namespace damvex {

int enteisungs_timer = check_internet_intervall_enteisungspruefung;

// From 120 the countdown reaches 0 after 120 calls; the next call takes it to -1, sets it back to
// 120 and returns true. The value 0 therefore lasts from one call to the next.
bool enteisungs_timer_zaehlen() {
  --enteisungs_timer;
  if (enteisungs_timer < 0) {
    enteisungs_timer = check_internet_intervall_enteisungspruefung;
    return true;
  }
  return false;
}

namespace {

constexpr CallerTag vereisung_caller{"pruefe_vereisung"};
constexpr std::string_view kein_datenbestand = "kein ausreichender Datenbestand zur Erkennung der Vereisung";

void vereisung_log(std::string_view text) { attach_verboselog(text, vereisung_caller); }
void vereisung_step_log(std::string_view text) { attach_verboselog(text, main_caller); }

struct Interval {
  bool on = false;
  int length = 0;
  double lowest = 0.0;  // water content, on-intervals only
  double highest = 0.0;
};

// Every interval is kept, however many the day holds: a day of short runs is just the case
// this check looks for, and a limit that threw would end the minute pass.
std::vector<Interval> intervals_until(int now, double& sum, int& count) {
  std::vector<Interval> intervals;
  for (int m = 0; m <= now; ++m) {
    const bool on = minute_at(schalttabelle_inminuten, m) != 0;
    const double wassergehalt = minute_at(mittelwert_wassergehalt, m);
    // A new interval starts at minute 0 and wherever the state flips, so neighbours alternate and
    // the on and off counts differ by one at most.
    if (intervals.empty() || intervals.back().on != on) {
      intervals.push_back({on, 0, wassergehalt, wassergehalt});
    }
    Interval& current = intervals.back();
    ++current.length;
    if (on) {
      current.lowest = std::min(current.lowest, wassergehalt);
      current.highest = std::max(current.highest, wassergehalt);
      // Adds to the caller's values without clearing them, so both have to come in as 0.
      sum += wassergehalt;
      ++count;
    }
  }
  return intervals;
}

void icing_mail(const std::string& ende) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += "<B>Plomvar: " + escape_html_text(s->geraetename_html) + " in " + escape_html_text(s->standort_html) +
          " wurde als VEREIST erkannt</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  body += _hr(cr);
  body += _row("Zwangspause bis&nbsp;&nbsp;", ende, cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("normal", plomvar_mail_subject, body);
}

// Unlike the economy pause, the thawing pause changes no setting: an iced-up dehumidifier says
// nothing about the limits.
void start_icing_pause() {
  const int jetzt = clock_values().lt_zeitinminuten;
  led_status_set(LED_STATUS_PLOMVAR);
  vereisung_step_log("[Plomvar]: Plomvar durch Vereisungserkennung aktiviert bei Minute " + std::to_string(jetzt));
  // The same p feeds the countdown, the end text for the mail and the switching table, so the
  // three agree on the length.
  const int p = half_hour_pause_length(clock_values().lt_minute, zwangspause_vereisung);
  plomvar_zwangspause_beginnen(p);
  const std::string ende = pause_end_text(jetzt, p);
  set_schalttabelle(false, p, false);
  vereisung_step_log("[Plomvar]: der Entfeuchter wird " + std::to_string(plomvar_zwangspause_inminuten) +
                     " Minuten ausgeschaltet");
  entfeuchter_ausschalten();
  vereisung_step_log("[Plomvar]: der Entfeuchter wurde zum Abtauen ausgeschaltet");
  plomvar_grenzwertreduzierung_sperren();
  vereisung_step_log("[Plomvar]: es erfolgt keine Reduzierung der Grenzwerte (Plomvar Enteisung)");
  writefile_csv();
  icing_mail(ende);
}

}  // namespace

bool pruefe_vereisung() {
  double sum = 0.0;
  int count = 0;
  const std::vector<Interval> intervals = intervals_until(clock_values().lt_zeitinminuten, sum, count);
  // Without a single on-minute there is no mean, and the division below would be by zero.
  if (count == 0) {
    vereisung_log(kein_datenbestand);
    return false;
  }
  // The mean is taken over minutes, not runs, so a long run weighs more: 412.0 over 40 on-minutes
  // gives 10.3.
  const double mittelwert = p_round(sum / count, 2);
  std::vector<const Interval*> ein;
  std::vector<const Interval*> aus;
  for (const Interval& interval : intervals) {
    (interval.on ? ein : aus).push_back(&interval);
  }
  vereisung_log("Anzahl Ausschaltintervalle: " + std::to_string(aus.size()) +
                ", Anzahl Einschaltintervalle: " + std::to_string(ein.size()) +
                ", Mittelwert Wassergehalt Einschaltzeiten: " + float_text(mittelwert) + " g/cbm");
  // At least four of each kind are needed; the interval still open at the current minute counts as
  // one.
  if (aus.size() <= 3 || ein.size() <= 3) {
    vereisung_log(kein_datenbestand);
    return false;
  }
  // The day's first off-interval holds the night's rest and tells nothing of the runs.
  for (std::size_t i = 1; i < aus.size(); ++i) {
    if (aus[i]->length >= regulaere_pausenzeit) {
      vereisung_log("Ausschaltintervall " + std::to_string(i + 1) + " mit " + std::to_string(aus[i]->length) +
                    " Minuten ist eine notwendige Pause -->> keine Vereisung");
      return false;
    }
  }
  // Counts flat ends, not runs: a run adds 0, 1 or 2. With a mean of 10.30, a lowest value of
  // 10.20 counts and a highest of 10.50 does not.
  int flach = 0;
  for (std::size_t i = 0; i < ein.size(); ++i) {
    const double abstand_min = std::fabs(mittelwert - ein[i]->lowest);
    const double abstand_max = std::fabs(mittelwert - ein[i]->highest);
    flach += abstand_min <= vereisungs_differenz ? 1 : 0;
    flach += abstand_max <= vereisungs_differenz ? 1 : 0;
    vereisung_log("Einschaltintervall " + std::to_string(i + 1) + ": Minimum " + float_text(ein[i]->lowest) +
                  " g/cbm (Abstand " + float_text(p_round(abstand_min, 3)) + "), Maximum " +
                  float_text(ein[i]->highest) + " g/cbm (Abstand " + float_text(p_round(abstand_max, 3)) +
                  "), moegliche Vereisungen erkannt: " + std::to_string(flach));
  }
  if (flach == 0) {
    vereisung_log("keine Vereisung erkannt, der Luftentfeuchter arbeitet normal");
    return false;
  }
  // (runs) / (flat count / 2) <= 2, in whole numbers: a halved odd count must not be cut down.
  if (static_cast<std::size_t>(flach) >= ein.size()) {
    // With five runs, five or more flat ends mean icing, while one to four fall through to the
    // partial-icing message and return false.
    vereisung_log("der Luftentfeuchter wurde als VEREIST erkannt");
    return true;
  }
  vereisung_log("der Luftentfeuchter ist mogelicherweise TEILVEREIST, arbeitet aber normal");
  return false;
}

void icing_pause_step() {
  // The conditions are tested from left to right, so the day's tables are scanned only when a
  // check is due. If the countdown stands at 0 before the earliest minute, that check is dropped
  // and not made up later.
  if (clock_values().lt_zeitinminuten >= vereisung_frueheste_minute && enteisungs_timer == 0 &&
      geraetestoerung_dauer < vereisung_stoerungsgrenze && pruefe_vereisung()) {
    start_icing_pause();
  }
}

}  // namespace damvex
