#include "controller/switching_table.hpp"

namespace damvex {

MinuteTable<int> schalttabelle_inminuten{};

std::atomic<bool> relais_status{false};
std::atomic<bool> relais_status_alt{false};

std::string relais_dauer_html;
std::string messdauer_absolut_html;

std::atomic<int> relais_schaltzeit{0};

int sonderschaltung_uebertrag_ein = 0;
int sonderschaltung_uebertrag_aus = 0;
PauseCause sonderschaltung_uebertrag_aus_pausenursache{PAUSENURSACHE_KEINE};

std::array<std::string, schalttabelle_perioden> schalttabelle_luftfeuchtigkeit = [] {
  std::array<std::string, schalttabelle_perioden> texts;
  texts.fill(std::string(schalttabelle_luftfeuchtigkeit_leer));
  return texts;
}();

// Least forms until the switching table is built.
void set_schalttabelle(bool, int, bool) {}
void schaltzeiten_anzeigen() {}
void wassertank_fuellstand_aktualisieren() {}
void relay_decision_step() {}

}  // namespace damvex
