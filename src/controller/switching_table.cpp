/*
 * Keeps today's on/off plan by minute and writes new stretches into it, beginning at the current
 * minute and ending on a half-hour. A stretch that passes midnight is cut there, and the rest can
 * be kept in the carry-over fields for the next day. Such a crossing also clears the carry-over of
 * the opposite direction, so on and off do not both claim the next morning.
 */
#include "controller/switching_table.hpp"

#include <fmt/format.h>

#include "controller/clock.hpp"
#include "controller/switching_rules.hpp"
#include "foundation/logs.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

MinuteTable<int> schalttabelle_inminuten{};

std::atomic<bool> relais_status{false};
std::atomic<bool> relais_status_alt{false};

std::string relais_dauer_html;
std::string messdauer_absolut_html;

std::atomic<int> relais_schaltzeit{0};

int sonderschaltung_uebertrag_ein = 0;
int sonderschaltung_uebertrag_aus = 0;
PauseCause sonderschaltung_uebertrag_aus_pausenursache{PAUSENURSACHE_KEINE};

std::array<std::string, schalttabelle_perioden> schalttabelle_luftfeuchtigkeit = [] {
  std::array<std::string, schalttabelle_perioden> texts;
  texts.fill(std::string(schalttabelle_luftfeuchtigkeit_leer));
  return texts;
}();

namespace {

constexpr int half_hour = 30;

// "HH:MM" of a minute of the day; 1440 reads 24:00.
std::string hhmm(int minute) { return fmt::format("{:02}:{:02}", minute / 60, minute % 60); }

}  // namespace

// At minute 605 with `dauer` 20, the end 625 is rounded to 630 and minutes 605 to 629 are set. At
// minute 1430 with `dauer` 50, the end 1480 becomes 1500: today is set up to 1439 and 60 minutes
// are left to carry over.
void set_schalttabelle(bool is_on, int dauer, bool uebertrag) {
  const int now = clock_values().lt_zeitinminuten;
  int end = now + dauer;
  // Rounding comes before the midnight test, so the overflow is a whole number of half-hours too.
  // An end already on a half-hour stays as it is.
  if (end % half_hour != 0) {
    end += half_hour - end % half_hour;
  }
  if (end > minutes_per_day) {
    const int overflow = end - minutes_per_day;
    end = minutes_per_day;
    if (is_on) {
      sonderschaltung_uebertrag_aus = 0;
      sonderschaltung_uebertrag_aus_pausenursache = PAUSENURSACHE_KEINE;
      if (uebertrag) {
        // The longer carry wins; a later, shorter stretch does not cut it down.
        sonderschaltung_uebertrag_ein = std::max(sonderschaltung_uebertrag_ein, overflow);
        attach_verboselog("merke Ein-Zeit (morgen) von Minute 0 (00:00 Uhr) bis Minute " +
                          std::to_string(sonderschaltung_uebertrag_ein) + " (" + hhmm(sonderschaltung_uebertrag_ein) +
                          " Uhr) vor");
      } else {
        // Without `uebertrag` a crossing also drops a carry noted earlier.
        sonderschaltung_uebertrag_ein = 0;
      }
    } else {
      sonderschaltung_uebertrag_ein = 0;
      if (uebertrag) {
        // Length and cause change together, so the cause belongs to the pause that set the length.
        // On equal length the earlier cause stays.
        if (overflow > sonderschaltung_uebertrag_aus) {
          sonderschaltung_uebertrag_aus = overflow;
          sonderschaltung_uebertrag_aus_pausenursache = pausenursache;
        }
        attach_verboselog("merke Aus-Zeit (morgen) von Minute 0 (00:00 Uhr) bis Minute " +
                          std::to_string(sonderschaltung_uebertrag_aus) + " (" + hhmm(sonderschaltung_uebertrag_aus) +
                          " Uhr) vor");
      } else {
        sonderschaltung_uebertrag_aus = 0;
        sonderschaltung_uebertrag_aus_pausenursache = PAUSENURSACHE_KEINE;
      }
    }
  }
  attach_verboselog(std::string(is_on ? "setze Ein-Zeit von Minute " : "setze Aus-Zeit von Minute ") +
                    std::to_string(now) + " (" + hhmm(now) + " Uhr) bis Minute " + std::to_string(end) + " (" +
                    hhmm(end) + " Uhr)");
  // `end` is exclusive, which keeps the index below 1440 when the stretch was cut at midnight.
  for (int m = now; m < end; ++m) {
    minute_at(schalttabelle_inminuten, m) = is_on ? 1 : 0;
  }
}

// Least form until the console view is built: the view has no effect outside a terminal, and the
// run-time texts keep their values.
void schaltzeiten_anzeigen() {}

// Least form until the fill-level refresh is built: the fill HTML alone.
void wassertank_fuellstand_aktualisieren() {
  // The local pointer keeps the tracker alive while the text is built from its raw pointer.
  const std::shared_ptr<FillScoreTracker> tracker = wassertank_tracker();
  fuellstand_wassertank_prozent_html.set(get_wassertank_fuellstand_text_html(tracker.get()).fill_html);
}

// Least form until the relay decision is built.
void relay_decision_step() {}

}  // namespace damvex
