#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <string>
#include <string_view>

#include "controller/measurements/minute_table.hpp"
#include "foundation/text/guarded.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

// Today's effective switching plan, one value per minute: 1 = dehumidifier on, 0 = off.
// Main-thread state: the control rules, the rebuild and the day change write it and the data and
// status writers read it, all on the main thread, so it is a plain global.
extern MinuteTable<int> schalttabelle_inminuten;

// The wanted relay state and the state last applied to the relay pin. The plug threads read
// them, so they are atomic.
extern std::atomic<bool> relais_status;
extern std::atomic<bool> relais_status_alt;

// Run-time texts of the status page, main-thread state: the current on-period's running time (or
// the time since the last switch-off) as "HHh.MMm", and the measuring time as "DDDDd.HHh.MMm".
extern std::string relais_dauer_html;
extern std::string messdauer_absolut_html;

// Minute of the day of the last switching, the start of the current run. Written by the main
// loop and by a switch-off of the stop sequence, which may run on another thread.
extern std::atomic<int> relais_schaltzeit;

// `PauseCause`: why a forced pause runs.
using PauseCause = std::string;
inline constexpr std::string_view PAUSENURSACHE_KEINE = "KEINE";
inline constexpr std::string_view PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT = "MINIMALE_LUFTFEUCHTIGKEIT";
inline constexpr std::string_view PAUSENURSACHE_MINIMALER_TAUPUNKT = "MINIMALER_TAUPUNKT";

// What passes midnight into the next day, main-thread state (lost at a restart): the minutes of
// an on-run, those of a forced pause with its cause ("KEINE" when none). Multiples of 30; at most
// one of the two is above 0 after a run that passes midnight.
extern int sonderschaltung_uebertrag_ein;
extern int sonderschaltung_uebertrag_aus;
extern PauseCause sonderschaltung_uebertrag_aus_pausenursache;

// The console view: one entry per period of the table ("E: 10:07-12:00  55.3%"), and the
// humidity text per period entry, "  . %" after each rebuild until the period ends. Main-thread
// state.
inline constexpr int schalttabelle_perioden = 48;
inline constexpr std::string_view schalttabelle_luftfeuchtigkeit_leer = "  . %";
extern std::array<std::string, schalttabelle_perioden> schalttabelle_text;
extern std::array<std::string, schalttabelle_perioden> schalttabelle_luftfeuchtigkeit;

// The tank tracker's fill texts (`fuellstand_wassertank_*`) belong to the tank (tank/tank_fill_text.hpp).

// The table's hand-overs: every minute 0 at a new day, the day file's minutes at the start pass,
// today's plan from minute `ab` on at the rebuild of a new day (or the start), the plan after the
// current minute `jetzt` at a rebuild within the day, and the minutes [von, bis) on or off as the
// switching rules decide.
void schalttabelle_leeren();
void schalttabelle_aus_tagesdatei_uebernehmen(const MinuteTable<int>& schaltzustand);
void schalttabelle_ab_minute_uebernehmen(const MinuteTable<int>& plan, int ab);
void schalttabelle_nach_minute_neu_planen(const MinuteTable<int>& plan, int jetzt);
void schalttabelle_bereich_setzen(int von, int bis, bool ein);

// A rebuild within the day (a settings save, a timetable reload) keeps the current minute as the
// last pass decided it, and the next pass decides on the new values: the relay switches only
// where that decision differs, and no switching runs for the rebuild itself. The minutes where
// the rebuilt plan put off what the table held on: a switch-off there by the next relay decision
// is the rebuild's and no run that the table ended, so it does not lengthen the forced pause. A
// rule that writes such a minute makes it the rule's again. The next relay decision and every
// rebuild of a new day clear them. Main-thread state.
extern std::bitset<minutes_per_day> schalttabelle_vom_neuaufbau_aus;
// The pause before the next switch-on ended with a rebuild (a forced, economy or icing pause it
// ended while the dehumidifier was off, or a run it cut): that switch-on is no quick re-switch,
// since the pause's length was not the rules' doing. Cleared at every switch-on. Main-thread
// state.
extern bool naechste_einschaltung_nach_neuaufbau;
// A rebuild ended a pause while the dehumidifier was off.
void einschaltung_nach_neuaufbau_vormerken();
// The period humidity texts start again after a rebuild.
void schalttabelle_luftfeuchtigkeit_zuruecksetzen();

// The relay follows the table at the current minute, and `relais_schaltzeit` becomes the first
// minute of the run the current minute belongs to.
void relais_der_schalttabelle_folgen();
// The dehumidifier goes off now, whatever the table says.
void entfeuchter_ausschalten();
// A new day's run starts at minute 0.
void relais_schaltzeit_tagesbeginn();
// The relay pin's state as `set_relais` left it, and a switching at the current minute.
void relais_pinzustand_merken(bool ein);
void relais_umgeschaltet(bool ein);
// A power calibration holds the relay on, and at its end the relay gets the table's state
// (`set_relais` must see a change to switch off fully).
void relais_fuer_kalibrierung_gehalten();
void relais_nach_kalibrierung(bool gewuenscht);

// The carry-overs into the next day: one was taken into the new day's table, or the owner
// switched off for the rest of the day and neither counts any more.
void uebertrag_ein_verbraucht();
void uebertrag_aus_verbraucht();
void uebertrag_verwerfen();

// Marks the table on or off from the current minute for `dauer` minutes, the end rounded up to
// the next half hour; with `uebertrag` the part beyond midnight becomes the next day's carry-over,
// a pause's with `pausenursache`, the cause of the forced pause that the switching rules decided.
void set_schalttabelle(bool is_on, int dauer, bool uebertrag,
                       const PauseCause& pausenursache = PauseCause(PAUSENURSACHE_KEINE));

// The console view of the table and the run-time texts of the status page.
void schaltzeiten_anzeigen();

// The fill-level texts of the tank tracker into the display values.
void wassertank_fuellstand_aktualisieren();

// The relay decision of the minute pass: the relay follows the table at the current minute, at
// minute 0 in any case; each switch-off by the table lengthens the forced pause by 2 minutes.
void relay_decision_step();
// What the log says of the room after a switching at minute `now`: the mean humidity and the dew
// point with their limits.
std::string relay_room_state_text(int now);

// ---- transitions for the subsystems below (bound by `bind_subsystems`)
// The minute of the last switch-off as the start-up read it from `device_off.dat`.
void relais_schaltzeit_uebernehmen(int minute);


}  // namespace damvex
