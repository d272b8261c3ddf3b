/*
 * Judges the room climate of the current minute and reacts to it: moisture entering the room, a
 * dew point close to the room temperature, and humidity or temperature outside the alarm levels.
 * The steps read the minute tables at the current minute, so its measurements must be stored
 * before they run. Moisture entry and dew-point alarm act on the switching table and end pauses,
 * while the room-climate alarm only sends mail. The two also influence each other: an active
 * dew-point alarm counts as a moisture trigger, and a detected moisture entry keeps the alarm from
 * lowering the limits. A neighbour's request is merely stored and is taken up by the next
 * `dew_point_step`.
 */
#include "controller/climate/climate_alarms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "controller/climate/daily_adjustment.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_switching.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

Guarded<std::string> remote_entfeuchtung_html;
// The start values lie at the far ends, so the first measurement becomes minimum and maximum at
// once: 21.5 degrees gives min(99, 21.5) and max(-99, 21.5), both 21.5.
double minimale_luftfeuchtigkeit_absolut = 100;
double maximale_luftfeuchtigkeit_absolut = 0;
double minimale_temperatur_absolut = 99;
double maximale_temperatur_absolut = -99;
std::string minimale_luftfeuchtigkeit_absolut_html;
std::string maximale_luftfeuchtigkeit_absolut_html;
std::string minimale_temperatur_absolut_html;
std::string maximale_temperatur_absolut_html;
std::string taupunkt_html;

// The existence of this file is the information: it marks that the current alarm episode has had
// its decision on the limits. The time stamp inside is not read here.
std::string dateiname_taupunktalarm_absenkung() { return webserver_dateipfad() + "taupunktalarm_absenkung.dat"; }

// Minutes a detected moisture entry has stayed above the return level in `moisture_entry`: the
// detecting minute leaves it at 0, the next one makes it 1.
int dauer_feuchtigkeitseintrag = 0;

std::atomic<bool> taupunkt_alarm{false};
// Minutes the dehumidifier still has to run for the alarm. It outlasts `taupunkt_alarm`, which
// falls as soon as the condition is gone.
int sonderschaltung_taupunkt_gesamt = 0;

// These three are not synchronised, so requests and `dew_point_step` belong on the same thread.
bool remote_entfeuchtung = false;
std::string remote_host;
std::string remote_ip;

// Ending the run-on this way skips `reset_plomvar_state`, which `dew_point_step` calls only when
// its own countdown reaches 0.
void taupunkt_restlaufzeit_beenden() { sonderschaltung_taupunkt_gesamt = 0; }

// Nothing is switched here. A second request before the next `dew_point_step` replaces host and IP
// of the first.
void remote_entfeuchtung_anfordern(std::string host, std::string ip) {
  remote_ip = std::move(ip);
  remote_host = std::move(host);
  remote_entfeuchtung = true;
}

// The steps here only ever set this note, so it stays on display until this function is called.
void remote_entfeuchtung_anzeige_beenden() { remote_entfeuchtung_html.set(""); }

namespace {

constexpr CallerTag moisture_caller{"check_feuchtigkeitseintrag"};
constexpr CallerTag dew_point_caller{"taupunkt"};
// The dew-point alarm lowers the limits by this much, never below the floors.
constexpr int grenzwert_absenkung = 5;

// The humidities and water contents have two decimals; their differences are compared as such, so
// that a difference of exactly a threshold (60.0 - 59.7) is not lost to binary rounding.
double difference(double a, double b) { return p_round(a - b, 2); }

// The rows every climate mail begins with.
std::string device_rows(const Settings& s) {
  return _device_rows(s.geraetename_html, s.standort_html, cr);
}

std::string tank_rows() {
  return _hr(cr) + _spacer(cr) + _row("F&uuml;llstand Wassertank", fuellstand_wassertank_prozent_html.get(), cr);
}

void end_economy_pause() {
  if (plomvar_zwangspause_inminuten > 0) {
    plomvar_zwangspause_beenden();
    led_status_clear(LED_STATUS_PLOMVAR);
    attach_verboselog("[Plomvar]: Zwangspause beendet");
  }
}

// A forced pause after the lower limits ends; returns whether one ran.
bool end_forced_pause() {
  // The result lets each caller log its own reason, and only when there was a pause to end.
  if (sonderschaltung_entfeuchtet_gesamt <= 0) {
    return false;
  }
  zwangspause_beenden();
  led_status_clear(LED_STATUS_FORCED_PAUSE);
  return true;
}

// ---- Step 2: the extremes since start

std::string extreme_text(double value) { return fmt::format("{:4.1f}", value); }

// These are the minute's sensor values, not the mean humidity that the alarms judge, so a maximum
// shown here can lie above anything an alarm reacted to.
void extremes_since_start(int now) {
  const double rh = minute_at(dhtSensorLuftfeuchtigkeit, now);
  const double t = minute_at(dhtSensorTemperatur, now);
  minimale_luftfeuchtigkeit_absolut = std::min(minimale_luftfeuchtigkeit_absolut, rh);
  maximale_luftfeuchtigkeit_absolut = std::max(maximale_luftfeuchtigkeit_absolut, rh);
  minimale_temperatur_absolut = std::min(minimale_temperatur_absolut, t);
  maximale_temperatur_absolut = std::max(maximale_temperatur_absolut, t);
  minimale_luftfeuchtigkeit_absolut_html = extreme_text(minimale_luftfeuchtigkeit_absolut);
  maximale_luftfeuchtigkeit_absolut_html = extreme_text(maximale_luftfeuchtigkeit_absolut);
  minimale_temperatur_absolut_html = extreme_text(minimale_temperatur_absolut);
  maximale_temperatur_absolut_html = extreme_text(maximale_temperatur_absolut);
}

// ---- Step 3: moisture entry

void moisture_log(std::string_view text) {
  attach_verboselog("[Feuchtigkeitseintrag]:" + std::string(text), moisture_caller);
}

// The trigger: its mail, and true for the caller.
bool trigger(const std::string& ausloeser) {
  // The constant result allows `return trigger(...)` in each test of `check_feuchtigkeitseintrag`.
  // Only log and mail happen here; `moisture_entry` starts the special operation when it sees the
  // true.
  moisture_log(" Feuchtigkeitseintrag erkannt: " + ausloeser);
  send_feuchtigkeitseintrags_mail(ausloeser);
  return true;
}

// The mean humidity of the last N minutes is complete and of today; minute -1 is never read.
bool window_complete(int now, int n) {
  // Both ends count, so n + 1 minutes are looked at, because the rise is taken between now and now
  // - n. With n = 15, minute 15 reaches back to minute 0 and can pass; minute 10 would run into -1
  // and is refused.
  for (int m = now; m >= now - n; --m) {
    if (m < 0) {
      moisture_log(" es liegen nicht ausreichend Messwerte vor");
      return false;
    }
    // A mean of exactly 0 stands for a minute without a measurement; a single one rejects the
    // whole window.
    if (minute_at(mittelwert_luftfeuchtigkeit, m) == 0) {
      moisture_log(" ungueltige Messwerte erkannt");
      return false;
    }
  }
  return true;
}

// Two states, one transition per call at most: without an entry the check runs, with one the
// humidity is watched until it has fallen far enough. While an entry lasts,
// `check_feuchtigkeitseintrag` is not called, so its lock time does not count down either.
void moisture_entry(int now) {
  const std::shared_ptr<const Settings> s = settings();
  const double h = minute_at(mittelwert_luftfeuchtigkeit, now);
  // The return level lies halfway between the limits, below the trigger level of two thirds.
  // Limits of 50 and 60 give 55 here and 56.67 there, and the gap keeps a humidity that hovers
  // around one value from switching the state back and forth.
  const double m1 =
      p_round(s->minimale_luftfeuchtigkeit + 0.5 * (s->maximale_luftfeuchtigkeit - s->minimale_luftfeuchtigkeit), 2);
  if (!erkennung_feuchtigkeitseintrag.load()) {
    dauer_feuchtigkeitseintrag = 0;
    if (!check_feuchtigkeitseintrag()) {
      return;
    }
    sonderbetrieb_feuchtigkeitseintrag_beginnen();
    // Only a minute that is already on is prolonged, by twice the setting: 60 becomes 120 minutes
    // from now. If the table says off, nothing is switched on at this point.
    if (minute_at(schalttabelle_inminuten, now) != 0) {
      set_schalttabelle(true, 2 * s->sonderschaltung_automatisch_entfeuchten, true);
    }
    // The pauses end whatever the table said, so that none of them holds the dehumidifier back
    // while moisture is coming in.
    end_economy_pause();
    if (end_forced_pause()) {
      attach_verboselog("[Zwangspause]: Zwangspause nach Feuchtigkeitseintrag beendet", moisture_caller);
    }
  } else if (h <= m1) {
    sonderbetrieb_feuchtigkeitseintrag_beenden();
    attach_verboselog("der Sonderbetrieb nach Feuchtigkeitseintrag wird in den Normalzustand zurückgesetzt [" +
                          float_text(h) + "% <= " + float_text(m1) + "%]",
                      moisture_caller);
  } else {
    ++dauer_feuchtigkeitseintrag;
  }
}

// ---- Step 4: the dew-point alarm

void dew_log(std::string_view text) { attach_verboselog(text, dew_point_caller); }

// The minute's dew point and temperatures that the alarm goes by.
struct DewMinute {
  // Minute of the day, the index into the minute tables; `lt_minute` is the minute within the
  // hour, from which the half-hour end of the run-on is worked out.
  int now = 0;
  int lt_minute = 0;
  double t = 0.0;
  double rh = 0.0;
  // Calculated from the mean humidity, whereas `rh` is the minute's sensor value and serves only
  // the mail.
  double tp = 0.0;
};

void end_pauses_for_alarm() {
  end_economy_pause();
  if (end_forced_pause()) {
    dew_log("[Zwangspause]: Zwangspause durch Taupunktalarm beendet");
  }
  // -1 stands for no end time. The test does not depend on `end_forced_pause` having found a
  // pause, so a noted end is lifted either way.
  if (lt_zeitinminuten_sonderschaltung_entfeuchtet_ende != -1) {
    zwangspause_ende_aufheben();
    dew_log("[Zwangspause]: Ende der Zwangspause durch Taupunktalarm aufgehoben");
  }
}

// Once until the block flag is cleared: the limits go down, unless the day's pauses or a moisture
// entry show that low limits would do no good; then this minute's alarm mail must not be held
// back by the spacing of an earlier mail.
void lower_limits_once() {
  // Each early return also skips `unset_letzte_mail_gesendet` at the end, so only a minute that
  // passes all the guards frees its mail from the spacing.
  if (konfigurationsanpassung_blockieren()) {
    return;
  }
  // The episode's one step survives a restart, which clears the block flag: the episode goes on
  // after it, and lowering again would take the limits down by another step at every restart.
  if (regular_file_at(dateiname_taupunktalarm_absenkung())) {
    dew_log("[Taupunktalarm]: Grenzwerte in diesem Alarm bereits abgesenkt");
    return;
  }
  // Written before the decision below, so an episode that was refused a lowering does not get one
  // later, even after the reason for the refusal has gone.
  run_logged(dew_point_caller, [&] {
    write_textfile_atomic(dateiname_taupunktalarm_absenkung(), _utc_now_iso_z() + "\n");
  });
  if (plomvar_blockierung_grenzwertreduzierung || abschaltung_minimaler_taupunkt ||
      erkennung_feuchtigkeitseintrag.load()) {
    dew_log("[Taupunktalarm]: keine Absenkung der Grenzwerte");
    return;
  }
  if (dehumidifier_configured()) {
    // The lock spans reading, changing and saving, so no other holder of it can alter the limits
    // between the read and the lowered values.
    std::lock_guard lock(settings_mutex());
    const std::shared_ptr<const Settings> s = settings();
    int max = s->maximale_luftfeuchtigkeit;
    int min = s->minimale_luftfeuchtigkeit;
    // With a floor of 50, a limit of 60 becomes 55 and one of 53 becomes max(50, 48) = 50. The
    // condition is needed for a limit already below the floor: without it, 45 would be raised to
    // 50.
    if (max > maximale_luftfeuchtigkeit_untergrenze) {
      max = std::max(maximale_luftfeuchtigkeit_untergrenze, max - grenzwert_absenkung);
    }
    if (min > minimale_luftfeuchtigkeit_untergrenze) {
      min = std::max(minimale_luftfeuchtigkeit_untergrenze, min - grenzwert_absenkung);
    }
    // With both limits at or below their floors nothing has changed, and neither a save nor a log
    // line follows.
    if (max != s->maximale_luftfeuchtigkeit || min != s->minimale_luftfeuchtigkeit) {
      change_settings([max, min](Settings& edit) {
        edit.maximale_luftfeuchtigkeit = max;
        edit.minimale_luftfeuchtigkeit = min;
      });
      dew_log("[Taupunktalarm]: Grenzwerte abgesenkt: maximale Luftfeuchtigkeit " + std::to_string(max) +
              "%, minimale Luftfeuchtigkeit " + std::to_string(min) + "%");
      write_json_config("mail", "Schimmelgefahr: Taupunktalarm");
    }
  }
  // Reached even if no dehumidifier is configured or the limits could not go lower: the first mail
  // of the episode is freed all the same.
  unset_letzte_mail_gesendet();
}

void dew_point_alarm_mail(const DewMinute& d, int restlaufzeit, bool remote) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += "<b>ALARM: noch " + std::to_string(restlaufzeit) + " Minuten EIN</b><br><br>";
  body += cr;
  body += html_email_tabelle();
  body += device_rows(*s);
  body += _hr(cr);
  // A request takes precedence in the mail: the neighbour is named instead of this room's
  // readings, even if the own dew point holds the alarm as well.
  if (remote) {
    body += "<tr><td colspan=\"2\">Remote Taupunktalarm</td></tr>";
    body += cr;
    // Both come from the neighbour's request, so neither may carry markup into the mail.
    body += _row("Hostname", html_escape(remote_host), cr);
    body += _row("IP", html_escape(remote_ip), cr);
  } else {
    body += _row("Messwert Temperatur", _fmt1(d.t) + "&deg; C", cr);
    body += _row("Taupunkt", fixed_decimals(d.tp, 2) + "&deg; C", cr);
    body += _row("Messwert Luftfeuchtigkeit", _fmt1(d.rh) + "%", cr);
  }
  if (dehumidifier_configured()) {
    body += tank_rows();
  }
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("normal", remote ? "Remote Taupunktalarm" : "Taupunktalarm", body);
}

// The episode of the own alarm has ended: its next one may lower the limits again.
void end_limit_episode() {
  // Only the marker this program wrote is removed; anything else standing at the name counts as
  // no marker, and the next write replaces a link or reports what it cannot replace.
  const std::string path = dateiname_taupunktalarm_absenkung();
  if (!regular_file_at(path)) {
    return;
  }
  std::error_code ec;
  // The error_code form does not throw. If the file stays, each later minute without an own alarm
  // tries again; until one succeeds, a new episode finds the marker and leaves the limits alone.
  std::filesystem::remove(path, ec);
  if (ec) {
    dew_log("[Taupunktalarm]: " + path + " nicht loeschbar: " + ec.message());
  }
}

// `own`: this device's dew point holds the alarm condition, not only a neighbour's request.
void alarm_minute(const DewMinute& d, bool own) {
  const bool remote = remote_entfeuchtung;
  if (remote) {
    remote_entfeuchtung_html.set(" (remote TP-Alarm)");
    // Done for every request, also when the alarm is already active; `end_pauses_for_alarm` below
    // runs only in the first alarm minute.
    end_economy_pause();
    dew_log("Entfeuchter wird durch Remoteanforderung eingeschaltet. Hostname: " + log_text(remote_host) +
            ", IP: " + log_text(remote_ip));
  }
  // Every alarm minute: a settings save ends the run-on and clears the LED, and the alarm that
  // still holds starts the run-on again here.
  led_status_set(LED_STATUS_SOS);
  // Only the change from no alarm to alarm enters here, so pauses, plug order and the request to
  // another device are handled once per alarm and not every minute.
  if (!taupunkt_alarm.load()) {
    taupunkt_alarm = true;
    dew_log("[Taupunktalarm]: aktiv");
    end_pauses_for_alarm();
    if (ble_sensor_tp_detect.load()) {
      queue_normal_ble_command({"TP", "on", "Taupunktalarm gesetzt"});
    }
    // A device without a dehumidifier passes the alarm on to the configured one. The call waits
    // for the answer or the timeout, which delays the rest of this minute's step.
    if (!dehumidifier_configured() && !settings()->remote_luftentfeuchter_hostname.empty()) {
      request_remote_dehumidification();
    }
  }
  // A neighbour's request runs the dehumidifier but says nothing about this room's limits; any
  // LAN host can send it.
  if (own) {
    lower_limits_once();
  }

  // The run-on ends at the first half hour strictly after now + S.
  const int s = settings()->sonderschaltung_taupunkt;
  // Example with S = 30: at minute 10 the sum is 40, the next half hour is 60, so 50 minutes
  // remain. At minute 30 the sum is exactly 60, which does not count, so it runs to 90, a full 60
  // minutes.
  const int restlaufzeit = half_hour_pause_length(d.lt_minute, s);
  // Set afresh in every alarm minute, so the countdown in `dew_point_step` only takes real effect
  // once the alarm condition has gone.
  sonderschaltung_taupunkt_gesamt = restlaufzeit;
  set_schalttabelle(true, restlaufzeit, true);

  writefile_csv();
  taupunkt_html = "<B>EIN</B>";
  taupunkt_text_der_minute_ergaenzen(d.now, "  " + std::string(color::RED) + "ALARM: noch " +
                                                std::to_string(restlaufzeit) + " Minuten EIN" +
                                                std::string(color::END));
  dew_point_alarm_mail(d, restlaufzeit, remote);
  // The request is used up. In the next minute only the own dew point or a new request keeps the
  // alarm; otherwise the run-on counts down.
  remote_entfeuchtung = false;
}

void end_alarm() {
  // `dew_point_step` calls this in every minute without an alarm condition; the exchange reads and
  // clears the flag together, so LED, log line and plug order follow once per alarm.
  if (!taupunkt_alarm.exchange(false)) {
    return;
  }
  led_status_clear(LED_STATUS_SOS);
  dew_log("[Taupunktalarm]: beendet");
  // Also for a plug left on that no group wants on now: the end of the alarm reaches it.
  if (ble_tp_switch_off_order_needed()) {
    queue_normal_ble_command({"TP", "off", "Taupunktalarm beendet"});
  }
}

// ---- Step 5: the room-climate alarm

struct ClimateAlarm {
  bool feuchte;  // the humidity alarm, else the temperature alarm
  bool maximum;  // at or above the upper level
  double level;
  bool gleich;   // the rounded value equals the level
};

// `gleich` separates reached from passed: at a level of 70, a mean of 70.04 rounds to 70.0 and has
// risen to it, while 70.06 rounds to 70.1 and has exceeded it.
std::string climate_headline(const ClimateAlarm& a) {
  if (a.feuchte) {
    if (a.maximum) {
      return a.gleich ? "ist auf die maximale Luftfeuchtigkeit gestiegen"
                      : "hat die maximale Luftfeuchtigkeit &uuml;berschritten";
    }
    return a.gleich ? "ist auf die minimale Luftfeuchtigkeit gefallen"
                    : "hat die minimale Luftfeuchtigkeit unterschritten";
  }
  if (a.maximum) {
    return a.gleich ? "ist auf die maximale Temperatur gestiegen" : "hat die maximale Temperatur &uuml;berschritten";
  }
  return a.gleich ? "ist auf die minimale Temperatur gesunken" : "hat die minimale Temperatur unterschritten";
}

void climate_alarm_mail(const ClimateAlarm& a, int now, double h, double t) {
  const std::shared_ptr<const Settings> s = settings();
  const std::string seite = a.maximum ? "Maximum" : "Minimum";
  const std::string feuchte_text = _fmt1(h) + "%";
  const std::string temperatur_text = _fmt1(t) + "&deg;";
  std::string body = html_email_kopf();
  body += "<B>ALARM: " + escape_html_text(s->geraetename_html) + " in " + escape_html_text(s->standort_html) + " " + climate_headline(a) + "</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  // The reading that raised the alarm comes first together with its level; the other one follows
  // below the line for context.
  if (a.feuchte) {
    body += _row("Aktuelle Luftfeuchtigkeit (Mittelwert)", feuchte_text, cr, true);
    body += _row("Warnwert Luftfeuchtigkeit (" + seite + ")", _fmt1(a.level) + "%", cr, true);
    body += _hr(cr);
    body += _row("Aktuelle Temperatur", temperatur_text, cr);
  } else {
    body += _row("Aktuelle Temperatur", temperatur_text, cr, true);
    body += _row("Warnwert Temperatur (" + seite + ")", _fmt1(a.level) + "&deg;", cr, true);
    body += _hr(cr);
    body += _row("Aktuelle Luftfeuchtigkeit (Mittelwert)", feuchte_text, cr);
  }
  body += _spacer(cr, true);
  body += _row("Zeitpunkt der Messung", _clock_hhmm(now), cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("normal", "Raumklimaalarm", body);
}

}  // namespace

// ---- The steps and the moisture check

void on_period_and_moisture_entry_step() {
  const int now = clock_values().lt_zeitinminuten;
  on_period_curve(now, minute_at(schalttabelle_inminuten, now) != 0, relais_schaltzeit.load());
  extremes_since_start(now);
  // Without a dehumidifier there is no on-period to compare with, so only the curve and the
  // extremes are kept.
  if (dehumidifier_configured()) {
    moisture_entry(now);
  }
}

// The first test that applies decides, and its reason goes into the mail, which has been handed
// over before true is returned. Call it once a minute: a call during the lock time uses up one of
// its minutes.
bool check_feuchtigkeitseintrag() {
  const ClockValues clock = clock_values();
  const int now = clock.lt_zeitinminuten;
  const std::shared_ptr<const Settings> s = settings();
  const int n = s->auswertungszeitraum_steigung_steigend;

  // After a change of daylight-saving time the day's minutes have a gap or an overlap: the
  // window waits until it holds minutes of the new time only.
  if (lt_dst_change.load()) {
    // The first full minute after the change is 180 when the clock jumps from 2:00 to 3:00, and
    // 120 when it goes back from 3:00 to 2:00. With n = 15 the check resumes at minute 195 or 135.
    const int offset = clock.lt_dst == 1 ? 180 : 120;
    if (now < offset + n) {
      moisture_log(" nicht genuegend Messwerte nach Zeitumstellung, Warten bis Minute " + std::to_string(offset + n));
      return false;
    }
    zeitumstellung_abgewartet();
  }
  // The daylight-saving wait above returns earlier, so the lock time stands still during it.
  if (const int sperrzeit = sperrzeit_feuchtigkeitseintrag.load(); sperrzeit > 0) {
    moisture_log(" Sperrzeit noch " + std::to_string(sperrzeit) + " Minuten");
    feuchtigkeitseintrag_sperrminute_zaehlen();
    return false;
  }

  const double h = minute_at(mittelwert_luftfeuchtigkeit, now);
  // Limits of 50 and 60 give 56.67. The factor must stay in floating point: 2 / 3 in integers is 0
  // and would put the level at the lower limit.
  const double m2 = p_round(
      s->minimale_luftfeuchtigkeit + 2.0 / 3.0 * (s->maximale_luftfeuchtigkeit - s->minimale_luftfeuchtigkeit), 2);
  // Stands before the level test, so the alarm counts at any humidity. It is set in the later
  // dew-point step and therefore acts here from the following minute.
  if (taupunkt_alarm.load()) {
    return trigger("Taupunktalarm");
  }
  if (h < m2) {
    return false;
  }
  const bool laeuft = relais_status.load();
  // A running dehumidifier should bring the humidity down, so a value above that of the switch-on
  // points to new moisture. Started at 60.2, a mean of 65.2 gives 5.0 and triggers at once.
  const double ueber_einschaltwert = difference(h, start_luftfeuchtigkeit_einschaltperiode);
  const int netto = entfeuchtungsdauer_minuten.load();
  if (laeuft && ueber_einschaltwert >= 5) {
    return trigger("Luftfeuchtigkeit 5% ueber Einschaltwert");
  }
  // A small rise counts only after a long run: with a pause setting of 60, from 90 net minutes on.
  if (laeuft && ueber_einschaltwert >= 1 && netto >= 1.5 * s->plomvar_dauer_inminuten) {
    return trigger("Luftfeuchtigkeit 1% ueber Einschaltwert nach " + std::to_string(netto) + " Minuten");
  }
  // Relative humidity also moves with the temperature, the water content far less so. With a
  // minimum of 9.80 and 10.35 now the rise is 0.55, which reaches a threshold of 0.5.
  if (laeuft && feuchtigkeitseintrag_einschaltreferenz_gueltig.load()) {
    const double minimum = minimaler_wassergehalt_einschaltperiode_absolut;
    const double anstieg = difference(minute_at(mittelwert_wassergehalt, now), minimum);
    if (anstieg >= s->feuchtigkeitseintrag_steigung_wassergehalt) {
      return trigger("Wassergehalt gestiegen um " + fixed_decimals(anstieg, 2) + " g/cbm gegenueber dem Minimum von " +
                     float_text(minimum) + " g/cbm (Einschaltminute " +
                     std::to_string(minimaler_wassergehalt_zeitpunkt_absolut) + ")");
    }
  }
  // This last test also works with the relay off. It must precede the access below, since it
  // guarantees that now - n is not negative.
  if (!window_complete(now, n)) {
    return false;
  }
  const double steigung = difference(h, minute_at(mittelwert_luftfeuchtigkeit, now - n));
  if (steigung >= s->schwellwert_luftfeuchtigkeit) {
    return trigger("Steigung Luftfeuchtigkeit " + float_text(steigung) + "% in " + std::to_string(n) + " Minuten");
  }
  moisture_log(" Normalbetrieb");
  return false;
}

void send_feuchtigkeitseintrags_mail(std::string_view wassereintrag_text) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += "<B>au&szlig;ergew&ouml;hnlicher Feuchtigkeitseintrag erkannt</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  body += device_rows(*s);
  body += _row("Ausl&ouml;ser", text_to_html_entities(wassereintrag_text), cr);
  // The tank rows need no condition here, because the minute's step looks for a moisture entry
  // only with a dehumidifier configured.
  body += tank_rows();
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("normal", "Feuchtigkeitseintrag erkannt", body);
}

// Meant for the program's own trigger texts: every listed letter group is replaced, so they may
// contain "ue" only where an umlaut is intended, and markup characters pass through unescaped.
// "ueber" becomes "&uuml;ber", "g/cbm" becomes "g/m&sup3;".
std::string text_to_html_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> ersetzungen[] = {
      {"ae", "&auml;"}, {"oe", "&ouml;"}, {"ue", "&uuml;"}, {"Ae", "&Auml;"},
      {"Oe", "&Ouml;"}, {"Ue", "&Uuml;"}, {"cbm", "m&sup3;"},
  };
  std::string out(text);
  for (const auto& [alt, neu] : ersetzungen) {
    // The search goes on behind the inserted entity. None of the entities contains a listed letter
    // group, so later rounds leave them whole.
    for (std::size_t at = out.find(alt); at != std::string::npos; at = out.find(alt, at + neu.size())) {
      out.replace(at, alt.size(), neu);
    }
  }
  return out;
}

void dew_point_step() {
  const ClockValues clock = clock_values();
  DewMinute d;
  d.now = clock.lt_zeitinminuten;
  d.lt_minute = clock.lt_minute;
  d.t = minute_at(dhtSensorTemperatur, d.now);
  d.rh = minute_at(dhtSensorLuftfeuchtigkeit, d.now);
  // Minute 0 has no predecessor in the day's table, so the fallback there is 0 instead of a read
  // at index -1.
  const double fallback = d.now > 0 ? minute_at(taupunkt, d.now - 1) : 0.0;
  d.tp = calc_DewPoint(d.t, minute_at(mittelwert_luftfeuchtigkeit, d.now), fallback);
  taupunkt_der_minute_eintragen(d.now, d.tp);
  taupunkt_text_der_minute_eintragen(d.now, fmt::format("{:4.2f}°", d.tp));

  const double hysterese = settings()->taupunkt_hysterese;
  // At 18.0 degrees and a hysteresis of 2, the alarm condition holds from a dew point of 16.0
  // upwards.
  const bool own = d.tp >= d.t - hysterese;
  // Decided before the branches, so the own episode ends even while a neighbour's request keeps
  // the alarm going.
  if (!own) {
    end_limit_episode();
  }
  if (remote_entfeuchtung || own) {
    alarm_minute(d, own);
  } else if (sonderschaltung_taupunkt_gesamt > 0) {
    // Alarm flag and LED go now, but the remaining minutes and the switching table stay, and the
    // dehumidifier runs on.
    end_alarm();
    taupunkt_html =
        "<b>Restlaufzeit ALARM: noch " + std::to_string(sonderschaltung_taupunkt_gesamt) + " Minuten EIN</b>";
  } else {
    end_alarm();
    taupunkt_html = "aus";
    // The distance to the alarm: 20.0 degrees with a dew point of 15.5 and a hysteresis of 2
    // leaves 2.5.
    taupunkt_text_der_minute_ergaenzen(d.now, " (" + fixed_decimals(d.t - d.tp - hysterese, 1) + "° bis Taupunktalarm)");
  }

  // The current minute is taken off at once, also in an alarm minute: set to 50, the count is 49
  // when the next minute shows it.
  if (sonderschaltung_taupunkt_gesamt > 0) {
    --sonderschaltung_taupunkt_gesamt;
    if (sonderschaltung_taupunkt_gesamt == 0) {
      dew_log("[Taupunktalarm]: Restlaufzeit beendet");
      reset_plomvar_state(d.now);
    }
  }
}

void request_remote_dehumidification(double timeout_s) {
  // The setting serves as the base address: the file name is appended as it is, so the value has
  // to end with a slash.
  const std::string ziel = settings()->remote_luftentfeuchter_hostname;
  HttpRequest request;
  request.url = ziel + "damvex_remote.php";
  request.connect_timeout_s = timeout_s;
  request.idle_timeout_s = timeout_s;
  // A failed request ends in the log, so the alarm minute goes on to its limits, switching and
  // mail. Errors of a known kind give a single line, the others are logged as exceptions.
  try {
    (void)platform().http.send(request);
    dew_log("der Luftentfeuchter " + ziel + " wird eingeschaltet");
  } catch (const HttpError& e) {
    if (e.kind() == HttpError::Kind::other) {
      attach_exception(dew_point_caller);
      return;
    }
    dew_log("Remote nicht erreichbar (soft): " + request.url + " | " + std::string(http_error_kind_name(e.kind())) +
            ": " + e.what());
  } catch (...) {
    // The catch-all also receives the exception that ends the process; it has to be passed on, or
    // the end would be swallowed here.
    rethrow_if_process_ended();
    attach_exception(dew_point_caller);
  }
}

void climate_alarm_limits_step() {
  const int now = clock_values().lt_zeitinminuten;
  const std::shared_ptr<const Settings> s = settings();
  const double h = minute_at(mittelwert_luftfeuchtigkeit, now);
  const double t = minute_at(dhtSensorTemperatur, now);
  // Compared with one decimal: a mean of 69.96 becomes 70.0 and reaches a level of 70.
  const double hr = p_round(h, 1);
  const double tr = p_round(t, 1);
  const double h_max = s->maximale_luftfeuchtigkeit_alarm;
  const double h_min = s->minimale_luftfeuchtigkeit_alarm;
  // Humidity goes first: while it is outside its levels the temperature is not looked at, so a
  // call sends one mail at most. No state is kept, and each call outside the levels hands over a
  // mail again.
  if (hr >= h_max || hr <= h_min) {
    const bool maximum = hr >= h_max;
    const double level = maximum ? h_max : h_min;
    climate_alarm_mail({true, maximum, level, hr == level}, now, h, t);
  } else if (tr >= s->maximale_temperatur_alarm || tr <= s->minimale_temperatur_alarm) {
    const bool maximum = tr >= s->maximale_temperatur_alarm;
    const double level = maximum ? s->maximale_temperatur_alarm : s->minimale_temperatur_alarm;
    climate_alarm_mail({false, maximum, level, tr == level}, now, h, t);
  }
}

}  // namespace damvex
