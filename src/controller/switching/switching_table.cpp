/*
 * Holds the day's plan as one value per minute and drives the relay from it. Rebuilds and
 * switching rules write minutes of the plan; the relay decision then reads the current minute,
 * updates the wanted state and passes it to `set_relais`. A bitset beside the plan records minutes
 * that a rebuild turned from on to off, so the decision can tell a cut run from one the plan
 * ended. The functions that write minutes also keep this bitset in step, which a direct write to
 * the table would not do. The display functions turn the same state into console and status texts.
 */
#include "controller/switching/switching_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "controller/measurements/measurements.hpp"
#include "controller/switching/device_off.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/platform.hpp"
#include "tank/log_values.hpp"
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

// Filled by a lambda at initialisation, because the entries would otherwise start as empty strings
// and the console columns would lose their width until the first reset.
std::array<std::string, schalttabelle_perioden> schalttabelle_luftfeuchtigkeit = [] {
  std::array<std::string, schalttabelle_perioden> texts;
  texts.fill(std::string(schalttabelle_luftfeuchtigkeit_leer));
  return texts;
}();


std::array<std::string, schalttabelle_perioden> schalttabelle_text;

std::bitset<minutes_per_day> schalttabelle_vom_neuaufbau_aus;
bool naechste_einschaltung_nach_neuaufbau = false;

namespace {

constexpr int minutes_per_half_hour = 30;

// The mean humidity of a minute as the console shows it: width 4, one decimal, "%".
std::string console_humidity_text(int minute) {
  // 55.3 gives "55.3%" and 5.0 gives " 5.0%": five characters, the same width as the placeholder,
  // so the columns stay aligned.
  return fmt::format("{:4.1f}%", minute_at(mittelwert_luftfeuchtigkeit, minute));
}

// The tracker's debug values as its log line shows them (the forms of the original program:
// None, True, False).
const TankDebugInfo* debug_member(const TankDebugInfo& debug, const char* key) {
  // Returns a pointer into `debug`, valid only while that object lives. A missing key and a value
  // that is no object both give null, so the helpers below need a single test.
  if (!debug.is_object()) {
    return nullptr;
  }
  const auto it = debug.find(key);
  return it == debug.end() ? nullptr : &*it;
}

// A number is not empty, even 0: a capacity score of 0.0 counts as present, while null, "" and a
// missing key do not.
bool is_empty(const TankDebugInfo& debug, const char* key) {
  const TankDebugInfo* v = debug_member(debug, key);
  return v == nullptr || v->is_null() || (v->is_string() && v->get<std::string>().empty());
}

// A missing or non-numeric score becomes 0.0, so the log line always has a number to format.
double score(const TankDebugInfo& debug, const char* key) {
  const TankDebugInfo* v = debug_member(debug, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

// Follows Python's truth rules: null, false, 0, "" and empty containers are false. A non-empty
// text is true whatever it says, even "False".
bool debug_truthy(const TankDebugInfo& debug, const char* key) {
  const TankDebugInfo* v = debug_member(debug, key);
  if (v == nullptr || v->is_null()) {
    return false;
  }
  if (v->is_boolean()) {
    return v->get<bool>();
  }
  if (v->is_number()) {
    return v->get<double>() != 0.0;
  }
  if (v->is_string()) {
    return !v->get<std::string>().empty();
  }
  return !v->empty();
}

std::string debug_text(const TankDebugInfo& debug, const char* key) {
  const TankDebugInfo* v = debug_member(debug, key);
  // A missing key is passed on as JSON null, so it is logged the same way as a value that is
  // explicitly null.
  return tank_log_value(v == nullptr ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*v));
}

}  // namespace

void schalttabelle_leeren() {
  schalttabelle_inminuten.fill(0);
  // The marks describe minutes of the plan just replaced; left standing, they would make a later
  // switch-off look like a rebuild's.
  schalttabelle_vom_neuaufbau_aus.reset();
}

void schalttabelle_aus_tagesdatei_uebernehmen(const MinuteTable<int>& schaltzustand) {
  schalttabelle_inminuten = schaltzustand;
  schalttabelle_vom_neuaufbau_aus.reset();
}

void schalttabelle_ab_minute_uebernehmen(const MinuteTable<int>& plan, int ab) {
  minute_at(schalttabelle_inminuten, ab);  // a minute outside the day is a fault of the loop
  // Minutes before `ab` keep what the table already recorded: with `ab` = 600, minutes 0 to 599
  // stay and 600 to 1439 come from the plan.
  for (int m = ab; m < minutes_per_day; ++m) {
    schalttabelle_inminuten[static_cast<std::size_t>(m)] = plan[static_cast<std::size_t>(m)];
  }
  schalttabelle_vom_neuaufbau_aus.reset();
}

// Starts one minute after `jetzt`, so the current minute keeps its decision. If the table is on
// from 600 to 719 and a rebuild at 630 plans everything off, minute 630 stays on and 631 to 719
// are marked and turned off.
void schalttabelle_nach_minute_neu_planen(const MinuteTable<int>& plan, int jetzt) {
  minute_at(schalttabelle_inminuten, jetzt);  // a minute outside the day is a fault of the loop
  // Marks of an earlier rebuild in the same minute stay: its cut still stands.
  for (int m = jetzt + 1; m < minutes_per_day; ++m) {
    const auto i = static_cast<std::size_t>(m);
    // The old value has to be compared before the assignment below overwrites it. Minutes that
    // were already off get no mark, since the rebuild cuts nothing there.
    if (schalttabelle_inminuten[i] != 0 && plan[i] == 0) {
      schalttabelle_vom_neuaufbau_aus.set(i);
    }
    schalttabelle_inminuten[i] = plan[i];
  }
}

void einschaltung_nach_neuaufbau_vormerken() { naechste_einschaltung_nach_neuaufbau = true; }

// `bis` is exclusive, so 600 to 630 writes 30 minutes, and `von` >= `bis` writes none. The bounds
// must lie within 0 to 1440, because the indexing relies on them.
void schalttabelle_bereich_setzen(int von, int bis, bool ein) {
  for (int m = von; m < bis; ++m) {
    schalttabelle_inminuten[static_cast<std::size_t>(m)] = ein ? 1 : 0;
    schalttabelle_vom_neuaufbau_aus.reset(static_cast<std::size_t>(m));
  }
}

void schalttabelle_luftfeuchtigkeit_zuruecksetzen() {
  schalttabelle_luftfeuchtigkeit.fill(std::string(schalttabelle_luftfeuchtigkeit_leer));
}

void relais_der_schalttabelle_folgen() {
  const int jetzt = clock_values().lt_zeitinminuten;
  const int wert = minute_at(schalttabelle_inminuten, jetzt);
  relais_status = wert != 0;
  // Walks back to the nearest minute with the other state; the run starts one minute after it.
  // With the table off up to 599, on from 600 and the time at 630, the loop stops at 599 and
  // stores 600.
  for (int m = jetzt; m >= 0; --m) {
    if ((schalttabelle_inminuten[static_cast<std::size_t>(m)] != 0) != (wert != 0)) {
      relais_schaltzeit = m + 1;
      break;
    }
  }
  set_relais(relais_status.load());
}

// The table is left as it is, so if the current minute is still on there, the next relay decision
// switches on again. A caller that wants a lasting switch-off must change the table too.
void entfeuchter_ausschalten() {
  relais_status = false;
  set_relais(false);
}

void relais_schaltzeit_tagesbeginn() { relais_schaltzeit = 0; }

// Unlike `relais_umgeschaltet`, this records the pin state without starting a new run, so
// `relais_schaltzeit` keeps its minute.
void relais_pinzustand_merken(bool ein) { relais_status_alt = ein; }

void relais_umgeschaltet(bool ein) {
  relais_status_alt = ein;
  relais_schaltzeit = clock_values().lt_zeitinminuten;
  // Only a switch-off runs on the stop's thread: the mark is the main thread's.
  if (ein) {
    naechste_einschaltung_nach_neuaufbau = false;
  }
}

// Wanted and applied state are set alike, so the held relay counts as on and already applied, and
// a further demand for on is no change.
void relais_fuer_kalibrierung_gehalten() {
  relais_status = true;
  relais_status_alt = true;
}

void relais_nach_kalibrierung(bool gewuenscht) {
  // The applied state is deliberately set to the opposite of the wanted one, so the next
  // `set_relais` call sees a difference. For a wanted off it becomes true, and the switch-off then
  // runs in full, with pin, plugs and bookkeeping.
  relais_status_alt = !gewuenscht;
  relais_status = gewuenscht;
}

void uebertrag_ein_verbraucht() { sonderschaltung_uebertrag_ein = 0; }

void uebertrag_aus_verbraucht() {
  sonderschaltung_uebertrag_aus = 0;
  // The cause belongs to the carried minutes; kept without them, it would describe a pause that no
  // longer exists.
  sonderschaltung_uebertrag_aus_pausenursache = PAUSENURSACHE_KEINE;
}

void uebertrag_verwerfen() {
  sonderschaltung_uebertrag_ein = 0;
  uebertrag_aus_verbraucht();
}

// At 10:07 (minute 607) a duration of 100 gives 707, which is rounded up to 720, so the period
// ends at 12:00. An end already on a half hour is left alone.
void set_schalttabelle(bool is_on, int dauer, bool uebertrag, const PauseCause& pausenursache) {
  const int now = clock_values().lt_zeitinminuten;
  int end = now + dauer;
  if (end % minutes_per_half_hour != 0) {
    end += minutes_per_half_hour - end % minutes_per_half_hour;
  }
  // From minute 1400 with a duration of 60, the end 1460 is rounded to 1470: today is filled up to
  // 1440 and 30 minutes overflow. The overflow is a multiple of 30, as both terms are. An end at
  // exactly 1440 skips this block and leaves both carry-overs unchanged.
  if (end > minutes_per_day) {
    const int overflow = end - minutes_per_day;
    end = minutes_per_day;
    if (is_on) {
      // A run across midnight cancels the opposite carry-over, so the next day cannot start with
      // both an on-run and a pause.
      sonderschaltung_uebertrag_aus = 0;
      sonderschaltung_uebertrag_aus_pausenursache = PAUSENURSACHE_KEINE;
      if (uebertrag) {
        // The longer of the stored and the new carry-over wins: with 60 stored, an overflow of 30
        // changes nothing, and the log line names 60.
        sonderschaltung_uebertrag_ein = std::max(sonderschaltung_uebertrag_ein, overflow);
        attach_verboselog("merke Ein-Zeit (morgen) von Minute 0 (00:00 Uhr) bis Minute " +
                          std::to_string(sonderschaltung_uebertrag_ein) + " (" + hhmm(sonderschaltung_uebertrag_ein) +
                          " Uhr) vor");
      } else {
        sonderschaltung_uebertrag_ein = 0;
      }
    } else {
      sonderschaltung_uebertrag_ein = 0;
      if (uebertrag) {
        // Minutes and cause change together, and only for a longer pause. At equal length the
        // cause stored first stays.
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
  // `end` is at most 1440 here, so the loop stops at the last minute of the day. Clearing the mark
  // makes a later switch-off in this minute count as the rule's own.
  for (int m = now; m < end; ++m) {
    minute_at(schalttabelle_inminuten, m) = is_on ? 1 : 0;
    schalttabelle_vom_neuaufbau_aus.reset(static_cast<std::size_t>(m));
  }
}

void schaltzeiten_anzeigen() {
  const int now = clock_values().lt_zeitinminuten;
  for (int row = 7; row <= 23; ++row) {
    locate(".", 1, row);
  }

  struct Period {
    int start;
    int end;  // first minute of the next period; 1440 for the last
    bool on;
  };
  // Neighbouring minutes of the same state merge into one period, so the list covers the day
  // without gaps. On from 600 to 719 alone gives three periods: 0 to 600 off, 600 to 720 on and
  // 720 to 1440 off. Periods beyond the 48 display entries are not shown.
  std::vector<Period> periods;
  for (int m = 0; m < minutes_per_day;) {
    const bool on = schalttabelle_inminuten[static_cast<std::size_t>(m)] != 0;
    int end = m + 1;
    while (end < minutes_per_day && (schalttabelle_inminuten[static_cast<std::size_t>(end)] != 0) == on) {
      ++end;
    }
    periods.push_back({m, end, on});
    m = end;
  }

  std::array<std::string, schalttabelle_perioden> shown;
  for (std::size_t i = 0; i < schalttabelle_text.size(); ++i) {
    if (i >= periods.size()) {
      // 21 is the width of a full entry: 3 for the prefix, 11 for the times, 2 spaces and 5 for
      // the humidity. Unused entries thus overwrite older text and keep the columns in place.
      schalttabelle_text[i] = std::string(21, ' ');
      shown[i] = schalttabelle_text[i];
      continue;
    }
    const Period& p = periods[i];
    // A period's humidity is the one at its end, taken in the minute it ended.
    if (p.end == now) {
      // The last period ends at 1440, which the minute of the day never reaches, so its humidity
      // is not filled in here.
      schalttabelle_luftfeuchtigkeit[i] = console_humidity_text(now);
    }
    const std::string zeiten = std::string(p.on ? "E: " : "A: ") + hhmm(p.start) + "-" +
                               (p.end == minutes_per_day ? std::string("00:00") : hhmm(p.end)) + "  ";
    schalttabelle_text[i] = zeiten + schalttabelle_luftfeuchtigkeit[i];
    // Colour codes go into the local `shown` copy alone; `schalttabelle_text` stays plain for its
    // other readers.
    if (now >= p.start && now < p.end) {
      const std::string_view farbe = p.on ? color::GREEN : color::BLUE;
      shown[i] = std::string(farbe) + zeiten + std::string(color::BLUE) + schalttabelle_luftfeuchtigkeit[i] +
                 std::string(color::END);
    } else {
      shown[i] = schalttabelle_text[i];
    }
  }
  constexpr std::size_t per_column = schalttabelle_perioden / 3;
  const std::string gap(8, ' ');
  // Entries run down the columns, 16 in each: the first line shows entries 0, 16 and 32, and the
  // last one 15, 31 and 47, on rows 8 to 23.
  for (std::size_t k = 0; k < per_column; ++k) {
    locate(shown[k] + gap + shown[per_column + k] + gap + shown[2 * per_column + k], 1, 8 + static_cast<int>(k));
  }

  int minuten = 0;
  const bool ein = relais_status.load();
  if (ein) {
    minuten = entfeuchtungsdauer_minuten.load();
  } else if (const std::optional<OffsetDateTime> aus = relais_device_off_dt.get()) {
    // Full minutes are counted, so 59 seconds still show as 0. A wall clock set back would make
    // the difference negative, which the maximum below turns into 0. Without a recorded switch-off
    // the text is "00h.00m".
    const auto seit = std::chrono::floor<std::chrono::minutes>(platform().clock.wall() - aus->instant);
    minuten = static_cast<int>(std::max<std::int64_t>(0, seit.count()));
  }
  relais_dauer_html = fmt::format("{:02}h.{:02}m", minuten / 60, minuten % 60);
  locate("(seit " + std::string(ein ? color::GREEN : color::BLUE) + relais_dauer_html + std::string(color::END) + ")",
         36, 6);

  const std::int64_t messdauer = messdauer_absolut_inminuten;
  // 1565 minutes split into 1 day, 2 hours and 5 minutes, shown as "0001d.02h.05m".
  messdauer_absolut_html = fmt::format("{:04}d.{:02}h.{:02}m", messdauer / minutes_per_day,
                                       messdauer % minutes_per_day / 60, messdauer % 60);
}

void wassertank_fuellstand_aktualisieren() {
  // The local shared pointer keeps the tracker alive until the end, even if it is replaced
  // meanwhile. Without a tracker the empty debug object lets the helpers fall back to their
  // defaults, so the log lines are still written.
  const std::shared_ptr<FillScoreTracker> tracker = wassertank_tracker();
  FillLevelTexts texts = get_wassertank_fuellstand_text_html(tracker.get());
  const TankDebugInfo debug = tracker ? tracker->get_debug() : TankDebugInfo::object();
  fuellstand_details_setzen(debug);
  // The HTML text is replaced before the texts are handed over: once for a capture that has not
  // started, once for a cycle that has no capacity score yet. `fill_text`, which the log uses,
  // stays as the tracker supplied it.
  if (!tracker || !tracker->capture_started()) {
    texts.fill_html = "n/v &bull; <font color=\"blue\">L<sub><small>0</small></sub></font>";
  } else if (is_empty(debug, "active_capacity_score")) {
    texts.fill_html = "n/v &bull; <font color=\"blue\">C<sub><small>" + std::to_string(tracker->cycle_id()) +
                      "</small></sub></font>";
  }
  fuellstand_texte_setzen(texts);

  attach_verboselog("Fuellstand Wassertank: " + texts.fill_text +
                    ", vorraussichtliche Restlaufzeit: " + texts.remaining_text);
  attach_verboselog("[Fuellstandsberechnung V3L]: raw=" + fixed_decimals(score(debug, "score_current"), 3) +
                    " corrected=" + fixed_decimals(score(debug, "corrected_score_current"), 3) +
                    " capacity=" + debug_text(debug, "active_capacity_score") +
                    " model=" + debug_text(debug, "active_model_version") + " | cycle=" +
                    debug_text(debug, "cycle_id") + " started=" + debug_text(debug, "capture_started") +
                    " moisture_seen=" + (debug_truthy(debug, "moisture_seen_in_cycle") ? "True" : "False"));
}

void relay_decision_step() {
  const int now = clock_values().lt_zeitinminuten;
  const bool gewuenscht = minute_at(schalttabelle_inminuten, now) != 0;
  // The mark must be read before the reset, which drops the marks of all minutes. A mark therefore
  // counts for one decision: if a rebuild at 630 cuts the run from 650 on, the decision at 631
  // clears the marks, and the switch-off at 650 counts as the table's own.
  const bool vom_neuaufbau = schalttabelle_vom_neuaufbau_aus.test(static_cast<std::size_t>(now));
  schalttabelle_vom_neuaufbau_aus.reset();

  // While a power calibration holds the relay, the table's off minutes are no switch-offs: the
  // calibration keeps the relay on and takes no part in the forced pause.
  if (!gewuenscht && relais_status.load() && !laufende_leistungskalibrierung.load() && vom_neuaufbau) {
    // The rebuilt plan ends the run, not the table's own course: the forced pause keeps its
    // length, and the pause that follows is no quick re-switch's.
    naechste_einschaltung_nach_neuaufbau = true;
    attach_verboselog("der Entfeuchter wird nach dem Neuaufbau der Schalttabelle ausgeschaltet; die Zwangspause bei "
                      "Erreichen der Minimalwerte bleibt unveraendert");
  } else if (!gewuenscht && relais_status.load() && !laufende_leistungskalibrierung.load()) {
    // Held from reading the old length until the file is written, so no other holder of this mutex
    // can change the settings between the calculation and the store.
    std::lock_guard lock(settings_mutex());
    const std::shared_ptr<const Settings> s = settings();
    // A pause of 60 becomes 62 and one of 1437 becomes 1439; from 1438 on it no longer grows, so
    // it stays below a full day. With a configured power of 0 or less, the length is left alone.
    if (s->leistungsaufnahme_entfeuchter_watt > 0 && s->sonderschaltung_entfeuchtet < 1438) {
      const int neu = std::min(s->sonderschaltung_entfeuchtet + 2, 1439);
      const int erhoehung = neu - s->sonderschaltung_entfeuchtet;
      change_settings([&](Settings& next) { next.sonderschaltung_entfeuchtet = neu; });
      write_json_config("nomail");
      attach_verboselog("die Zwangspause bei Erreichen der Minimalwerte wird um " + std::to_string(erhoehung) +
                        " Minuten auf " + std::to_string(neu) + " Minuten erhoeht");
    }
  }

  // An unchanged state ends the pass here, except at minute 0, where `set_relais` is called
  // regardless and decides itself whether anything has to be driven.
  if (now != 0 && relais_status.load() == gewuenscht) {
    return;
  }
  if (now == 0) {
    attach_verboselog("setze Relais-Status: notwendige Pruefung / Schaltung bei Tagesstart");
  }
  if (relais_status.load() != gewuenscht) {
    attach_verboselog(std::string("setze Relais-Status: notwendige Schaltung bei Minutenwechsel ") +
                      (gewuenscht ? "aus -> EIN" : "ein -> AUS"));
  }
  relais_status = gewuenscht;
  set_relais(gewuenscht);
  attach_verboselog(std::string("der Entfeuchter wurde ") + (gewuenscht ? "ein" : "aus") + "geschaltet, " +
                    relay_room_state_text(now));
}

std::string relay_room_state_text(int now) {
  // One snapshot serves all the limits, so a settings save in between cannot mix old and new
  // values in the text.
  const std::shared_ptr<const Settings> s = settings();
  return "aktuelle Luftfeuchtigkeit: " + float_text(minute_at(mittelwert_luftfeuchtigkeit, now)) +
         "%, unterer Grenzwert: " + std::to_string(s->minimale_luftfeuchtigkeit) +
         "%, oberer Grenzwert: " + std::to_string(s->maximale_luftfeuchtigkeit) +
         "%, aktueller Taupunkt: " + float_text(minute_at(taupunkt, now)) +
         ", unterer Grenzwert: " + float_text(s->minimaler_taupunkt);
}

// ---- transitions for the subsystems below

void relais_schaltzeit_uebernehmen(int minute) { relais_schaltzeit = minute; }


}  // namespace damvex
