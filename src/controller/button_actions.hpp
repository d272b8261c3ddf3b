#pragma once

namespace damvex {

// The main loop's handling of a pending button action (`taste_aktion`), cycle step 3: 1 switches
// the dehumidifier on or off for the rest of the day, 2 confirms an emptied water tank (both clear
// `taste_aktion`), 3 powers the device off and 4 resets it to factory settings (both end the
// process). Nothing happens while no action is pending.
// `zuletzt_gemessene_minute` is the minute whose minute pass completed last (-1 before the first):
// the minute tables hold measured values up to it. Actions 1 and 2 stay pending while the tables
// cannot serve them (see button_actions.cpp), and the next cycle takes them up.
void tasten_aktion_ausfuehren(int zuletzt_gemessene_minute);

}  // namespace damvex
