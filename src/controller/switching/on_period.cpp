/*
 * Tracks how humidity and water content move during one on-period of the dehumidifier. A restart
 * seeds the extremes from the current mean values, and the minute step then moves them, by plain
 * comparison at first and through a trend filter later. From the curve extremes it also derives
 * the run's absolute water-content extremes, which only widen between restarts. A restart has to
 * come before a run's first curve minute, because the minute step compares with whatever extremes
 * are in place. Single values such as the moisture-entry lock are changed through small functions,
 * so that other code need not write the variables itself.
 */
#include "controller/switching/on_period.hpp"

#include <string>

#include "controller/measurements/measurements.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

double start_luftfeuchtigkeit_einschaltperiode = 0;
// Minima start high and maxima at 0, so that the first ordinary reading replaces both even without
// a restart.
double minimale_luftfeuchtigkeit_einschaltperiode = 100;
int minimale_luftfeuchtigkeit_zeitpunkt = 0;
double maximale_luftfeuchtigkeit_einschaltperiode = 0;
int maximale_luftfeuchtigkeit_zeitpunkt = 0;
double minimaler_wassergehalt_einschaltperiode = 100.0;
int minimaler_wassergehalt_zeitpunkt = 0;
double maximaler_wassergehalt_einschaltperiode = 0;
int maximaler_wassergehalt_zeitpunkt = 0;
double minimaler_wassergehalt_einschaltperiode_absolut = 100.0;
int minimaler_wassergehalt_zeitpunkt_absolut = 0;
double maximaler_wassergehalt_einschaltperiode_absolut = 0;
int maximaler_wassergehalt_zeitpunkt_absolut = 0;
double start_wassergehalt_einschaltperiode = 0.0;
std::atomic<int> entfeuchtungsdauer_minuten{0};
std::atomic<bool> feuchtigkeitseintrag_einschaltreferenz_gueltig{false};
std::atomic<int> sperrzeit_feuchtigkeitseintrag{0};

std::atomic<bool> erkennung_feuchtigkeitseintrag{false};
std::string minimale_luftfeuchtigkeit_einschaltperiode_html;

void einschaltperiode_neu_starten(int minute, const EinschaltperiodeNeustart& neu) {
  if (neu.laufzeit) {
    entfeuchtungsdauer_minuten = 0;
  }
  if (neu.einschaltwerte) {
    // `einschaltwerte` requires `luftfeuchtigkeit`: without it `value()` throws, and by then the
    // running minutes may already be reset.
    start_luftfeuchtigkeit_einschaltperiode = neu.luftfeuchtigkeit.value();
  }
  if (neu.luftfeuchtigkeit) {
    minimale_luftfeuchtigkeit_einschaltperiode = *neu.luftfeuchtigkeit;
    maximale_luftfeuchtigkeit_einschaltperiode = *neu.luftfeuchtigkeit;
    minimale_luftfeuchtigkeit_zeitpunkt = minute;
    maximale_luftfeuchtigkeit_zeitpunkt = minute;
  }
  minimaler_wassergehalt_einschaltperiode = neu.wassergehalt;
  maximaler_wassergehalt_einschaltperiode = neu.wassergehalt;
  minimaler_wassergehalt_zeitpunkt = minute;
  maximaler_wassergehalt_zeitpunkt = minute;
  if (neu.wassergehaltsreferenz) {
    start_wassergehalt_einschaltperiode = neu.wassergehalt;
    minimaler_wassergehalt_einschaltperiode_absolut = neu.wassergehalt;
    maximaler_wassergehalt_einschaltperiode_absolut = neu.wassergehalt;
    // The absolute extremes are stamped with the net run minute, the ones above with the minute of
    // the day. The two kinds of time must not be compared with each other.
    minimaler_wassergehalt_zeitpunkt_absolut = neu.laufminute;
    maximaler_wassergehalt_zeitpunkt_absolut = neu.laufminute;
  }
  if (neu.einschaltwerte) {
    // Set last, after the block above has written the minimum this flag vouches for. With
    // `einschaltwerte` but no `wassergehaltsreferenz`, the flag would vouch for the minimum of an
    // earlier restart.
    feuchtigkeitseintrag_einschaltreferenz_gueltig = true;
  }
}

void entfeuchtungsdauer_minute_zaehlen() { ++entfeuchtungsdauer_minuten; }

void startwert_wassergehalt_anheben(double wc) {
  if (wc > start_wassergehalt_einschaltperiode) {
    start_wassergehalt_einschaltperiode = wc;
  }
}

void minimaler_wassergehalt_zeitpunkt_uebernehmen(int minute) { minimaler_wassergehalt_zeitpunkt = minute; }

void einschaltperiode_anstieg_ausblenden() { minimale_luftfeuchtigkeit_einschaltperiode_html = "n/v"; }

void feuchtigkeitseintrag_einschaltreferenz_verwerfen() { feuchtigkeitseintrag_einschaltreferenz_gueltig = false; }

void feuchtigkeitseintrag_sperren(int minuten) { sperrzeit_feuchtigkeitseintrag = minuten; }

void sonderbetrieb_feuchtigkeitseintrag_beginnen() { erkennung_feuchtigkeitseintrag = true; }

// Reading and clearing are one atomic step, so when two threads end the mode at once, just one of
// them gets true.
bool sonderbetrieb_feuchtigkeitseintrag_beenden() { return erkennung_feuchtigkeitseintrag.exchange(false); }

// There is no floor at 0: a call at 0 leaves -1, so the caller has to check that lock minutes
// remain.
void feuchtigkeitseintrag_sperrminute_zaehlen() { --sperrzeit_feuchtigkeitseintrag; }

namespace {

constexpr CallerTag curve_caller{"einschaltperiode"};
// The trend filter looks at the mean humidity of this many minutes up to now.
constexpr int trend_minutes = 5;
// How far a value must be from the opposite extreme before the trend filter takes it.
constexpr double trend_schwelle_luftfeuchtigkeit = 0.3;
constexpr double trend_schwelle_wassergehalt_minimum = 0.06;
constexpr double trend_schwelle_wassergehalt_maximum = 0.03;

// The humidities and water contents have two decimals; their differences are compared as such, so
// that a difference of exactly a threshold (60.0 - 59.7) is not lost to binary rounding.
double curve_difference(double a, double b) { return p_round(a - b, 2); }

// The mean humidity or water content of minutes now-4 .. now never rises (or, with `rising`,
// never falls) from one minute to the next.
bool steady(const MinuteTable<double>& table, int now, bool rising) {
  // Five minutes make four comparisons: at minute 600 they run from 596/597 to 599/600. Equal
  // neighbours pass in both directions, so a flat stretch counts as falling and as rising. `now`
  // must be at least 4, or the first index falls before minute 0.
  for (int m = now - trend_minutes + 1; m < now; ++m) {
    const double a = minute_at(table, m);
    const double b = minute_at(table, m + 1);
    if (rising ? b < a : b > a) {
      return false;
    }
  }
  return true;
}

// Holds references to the curve's variables, so `take` writes straight through and a later read of
// `wert` in the same minute sees the new value.
struct CurveExtreme {
  double& wert;
  int& zeitpunkt;
  const char* name;
  const char* einheit;
};

void take(const CurveExtreme& e, double wert, int zeitpunkt) {
  e.wert = wert;
  e.zeitpunkt = zeitpunkt;
  attach_verboselog(std::string("[Einschaltperiode]: ") + e.name + " jetzt " + float_text(wert) + e.einheit +
                        " (Minute " + std::to_string(zeitpunkt) + ")",
                    curve_caller);
}

}  // namespace

void on_period_curve(int now, bool geplant_ein, int schaltzeit) {
  if (!geplant_ein) {
    einschaltperiode_anstieg_ausblenden();
    return;
  }
  const double h = minute_at(mittelwert_luftfeuchtigkeit, now);
  const double wc = minute_at(mittelwert_wassergehalt, now);
  // Measured before this minute moves the extremes, so the rise refers to the low known so far.
  // With a low of 55.00 a mean of 55.10 shows as + 0.10 %, while a rise of up to 0.03 still shows
  // the green arrow.
  const double anstieg = curve_difference(h, minimale_luftfeuchtigkeit_einschaltperiode);
  minimale_luftfeuchtigkeit_einschaltperiode_html =
      anstieg > 0.03 ? "<b>+ " + fixed_decimals(anstieg, 2) + " %&nbsp;<font color=\"red\">&uarr;</font></b>"
                     : std::string("<font color=\"green\">&dArr;&nbsp;</font>(&le; 0%)");

  const CurveExtreme h_min{minimale_luftfeuchtigkeit_einschaltperiode, minimale_luftfeuchtigkeit_zeitpunkt,
                           "minimale Luftfeuchtigkeit", "%"};
  const CurveExtreme h_max{maximale_luftfeuchtigkeit_einschaltperiode, maximale_luftfeuchtigkeit_zeitpunkt,
                           "maximale Luftfeuchtigkeit", "%"};
  const CurveExtreme wc_min{minimaler_wassergehalt_einschaltperiode, minimaler_wassergehalt_zeitpunkt,
                            "minimaler Wassergehalt", " g/cbm"};
  const CurveExtreme wc_max{maximaler_wassergehalt_einschaltperiode, maximaler_wassergehalt_zeitpunkt,
                            "maximaler Wassergehalt", " g/cbm"};

  // Right after a switch-on the curve has too few minutes of its own for the trend.
  const bool trend = now > 3 && now - schaltzeit > 4;
  // `now > 3` keeps the five-minute window inside the day. A `schaltzeit` later in the day than
  // `now` gives a negative difference and so leads to the plain comparison.
  if (trend) {
    // The new low is tested against the high, not against the old low, so the minimum can also
    // move up. With a high of 60.0 and a low of 55.0, a falling curve at 57.0 makes 57.0 the new
    // minimum.
    if (steady(mittelwert_luftfeuchtigkeit, now, false) &&
        curve_difference(h_max.wert, h) >= trend_schwelle_luftfeuchtigkeit) {
      take(h_min, p_round(h, 2), now);
    }
    if (steady(mittelwert_wassergehalt, now, false) &&
        curve_difference(wc_max.wert, wc) >= trend_schwelle_wassergehalt_minimum) {
      take(wc_min, p_round(wc, 2), now);
    }
    // The minima come first on purpose: on a flat stretch at 59.5 between 59.0 and 60.0 the
    // minimum has just become 59.5, the difference here is 0, and the maximum stays.
    if (steady(mittelwert_luftfeuchtigkeit, now, true) &&
        curve_difference(h, h_min.wert) >= trend_schwelle_luftfeuchtigkeit) {
      take(h_max, p_round(h, 2), now);
    }
    if (steady(mittelwert_wassergehalt, now, true) &&
        curve_difference(wc, wc_min.wert) >= trend_schwelle_wassergehalt_maximum) {
      take(wc_max, p_round(wc, 2), now);
    }
  } else {
    // A value of 0 is kept out of the minima, since nothing positive could undercut it afterwards.
    // The maxima need no such test.
    if (h > 0 && h < h_min.wert) {
      take(h_min, h, now);
    }
    if (wc > 0 && wc < wc_min.wert) {
      take(wc_min, wc, now);
    }
    if (h > h_max.wert) {
      take(h_max, h, now);
    }
    if (wc > wc_max.wert) {
      take(wc_max, wc, now);
    }
  }

  const int laufminute = entfeuchtungsdauer_minuten.load();
  // The trend filter may lift the curve's minimum again, but the absolute one moves only outward:
  // if the curve goes from 9.10 to 9.30, 9.10 and its run minute stay.
  if (minimaler_wassergehalt_einschaltperiode_absolut > wc_min.wert) {
    take({minimaler_wassergehalt_einschaltperiode_absolut, minimaler_wassergehalt_zeitpunkt_absolut,
          "absolut minimaler Wassergehalt", " g/cbm"},
         wc_min.wert, laufminute);
  }
  if (maximaler_wassergehalt_einschaltperiode_absolut < wc_max.wert) {
    take({maximaler_wassergehalt_einschaltperiode_absolut, maximaler_wassergehalt_zeitpunkt_absolut,
          "absolut maximaler Wassergehalt", " g/cbm"},
         wc_max.wert, laufminute);
  }
}

}  // namespace damvex
