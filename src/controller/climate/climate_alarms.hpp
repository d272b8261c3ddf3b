#pragma once

#include <atomic>
#include <optional>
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
// Minutes the moisture-entry mode has lasted; main-thread state.
extern int dauer_feuchtigkeitseintrag;
// A moisture entry found outside the minute's own test (the slow decrease) starts the mode.
void sonderbetrieb_feuchtigkeitseintrag_beginnen();
// A switch-off ends the mode; true when it ran.
bool sonderbetrieb_feuchtigkeitseintrag_beenden();

// The dew-point alarm condition holds; the plug threads read it.
extern std::atomic<bool> taupunkt_alarm;
// Remaining minutes of the dew-point run-on (0 = none); main-thread state.
extern int sonderschaltung_taupunkt_gesamt;
// The run-on ends before its time (the special states end, the dew point fell below its minimum).
void taupunkt_restlaufzeit_beenden();

// A neighbouring room monitor asked for a dew-point run, and who it was (host name and address as
// the neighbour gave them). Set by the web command between passes, consumed by the next alarm
// minute; main-thread state.
extern bool remote_entfeuchtung;
extern std::string remote_host;
extern std::string remote_ip;
// The neighbour `host` at `ip` asks for a dew-point run.
void remote_entfeuchtung_anfordern(std::string host, std::string ip);
// A switch-off ends the status page's remote mark.
void remote_entfeuchtung_anzeige_beenden();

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
