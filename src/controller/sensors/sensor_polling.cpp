#include "controller/sensors/sensor_polling.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "foundation/device/program_ends.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> sensor_abfragen_thread_running{false};

namespace {

constexpr std::string_view sensor_thread_name = "sensor_abfragen_thread";
// The longest wait for a published second before the slot is looked at again.
constexpr double published_second_wait_s = 2.0;
// Largest spread of a sample around the trimmed mean: °C and % rH.
constexpr double temperatur_streuung_max = 1.5;
constexpr double feuchte_streuung_max = 3.0;
constexpr double stetige_schrittweite_max = 4.0;
// From the 10th rejection of a day on, every 5th reaches the boot log and the owner.
constexpr int messfehler_meldung_ab = 10;
constexpr int messfehler_meldung_alle = 5;
constexpr std::string_view reboot_grund = "Reboot nach Sensor Check, Sensor liefert keine Ergebnisse";

bool keep_running() { return ausfuehrung_hauptprogramm.load() && !dhtSensorTyp_change.load(); }

bool is_slot(int second) {
  return std::find(sensor_read_slots.begin(), sensor_read_slots.end(), second) != sensor_read_slots.end();
}

// Whole seconds from `second` to the next read slot, in this minute or the next.
int seconds_to_next_read_slot(int second) {
  for (const int slot : sensor_read_slots) {
    if (slot > second) {
      return slot - second;
    }
  }
  return 60 - second + sensor_read_slots.front();
}

// Sleeps towards the next read slot: in an interruptible pause up to the second before it, then
// until the clock thread publishes the next second, so that the read starts in the slot's second
// as the clock record shows it.
void wait_for_read_slot() {
  const std::uint64_t seen = clock_values_published().generation();
  const int whole = seconds_to_next_read_slot(clock_values().lt_sekunde);
  if (whole > 1) {
    pause(whole - 1);
  } else {
    clock_values_published().wait_after(seen, published_second_wait_s);
  }
}

// 2 s plus a random part of [0, 3) s at one decimal, so that two devices side by side do not keep
// reading in step.
void random_wait() { pause(2.0 + p_round(platform().random.uniform(0.0, 3.0), 1)); }

[[noreturn]] void reboot_sensor_silent() {
  attach_bootlog("Sensor-Check: FEHLER");
  try {
    writefile_reboot_alive(reboot_grund);
  } catch (...) {
    // The reboot matters more than its reason.
    rethrow_if_process_ended();
    attach_exception();
  }
  system_reboot();
}

// One sample at the next read slots; none when the thread is to end.
std::optional<SensorSample> take_sample(SensorReadFunction read, bool last) {
  int failures = 0;
  while (keep_running()) {
    if (!is_slot(clock_values().lt_sekunde)) {
      wait_for_read_slot();
      continue;
    }
    const ClimateReading r = read();
    if (r.has_value()) {
      if (!last) {
        random_wait();
      }
      return SensorSample{.temperatur = *r.temperatur, .luftfeuchtigkeit = *r.luftfeuchtigkeit};
    }
    if (++failures >= sensor_max_fehlversuche) {
      reboot_sensor_silent();
    }
    random_wait();
  }
  return std::nullopt;
}

struct TrimmedMean {
  double niedrigster;
  double hoechster;
  double mittelwert;
};

TrimmedMean trimmed_mean(std::array<double, 5> values) {
  std::sort(values.begin(), values.end());
  const TrimmedMean m{.niedrigster = p_round(values[0], 2),
                      .hoechster = p_round(values[4], 2),
                      .mittelwert = p_round((values[1] + values[2] + values[3]) / 3.0, 2)};
  attach_verboselog("niedrigster Sensor Messwert ignoriert: " + float_text(m.niedrigster));
  attach_verboselog("hoester Sensor Messwert ignoriert: " + float_text(m.hoechster));
  return m;
}

void messfehler_mail(const SensorBatch& batch) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += "<B>MESSFEHLER DHT-Sensor</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  body += _device_rows(s->geraetename_html, s->standort_html, cr);
  body += _row("Uhrzeit", sensor_zeitstempel_verbose.get(), cr);
  body += _hr(cr);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    body += _row("Messwert Temperatur " + n, _fmt1(batch[i].temperatur) + "&deg; C", cr);
    body += _row("Messwert Luftfeuchtigkeit " + n, _fmt1(batch[i].luftfeuchtigkeit) + "%", cr);
    body += _spacer(cr, true);
  }
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("high", "=?iso-8859-1?Q?Me=DFfehler?=", body);
}

// One measuring cycle: batches until one is published, then the random wait.
void messzyklus(SensorReadFunction read) {
  heartbeat_kick(sensor_heartbeat_key);
  while (keep_running()) {
    SensorBatch batch;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::optional<SensorSample> sample = take_sample(read, i + 1 == batch.size());
      if (!sample) {
        return;
      }
      batch[i] = *sample;
    }
    if (messreihe_auswerten(batch)) {
      random_wait();
      return;
    }
  }
}

}  // namespace

bool stetige_reihe(const std::array<double, 5>& feuchten) {
  bool steigend = true;
  bool fallend = true;
  for (std::size_t i = 1; i < feuchten.size(); ++i) {
    const double schritt = feuchten[i] - feuchten[i - 1];
    steigend = steigend && schritt > 0;
    fallend = fallend && schritt < 0;
    if (std::fabs(schritt) > stetige_schrittweite_max) {
      return false;
    }
  }
  return steigend || fallend;
}

bool messreihe_auswerten(const SensorBatch& batch) {
  std::array<double, 5> feuchten{};
  std::array<double, 5> temperaturen{};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    feuchten[i] = batch[i].luftfeuchtigkeit;
    temperaturen[i] = batch[i].temperatur;
  }
  const TrimmedMean h = trimmed_mean(feuchten);
  const TrimmedMean t = trimmed_mean(temperaturen);
  sensor_zeitstempel_setzen(zeitstempel_aus_uhr());
  attach_verboselog("Sensor Mittelwerte gebildet " + float_text(h.mittelwert) + "%, " + float_text(t.mittelwert) +
                    " C");

  const bool temperatur_auffaellig = std::fabs(t.mittelwert - t.niedrigster) > temperatur_streuung_max ||
                                     std::fabs(t.mittelwert - t.hoechster) > temperatur_streuung_max;
  bool feuchte_auffaellig = std::fabs(h.mittelwert - h.niedrigster) > feuchte_streuung_max ||
                            std::fabs(h.mittelwert - h.hoechster) > feuchte_streuung_max || h.mittelwert == 0;
  if (!temperatur_auffaellig && feuchte_auffaellig) {
    std::string reihe;
    for (double f : feuchten) {
      reihe += (reihe.empty() ? "" : ", ") + fmt::format("{:4.1f}%", f);
    }
    attach_verboselog("Verdacht auf Meßfehler der Luftfeuchtigkeit: " + reihe);
    if (stetige_reihe(feuchten)) {
      feuchte_auffaellig = false;
      attach_verboselog("kein Meßfehler der Luftfeuchtigkeit: es liegt eine stetige Reihe vor");
    }
  }

  if (temperatur_auffaellig || feuchte_auffaellig) {
    const int n = messfehler_zaehlen();
    const std::string zeile = std::to_string(n) + ". Messfehler an diesem Tag erkannt";
    attach_verboselog(zeile);
    if (n >= messfehler_meldung_ab && (n - messfehler_meldung_ab) % messfehler_meldung_alle == 0) {
      attach_bootlog(zeile);
      messfehler_mail(batch);
      heartbeat_kick(sensor_heartbeat_key);
    }
    return false;
  }

  raumwerte_veroeffentlichen(t.mittelwert, h.mittelwert + settings()->korrektur_luftfeuchtigkeit);
  return true;
}

void sensor_abfragen_thread() {
  RunningFlagScope running(sensor_abfragen_thread_running);
  try {
    const SensorReadFunction read = sensor_read_functions.at(std::to_string(settings()->dhtSensorTyp));
    while (keep_running()) {
      try {
        messzyklus(read);
        write_succeeded(sensor_thread_name);
      } catch (...) {
        rethrow_if_process_ended();
        // Told once per kind until a cycle runs through again: a cause that stays (a full card)
        // would otherwise write the boot log at every cycle.
        if (report_write_failure(sensor_thread_name, LostWrite::thread_round)) {
          attach_bootlog("Exception sensor_abfragen_thread");
        }
        // A cycle that fails before its first wait must not spin.
        random_wait();
      }
    }
    if (dhtSensorTyp_change.load()) {
      sensortyp_geaendert_melden();
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[sensor_abfragen_thread]: exception " + current_failure_text());
    attach_exception();
  }
}

}  // namespace damvex
