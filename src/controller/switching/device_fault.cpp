/*
 * Judges once per minute pass whether the running dehumidifier has stopped working, which is taken
 * as a full tank, and keeps the fault flag, its minutes, the display row, the LED, the fault file
 * and the mail in step. device_fault_step leads the pass: with a power meter, power_pattern sorts
 * the minute into fault, working or undecided, and without one the humidity curve decides. The
 * shared counters carry the evidence from minute to minute, and geraetestoerung_beenden is the
 * common way out of a fault. The file lets geraetestoerung_wiederherstellen take up a fault again
 * after a restart.
 */
#include "controller/switching/device_fault.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "controller/measurements/measurements.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/humidity_curve_detection.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/switching_hooks.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/plug_record.hpp"
#include "plugs/plug_switching.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

std::string geraetestoerung_name_html;
std::string geraetestoerung_wert_html;

bool geraetestoerung_status = false;
// Counts from the first suspicious minute, so it can be above 0 while geraetestoerung_status is
// still false.
int geraetestoerung_dauer = 0;
// Set when the dehumidifier is switched on with a fault standing and a power meter present. While
// it is set no fault mail goes out.
std::atomic<bool> geraetestoerung_verifikation_aktiv{false};
// Fault minutes in a row since the start-up time of a re-verification; a working or undecided
// minute sets it back to 0.
std::atomic<int> geraetestoerung_verifikation_fault_streak{0};
// Raised when the re-verification finds the fault again. It gives the next fault mail high
// priority and is lowered after that mail.
std::atomic<bool> geraetestoerung_verifikation_bestaetigt{false};
// Working minutes in a row during a fault; enough of them end it.
std::atomic<int> geraetestoerung_clear_streak{0};
bool geraetestoerung_voller_behaelter_geprueft = false;
// Minutes for which the plug threshold stays at 0 W. judge_power counts it down once per valid
// plug reading.
int geraetestoerung_auswertung_sperrzeit = 0;

namespace {

constexpr CallerTag fault_caller{"check_geraetestoerung"};
constexpr CallerTag file_caller{"readfile_geraetestoerung"};
// Written as a MIME encoded word, because a plain mail header carries ASCII only.
constexpr std::string_view fault_mail_subject = "=?iso-8859-1?Q?Ger=E4test=F6rung?=";
// The current sensor still sees the fan and the electronics of a stopped dehumidifier.
constexpr int schwelle_stromsensor_w = entfeuchter_fehler_scheinleistung_va + 5;
// A plug reading that failed, or that a switch-on has reset, locks the plug threshold at 0 W for
// this many minutes: the plugs' first samples after a switch-on may still show the idle draw.
constexpr int sperrzeit_nach_fehlmessung = 5;
// A rise of the water content this far above the on-period's minimum shows on the value line.
constexpr double anstieg_anzeige_gm3 = 0.03;
// Every this many fault minutes the fault mail passes the mail spacing again.
constexpr int erinnerung_minuten = 60;

// An undecided minute breaks both streaks. It neither starts nor ends a fault, but a standing
// fault goes on counting through it.
enum class Minute { fault, working, undecided };

void fault_log(const std::string& text) { attach_verboselog(text, fault_caller); }

std::string minutes_text(int n) { return std::to_string(n) + " Minute" + std::string(plural_s(n)); }

std::string day_hhmm(int minute_of_day) {
  // Brings a minute outside the day back into it: with 1440 minutes a day, -5 becomes 1435 and
  // prints as 23:55.
  const int m = floor_mod(minute_of_day, minutes_per_day);
  return fmt::format("{:02d}:{:02d}", m / 60, m % 60);
}

bool power_meter() { return ad_sensor_detect.load() || ble_sensor_detect.load(); }

void show_fault_name() { geraetestoerung_name_html = geraetestoerung_name_fault_html; }

// The minute's power and what it says: judged against the idle threshold, or undecided when the
// plugs have no fresh reading.
struct PowerJudgement {
  int watt = -1;
  Minute minute = Minute::undecided;
};

// The A/D sensor takes precedence over the plugs when both are detected. Besides judging, this
// maintains the lock after failed plug readings, so it has to run once per minute pass and no
// more.
PowerJudgement judge_power(int now) {
  PowerJudgement j;
  if (ad_sensor_detect.load()) {
    // A failed read (-1) is judged too: a dead sensor reads as a stopped dehumidifier.
    j.watt = minute_at(messung_leistungsaufnahme_entfeuchter_watt, now);
    j.minute = j.watt <= schwelle_stromsensor_w ? Minute::fault : Minute::working;
    return j;
  }
  j.watt = messung_leistungsaufnahme_ble.load();
  // With the threshold left at 0, only a reading of 0 W counts as a fault minute.
  int schwelle = 0;
  if (j.watt < 0) {
    fault_log("[Geraetestoerung]: fehlerhafte BLE-Messung erkannt");
    // Every failed reading starts the lock anew, and the minute stays undecided.
    geraetestoerung_auswertung_sperrzeit = sperrzeit_nach_fehlmessung;
    return j;
  }
  if (geraetestoerung_auswertung_sperrzeit > 0) {
    fault_log("[Geraetestoerung]: Sperrzeit nach fehlerhafter BLE-Messung noch " +
              minutes_text(geraetestoerung_auswertung_sperrzeit));
    // A failed reading sets 5: the next five valid readings are compared with 0 W while the lock
    // runs down from 5 to 0, and the sixth meets the plug threshold again.
    --geraetestoerung_auswertung_sperrzeit;
  } else {
    const int plugs = static_cast<int>(liste_sem6000_devices.get()->size());
    // The allowance grows with the number of plugs: two plugs give twice
    // entfeuchter_fehler_scheinleistung_va plus 5 W.
    schwelle = plugs * entfeuchter_fehler_scheinleistung_va + 5;
  }
  // Without working communication or a checkable reading the minute stays undecided, though the
  // watts are still returned. The lock has been counted down by then all the same.
  if (ble_communication_status.load() && standard_ble_power_is_checkable()) {
    j.minute = j.watt <= schwelle ? Minute::fault : Minute::working;
  }
  return j;
}

void tell_tracker_full() {
  report_to_tank_tracker([](FillScoreTracker& t) { t.on_tank_full({{"full_detect_reason", "power_pattern"}}); });
}

// Counts the minute, and once enough have come together turns the suspicion into a fault.
void fault_minute(int watt) {
  geraetestoerung_minute_zaehlen();
  geraetestoerung_clear_streak = 0;
  // The streak grows only while the re-verification runs, since the second condition is not
  // evaluated otherwise. On confirmation the block on mails falls, so fault_mail can send in this
  // same pass.
  if (geraetestoerung_verifikation_aktiv.load() &&
      ++geraetestoerung_verifikation_fault_streak >= mindestzeit_messdaten_sauber_eingelesen) {
    geraetestoerung_verifikation_aktiv = false;
    geraetestoerung_verifikation_bestaetigt = true;
  }
  // Three digits with leading zeros: 7 W prints as 007, and a failed A/D reading of -1 as -01.
  const std::string leistung = "Leistungsaufnahme: " + fmt::format("{:03d}", watt) + " W, ";
  // The first minute is only a suspicion. If a fault already stands, the text further down
  // replaces this one.
  if (geraetestoerung_dauer == 1) {
    geraetestoerung_wert_html = "<B>Verdacht!</B> ( " + leistung + wassertank_icon_und_fuellstand_html() + " )";
  }
  // Tested for equality, so the entry lock, the LED and the tracker's report come when the count
  // reaches the limit and not at every later minute.
  if (geraetestoerung_dauer == mindestzeit_messdaten_sauber_eingelesen) {
    geraetestoerung_status = true;
    feuchtigkeitseintrag_sperren(sperrzeit_feuchtigkeitseintrag_bei_stoerung);
    led_status_set(LED_STATUS_FAULT);
    tell_tracker_full();
  }
  if (geraetestoerung_status) {
    show_fault_name();
    geraetestoerung_wert_html = "<B>Beh&auml;lter voll?</B> ( " + leistung + wassertank_icon_und_fuellstand_html() + " )";
    // Saved at each fault minute, so a restart resumes with the current count.
    writefile_geraetestoerung();
  }
}

// Two working minutes in a row: the tank was emptied and put back.
void end_fault(int now, double wc) {
  // The tracker is told before the fault state is cleared.
  report_to_tank_tracker([](FillScoreTracker& t) { t.on_tank_emptied({{"reason", "power_recovery_after_full"}}); });
  fault_log("geleerter Wassertank erkannt, aktualisiere Fuellstandsberechnung");
  geraetestoerung_beenden(GeraetestoerungEnde::leistung_normal, now, wc);
}

void working_minute(int now, double wc) {
  geraetestoerung_verifikation_fault_streak = 0;
  if (geraetestoerung_status) {
    // With a limit of 2, the first working minute only shows that the emptying is being checked,
    // and the second ends the fault. Until then the flag, the LED and the file stay as they are.
    if (++geraetestoerung_clear_streak < mindestzeit_messdaten_sauber_eingelesen) {
      geraetestoerung_name_html = geraetestoerung_name_normal_html;
      geraetestoerung_wert_html = "nein   ( " + std::string(wassertank_icon_html) + " 99% - pr&uuml;fe Leerung )";
    } else {
      end_fault(now, wc);
    }
    return;
  }
  // A working minute wipes out a mere suspicion: fault, working, fault leaves a count of 1, not 2.
  geraetestoerung_dauer = 0;
  geraetestoerung_clear_streak = 0;
  // Water contents have two decimals: the rise is compared in them, so that 0.03 is not lost to
  // binary rounding.
  const double anstieg = wc - minimaler_wassergehalt_einschaltperiode;
  if (p_round(anstieg, 2) >= anstieg_anzeige_gm3) {
    // This suspicion is display only; it neither counts a minute nor raises the fault.
    geraetestoerung_wert_html = geraetestoerung_verdacht_anstieg_html(anstieg);
  } else {
    geraetestoerung_wert_html = geraetestoerung_wert_nein_html();
  }
}

void undecided_minute() {
  // Both streaks need an unbroken run: working, undecided, working does not end a fault when two
  // minutes are required.
  geraetestoerung_clear_streak = 0;
  geraetestoerung_verifikation_fault_streak = 0;
  if (!geraetestoerung_status) {
    fault_log("[Geraetestoerung]: Messwert nicht pruefbar und keine Stoerung aktiv -> keine Entscheidung");
    // A suspicion count that has begun is not touched here, so it carries on at the next fault
    // minute.
    geraetestoerung_wert_html = geraetestoerung_wert_nein_html();
    return;
  }
  // Without evidence a fault never ends: it is held and keeps counting.
  geraetestoerung_minute_zaehlen();
  fault_log("[Geraetestoerung]: Messwert nicht pruefbar -> Stoerung wird gehalten, Dauer " +
            minutes_text(geraetestoerung_dauer));
  writefile_geraetestoerung();
  show_fault_name();
  geraetestoerung_wert_html =
      "<B>Beh&auml;lter voll?</B> ( Leistungsaufnahme: <font color=\"red\">[Fehler]</font>, " + wassertank_icon_und_fuellstand_html() + " )";
}

void power_pattern(int now, double wc) {
  // Called even when the result is overruled below, because it also keeps the lock of the plug
  // threshold running.
  const PowerJudgement j = judge_power(now);
  Minute minute = j.minute;
  if (tankmessung_wartungsmodus.load()) {
    minute = Minute::undecided;
    // In maintenance mode the count starts over: a suspicion stays at 0, while a standing fault is
    // counted up to 1 again in undecided_minute.
    geraetestoerung_dauer = 0;
  }
  if (geraetestoerung_verifikation_aktiv.load()) {
    // After midnight or the fall-back hour the switch-on time can lie later in the day than now.
    const int gelaufen = floor_mod(now - relais_schaltzeit.load(), minutes_per_day);
    // During the start-up minutes after a switch-on no reading is evidence, neither for the fault
    // nor against it. For a switch-on at minute 1435 and now at 3, the time passed is 8 minutes.
    if (gelaufen < geraetestoerung_verifikation_anlaufzeit) {
      minute = Minute::undecided;
      geraetestoerung_clear_streak = 0;
      geraetestoerung_verifikation_fault_streak = 0;
      fault_log("[Geraetestoerung]: erneute Verifikation in " +
                minutes_text(geraetestoerung_verifikation_anlaufzeit - gelaufen) + " möglich");
    }
  }
  switch (minute) {
    case Minute::fault:
      fault_minute(j.watt);
      break;
    case Minute::working:
      working_minute(now, wc);
      break;
    case Minute::undecided:
      undecided_minute();
      break;
  }
}

// High priority marks the moments at which the mail should pass the spacing; in the minutes
// between, the mail is offered as normal.
bool mail_is_high(bool meter) {
  const int d = geraetestoerung_dauer;
  // Without the test for d above 0, a count of 0 would pass as a reminder, since 0 is divisible by
  // 60.
  const bool erinnerung = d > 0 && d % erinnerung_minuten == 0;
  if (meter) {
    return geraetestoerung_verifikation_bestaetigt.load() || d == mindestzeit_messdaten_sauber_eingelesen ||
           erinnerung;
  }
  // Without a meter there are no minutes of suspicion to wait for, so the first counted fault
  // minute is the important one.
  return d == 1 || erinnerung;
}

std::string wassergehalt_html(double wc) { return fixed_decimals(wc, 2) + " g/m&sup3;"; }

void fault_mail(int now, double wc, bool meter) {
  // A re-verification may yet clear the fault, so the mail waits for its result.
  if (!geraetestoerung_status || geraetestoerung_verifikation_aktiv.load()) {
    return;
  }
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += "<B>WARNUNG: " + escape_html_text(s->geraetename_html) + " in " + escape_html_text(s->standort_html) +
          " arbeitet m&ouml;glicherweise nicht</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  // The same precedence as in judge_power, so the mail quotes the reading that was judged.
  if (ad_sensor_detect.load()) {
    body += _row("Leistungsmessung um", _clock_hhmm(now), cr);
    body += _row("Erfasste Leistungsaufnahme (A/D-Sensor)",
                 std::to_string(minute_at(messung_leistungsaufnahme_entfeuchter_watt, now)) + " Watt", cr);
  } else if (ble_sensor_detect.load()) {
    body += _row("Leistungsmessung um", _clock_hhmm(now), cr);
    body += _row("Erfasste Leistungsaufnahme (Bluetooth-Sensor)",
                 std::to_string(messung_leistungsaufnahme_ble.load()) + " Watt", cr);
  } else {
    // Without a meter the evidence is the water-content curve: its start, its low point and its
    // present value.
    body += _row("Beginn der Messung", _clock_hhmm(relais_schaltzeit.load()), cr);
    body += _row("Tiefpunkt der Messung", _clock_hhmm(minimaler_wassergehalt_zeitpunkt), cr);
    body += _row("Ende der Messung", _clock_hhmm(now), cr);
    body += _row("Wassergehalt Tiefpunkt", wassergehalt_html(minimaler_wassergehalt_einschaltperiode), cr);
    body += _row("Wassergehalt zum Ende der Messung", wassergehalt_html(wc), cr);
  }
  body += _hr(cr);
  body += _spacer(cr, true);
  body += _row("F&uuml;llstand Wassertank", fuellstand_wassertank_prozent_html.get(), cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail(mail_is_high(meter) ? "high" : "normal", fault_mail_subject, body);
  // Used up by one mail; otherwise each following minute would count as high priority again.
  geraetestoerung_verifikation_bestaetigt = false;
}

bool stands(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is gone still counts as present.
  // The error_code form keeps a failed look-up from throwing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

[[noreturn]] void damaged(const std::string& path, int line, std::string_view what) {
  throw Error("Stoerungsdatei " + path + ": Zeile " + std::to_string(line) + " " + std::string(what));
}

// An empty line means that the value was not known when the file was written and is no damage.
// Text that is no number, an infinity or a NaN is refused.
std::optional<double> stored_decimal(const std::string& line, const std::string& path, int number) {
  if (line.empty()) {
    return std::nullopt;
  }
  const std::optional<double> value = parse_decimal(line);
  if (!value || !std::isfinite(*value)) {
    damaged(path, number, "ist keine endliche Dezimalzahl");
  }
  return value;
}

}  // namespace

// The row before a minute has been judged; after a judgement without a fault,
// geraetestoerung_wert_nein_html takes its place.
std::string geraetestoerung_wert_normal_html() { return "n/v   ( " + wassertank_icon_und_fuellstand_html() + " )"; }

std::string geraetestoerung_wert_nein_html() { return "nein   ( " + wassertank_icon_und_fuellstand_html() + " )"; }

std::string wassertank_icon_und_fuellstand_html() {
  return std::string(wassertank_icon_html) + " " + fuellstand_wassertank_prozent_html.get();
}

std::string geraetestoerung_verdacht_anstieg_html(double anstieg) {
  // The sign is always printed: a rise of 0.05 shows as +0.05.
  return "<b>Verdacht!</b> ( " + wassertank_icon_und_fuellstand_html() + ", " + fmt::format("{:+4.2f}", anstieg) +
         " g/m&sup3; <font color=\"red\">&uarr;</font> seit <font color=\"green\">&dArr;</font> " +
         day_hhmm(minimaler_wassergehalt_zeitpunkt) + " Uhr )";
}

void geraetestoerung_minute_zaehlen() {
  // Stops at the largest int, because overflowing a signed integer is undefined behaviour.
  if (geraetestoerung_dauer < std::numeric_limits<int>::max()) {
    ++geraetestoerung_dauer;
  }
}

// Clears the fault with its counters and re-verification. The lock after failed plug readings and
// the mark of the full-tank check are left alone.
void geraetestoerung_werte_zuruecksetzen() {
  geraetestoerung_status = false;
  geraetestoerung_dauer = 0;
  geraetestoerung_clear_streak = 0;
  geraetestoerung_verifikation_aktiv = false;
  geraetestoerung_verifikation_fault_streak = 0;
  geraetestoerung_verifikation_bestaetigt = false;
}

// Every reason clears the flag and the minutes, turns the LED signal off, restarts the measuring
// window and deletes the file. now and wc serve only the new on-period, so tank_geleert makes no
// use of them.
void geraetestoerung_beenden(GeraetestoerungEnde grund, int now, double wc) {
  using enum GeraetestoerungEnde;
  // The curve's end takes back the fault and its minutes only: the streaks and the
  // re-verification belong to the power meter, and the curve runs only without one. The button's
  // end does the same, also with a power meter.
  if (grund == kurve_tank_geleert || grund == taste_tank_geleert) {
    geraetestoerung_status = false;
    geraetestoerung_dauer = 0;
  } else {
    geraetestoerung_werte_zuruecksetzen();
  }
  // The tank measurement ran with the dehumidifier held off: the on-period stays, and without a
  // power meter the curve starts again at its next evaluated minute. Its session reports itself,
  // and the fault row follows at the next minute pass.
  if (grund == tank_geleert) {
    messfenster_neu_starten();
    legacy_tank_manuelle_leerung_vormerken();
    legacy_tank_state_clear();
    led_status_clear(LED_STATUS_FAULT);
    // A file left behind would bring the fault back at the next restore, since a readable file
    // alone means an active fault.
    deletefile_geraetestoerung();
    return;
  }
  // The emptied tank begins a new water-content curve and a new count of net running minutes.
  einschaltperiode_neu_starten(now, {.wassergehalt = wc, .wassergehaltsreferenz = true, .laufzeit = true});
  led_status_clear(LED_STATUS_FAULT);
  messfenster_neu_starten();
  deletefile_geraetestoerung();
  switch (grund) {
    case leistung_normal:
      // The tank was just emptied, so the row shows it empty.
      geraetestoerung_name_html = geraetestoerung_name_normal_html;
      geraetestoerung_wert_html = "nein   ( " + std::string(wassertank_icon_html) + " 0% )";
      fault_log("[Geraetestoerung]: beendet (nach 2 sauberen Minuten)");
      break;
    case kurve_tank_geleert:
      fault_log("[Geraetestoerung]: Status Stoerung beendet");
      geraetestoerung_wert_html = geraetestoerung_wert_nein_html();
      break;
    case taste_tank_geleert:
      // The main loop runs the button between passes: the next pass shows the fault row.
      attach_verboselog("setze Geraetestoerung nach manueller Tankentleerung zurueck", main_caller);
      break;
    // Has returned above and does not get here.
    case tank_geleert:
      break;
  }
}

// To be called at a switch-on. Starts a re-verification if a fault stands and a power meter can
// check it, and returns whether it did; the fault itself stays until minutes of evidence decide.
bool geraetestoerung_nach_einschalten() {
  const bool verifizieren = geraetestoerung_status && power_meter();
  geraetestoerung_verifikation_aktiv = verifizieren;
  geraetestoerung_verifikation_fault_streak = 0;
  geraetestoerung_verifikation_bestaetigt = false;
  geraetestoerung_clear_streak = 0;
  geraetestoerung_voller_behaelter_geprueft = false;
  return verifizieren;
}

// Breaks off the re-verification without a verdict: the fault flag and its minutes stay, and with
// the block gone fault mails can go out again.
void geraetestoerung_verifikation_beenden() {
  geraetestoerung_verifikation_aktiv = false;
  geraetestoerung_verifikation_fault_streak = 0;
  geraetestoerung_verifikation_bestaetigt = false;
  geraetestoerung_clear_streak = 0;
}

// Raises the flag only; the minutes, the LED and the file are not touched.
void geraetestoerung_feststellen() { geraetestoerung_status = true; }

void geraetestoerung_voller_behaelter_pruefung_erledigt() { geraetestoerung_voller_behaelter_geprueft = true; }

void geraetestoerung_zeile_normal_anzeigen() {
  geraetestoerung_name_html = geraetestoerung_name_normal_html;
  geraetestoerung_wert_html = geraetestoerung_wert_normal_html();
}

void geraetestoerung_behaelter_voll_anzeigen() {
  show_fault_name();
  geraetestoerung_wert_html = "<B>Beh&auml;lter voll?</B> ( " + wassertank_icon_und_fuellstand_html() + " )";
}

void geraetestoerung_wert_anzeigen(std::string html) { geraetestoerung_wert_html = std::move(html); }

std::string dateiname_geraetestoerung() { return webserver_dateipfad() + "geraetestoerung.dat"; }
std::string dateiname_geraetestoerung_bak() { return webserver_dateipfad() + "geraetestoerung.bak"; }

// Both files have to go: with only the main file deleted, readfile_geraetestoerung would restore
// the fault from the backup.
void deletefile_geraetestoerung() {
  delete_file(dateiname_geraetestoerung());
  delete_file(dateiname_geraetestoerung_bak());
}

GeraetestoerungDatei parse_geraetestoerung(std::string_view text, const std::string& path) {
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(text)) {
    lines.push_back(trim(line));
  }
  // A shorter file is filled up with empty lines, so the accesses below stay in range and missing
  // entries read as not set. Lines after the fourth are ignored.
  lines.resize(std::max<std::size_t>(lines.size(), 4));
  GeraetestoerungDatei datei;
  if (!lines[0].empty()) {
    const std::optional<int> dauer = strict_whole_number(lines[0]);
    if (!dauer || *dauer < 0) {
      damaged(path, 1, "ist keine Zahl von Stoerungsminuten");
    }
    datei.dauer = *dauer;
  }
  if (!lines[1].empty()) {
    const std::optional<int> minute = strict_whole_number(lines[1]);
    // The last valid minute is one below minutes_per_day.
    if (!minute || *minute < 0 || *minute >= minutes_per_day) {
      damaged(path, 2, "ist keine Tagesminute");
    }
    datei.minimum_zeitpunkt = *minute;
  }
  datei.full_water_gm3 = stored_decimal(lines[2], path, 3);
  datei.post_full_peak_gm3 = stored_decimal(lines[3], path, 4);
  return datei;
}

// The counterpart of parse_geraetestoerung. An absent water content leaves an empty line, so the
// later lines keep their places: 5 minutes, minute 870 and no contents give 5, 870 and two empty
// lines.
std::string geraetestoerung_text(const GeraetestoerungDatei& datei) {
  const auto decimal = [](const std::optional<double>& v) { return v ? float_text(*v) : std::string(); };
  return std::to_string(datei.dauer) + "\n" + std::to_string(datei.minimum_zeitpunkt) + "\n" +
         decimal(datei.full_water_gm3) + "\n" + decimal(datei.post_full_peak_gm3) + "\n";
}

// Written at every minute of a fault: a full card is told once, not at every minute, and the
// last whole file stays.
void writefile_geraetestoerung() {
  constexpr std::string_view writer = "writefile_geraetestoerung";
  try {
    write_textfile_atomic_keeping_previous(
        dateiname_geraetestoerung(), dateiname_geraetestoerung_bak(),
        geraetestoerung_text({geraetestoerung_dauer, minimaler_wassergehalt_zeitpunkt, legacy_tank_full_water_gm3,
                              legacy_tank_post_full_peak_gm3}));
    write_succeeded(writer);
  } catch (...) {
    // An exception that ends the process must pass through; only the others are treated as write
    // failures.
    rethrow_if_process_ended();
    report_write_failure(writer);
  }
}

// Restores the flag, the tank reference and the LED itself, but hands the minutes and the time of
// the minimum back to the caller. Without a usable file it returns two zeros and the flag stays
// false.
std::pair<int, int> readfile_geraetestoerung() {
  geraetestoerung_status = false;
  // Turns an unreadable or damaged file into an empty result after logging it, so that the backup
  // still gets its turn.
  const auto parse_file = [](const std::string& path) -> std::optional<GeraetestoerungDatei> {
    try {
      std::string error;
      const std::optional<std::string> text = read_file_text(path, &error);
      if (!text) {
        throw Error("Stoerungsdatei " + path + " nicht lesbar: " + error);
      }
      return parse_geraetestoerung(*text, path);
    } catch (...) {
      rethrow_if_process_ended();
      attach_exception(file_caller);
      return std::nullopt;
    }
  };
  const std::string dat = dateiname_geraetestoerung();
  const std::string bak = dateiname_geraetestoerung_bak();
  std::optional<GeraetestoerungDatei> datei;
  if (stands(dat)) {
    datei = parse_file(dat);
    if (!datei) {
      // A main file that cannot be used is removed before the backup is tried. The backup is kept
      // even if it fails to parse.
      delete_file(dat);
    }
  }
  if (!datei && stands(bak)) {
    datei = parse_file(bak);
  }
  if (!datei) {
    return {0, 0};
  }
  // The file's existence is the evidence: the fault is restored whatever minute count it holds.
  geraetestoerung_status = true;
  legacy_tank_referenz_wiederherstellen(datei->full_water_gm3, datei->post_full_peak_gm3);
  led_status_set(LED_STATUS_FAULT);
  attach_verboselog("[Geraetestoerung]: stelle Geraetestoerung wieder her. Dauer: " + std::to_string(datei->dauer) +
                        " Minuten",
                    file_caller);
  attach_verboselog("[Geraetestoerung]: aktiv", file_caller);
  return {datei->dauer, datei->minimum_zeitpunkt};
}

void geraetestoerung_wiederherstellen() {
  const auto [dauer, minimum_zeitpunkt] = readfile_geraetestoerung();
  geraetestoerung_dauer = dauer;
  // With no file to restore, the minute of the minimum is taken over as 0.
  minimaler_wassergehalt_zeitpunkt_uebernehmen(minimum_zeitpunkt);
}

void device_fault_step() {
  // Sets the neutral row first; the branches that know more overwrite it, so no text of the
  // previous minute is left standing.
  geraetestoerung_zeile_normal_anzeigen();
  if (settings()->leistungsaufnahme_entfeuchter_watt <= 0 || !relais_status.load()) {
    // While the dehumidifier is off nothing counts and no mail goes out; the fault stays.
    if (geraetestoerung_status) {
      geraetestoerung_behaelter_voll_anzeigen();
    }
    return;
  }
  fault_log("[Geraetestoerung]: Beginn Pruefung");
  const int now = clock_values().lt_zeitinminuten;
  const double wc = minute_at(mittelwert_wassergehalt, now);
  startwert_wassergehalt_anheben(wc);
  // Asked once, so that the choice of the check and the mail's priority agree even if a sensor
  // flag changes during the pass.
  const bool meter = power_meter();
  if (meter) {
    power_pattern(now, wc);
  } else {
    humidity_curve_fault_check(now, wc);
  }
  // Runs after the check and before the mail, which quotes the tank level.
  wassertank_fuellstand_aktualisieren();
  fault_mail(now, wc, meter);
  fault_log("[Geraetestoerung]: Auswertung abgeschlossen");
}

}  // namespace damvex
