/*
 * Infers a full tank, and later its emptying, from the minute-by-minute water content of the air.
 * Each minute takes one path: an active fault is tested for an emptying, a noted manual emptying
 * restarts the curve, a long enough run is judged for a full tank, and otherwise a countdown may
 * be shown. Finding the tank full stores a reference value, and the emptying test measures later
 * minutes against it and against the peak since. That evidence is kept in the `legacy_tank_*`
 * variables between calls, so the check relies on being called once a minute.
 */
#include "controller/switching/humidity_curve_detection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "controller/measurements/measurements.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "platform/processes.hpp"
#include "plugs/plug_switching.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

// Water content when the tank was found full; the emptying test fills it from the current minute
// when it is empty.
std::optional<double> legacy_tank_full_water_gm3;
// Highest water content since the full reference was set; the drop that shows an emptying is
// measured from here.
std::optional<double> legacy_tank_post_full_peak_gm3;
// The current candidate's values in order, one for each minute that met the conditions.
std::deque<double> legacy_tank_empty_candidate_values;
// Follows the number of candidate values; 0 means that no candidate is under way.
int legacy_tank_empty_confirm_streak = 0;
std::optional<double> legacy_tank_empty_candidate_low_gm3;
bool legacy_tank_manual_reset_pending = false;
// Minutes counted towards the slow rise. They need not be in a row: a minute with too small a rise
// leaves the count as it is, and a maximum no later than the minimum sets it to 0.
int langsam_zunehmender_wassergehalt_dauer = 0;

namespace {

constexpr CallerTag check_caller{"check_geraetestoerung"};
constexpr CallerTag reference_caller{"legacy_tank_full_reference_set"};
constexpr CallerTag candidate_caller{"legacy_tank_empty_candidate_clear"};
constexpr CallerTag empty_caller{"legacy_tank_empty_confirmed"};

// The first judgement of an on-period needs this long a run, in minutes.
constexpr int mindestlaufzeit = 25;
// Water contents within this of the on-period's highest value count as flat.
constexpr double flachstart_toleranz_gm3 = 0.05;
// A minute this far above the on-period's minimum counts towards the slow rise.
constexpr double langsamer_anstieg_gm3 = 0.03;
constexpr int langsamer_anstieg_minuten = 90;
// Steps between the window's values.
constexpr int fenster_schritte = LEGACY_TANK_EMPTY_WINDOW_MINUTES - 1;

std::string g2(double v) { return fmt::format("{:.2f}", v); }

void curve_log(const std::string& text, const CallerTag& caller = check_caller) { attach_verboselog(text, caller); }

// A refusal is kept apart from `not_yet` so that the caller can log it as an event of its own.
enum class Emptying { confirmed, refused_no_full, not_yet };

// Takes one minute into the evidence and judges it, so it must not be called twice for the same
// minute. The guards come first, then the rebound, then the size of the drop, and the trend only
// once the window is full. A failed condition discards the candidate but keeps the full reference
// and the peak.
Emptying emptying_test(double wc, int maximum_zeitpunkt, int minimum_zeitpunkt, bool soll_an, bool voll_bestaetigt,
                       bool erfasst) {
  // A fault can be restored without a reference. The current value then serves as reference and
  // peak, so both drops below are 0 in this minute.
  if (!legacy_tank_full_water_gm3) {
    legacy_tank_full_reference_set(wc, "wiederhergestellter Status");
  }
  // Updated ahead of the guards, so the peak keeps rising in minutes that cannot count towards an
  // emptying.
  legacy_tank_post_full_peak_gm3 =
      legacy_tank_post_full_peak_gm3 ? std::max(*legacy_tank_post_full_peak_gm3, wc) : wc;
  if (tankmessung_wartungsmodus.load()) {
    legacy_tank_empty_candidate_clear("Tankmessung aktiv");
    return Emptying::not_yet;
  }
  if (!soll_an) {
    legacy_tank_empty_candidate_clear("Entfeuchter laut Software nicht aktiv");
    return Emptying::not_yet;
  }
  // Once the tracker is capturing, an emptying counts only after a full report in the same cycle.
  // Before that no report is needed, since the first emptying is what starts the learning.
  if (erfasst && !voll_bestaetigt) {
    legacy_tank_empty_candidate_clear("kein bestaetigtes Tank-voll im aktuellen Zyklus");
    return Emptying::refused_no_full;
  }
  // With a full reference of 9.00, a peak of 9.40 and a current value of 8.50, the drop from the
  // peak is 0.90 and the distance below full is 0.50. Each has its own minimum and both must be
  // reached, with the period's maximum lying before its minimum.
  const double peak_abfall = *legacy_tank_post_full_peak_gm3 - wc;
  const double unter_voll = *legacy_tank_full_water_gm3 - wc;
  const bool reihenfolge = maximum_zeitpunkt < minimum_zeitpunkt;
  const bool niveau = peak_abfall >= LEGACY_TANK_EMPTY_MIN_PEAK_DROP_GM3 && unter_voll >= LEGACY_TANK_EMPTY_BELOW_FULL_GM3;
  // Compared with the lowest value of the earlier candidate minutes; this minute's value enters
  // the low only further down.
  if (legacy_tank_empty_confirm_streak > 0 && legacy_tank_empty_candidate_low_gm3) {
    const double anstieg = wc - *legacy_tank_empty_candidate_low_gm3;
    if (anstieg >= LEGACY_TANK_EMPTY_REBOUND_GM3) {
      legacy_tank_empty_candidate_clear("Wiederanstieg " + g2(anstieg) + " g/cbm");
      return Emptying::not_yet;
    }
  }
  if (!reihenfolge || !niveau) {
    legacy_tank_empty_candidate_clear("Nachweis unzureichend: Peak-Abfall " + g2(peak_abfall) + ", unter Vollreferenz " +
                                      g2(unter_voll) + " g/cbm");
    return Emptying::not_yet;
  }
  if (legacy_tank_empty_confirm_streak == 0) {
    legacy_tank_empty_candidate_low_gm3 = wc;
    curve_log("[Legacy-Tankerkennung]: Leerkandidat gestartet; Vollreferenz=" + g2(*legacy_tank_full_water_gm3) +
                  " g/cbm, Peak=" + g2(*legacy_tank_post_full_peak_gm3) + " g/cbm, aktuell=" + g2(wc) + " g/cbm",
              empty_caller);
  } else {
    legacy_tank_empty_candidate_low_gm3 = std::min(legacy_tank_empty_candidate_low_gm3.value_or(wc), wc);
  }
  legacy_tank_empty_candidate_values.push_back(wc);
  // `emptying_minute` clears the state after a confirmation, and a failed trend clears the
  // candidate, so its window does not overrun. A caller that keeps the state after a confirmation
  // gets a sliding window here.
  while (legacy_tank_empty_candidate_values.size() > static_cast<std::size_t>(LEGACY_TANK_EMPTY_WINDOW_MINUTES)) {
    legacy_tank_empty_candidate_values.pop_front();
  }
  legacy_tank_empty_confirm_streak = static_cast<int>(legacy_tank_empty_candidate_values.size());
  curve_log("[Legacy-Tankerkennung]: Leerkandidat " + std::to_string(legacy_tank_empty_confirm_streak) + "/" +
                std::to_string(LEGACY_TANK_EMPTY_WINDOW_MINUTES),
            empty_caller);
  if (legacy_tank_empty_confirm_streak < LEGACY_TANK_EMPTY_WINDOW_MINUTES) {
    return Emptying::not_yet;
  }
  // Counts the steps between neighbouring values. A rise within the tolerance still counts as not
  // rising, so measurement noise does not spoil the trend.
  int nicht_steigend = 0;
  for (std::size_t i = 1; i < legacy_tank_empty_candidate_values.size(); ++i) {
    if (legacy_tank_empty_candidate_values[i] <=
        legacy_tank_empty_candidate_values[i - 1] + LEGACY_TANK_EMPTY_STEP_TOLERANCE_GM3) {
      ++nicht_steigend;
    }
  }
  const std::string schritte = std::to_string(nicht_steigend) + "/" + std::to_string(fenster_schritte);
  if (nicht_steigend >= LEGACY_TANK_EMPTY_REQUIRED_NONRISING_STEPS) {
    curve_log("[Legacy-Tankerkennung]: Tankleerung bestaetigt; " + schritte + " Schritte nicht steigend", empty_caller);
    return Emptying::confirmed;
  }
  // The whole window is dropped, not just its oldest value: the next attempt has to collect every
  // minute again.
  legacy_tank_empty_candidate_clear("Trend nicht eindeutig: " + schritte + " Schritte");
  return Emptying::not_yet;
}

bool table_on(int now) { return minute_at(schalttabelle_inminuten, now) != 0; }

// The emptying refused for want of a full report goes to the tank's event log: the tracker's
// learning would otherwise never hear of a tank the curve saw emptied.
void log_ignored_emptying(const FillScoreTracker& tracker) {
  append_event(tracker.base_dir(), {{"schema_version", wassertank_datenbank_version},
                                    {"ts", _utc_ts()},
                                    {"type", "legacy_empty_ignored_no_full"},
                                    {"cycle_id", tracker.cycle_id()},
                                    {"context", {{"reason", "no_confirmed_full_for_current_cycle"}}}});
}

// Gathers what the test needs and carries out a confirmed emptying: curve evidence cleared,
// tracker told, fault ended. The dehumidifier counts as meant to be on only when both the relay
// and the switching table say so.
void emptying_minute(int now, double wc, const std::shared_ptr<FillScoreTracker>& tracker) {
  const bool soll_an = relais_status.load() && table_on(now);
  const bool voll = tracker && tracker->current_cycle_has_confirmed_full();
  const bool erfasst = tracker && tracker->capture_started();
  const Emptying e =
      emptying_test(wc, maximaler_wassergehalt_zeitpunkt, minimaler_wassergehalt_zeitpunkt, soll_an, voll, erfasst);
  // A refusal requires `erfasst`, which is true only with a tracker, so the dereference is valid.
  if (e == Emptying::refused_no_full) {
    run_logged(check_caller, [&] {
      log_ignored_emptying(*tracker);
    });
  }
  if (e != Emptying::confirmed) {
    return;
  }
  legacy_tank_state_clear();
  langsam_zunehmender_wassergehalt_dauer = 0;
  // The reason tells the tracker whether this emptying starts its learning or closes a cycle it
  // was already capturing. Without a tracker both reports are skipped and the fault still ends.
  if (tracker && !erfasst) {
    report_to_tank_tracker(
        [](FillScoreTracker& t) { t.on_tank_emptied({{"reason", "legacy_initial_empty_confirmed"}}); });
    curve_log("[Legacy-Tankerkennung]: erste Tankleerung bestaetigt, Lernzyklus C1 gestartet");
  } else if (tracker) {
    report_to_tank_tracker(
        [](FillScoreTracker& t) { t.on_tank_emptied({{"reason", "legacy_empty_confirmed_hardened"}}); });
    curve_log("[Legacy-Tankerkennung]: gehaertete Tankleerung an Tracker uebermittelt");
  }
  geraetestoerung_beenden(GeraetestoerungEnde::kurve_tank_geleert, now, wc);
}

// Runs once per noted emptying, as the flag is cleared first. The current minute becomes the new
// start of the on-period's curve, so values from before the emptying no longer count, and the
// slow-rise count starts over with it.
void manual_reset_minute(int now, double wc) {
  legacy_tank_manual_reset_pending = false;
  einschaltperiode_neu_starten(now, {.luftfeuchtigkeit = minute_at(mittelwert_luftfeuchtigkeit, now),
                                     .wassergehalt = wc,
                                     .wassergehaltsreferenz = true,
                                     .laufminute = entfeuchtungsdauer_minuten.load()});
  langsam_zunehmender_wassergehalt_dauer = 0;
  curve_log("[Legacy-Tankerkennung]: Kurvenbasis nach manueller Tankleerung neu gesetzt");
}

// `tracker` may be null; the fault and the new reference are then set without a report. The
// reference replaces an earlier peak, so the emptying test measures from this minute on.
void full_found(double wc, const std::string& grund, const std::shared_ptr<FillScoreTracker>& tracker) {
  geraetestoerung_feststellen();
  legacy_tank_full_reference_set(wc, grund);
  if (tracker) {
    report_to_tank_tracker([&](FillScoreTracker& t) { t.on_tank_full({{"full_detect_reason", grund}}); });
  }
}

// The 25 minutes before `now` hold no measurement when the clock skipped them (the spring
// change, a long stop of the program): without one the flat start cannot be judged, and an empty
// comparison must not read as a flat curve.
std::optional<bool> flat_start(int now) {
  // For `now` = 600 the loop covers minutes 575 to 599. A humidity of 0 or less marks a minute
  // without a measurement and is skipped. One value 0.05 or more away from the on-period's
  // starting value, up or down, is enough to call the start not flat.
  bool gemessen = false;
  for (int m = now - mindestlaufzeit; m < now; ++m) {
    if (minute_at(mittelwert_luftfeuchtigkeit, m) <= 0) {
      continue;
    }
    gemessen = true;
    if (std::fabs(minute_at(mittelwert_wassergehalt, m) - start_wassergehalt_einschaltperiode) >=
        flachstart_toleranz_gm3) {
      return false;
    }
  }
  if (!gemessen) {
    return std::nullopt;
  }
  return true;
}

// The flat-start test comes first and takes a minute of its own; the rise is judged from the
// following minute on. An unjudgeable start leaves the flag unset, so the test is tried again in
// the next minute.
void judged_minute(int now, double wc, const std::shared_ptr<FillScoreTracker>& tracker) {
  const std::shared_ptr<const Settings> s = settings();
  if (!geraetestoerung_voller_behaelter_geprueft) {
    const std::optional<bool> flach = flat_start(now);
    if (!flach) {
      return;
    }
    geraetestoerung_voller_behaelter_pruefung_erledigt();
    if (!*flach) {
      curve_log("[Geraetestoerung]: es kann in den Behaelter entwaessert werden");
      return;
    }
    if (tracker && tracker->capture_started()) {
      full_found(wc, "legacy_full_at_start", tracker);
    } else {
      // The tracker is left out on purpose: a full tank before capturing began belongs to no cycle
      // it has recorded.
      full_found(wc, "legacy_full_at_start", nullptr);
      curve_log("[Legacy-Tankerkennung]: voller Tank vor Lernstart erkannt; bestaetigte Leerung startet C1");
    }
    return;
  }
  // A rise needs the maximum after the minimum; otherwise the water content is still falling or
  // has not risen again.
  if (maximaler_wassergehalt_zeitpunkt <= minimaler_wassergehalt_zeitpunkt) {
    langsam_zunehmender_wassergehalt_dauer = 0;
    return;
  }
  const double anstieg = wc - minimaler_wassergehalt_einschaltperiode;
  // Both settings must be met: the height of the rise and the minutes since the minimum. A steep
  // rise shortly after the minimum is therefore not yet a full tank, though it can count towards
  // the slow rise.
  if (anstieg >= s->wassergehalt_steigung_absolut &&
      now - minimaler_wassergehalt_zeitpunkt >= s->wassergehalt_steigung_intervall) {
    // From here the tracker is passed on even when it is not capturing, unlike at the flat start.
    full_found(wc, "legacy_humidity_rise", tracker);
  } else if (langsam_zunehmender_wassergehalt_dauer >= langsamer_anstieg_minuten) {
    // Tested before the count goes up: 90 minutes are counted first, and the next judged minute
    // with the maximum after the minimum reports the tank full, whatever its own rise.
    full_found(wc, "legacy_slow_humidity_rise", tracker);
  } else if (anstieg >= langsamer_anstieg_gm3) {
    ++langsam_zunehmender_wassergehalt_dauer;
    geraetestoerung_wert_anzeigen(geraetestoerung_verdacht_anstieg_html(anstieg));
  } else {
    geraetestoerung_wert_anzeigen(geraetestoerung_wert_nein_html());
  }
}

// `max` matters when a long run lands here because a tank measurement is active: after 40 minutes
// 25 - 40 would be -15, and 0 is shown.
void countdown_minute(int lauf) {
  geraetestoerung_wert_anzeigen("n/v <font color=\"#FF8000\">(</font> " + wassertank_icon_und_fuellstand_html() +
                                ", <font color=\"#FF8000\">Auswertung in 00h:" +
                                fmt::format("{:02d}", std::max(0, mindestlaufzeit - lauf)) + "m möglich)</font>");
}

}  // namespace

// Drops the references as well as the candidate, which suits a finished fault; to discard only a
// candidate use `legacy_tank_empty_candidate_clear`.
void legacy_tank_state_clear() {
  legacy_tank_full_water_gm3.reset();
  legacy_tank_post_full_peak_gm3.reset();
  legacy_tank_empty_candidate_values.clear();
  legacy_tank_empty_confirm_streak = 0;
  legacy_tank_empty_candidate_low_gm3.reset();
}

// Candidate values are not restored, so an emptying under way before a restart has to be shown
// again from its first minute.
void legacy_tank_referenz_wiederherstellen(std::optional<double> full_water_gm3,
                                           std::optional<double> post_full_peak_gm3) {
  legacy_tank_full_water_gm3 = full_water_gm3;
  legacy_tank_post_full_peak_gm3 = post_full_peak_gm3;
}

// Noted only when neither tank sensor is detected; with one detected, the call also withdraws an
// earlier note.
void legacy_tank_manuelle_leerung_vormerken() {
  legacy_tank_manual_reset_pending = !(ad_sensor_detect.load() || ble_sensor_detect.load());
}

// The peak starts at the same value, so that a drop is never measured from a peak older than this
// reference.
void legacy_tank_full_reference_set(double wassergehalt, const std::string& grund) {
  legacy_tank_full_water_gm3 = wassergehalt;
  legacy_tank_post_full_peak_gm3 = wassergehalt;
  legacy_tank_empty_candidate_values.clear();
  attach_verboselog("[Legacy-Tankerkennung]: Vollreferenz " + g2(wassergehalt) + " g/cbm gespeichert (Grund: " + grund +
                        ")",
                    reference_caller);
}

// Called in every minute without sufficient evidence, hence the log line only when a candidate is
// really being dropped.
void legacy_tank_empty_candidate_clear(const std::string& grund) {
  if (legacy_tank_empty_confirm_streak > 0) {
    attach_verboselog("[Legacy-Tankerkennung]: Leerkandidat verworfen" + (grund.empty() ? "" : " (" + grund + ")"),
                      candidate_caller);
  }
  legacy_tank_empty_confirm_streak = 0;
  legacy_tank_empty_candidate_values.clear();
  legacy_tank_empty_candidate_low_gm3.reset();
}

// Not a plain query: each call advances the candidate like a real minute. A refusal and `not_yet`
// both return false, and a confirmation leaves the state for the caller to clear.
bool legacy_tank_empty_confirmed(double wassergehalt, int maximum_zeitpunkt, int minimum_zeitpunkt,
                                 bool entfeuchter_soll_an, bool tracker_voll_bestaetigt, bool tracker_erfasst) {
  return emptying_test(wassergehalt, maximum_zeitpunkt, minimum_zeitpunkt, entfeuchter_soll_an,
                       tracker_voll_bestaetigt, tracker_erfasst) == Emptying::confirmed;
}

void humidity_curve_fault_check(int now, double wc) {
  curve_log("[Geraetestoerung]: Pruefung nach Luftfeuchtigkeit");
  const std::shared_ptr<FillScoreTracker> tracker = wassertank_tracker();
  // The run as the clock gives it: an on-period that crossed midnight waits for the next day's
  // switch-on time.
  const int lauf = now - relais_schaltzeit.load();
  // An active fault goes first, so a noted manual emptying waits until the fault has ended.
  if (geraetestoerung_status) {
    emptying_minute(now, wc, tracker);
  } else if (legacy_tank_manual_reset_pending) {
    manual_reset_minute(now, wc);
  } else if (!tankmessung_wartungsmodus.load() && table_on(now) && lauf >= mindestlaufzeit) {
    judged_minute(now, wc, tracker);
  } else if (table_on(now)) {
    countdown_minute(lauf);
  }
  // Read again because the branches above may have changed it: a fault found in this minute is
  // counted, shown and stored at once, and one ended in this minute stops here.
  if (!geraetestoerung_status) {
    return;
  }
  geraetestoerung_minute_zaehlen();
  curve_log("[Geraetestoerung]: Dauer " + std::to_string(geraetestoerung_dauer) + " Minute" +
            std::string(plural_s(geraetestoerung_dauer)));
  // Only for a fault's first minute. A fault restored with 5 minutes continues at 6 and does not
  // lock the moisture-entry detection again.
  if (geraetestoerung_dauer == 1) {
    feuchtigkeitseintrag_sperren(sperrzeit_feuchtigkeitseintrag_bei_stoerung);
    led_status_set(LED_STATUS_FAULT);
    curve_log("[Geraetestoerung]: aktiv");
  }
  geraetestoerung_behaelter_voll_anzeigen();
  // Written after the count, each minute of the fault, so a restart resumes from the latest minute
  // and references.
  writefile_geraetestoerung();
}

}  // namespace damvex
