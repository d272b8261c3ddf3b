/*
 * Holds the main-thread state of the automatic mode: its status texts, the forced pause and the
 * timetable release, all starting in their resting values. One function puts the status lines of
 * other features back to rest, another ends a release by restoring its six start values.
 */
#include "controller/switching_rules.hpp"

#include "controller/climate_alarms.hpp"
#include "controller/device_fault.hpp"
#include "controller/economy_pause.hpp"

namespace damvex {

std::string automatik_name_html;
std::string automatik_wert_html;
std::string automatik_wert_praefix_html;

void reset_other_status_lines() {
  minimale_luftfeuchtigkeit_einschaltperiode_html = "n/v";
  geraetestoerung_name_html = geraetestoerung_name_normal_html;
  geraetestoerung_wert_html = geraetestoerung_wert_normal_html();
  plomvar_name_html = "Plomvar";
  plomvar_wert_html = "n/v";
}

int sonderschaltung_entfeuchtet_gesamt = 0;
int lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = -1;
// `set_schalttabelle` copies this cause when an off-time is carried past midnight, so it must be
// set before that call.
PauseCause pausenursache{PAUSENURSACHE_KEINE};
bool sonderschaltung_entfeuchtet_verkleinern = false;
bool abschaltung_minimaler_taupunkt = false;

bool zeitschaltfreigabe_aktiv = false;
int zeitschaltfreigabe_schaltzeit_startminute = -1;
int zeitschaltfreigabe_startminute = -1;
int zeitschaltfreigabe_endminute = -1;
int zeitschaltfreigabe_urspruengliches_pausenende = -1;
double zeitschaltfreigabe_start_luftfeuchtigkeit = 0.0;

// The values repeat the initialisers above; change both together, or a cleared release will differ
// from a fresh start.
void clear_timetable_release() {
  zeitschaltfreigabe_aktiv = false;
  zeitschaltfreigabe_schaltzeit_startminute = -1;
  zeitschaltfreigabe_startminute = -1;
  zeitschaltfreigabe_endminute = -1;
  zeitschaltfreigabe_urspruengliches_pausenende = -1;
  zeitschaltfreigabe_start_luftfeuchtigkeit = 0.0;
}

// Least form until the switching rules are built.
void switching_rules_step() {}

}  // namespace damvex
