#pragma once

#include <atomic>

#include "controller/history/day_evaluation.hpp"
#include "platform/clock.hpp"

namespace damvex {

// The day flags of the daily work at 23:59. Today's backup is made (false at start-up and at
// every day change); main-thread state.
extern bool automatisches_backup_durchgefuehrt;
// The limits were adjusted automatically today (by the daily work or by the dew-point alarm's
// lowering), and a clearing of that block deferred by a dew-point alarm running at the day change.
// A switch-off clears both, and the stop sequence may switch off from another thread.
extern std::atomic<bool> blockierung_automatische_konfigurationsanpassung;
extern std::atomic<bool> tageswechsel_blockierung_automatische_konfigurationsanpassung;
// When the daily work is due next; set by the start-up and after every run. Main-thread state.
extern LocalDateTime zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung;

// The daily work falls due at the next 23:59.
void naechste_konfigurationsanpassung_planen();
// A new day may make its own backup.
void automatisches_backup_neuer_tag();
// At the day change the day's block ends, unless a dew-point alarm still runs: then it ends with
// the alarm's switch-off.
void konfigurationsanpassung_neuer_tag(bool taupunktalarm_laeuft);
// The dew-point alarm's lowering takes the day's block; true when it was taken already.
bool konfigurationsanpassung_blockieren();
// A switch-off ends a block that a dew-point alarm carried over the day change.
void aufgeschobene_konfigurationsanpassung_freigeben();

// The room the rules move the limits in.
inline constexpr int maximale_luftfeuchtigkeit_obergrenze = 80;
inline constexpr int minimale_luftfeuchtigkeit_obergrenze = 70;
inline constexpr int maximale_luftfeuchtigkeit_untergrenze = 40;
inline constexpr int minimale_luftfeuchtigkeit_untergrenze = 30;

// What the daily work judges a day by.
struct DayReview {
  int enteisungen = 0;  // defrost count, -1: the day file could not be read
  DayAverages durchschnitt;
  int plan = 0;  // planned on-time of today's timetable, minutes
};

// The daily backup and limit adjustment, called in every cycle of the main loop; it does its work
// once the next due time is reached. A backup that fails is logged and the evaluation goes on.
void daily_adjustment_step();

// The icing rules, then the TF80 rule or the first dew-point rule that applies, over one day:
// raises or lowers the humidity limits (setting 18 and 28 too) and saves them with the change mail,
// or mails a proposal where a rule has no room left. Raises the recommended gap to setting 30.
void konfigurationsanpassung(const DayReview& tag);

}  // namespace damvex
