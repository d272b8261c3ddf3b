#pragma once

#include <string>

namespace damvex {

// Status-page texts of the power measurement; main-thread state. The minute's power starts empty,
// the other three with their texts before the first minute pass.
extern std::string messung_leistungsaufnahme_entfeuchter_watt_html;
extern std::string leistungsaufnahme_entfeuchter_gesamt_kwh_html;
extern std::string leistungsaufnahme_entfeuchter_durchschnitt_html;
extern std::string leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html;

}  // namespace damvex
