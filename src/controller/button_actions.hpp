#pragma once

namespace damvex {

// The main loop's handling of a pending button action (`taste_aktion`), cycle step 3: 1 switches
// the dehumidifier on or off for the rest of the day, 2 confirms an emptied water tank (both clear
// `taste_aktion`), 3 powers the device off and 4 resets it to factory settings (both end the
// process). Nothing happens while no action is pending.
// `raumwerte_minute` is the minute under which the last pass stored the room's values
// (`minute_der_raumwerte`, -1 before the first): the newest measured minute, also of a pass that
// crossed into the next minute. Actions 1 and 2 stay pending while the tables cannot serve them
// (see button_actions.cpp), and a later cycle takes them up.
void tasten_aktion_ausfuehren(int raumwerte_minute);
// Whether the pending action would be served now. One that would not leaves the wait loop's
// second to its other duties (web commands, the tank session, the calibration): ending the wait
// for it would skip them every second until a minute pass has measured what it waits for.
bool tasten_aktion_bedienbar(int raumwerte_minute);

}  // namespace damvex
