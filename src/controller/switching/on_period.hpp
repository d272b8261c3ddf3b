#pragma once

#include <atomic>
#include <optional>
#include <string>

// The state of the current on-period, which the switching (switch-on and -off, the device fault,
// the power minute) and the climate evaluation (the curve, the moisture entry, the pauses) both
// keep up to date: its curve of humidity and water content, its net running minutes and the
// moisture-entry mode with its lock.

namespace damvex {

// The humidity rise since the low of the current on-period, or "n/v".
extern std::string minimale_luftfeuchtigkeit_einschaltperiode_html;

// The current on-period's curve: lowest and highest mean humidity (% rH) and water content
// (g/m³) with the minute of the day each was taken, and the run's lowest and highest water
// content with the net run minute. Reset at each switch-on, at the day change and by the button;
// main-thread state. Start values in the comments.
extern double start_luftfeuchtigkeit_einschaltperiode;            // 0
extern double minimale_luftfeuchtigkeit_einschaltperiode;         // 100
extern int minimale_luftfeuchtigkeit_zeitpunkt;                   // 0
extern double maximale_luftfeuchtigkeit_einschaltperiode;         // 0
extern int maximale_luftfeuchtigkeit_zeitpunkt;                   // 0
extern double minimaler_wassergehalt_einschaltperiode;            // 100.0
extern int minimaler_wassergehalt_zeitpunkt;                      // 0
extern double maximaler_wassergehalt_einschaltperiode;            // 0
extern int maximaler_wassergehalt_zeitpunkt;                      // 0
extern double minimaler_wassergehalt_einschaltperiode_absolut;    // 100.0
extern int minimaler_wassergehalt_zeitpunkt_absolut;              // 0
extern double maximaler_wassergehalt_einschaltperiode_absolut;    // 0
extern int maximaler_wassergehalt_zeitpunkt_absolut;              // 0
extern double start_wassergehalt_einschaltperiode;                // 0
// Net running minutes of the current on-period: counted by the minute loop while the relay is on
// and no device fault is active, reset at switch-on. A switch-off of the stop sequence reads it
// from another thread.
extern std::atomic<int> entfeuchtungsdauer_minuten;

// What of the on-period starts again, and from which values. Each occasion starts its own parts:
// a switch-on all of them, the day change and the button the curve alone, the end of a device
// fault the water-content part with the running minutes.
struct EinschaltperiodeNeustart {
  // The humidity curve starts at this mean humidity (% rH); none: the humidity curve goes on.
  std::optional<double> luftfeuchtigkeit;
  // The water-content curve starts at this water content (g/m³).
  double wassergehalt = 0.0;
  // The moisture-entry test's switch-on values: the start humidity is `luftfeuchtigkeit`, and the
  // run's water-content minimum becomes its reference.
  bool einschaltwerte = false;
  // The start water content is `wassergehalt`, and the run's water-content extremes start at it
  // with net run minute `laufminute`.
  bool wassergehaltsreferenz = false;
  int laufminute = 0;
  // The net running minutes start at 0.
  bool laufzeit = false;
};
// Starts the parts `neu` names anew; the curve's extremes take `minute` as their minute of the day.
void einschaltperiode_neu_starten(int minute, const EinschaltperiodeNeustart& neu);
// The curve alone at minute `now`: lowest and highest mean humidity `h`, water content `wc`.
inline void restart_on_period_curve(int now, double h, double wc) {
  einschaltperiode_neu_starten(now, {.luftfeuchtigkeit = h, .wassergehalt = wc});
}
// A net running minute more.
void entfeuchtungsdauer_minute_zaehlen();
// The flat-start reference follows a water content above it.
void startwert_wassergehalt_anheben(double wc);
// The minute of the water-content minimum as the fault file kept it across a restart.
void minimaler_wassergehalt_zeitpunkt_uebernehmen(int minute);
// The status page shows no rise for the on-period ("n/v").
void einschaltperiode_anstieg_ausblenden();
// The run's absolute water-content minimum belongs to the current on-period: set at switch-on,
// cleared at switch-off (also by the stop sequence, from another thread).
extern std::atomic<bool> feuchtigkeitseintrag_einschaltreferenz_gueltig;
// Lock minutes of the moisture-entry detection after a switch-off or a confirmed fault.
extern std::atomic<int> sperrzeit_feuchtigkeitseintrag;
// A switch-off: the run's minimum is no reference of the moisture-entry test any more.
void feuchtigkeitseintrag_einschaltreferenz_verwerfen();
// The moisture-entry detection pauses for `minuten` minutes.
void feuchtigkeitseintrag_sperren(int minuten);

// The moisture-entry mode. A switch-off clears it, and the stop sequence may switch off from
// another thread.
extern std::atomic<bool> erkennung_feuchtigkeitseintrag;
// A moisture entry starts the mode (the minute's own test or the slow decrease).
void sonderbetrieb_feuchtigkeitseintrag_beginnen();
// The mode ends (a switch-off, the humidity back in the band); true when it ran.
bool sonderbetrieb_feuchtigkeitseintrag_beenden();
// The moisture-entry detection's lock minutes go down by one.
void feuchtigkeitseintrag_sperrminute_zaehlen();

// The on-period curve of the minute pass at minute `now`, while today's switching table has the
// minute on (`geplant_ein`): the status page's rise since the low and the curve's extremes,
// through the trend filter once the run that began at minute `schaltzeit` has a few minutes.
void on_period_curve(int now, bool geplant_ein, int schaltzeit);

}  // namespace damvex
