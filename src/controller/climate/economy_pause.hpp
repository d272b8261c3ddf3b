#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace damvex {

// Name and value of the economy-pause line of the status page; main-thread state. Every minute
// pass starts them at "Plomvar" and "n/v".
extern std::string plomvar_name_html;
extern std::string plomvar_wert_html;

// Remaining minutes of a running economy or icing pause (0 = none; not stored, so 0 after a
// start); main-thread state.
extern int plomvar_zwangspause_inminuten;
// Remaining lock minutes after a device fault (0 = none). A switch-off clears it, and the stop
// sequence may switch off from another thread.
extern std::atomic<int> plomvar_auswertung_sperrzeit;
// An economy or icing pause started today: the limits are not lowered for the rest of the day.
// Cleared at the day change; main-thread state.
extern bool plomvar_blockierung_grenzwertreduzierung;

// The economy-pause line goes back to its resting texts, "Plomvar" and "n/v".
void plomvar_zeile_zuruecksetzen();
// A pause of `minuten` begins (economy or icing), and one ends before its time.
void plomvar_zwangspause_beginnen(int minuten);
void plomvar_zwangspause_beenden();
// A switch-off ends the lock after a device fault.
void plomvar_sperrzeit_aufheben();
// A pause started today keeps the limits from going down, until the day change frees them.
void plomvar_grenzwertreduzierung_sperren();
void plomvar_grenzwertreduzierung_freigeben();

// The analyser's constants: the median window (minutes), the least step that counts as a fall
// and the rise that confirms a low candidate (g/m³), the least distance of two confirmed low
// points and of two running minima (minutes), and the confirmed low points a drop needs.
inline constexpr int plomvar_glattung_fenster = 3;
inline constexpr double plomvar_diff_eps = 0.005;
inline constexpr double plomvar_min_anstieg_nach_tiefpunkt = 0.03;
inline constexpr int plomvar_min_abstand_tiefpunkte = 5;
inline constexpr int plomvar_min_tiefpunkte = 2;
inline constexpr int plomvar_min_abstand_running_min = 5;

// The subject of the mails of a Plomvar pause, whichever rule starts it.
inline constexpr std::string_view plomvar_mail_subject = "=?iso-8859-1?Q?Plomvar?=";

// A smoothed water content (g/m³) at a minute of the day.
struct PlomvarPoint {
  int minute = 0;
  double value = 0.0;
  bool operator==(const PlomvarPoint&) const = default;
};

// The phases of the low-point detector.
inline constexpr std::string_view plomvar_phase_idle = "idle";
inline constexpr std::string_view plomvar_phase_falling = "falling";
inline constexpr std::string_view plomvar_phase_rising = "rising_after_min";

// The analyser's state: it follows the water-content curve of one evaluation cycle minute by
// minute. Lists are oldest first and hold only points inside the sliding window.
struct PlomvarState {
  bool initialized = false;
  int cycle_start_minute = 0;
  std::optional<int> last_minute_processed;
  std::vector<PlomvarPoint> smoothed_values;
  std::string phase{plomvar_phase_idle};
  std::optional<int> candidate_minute;
  std::optional<double> candidate_value;
  double rise_after_candidate = 0.0;
  std::vector<PlomvarPoint> minima;
  std::vector<PlomvarPoint> running_minima;
  std::optional<double> last_minima_drop;  // 3 decimals; positive: the water content fell
  std::optional<double> last_running_minima_drop;
  bool last_result = false;
  std::string last_reason = "init";
  std::optional<std::string> used_reference_type;  // "confirmed_minima" or "running_minima"
  std::optional<PlomvarPoint> used_reference_point;
  std::optional<PlomvarPoint> used_compare_point;
};

// Empty until the first reset; main-thread state, never stored.
extern std::optional<PlomvarState> plomvar_state;

// Restarts the economy analyser from `startminute` (without one: `relais_schaltzeit`).
void reset_plomvar_state(std::optional<int> startminute = std::nullopt);
// True when the low points of the water content have stopped falling and the cycle has run for
// at least the measuring period. Evaluates the current minute once; a second call in the same
// minute answers the stored result.
bool check_plomvar();
// The analyser's state as one diagnostic line for the verbose log.
std::string get_plomvar_state_text();
// Label and value (HTML) of the reference low point for the economy mail.
std::pair<std::string, std::string> get_plomvar_reference_text();

// The length of a pause of at least `minuten` minutes that starts in minute `lt_minute` of the
// hour and ends on the first half hour after that; a start on a half hour gets 30 minutes more.
int half_hour_pause_length(int lt_minute, int minuten);
// The end of a pause of `dauer` minutes from minute `now` of the day: "HH:MM Uhr", followed by
// " (morgen)" or " (in <n> Tagen)" when it ends on a later day.
std::string pause_end_text(int now, int dauer);

// The economy and icing pause step of the minute pass: the analyser while the dehumidifier runs,
// the lock after a device fault, the start of an economy pause with its limit raise and mail, and
// the countdown of a running pause with its status texts.
void economy_pause_step();

}  // namespace damvex
