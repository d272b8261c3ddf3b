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
// Minutes the moisture-entry mode has lasted; main-thread state.
extern int dauer_feuchtigkeitseintrag;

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
