/*
 * Defines the economy-pause texts, empty at start, and its remaining minutes.
 */
#include "controller/economy_pause.hpp"

namespace damvex {

std::string plomvar_name_html;
std::string plomvar_wert_html;

int plomvar_zwangspause_inminuten = 0;

}  // namespace damvex
