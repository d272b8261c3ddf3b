#pragma once

namespace damvex {

// The icing check is due every 121st minute pass: the countdown starts at this value with the
// process and is set back to it when it falls below 0.
inline constexpr int check_internet_intervall_enteisungspruefung = 120;

// Minute passes left until the next icing check (due at 0); counted down by the minute loop.
// Main-thread state.
extern int enteisungs_timer;
// One minute pass counts the countdown down; true when it fell below 0 and starts again.
bool enteisungs_timer_zaehlen();

// The thawing pause before it is rounded up to the next half hour (minutes).
inline constexpr int zwangspause_vereisung = 720;
// An off-interval this long (minutes), other than the day's first, is the pause a working
// dehumidifier takes, and rules icing out.
inline constexpr int regulaere_pausenzeit = 90;
// An on-interval's lowest or highest water content this close to the day's on-average (g/m³)
// counts as flat.
inline constexpr double vereisungs_differenz = 0.15;
// No icing check before 06:00 (minute of the day), nor once a device fault has lasted this many
// minutes.
inline constexpr int vereisung_frueheste_minute = 360;
inline constexpr int vereisung_stoerungsgrenze = 5;

// True when today's switching table and water content from minute 0 to now show an iced-up
// dehumidifier: more than three runs and pauses, no long pause after the first, and runs whose
// water content stays at the day's on-average. Writes only to the verbose log.
bool pruefe_vereisung();

// The icing check inside the economy pause step, while the dehumidifier runs and no young moisture
// entry holds the evaluation back: when it is due and finds icing, the dehumidifier goes off for
// at least twelve hours to thaw, with the economy pause's countdown, LED, limit block and mail.
void icing_pause_step();

}  // namespace damvex
