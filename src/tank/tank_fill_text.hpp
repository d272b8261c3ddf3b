#pragma once

#include <string>

#include "foundation/text/guarded.hpp"
#include "tank/fill_display.hpp"

namespace damvex {

// The tank tracker's fill texts for pages and mails, with the tracker's debug record: the minute
// pass and the tank commands publish them, the status file, the mails and the relay's log read
// them; a switch-off refreshes them, and the stop sequence may switch off from another thread.
extern Guarded<std::string> fuellstand_wassertank_prozent;
// The fill level as an HTML fragment for pages and mails; the settings' change mail reads it too.
extern Guarded<std::string> fuellstand_wassertank_prozent_html;
extern Guarded<std::string> fuellstand_wassertank_restzeit;
extern Guarded<TankDebugInfo> fuellstand_wassertank_score_details;

// New fill texts: the text, its HTML fragment and the remaining time, in this order.
void fuellstand_texte_setzen(const FillLevelTexts& texts);
// The tracker's new debug record.
void fuellstand_details_setzen(TankDebugInfo debug);
// The tank's data were deleted: the fill text and its HTML fragment read "n/v".
void fuellstand_unbekannt();

}  // namespace damvex
