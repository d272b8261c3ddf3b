#pragma once

#include <deque>
#include <optional>
#include <string>

namespace damvex {

// The tank detection from the humidity curve, for a device without a power meter: a dehumidifier
// that stopped leaves the water content flat or lets it rise. After a full tank the emptying must
// show as a clear fall below the full level that then stops rising for a whole window.

// The emptying window and what confirms it, in g/m³ of water content.
inline constexpr int LEGACY_TANK_EMPTY_WINDOW_MINUTES = 10;
inline constexpr int LEGACY_TANK_EMPTY_REQUIRED_NONRISING_STEPS = 8;
inline constexpr double LEGACY_TANK_EMPTY_MIN_PEAK_DROP_GM3 = 0.15;
inline constexpr double LEGACY_TANK_EMPTY_BELOW_FULL_GM3 = 0.05;
inline constexpr double LEGACY_TANK_EMPTY_REBOUND_GM3 = 0.05;
inline constexpr double LEGACY_TANK_EMPTY_STEP_TOLERANCE_GM3 = 0.01;

// Main-thread state. The water content when the tank was found full, and the highest water
// content the emptying test has seen since; none while no full tank is known. The fault file
// keeps both across a restart.
extern std::optional<double> legacy_tank_full_water_gm3;
extern std::optional<double> legacy_tank_post_full_peak_gm3;
// The emptying window (oldest first, at most `LEGACY_TANK_EMPTY_WINDOW_MINUTES` values), its
// length (0 = no candidate) and its lowest value.
extern std::deque<double> legacy_tank_empty_candidate_values;
extern int legacy_tank_empty_confirm_streak;
extern std::optional<double> legacy_tank_empty_candidate_low_gm3;
// A tank measurement reported an emptied tank on a device without power meter: the next
// evaluated minute starts the curve references anew.
extern bool legacy_tank_manual_reset_pending;
// Minutes whose water content lay a little above the on-period's minimum. Not reset at a
// switch-on: a slow rise may stretch over several on-periods.
extern int langsam_zunehmender_wassergehalt_dauer;

// Forgets the full reference, the peak and the window.
void legacy_tank_state_clear();
// The full reference and the peak as the fault file kept them across a restart.
void legacy_tank_referenz_wiederherstellen(std::optional<double> full_water_gm3,
                                           std::optional<double> post_full_peak_gm3);
// A tank measurement found the tank emptied: without a power meter the next evaluated minute
// starts the curve references anew.
void legacy_tank_manuelle_leerung_vormerken();
// The tank was found full at `wassergehalt`: reference and peak take it, the window is emptied.
void legacy_tank_full_reference_set(double wassergehalt, const std::string& grund);
// Discards a running emptying candidate, naming `grund` when given.
void legacy_tank_empty_candidate_clear(const std::string& grund = "");
// One evaluated fault minute of the emptying test; true when it confirms the emptying.
bool legacy_tank_empty_confirmed(double wassergehalt, int maximum_zeitpunkt, int minimum_zeitpunkt,
                                 bool entfeuchter_soll_an, bool tracker_voll_bestaetigt, bool tracker_erfasst);

// The fault check's method without a power meter, at minute `now` with its water content `wc`.
void humidity_curve_fault_check(int now, double wc);

}  // namespace damvex
