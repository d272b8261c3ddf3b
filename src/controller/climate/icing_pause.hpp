#pragma once

namespace damvex {

// The icing check is due every 121st minute pass: the countdown starts at this value with the
// process and is set back to it when it falls below 0.
inline constexpr int check_internet_intervall_enteisungspruefung = 120;

// Minute passes left until the next icing check (due at 0); counted down by the minute loop.
// Main-thread state.
extern int enteisungs_timer;

// The icing check inside the economy pause step, while the dehumidifier runs and no young moisture
// entry holds the evaluation back. Until the icing detection is built it starts nothing.
void icing_pause_step();

}  // namespace damvex
