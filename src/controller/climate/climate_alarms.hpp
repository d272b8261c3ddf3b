#pragma once

#include <atomic>
#include <string>

#include "foundation/process/guarded.hpp"

namespace damvex {

// Status-page texts of the climate alarms; main-thread state. Until the alarm steps are built
// they keep their start values.
// " (remote TP-Alarm)" while a neighbour's dew-point request keeps the dehumidifier on. A
// switch-off clears it, and the stop sequence may switch off from another thread.
extern Guarded<std::string> remote_entfeuchtung_html;
// The extremes of raw humidity and temperature since program start, one decimal, width 4.
extern std::string minimale_luftfeuchtigkeit_absolut_html;
extern std::string maximale_luftfeuchtigkeit_absolut_html;
extern std::string minimale_temperatur_absolut_html;
extern std::string maximale_temperatur_absolut_html;
// The state of the dew-point alarm switching.
extern std::string taupunkt_html;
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

// Starts the on-period curve anew at minute `now`: its lowest and highest mean humidity are `h`,
// its lowest and highest water content `wc`.
void restart_on_period_curve(int now, double h, double wc);
// The run's absolute water-content minimum belongs to the current on-period: set at switch-on,
// cleared at switch-off (also by the stop sequence, from another thread).
extern std::atomic<bool> feuchtigkeitseintrag_einschaltreferenz_gueltig;
// Lock minutes of the moisture-entry detection after a switch-off or a confirmed fault.
extern std::atomic<int> sperrzeit_feuchtigkeitseintrag;

// The moisture-entry mode. A switch-off clears it, and the stop sequence may switch off from
// another thread.
extern std::atomic<bool> erkennung_feuchtigkeitseintrag;

// The dew-point alarm condition holds; the plug threads read it.
extern std::atomic<bool> taupunkt_alarm;
// Remaining minutes of the dew-point run-on (0 = none); main-thread state.
extern int sonderschaltung_taupunkt_gesamt;

// The climate steps of the minute pass. Until the climate alarms are built they do nothing, except
// that the dew-point step stores the minute's dew point.
// On-period curve, extremes since start and moisture-entry detection:
void on_period_and_moisture_entry_step();
// The minute's dew point and the dew-point alarm:
void dew_point_step();
// The room-climate alarm limits:
void climate_alarm_limits_step();

}  // namespace damvex
