/*
 * Keeps the latest fill texts and the debug record for other threads to read; each value is
 * guarded singly, so a reader may briefly meet a new text beside an old remaining time.
 */
#include "tank/tank_fill_text.hpp"

#include <utility>

namespace damvex {

Guarded<std::string> fuellstand_wassertank_prozent{std::string("n/v")};
Guarded<std::string> fuellstand_wassertank_prozent_html{std::string("n/v")};
Guarded<std::string> fuellstand_wassertank_restzeit{std::string("n/v")};
Guarded<TankDebugInfo> fuellstand_wassertank_score_details;

void fuellstand_texte_setzen(const FillLevelTexts& texts) {
  fuellstand_wassertank_prozent.set(texts.fill_text);
  fuellstand_wassertank_prozent_html.set(texts.fill_html);
  fuellstand_wassertank_restzeit.set(texts.remaining_text);
}

void fuellstand_details_setzen(TankDebugInfo debug) { fuellstand_wassertank_score_details.set(std::move(debug)); }

// The remaining time and the debug record keep their last values.
void fuellstand_unbekannt() {
  fuellstand_wassertank_prozent.set("n/v");
  fuellstand_wassertank_prozent_html.set("n/v");
}

}  // namespace damvex
