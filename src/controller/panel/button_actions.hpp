#pragma once

namespace damvex {

// The main loop's handling of a pending button action (`taste_aktion`), cycle step 3: 1 switches
// the dehumidifier on or off for the rest of the day, 2 confirms an emptied water tank (both clear
// `taste_aktion`), 3 powers the device off and 4 resets it to factory settings (both end the
// process). Nothing happens while no action is pending.
void tasten_aktion_ausfuehren();

}  // namespace damvex
