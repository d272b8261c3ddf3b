#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "foundation/text/guarded.hpp"

namespace damvex {

// Status-page texts of the climate alarms; main-thread state.
// " (remote TP-Alarm)" while a neighbour's dew-point request keeps the dehumidifier on. A
// switch-off clears it, and the stop sequence may switch off from another thread.
extern Guarded<std::string> remote_entfeuchtung_html;
// The extremes of raw humidity (% rH) and temperature (°C) since program start, never reset while
// the process runs, and their texts (one decimal, width 4). Main-thread state.
extern double minimale_luftfeuchtigkeit_absolut;  // 100
extern double maximale_luftfeuchtigkeit_absolut;  // 0
extern double minimale_temperatur_absolut;        // 99
extern double maximale_temperatur_absolut;        // -99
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
// Minutes the moisture-entry mode has lasted; main-thread state.
extern int dauer_feuchtigkeitseintrag;

// The dew-point alarm condition holds; the plug threads read it.
extern std::atomic<bool> taupunkt_alarm;
// Remaining minutes of the dew-point run-on (0 = none); main-thread state.
extern int sonderschaltung_taupunkt_gesamt;

// A neighbouring room monitor asked for a dew-point run, and who it was (host name and address as
// the neighbour gave them). Set by the web command between passes, consumed by the next alarm
// minute; main-thread state.
extern bool remote_entfeuchtung;
extern std::string remote_host;
extern std::string remote_ip;

// Present while an episode of the own dew-point alarm has had its one limit reduction (its UTC
// time inside); gone at the first minute without the own alarm condition.
std::string dateiname_taupunktalarm_absenkung();

// The climate steps of the minute pass.
// On-period curve, extremes since start and moisture-entry detection:
void on_period_and_moisture_entry_step();
// The minute's dew point and the dew-point alarm (run-on, plugs, limits, mail, remote request):
void dew_point_step();
// The room-climate alarm limits:
void climate_alarm_limits_step();

// The moisture-entry test of the current minute; queues its own mail when it triggers.
bool check_feuchtigkeitseintrag();
// Queues the moisture-entry mail with the trigger text (ASCII spellings, turned into entities).
void send_feuchtigkeitseintrags_mail(std::string_view wassereintrag_text);
// "ae", "oe", "ue", "Ae", "Oe", "Ue" and "cbm" as HTML entities, replaced in this order. Meant for
// the fixed trigger texts only: it does not escape markup.
std::string text_to_html_entities(std::string_view text);

// The neighbour's request waits this long to connect and, once connected, for each byte.
inline constexpr double remote_request_timeout_s = 10.0;
// Asks the neighbour at `remote_luftentfeuchter_hostname` to dehumidify: one GET of its
// "damvex_remote.php", the answer not read. A failure is logged and never stops the alarm.
void request_remote_dehumidification(double timeout_s = remote_request_timeout_s);

}  // namespace damvex
