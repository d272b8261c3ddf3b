/*
 * Follows the smoothed water content minute by minute while the dehumidifier runs and, once its
 * low points stop falling, switches the device off for a pause that ends on a half hour. Control
 * enters through economy_pause_step: the analyser behind check_plomvar updates plomvar_state
 * first, then the checks for moisture entry, icing, fault lock and running time decide whether its
 * answer may start a pause. The display and the mail read the reference points which that analysis
 * left in the state, so the analysis has to run before them. The countdown comes last in the pass
 * and also runs while the relay is off.
 */
#include "controller/climate/economy_pause.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/icing_pause.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/measurements/minute_table.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/switching_table.hpp"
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
#include "tank/tank_services.hpp"

namespace damvex {

std::string plomvar_name_html;
std::string plomvar_wert_html;

int plomvar_zwangspause_inminuten = 0;
std::atomic<int> plomvar_auswertung_sperrzeit{0};
bool plomvar_blockierung_grenzwertreduzierung = false;

void plomvar_zeile_zuruecksetzen() {
  plomvar_name_html = "Plomvar";
  plomvar_wert_html = "n/v";
}

// Sets the counter alone; the switching table, the relay and the LED stay as they are, so a caller
// that starts a pause handles those itself.
void plomvar_zwangspause_beginnen(int minuten) { plomvar_zwangspause_inminuten = minuten; }

// With the counter at 0, pause_countdown returns at its first check, so its LED clearing and its
// end message do not run on this path.
void plomvar_zwangspause_beenden() { plomvar_zwangspause_inminuten = 0; }

void plomvar_sperrzeit_aufheben() { plomvar_auswertung_sperrzeit = 0; }

void plomvar_grenzwertreduzierung_sperren() { plomvar_blockierung_grenzwertreduzierung = true; }

void plomvar_grenzwertreduzierung_freigeben() { plomvar_blockierung_grenzwertreduzierung = false; }

std::optional<PlomvarState> plomvar_state;

namespace {

constexpr CallerTag reset_caller{"reset_plomvar_state"};
constexpr CallerTag plomvar_caller{"check_plomvar"};
constexpr int half_hour = 30;
// These names are stored as the reference type and also form the start of the reason codes, as in
// "confirmed_minima_stagnate".
constexpr std::string_view confirmed_minima = "confirmed_minima";
constexpr std::string_view running_minima = "running_minima";

// Two log helpers keep the callers apart: the analyser logs under check_plomvar, the pause step
// under the main caller.
void plomvar_log(std::string_view text) { attach_verboselog(text, plomvar_caller); }
void plomvar_step_log(std::string_view text) { attach_verboselog(text, main_caller); }

// The clock is read anew at every use: a pass that runs across a minute boundary goes on in the
// new minute.
int jetzt() { return clock_values().lt_zeitinminuten; }

// "HHh.MMm" of a number of minutes.
std::string hours_minutes(int minuten) { return fmt::format("{:02d}h.{:02d}m", minuten / 60, minuten % 60); }

// Numbers follow the position in the list, so a point changes its number when older ones leave the
// window: T2 becomes T1. One entry reads like "T1=8.120@600min".
std::string point_list(const std::vector<PlomvarPoint>& points, char kennung) {
  if (points.empty()) {
    return "-";
  }
  std::string text;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += fmt::format("{}{}={:.3f}@{}min", kennung, i + 1, points[i].value, points[i].minute);
  }
  return text;
}

std::string optional_3(std::optional<double> value) { return value ? fmt::format("{:.3f}", *value) : "-"; }

// The median of the water content of minutes max(0, m - 2) to m, read from the table directly.
double smoothed_value(int m) {
  std::vector<double> values;
  // The lower bound keeps the window inside the day: minute 0 has one value and minute 1 has two,
  // whose mean is taken. From minute 2 on it is the middle of three, so a single outlier has no
  // effect: 8.00, 9.50, 8.02 gives 8.02.
  for (int k = std::max(0, m - plomvar_glattung_fenster + 1); k <= m; ++k) {
    values.push_back(minute_at(mittelwert_wassergehalt, k));
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void drop_before(std::vector<PlomvarPoint>& points, int window_start) {
  // A point exactly on the window's first minute stays. The order of the rest is kept, which the
  // uses of front() as oldest and back() as newest depend on.
  std::erase_if(points, [window_start](const PlomvarPoint& p) { return p.minute < window_start; });
}

// First value minus last value of a list of at least `needed` points, 3 decimals.
std::optional<double> drop_of(const std::vector<PlomvarPoint>& points, std::size_t needed) {
  if (points.size() < needed) {
    return std::nullopt;
  }
  // Oldest minus newest, so a fall is positive: 8.120 to 8.050 gives 0.070. The rounded value is
  // the one compared with the threshold later.
  return p_round(points.front().value - points.back().value, 3);
}

// Keeps a staircase of ever lower values. A value has to lie more than 0.005 below the last entry
// to count; smaller falls add up, because the comparison stays with that entry.
void follow_running_minimum(PlomvarState& st, const PlomvarPoint& now) {
  // Also happens later in a cycle, when the window has dropped all older entries: the current
  // value then starts a new staircase, even if it is higher than the old ones.
  if (st.running_minima.empty()) {
    st.running_minima.push_back(now);
    return;
  }
  PlomvarPoint& last = st.running_minima.back();
  if (now.value < last.value - plomvar_diff_eps) {
    if (now.minute - last.minute >= plomvar_min_abstand_running_min) {
      st.running_minima.push_back(now);
    } else {
      // Replacing moves the entry's minute too, so the distance counts from the newer point: after
      // 8.000 at 600, 7.990 at 603 replaces it, 7.980 at 607 replaces that (4 minutes), and 7.970
      // at 612 is appended (5 minutes).
      last = now;
    }
  }
}

// The rise is measured from the candidate, so it has to start at 0 again with every new one.
void take_candidate(PlomvarState& st, const PlomvarPoint& now, std::string_view phase) {
  st.phase = phase;
  st.candidate_minute = now.minute;
  st.candidate_value = now.value;
  st.rise_after_candidate = 0.0;
}

// Detector for confirmed low points: a fall leads from idle to falling, the first higher value to
// rising, and a large enough rise confirms the candidate and leads back to idle. Any value below
// the candidate during the rise returns it to falling.
void follow_low_point(PlomvarState& st, const PlomvarPoint& now) {
  if (st.smoothed_values.size() < 2) {
    return;
  }
  // The current point is already the last list entry, so the one before it is the previously
  // evaluated value. With fewer than two entries there is no step to judge.
  const double delta = now.value - st.smoothed_values[st.smoothed_values.size() - 2].value;
  if (st.phase == plomvar_phase_idle) {
    // Leaving idle takes a fall of at least 0.005 in one step; a slower decline does not open a
    // candidate here.
    if (delta <= -plomvar_diff_eps) {
      take_candidate(st, now, plomvar_phase_falling);
    }
    return;
  }
  // In the other phases a candidate exists.
  const double candidate = st.candidate_value.value_or(now.value);
  if (st.phase == plomvar_phase_falling) {
    // An equal value moves the candidate as well, so on a flat bottom its minute is the last one
    // of the bottom.
    if (now.value <= candidate) {
      take_candidate(st, now, plomvar_phase_falling);
    } else {
      // The rise is only noted here, not tested: even a jump of 0.03 or more is confirmed at the
      // next evaluated minute at the earliest.
      st.phase = plomvar_phase_rising;
      st.rise_after_candidate = now.value - candidate;
    }
    return;
  }
  if (now.value < candidate) {
    take_candidate(st, now, plomvar_phase_falling);
    return;
  }
  // The largest rise counts, not the current one: with a candidate of 8.000, a value of 8.040 and
  // then 8.010, the rise stays 0.040 and the point is confirmed.
  st.rise_after_candidate = std::max(st.rise_after_candidate, now.value - candidate);
  if (st.rise_after_candidate < plomvar_min_anstieg_nach_tiefpunkt) {
    return;
  }
  const PlomvarPoint tiefpunkt{st.candidate_minute.value_or(now.minute), candidate};
  // Measured against the confirmed points still in the window. A candidate less than 5 minutes
  // after one of them is discarded, not merged.
  const bool too_close = std::any_of(st.minima.begin(), st.minima.end(), [&](const PlomvarPoint& p) {
    return tiefpunkt.minute - p.minute < plomvar_min_abstand_tiefpunkte;
  });
  if (!too_close) {
    st.minima.push_back(tiefpunkt);
    plomvar_log(fmt::format("[Plomvar]: Tiefpunkt bestaetigt T{}={:.3f}@{}min", st.minima.size(), tiefpunkt.value,
                            tiefpunkt.minute));
  }
  // Runs for a discarded candidate too; the next one needs a new fall out of idle.
  st.phase = plomvar_phase_idle;
  st.candidate_minute.reset();
  st.candidate_value.reset();
  st.rise_after_candidate = 0.0;
}

// A true result means stagnation, which may start a pause. The reason code goes into the state
// line, the German text into the log.
struct Decision {
  bool result;
  std::string reason;
  std::string text;
};

// Takes the oldest point as reference and the newest as comparison. The list must not be empty;
// the callers ensure this by calling it only when a drop exists, which needs at least two points.
void use_reference(PlomvarState& st, std::string_view type, const std::vector<PlomvarPoint>& points) {
  st.used_reference_type = std::string(type);
  st.used_reference_point = points.front();
  st.used_compare_point = points.back();
}

// The drop of one sequence against the threshold: it stagnates (true once the period has run) or
// it still falls enough.
Decision judge_drop(std::string_view type, std::string_view folge, double drop, double t, int laufzeit,
                    int periode) {
  const std::string art(type);
  const std::string vergleich = float_text(drop) + (drop < t ? " < " : " >= ") + float_text(t) + " g/cbm";
  // A drop equal to the threshold still counts as sufficient. With a threshold of 0.10, a drop of
  // 0.10 continues, while 0.08 stagnates.
  if (drop >= t) {
    return {false, art + "_continue",
            "Entfeuchtungsleistung " + std::string(folge) + " noch ausreichend (" + vergleich + ")"};
  }
  // Stagnation seen early is held back: at 45 of 60 minutes the result is false with the "locked"
  // reason, from minute 60 on it is true.
  if (laufzeit >= periode) {
    return {true, art + "_stagnate",
            "Entfeuchtungsleistung " + std::string(folge) + " stagniert (" + vergleich + " / Freigabe erreicht)"};
  }
  return {false, art + "_stagnate_but_locked",
          "Stagnation " + std::string(folge) + " bereits erkennbar, aber Mindestlaufzeit noch nicht erreicht (" +
              std::to_string(laufzeit) + " < " + std::to_string(periode) + " Minuten)"};
}

// Confirmed low points take precedence, but two signs of a continuing fall can overrule them;
// running minima decide alone only while fewer than two points are confirmed. With neither, the
// answer is false, so missing data never starts a pause.
Decision decide(PlomvarState& st, int laufzeit, int periode, double t) {
  // Cleared first, so that a minute without a usable sequence does not show the points of an
  // earlier one.
  st.used_reference_type.reset();
  st.used_reference_point.reset();
  st.used_compare_point.reset();
  const std::string schwelle = float_text(t) + " g/cbm";
  if (const std::optional<double> d = st.last_minima_drop) {
    use_reference(st, confirmed_minima, st.minima);
    if (st.candidate_value) {
      // An open candidate may already lie well below the last confirmed point: 8.00 against 7.85
      // is 0.15, which with a threshold of 0.10 means the air is still drying, whatever the
      // confirmed points say.
      const double weiter = p_round(st.minima.back().value - *st.candidate_value, 3);
      if (weiter >= t) {
        return {false, "unconfirmed_further_drop_after_last_minimum",
                "noch kein Plomvar, da seit dem letzten bestaetigten Tiefpunkt bereits wieder ein deutlicher "
                "weiterer Abfall vorliegt (" + float_text(weiter) + " >= " + schwelle + ")"};
      }
    }
    if (const std::optional<double> r = st.last_running_minima_drop; r && *r >= t) {
      // Replaces the reference set above, so display and mail name the points this answer rests
      // on.
      use_reference(st, running_minima, st.running_minima);
      return {false, "running_minima_continue",
              "noch kein Plomvar, da die laufenden Tiefstwerte noch ausreichend weiter sinken (" + float_text(*r) +
                  " >= " + schwelle + ")"};
    }
    return judge_drop(confirmed_minima, "ueber Tiefpunktfolge", *d, t, laufzeit, periode);
  }
  if (const std::optional<double> r = st.last_running_minima_drop) {
    use_reference(st, running_minima, st.running_minima);
    return judge_drop(running_minima, "ueber laufende Tiefstwerte", *r, t, laufzeit, periode);
  }
  return {false, "not_enough_minima_information",
          "noch nicht genuegend Tiefpunkte oder laufende Tiefstwerte fuer eine belastbare Bewertung"};
}

// ---- the pause step

struct Reference {
  std::optional<double> differenz;  // reference minus compare value, 2 decimals
  std::pair<std::string, std::string> text;
};

// Copies difference and text out of the analyser state. The difference needs both points, the text
// just the reference point; a positive difference means the water content fell.
Reference reference_now() {
  Reference ref;
  if (plomvar_state && plomvar_state->used_reference_point && plomvar_state->used_compare_point) {
    ref.differenz = p_round(plomvar_state->used_reference_point->value - plomvar_state->used_compare_point->value, 2);
  }
  ref.text = get_plomvar_reference_text();
  return ref;
}

std::string evaluation_pending_html(int minuten) {
  return "n/v  <font color=\"#FF8000\">(Auswertung in " + hours_minutes(minuten) + " m&ouml;glich)</font>";
}

// Each limit rises by one point only while it stays inside its setting's range: the settings
// store would read a value beyond it back as the range's minimum, so that a raise of 100 to 101
// would end as a limit of 2. Returns the raised minimum and maximum, each none when not raised.
std::pair<std::optional<int>, std::optional<int>> raise_limits() {
  // Held from reading the limits to saving them, so that no other holder of this mutex can change
  // them in between.
  std::lock_guard lock(settings_mutex());
  const std::shared_ptr<const Settings> s = settings();
  int min = s->minimale_luftfeuchtigkeit;
  int max = s->maximale_luftfeuchtigkeit;
  std::optional<int> min_neu;
  std::optional<int> max_neu;
  if (min + 1 <= catalogue_entry(16).maximum) {
    min_neu = ++min;
    plomvar_step_log("[Plomvar]: minimale Luftfeuchtigkeit um 1% auf " + std::to_string(min) + " erhoeht");
  }
  // Uses the minimum after its raise, to keep the gap from shrinking below 10: 60/70 becomes
  // 61/71, 60/71 becomes 61/72, and 60/72 becomes 61/72 with the maximum unchanged. It can also
  // rise when the minimum is already at its ceiling.
  if (max - min <= 10 && max + 1 <= catalogue_entry(14).maximum) {
    max_neu = ++max;
    plomvar_step_log("[Plomvar]: maximale Luftfeuchtigkeit um 1% auf " + std::to_string(max) + " erhoeht");
  }
  if (min_neu || max_neu) {
    // Both limits are written; one that was not raised gets back the value read above under the
    // same lock.
    change_settings([min, max](Settings& edit) {
      edit.minimale_luftfeuchtigkeit = min;
      edit.maximale_luftfeuchtigkeit = max;
    });
    write_json_config("nomail");
  }
  return {min_neu, max_neu};
}

void economy_mail(const Reference& ref, int now, const std::string& ende,
                  const std::pair<std::optional<int>, std::optional<int>>& erhoehung) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += "<B>Plomvar: " + escape_html_text(s->geraetename_html) + " in " + escape_html_text(s->standort_html) +
          " arbeitet m&ouml;glicherweise nicht mehr effektiv</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  body += _row(ref.text.first, ref.text.second, cr);
  body += _row("Aktueller Wassergehalt", fixed_decimals(minute_at(mittelwert_wassergehalt, now), 2) + " g/m&sup3;",
               cr);
  if (!ref.differenz) {
    body += _row("Wassergehalt veraendert um", "n/v", cr);
  } else {
    const double d = *ref.differenz;
    // The label carries the direction and the number is shown without a sign. The difference is
    // already rounded to 2 decimals, so a tiny change counts as 0 and gets the neutral label.
    const char* label = d > 0   ? "Wassergehalt gesunken um"
                        : d < 0 ? "Wassergehalt gestiegen um"
                                : "Wassergehalt veraendert um";
    body += _row(label, fixed_decimals(std::fabs(d), 2) + " g/m&sup3;", cr);
  }
  body += _hr(cr);
  body += _row("Zwangspause bis&nbsp;&nbsp;", ende, cr);
  if (erhoehung.first) {
    body += _row("Erh&ouml;hung der minimalen Luftfeuchtigkeit um 1% auf", std::to_string(*erhoehung.first) + "%", cr);
  }
  if (erhoehung.second) {
    body += _row("Erh&ouml;hung der maximalen Luftfeuchtigkeit um 1% auf", std::to_string(*erhoehung.second) + "%",
                 cr);
  }
  body += _hr(cr);
  body += _spacer(cr);
  body += _row("F&uuml;llstand Wassertank", fuellstand_wassertank_prozent_html.get(), cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("normal", plomvar_mail_subject, body);
}

// The reference is handed in as a copy taken before the switch-off, so the mail shows the points
// of this decision whatever happens to the analyser state meanwhile.
void start_economy_pause(const Reference& ref) {
  led_status_set(LED_STATUS_PLOMVAR);
  plomvar_step_log("[Plomvar]: Plomvar aktiviert bei Minute " + std::to_string(jetzt()));
  const int p = half_hour_pause_length(clock_values().lt_minute, settings()->sonderschaltung_plomvar);
  plomvar_zwangspause_inminuten = p;
  // Fixed before switching, saving and mailing, so the time these steps take does not shift the
  // end named in the mail.
  const std::string ende = pause_end_text(jetzt(), p);
  set_schalttabelle(false, p, false);
  plomvar_step_log("[Plomvar]: der Entfeuchter wird " + std::to_string(plomvar_zwangspause_inminuten) +
                   " Minuten ausgeschaltet");
  entfeuchter_ausschalten();
  plomvar_step_log("[Plomvar]: der Entfeuchter wurde ausgeschaltet, " + relay_room_state_text(jetzt()));
  plomvar_blockierung_grenzwertreduzierung = true;
  plomvar_step_log("[Plomvar]: es erfolgt keine Reduzierung der Grenzwerte");
  writefile_csv();
  // Has to come before the mail, which lists the raised limits.
  const std::pair<std::optional<int>, std::optional<int>> erhoehung = raise_limits();
  economy_mail(ref, jetzt(), ende, erhoehung);
}

// The economy decision, once the run has lasted the period and no lock holds.
void economy_decision(bool stagniert, int periode) {
  const Reference ref = reference_now();
  if (stagniert) {
    start_economy_pause(ref);
    return;
  }
  // No two points to compare yet, so there is no change to show.
  if (!ref.differenz) {
    plomvar_wert_html = "n/v";
    return;
  }
  // A negative difference means the water content rose, hence the red upward arrow. Zero falls on
  // the green side.
  const std::string_view pfeil =
      *ref.differenz < 0 ? "<font color=\"red\">&uarr;</font>" : "<font color=\"green\">&darr;</font>";
  plomvar_wert_html = "nein " + std::string(pfeil) + " (" + fixed_decimals(std::fabs(*ref.differenz), 2) +
                      " g/m&sup3; in " + hours_minutes(periode) + ")";
}

void lock_countdown() {
  int sperre = plomvar_auswertung_sperrzeit.load();
  // Shows the value before this minute is counted off, while the log below names the rest after
  // it: with 10 left, the page says 10 and the log 9.
  plomvar_wert_html = evaluation_pending_html(sperre);
  // A switch-off of the stop sequence may clear the lock meanwhile; then there is nothing to end.
  if (!plomvar_auswertung_sperrzeit.compare_exchange_strong(sperre, sperre - 1)) {
    return;
  }
  --sperre;
  plomvar_step_log("[Plomvar]: Auswertung in " + hours_minutes(sperre) + " moeglich");
  if (sperre == 0) {
    // Starts a new cycle, so that points from the time of the lock do not count. The analyser then
    // needs a full measuring period again before it can report stagnation.
    reset_plomvar_state(jetzt());
  }
}

void evaluate_while_running() {
  // Runs before all the checks below, so the curve is followed without gaps even in minutes in
  // which no pause may start.
  const bool stagniert = check_plomvar();
  plomvar_step_log(get_plomvar_state_text());
  const std::shared_ptr<const Settings> s = settings();
  const int periode = s->plomvar_dauer_inminuten;
  // While moisture is being brought in, the decision waits for up to three periods: with 60
  // minutes, until the entry has lasted 180. The return also skips the icing step and the lock
  // countdown, so a lock stands still meanwhile.
  if (erkennung_feuchtigkeitseintrag.load() && dauer_feuchtigkeitseintrag < 3 * periode) {
    const int seit = dauer_feuchtigkeitseintrag;
    const int rest = 3 * periode - seit;
    plomvar_wert_html += "   <font color=\"blue\">(Feuchtigkeitseintrag seit " + std::to_string(seit) + " Minute" +
                         std::string(plural_s(seit)) + ")</font>";
    plomvar_step_log("[Plomvar]: Feuchtigkeitseintrag erkannt, Auswertung in " + std::to_string(rest) + " Minute" +
                     std::string(plural_s(rest)) + " moeglich");
    return;
  }
  // Comes before the conditions are read, so what the icing step changes already counts for the
  // economy decision of the same minute.
  icing_pause_step();
  if (dehumidifier_configured() && !geraetestoerung_status && !taupunkt_alarm.load() &&
      sonderschaltung_taupunkt_gesamt <= 0) {
    if (plomvar_auswertung_sperrzeit.load() > 0) {
      lock_countdown();
      return;
    }
    // Time since the relay switched, apart from the analyser's own running time since its cycle
    // start. Both must reach the period, which matters when the analyser was restarted during a
    // run.
    const int gelaufen = jetzt() - relais_schaltzeit.load();
    if (gelaufen >= periode) {
      economy_decision(stagniert, periode);
    } else {
      plomvar_wert_html = evaluation_pending_html(periode - gelaufen);
      plomvar_step_log("[Plomvar]: Auswertung in " + hours_minutes(periode - gelaufen) + " moeglich");
    }
  } else if (dehumidifier_configured() && geraetestoerung_dauer > 0) {
    // Each pass that gets here sets the lock back to the full period, so its countdown starts only
    // after the fault condition has passed.
    plomvar_auswertung_sperrzeit = periode;
    plomvar_step_log("[Plomvar]: setze Sperrzeit fuer Plomvarerkennung auf " + std::to_string(periode) + " Minuten");
  }
}

// A running pause shows in place of the lines of the features it stops.
void pause_countdown() {
  // Also called while the relay is off, which is the usual state during a pause. It changes texts,
  // counter and LED; it does not switch the device on again.
  if (plomvar_zwangspause_inminuten <= 0) {
    return;
  }
  const std::string rest = hours_minutes(plomvar_zwangspause_inminuten);
  plomvar_name_html = "<B>Plomvar</B>";
  plomvar_wert_html = "<font color=\"#FF8000\"><B>(Pause noch " + rest + ")</B></font>";
  plomvar_step_log("[Plomvar]: noch " + rest + " Zwangspause");
  automatikzeile_ohne_wert();
  leistungsanzeige_ohne_wert();
  einschaltperiode_anstieg_ausblenden();
  geraetestoerung_zeile_normal_anzeigen();
  // Counted after the texts are built: the last pass of a pause shows one minute left, then
  // reaches 0 and clears the LED.
  --plomvar_zwangspause_inminuten;
  if (plomvar_zwangspause_inminuten == 0) {
    led_status_clear(LED_STATUS_PLOMVAR);
    plomvar_step_log("[Plomvar]: Zwangspause beendet");
  }
}

}  // namespace

void reset_plomvar_state(std::optional<int> startminute) {
  PlomvarState st;
  st.initialized = true;
  st.cycle_start_minute = startminute.value_or(relais_schaltzeit.load());
  // The whole state is replaced, so lists, candidate, last answer and processed minute of the
  // former cycle are gone together.
  plomvar_state = st;
  attach_verboselog("[Plomvar]: Zustand initialisiert ab Startminute " + std::to_string(st.cycle_start_minute),
                    reset_caller);
}

bool check_plomvar() {
  // Read once, so that point, window and stored minute belong together even if the clock moves on
  // during the evaluation.
  const int m = jetzt();
  if (!plomvar_state || !plomvar_state->initialized) {
    reset_plomvar_state(m);
  }
  PlomvarState& st = *plomvar_state;
  // Both are minutes of the day, so after midnight the clock can lie before the start. No point is
  // taken then and the answer is false.
  if (m < st.cycle_start_minute) {
    plomvar_log("[Plomvar]: aktuelle Zeit liegt vor dem Start des Plomvar-Auswertezyklus (" + std::to_string(m) +
                " < " + std::to_string(st.cycle_start_minute) + ")");
    st.last_result = false;
    st.last_reason = "before_cycle_start";
    return false;
  }
  // Guards the lists: a second run in the same minute would add the point twice and make the last
  // step 0.
  if (st.last_minute_processed == m) {
    return st.last_result;
  }

  const PlomvarPoint now{m, smoothed_value(m)};
  st.smoothed_values.push_back(now);
  const std::shared_ptr<const Settings> s = settings();
  const int periode = s->plomvar_dauer_inminuten;
  // The start minute counts as 1: with a start at 600 and a period of 60, the period is reached at
  // minute 659.
  const int laufzeit = m - st.cycle_start_minute + 1;
  // The window grows from the cycle start and then slides with the period's length: start 600 and
  // period 60 give 600-630 at minute 630 and 641-700 at minute 700.
  const int fenster_start =
      laufzeit < periode ? st.cycle_start_minute : std::max(st.cycle_start_minute, m - periode + 1);
  // Old points go before the new one is followed, so the distance checks and the drops below see
  // the current window's entries.
  drop_before(st.smoothed_values, fenster_start);
  drop_before(st.minima, fenster_start);
  drop_before(st.running_minima, fenster_start);

  follow_running_minimum(st, now);
  follow_low_point(st, now);
  if (!st.minima.empty()) {
    plomvar_log("[Plomvar]: Tiefpunkte im Auswertefenster: " + point_list(st.minima, 'T'));
  }
  if (!st.running_minima.empty()) {
    plomvar_log("[Plomvar]: Laufende Tiefstwerte im Auswertefenster: " + point_list(st.running_minima, 'R'));
  }

  // Computed after both followers, so a low point confirmed in this minute already counts; decide
  // reads both drops from the state.
  st.last_minima_drop = drop_of(st.minima, plomvar_min_tiefpunkte);
  st.last_running_minima_drop = drop_of(st.running_minima, 2);
  const std::string fenster = std::to_string(fenster_start) + "-" + std::to_string(m);
  if (st.last_minima_drop) {
    plomvar_log("[Plomvar]: Tiefpunktabnahme im Auswertefenster " + fenster + ": " + float_text(*st.last_minima_drop) +
                " g/cbm");
  }
  if (st.last_running_minima_drop) {
    plomvar_log("[Plomvar]: Abnahme ueber laufende Tiefstwerte im Auswertefenster " + fenster + ": " +
                float_text(*st.last_running_minima_drop) + " g/cbm");
  }
  const Decision d = decide(st, laufzeit, periode, s->plomvar_wassergehalt);
  plomvar_log("[Plomvar]: " + d.text);
  st.last_result = d.result;
  st.last_reason = d.reason;
  st.last_minute_processed = m;
  return d.result;
}

std::string get_plomvar_state_text() {
  if (!plomvar_state) {
    return "[Plomvar]: Zustand nicht initialisiert";
  }
  const PlomvarState& st = *plomvar_state;
  const std::string kandidat = st.candidate_value && st.candidate_minute
                                   ? fmt::format("{:.3f}@{}", *st.candidate_value, *st.candidate_minute)
                                   : std::string("-");
  return fmt::format(
      "[Plomvar State] start={}, last_minute={}, phase={}, candidate={}, rise_after_candidate={:.3f}, "
      "minima_drop={}, running_minima_drop={}, last_reason={}, last_result={}, minima=[{}], running_minima=[{}]",
      st.cycle_start_minute, st.last_minute_processed ? std::to_string(*st.last_minute_processed) : "-", st.phase,
      kandidat, st.rise_after_candidate, optional_3(st.last_minima_drop), optional_3(st.last_running_minima_drop),
      st.last_reason, st.last_result ? "true" : "false", point_list(st.minima, 'T'), point_list(st.running_minima, 'R'));
}

std::pair<std::string, std::string> get_plomvar_reference_text() {
  if (!plomvar_state || !plomvar_state->used_reference_point) {
    return {"Tiefpunkt um --:-- Uhr", "n/v"};
  }
  // The reference is the oldest point of the sequence used, so its time is the start of the
  // compared stretch; minute 605 becomes 10:05.
  const PlomvarPoint p = *plomvar_state->used_reference_point;
  return {fmt::format("Tiefpunkt um {:02d}:{:02d} Uhr", p.minute / 60, p.minute % 60),
          fixed_decimals(p_round(p.value, 2), 2) + " g/m&sup3;"};
}

int half_hour_pause_length(int lt_minute, int minuten) {
  // Adds 1 to 30 minutes to reach the next half hour. For 60 minutes from minute 47, 107 mod 30 is
  // 17, so the length is 73 and the end falls on the full hour; from minute 0 it is 90.
  return minuten + half_hour - floor_mod(lt_minute + minuten, half_hour);
}

std::string pause_end_text(int now, int dauer) {
  const int ende = now + dauer;
  // Whole days passed since today's midnight: minute 1400 plus 100 is 1500, which is day 1 and
  // minute 60, shown as 01:00 with " (morgen)".
  const int tage = ende / minutes_per_day;
  const std::string text = _clock_hhmm(floor_mod(ende, minutes_per_day));
  if (tage == 0) {
    return text;
  }
  return text + (tage == 1 ? std::string(" (morgen)") : " (in " + std::to_string(tage) + " Tagen)");
}

void economy_pause_step() {
  plomvar_step_log("[Plomvar]: starte Auswertung");
  if (relais_status.load()) {
    evaluate_while_running();
  }
  // Follows the evaluation, so a pause begun in this pass replaces the line's text at once and has
  // its first minute counted off here.
  pause_countdown();
  plomvar_step_log("[Plomvar]: Auswertung abgeschlossen");
}

}  // namespace damvex
