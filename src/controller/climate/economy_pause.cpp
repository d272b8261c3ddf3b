#include "controller/climate/economy_pause.hpp"

namespace damvex {

std::string plomvar_name_html;
std::string plomvar_wert_html;

int plomvar_zwangspause_inminuten = 0;
std::atomic<int> plomvar_auswertung_sperrzeit{0};
bool plomvar_blockierung_grenzwertreduzierung = false;

// Least forms until the economy pause is built.
void reset_plomvar_state(std::optional<int>) {}
void economy_pause_step() {}

}  // namespace damvex
