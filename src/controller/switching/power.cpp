/*
 * Determines the dehumidifier's power for each minute and runs the calibration that turns the
 * current sensor's amplitude into watts. The minute step takes the power from the sensor, the
 * plugs or the fixed setting, passes it to the tank tracker and the minute table, and then renews
 * the totals and their texts. Sensor readings become watts through a pair of load and amplitude
 * that is read from a file and replaced by a calibration. A calibration keeps the earlier pair
 * aside, holds the relay on and ends by save, abort or time-out, after which the switching table
 * decides about the relay again.
 */
#include "controller/switching/power.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "controller/measurements/measurements.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/ads1015.hpp"
#include "platform/errors.hpp"
#include "platform/gpio.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/plug_switching.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

std::string messung_leistungsaufnahme_entfeuchter_watt_html;
std::string leistungsaufnahme_entfeuchter_gesamt_kwh_html = "0.0 kWh";
std::string leistungsaufnahme_entfeuchter_durchschnitt_html = "&#8960; 0.0 W";
std::string leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html = "0.0 kWh/a&nbsp;&nbsp;<small>(Prognose)</small>";
double leistungsaufnahme_entfeuchter_durchschnitt_watt = 0.0;
double leistungsaufnahme_entfeuchter_gesamt_kwh = 0.0;
double leistungsaufnahme_entfeuchter_prognose_jahr_kwh = 0.0;

// These two belong together: at `eich_amplitude` counts the device draws `eich_last` watts.
// Changing one alone falsifies later sensor readings.
int eich_last = eich_last_default;
int eich_amplitude = eich_amplitude_default;

std::atomic<bool> laufende_leistungskalibrierung{false};
// Monotonic seconds, so that setting the wall clock neither shortens nor extends the calibration's
// time-out.
double leistungskalibrierung_start_monotonic = 0.0;

void leistungsanzeige_ohne_wert() { messung_leistungsaufnahme_entfeuchter_watt_html = "n/v"; }

namespace {

constexpr int sensor_bus = 1;
constexpr int sampling_passes = 5;
constexpr int readings_per_pass = 25;
constexpr double pass_settle_s = 0.2;
constexpr double pass_pause_s = 0.5;
// Amplitudes of 2 to 5 counts are too close to noise to settle on: they are sampled again.
constexpr int settled_below = 2;
constexpr int settled_above = 5;
constexpr double checkpoint_interval_s = 900.0;
// The limits hold for the value entered at a save and for the load read back from the calibration
// file; widening one use alone would let a saved pair be refused at the next read.
constexpr int kalibrierung_minimum_w = 50;
constexpr int kalibrierung_maximum_w = 2000;
constexpr double minutes_per_year = 525600.0;

// The pair in effect when the running calibration began: an abort or a time-out puts it back,
// since the readings of the calibration took theirs in memory only.
std::pair<int, int> pair_before_calibration{eich_last_default, eich_amplitude_default};

// The converter's amplitude over up to five passes; none when it cannot be read.
std::optional<int> sample_amplitude() {
  try {
    // Minimum and maximum run on across the passes, so the amplitude can only grow. Readings of
    // 2000 to 2003 give 3 and call for another pass; if that one sees 1997, the amplitude is 6 and
    // sampling ends.
    int minimum = 65535;
    int maximum = 0;
    int amplitude = 0;
    for (int pass = 1; pass <= sampling_passes; ++pass) {
      Ads1015 adc(platform().i2c, sensor_bus, ADS1015_i2c_address);
      platform().clock.sleep(pass_settle_s);
      for (int i = 0; i < readings_per_pass; ++i) {
        const int count = adc.read_channel0();
        minimum = std::min(minimum, count);
        maximum = std::max(maximum, count);
      }
      amplitude = maximum - minimum;
      // A spread below 2 counts as no load and one above 5 as a clear signal, so both end after
      // the pass that shows them. The last pass ends the loop before the pause, which would only
      // cost time.
      if (amplitude < settled_below || amplitude > settled_above || pass == sampling_passes) {
        break;
      }
      platform().clock.sleep(pass_pause_s);
    }
    return amplitude;
  } catch (...) {
    rethrow_if_process_ended();
    return std::nullopt;
  }
}

int watts_of(int amplitude) {
  // Without a positive reference amplitude there is no scale to divide by; -1 is the mark for a
  // failed reading.
  if (eich_amplitude <= 0) {
    return -1;
  }
  // Linear scaling: with a pair of 300 W at 60 counts, an amplitude of 45 gives 225 W. The
  // conversion to double comes first, because an integer division would cut the fraction off
  // before rounding.
  return clamped_int(p_round(static_cast<double>(amplitude) * eich_last / eich_amplitude, 0));
}

// `pair_taken` tells whether the pair in memory was replaced, which is independent of whether the
// file could be written.
struct SaveReading {
  int watts = -1;
  bool pair_taken = false;
};

// The save's reading: the pair (setting 11, amplitude) goes into memory and into the file.
SaveReading read_for_save() {
  // Setting 11 must already hold the new watts when this runs, because the load of the pair is
  // taken from it. Too small an amplitude leaves pair and file as they were.
  const std::optional<int> amplitude = sample_amplitude();
  if (!amplitude || *amplitude < eich_amplitude_minimum) {
    return {};
  }
  eich_last = settings()->leistungsaufnahme_entfeuchter_watt;
  eich_amplitude = *amplitude;
  try {
    writefile_leistungskalibrierung();
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    // The new pair stands in memory even though the file was not written, so the save goes on
    // instead of being rolled back.
    return {-1, true};
  }
  attach_bootlog("Kalibrierung der Luftentfeuchterleistung mit " + std::to_string(eich_last) + "W erfolgt.");
  return {watts_of(*amplitude), true};
}

void restore_pair_before_calibration() { std::tie(eich_last, eich_amplitude) = pair_before_calibration; }

// `measured_watts` as whole watts: a JSON number cut toward zero, or a text of a sign and digits.
// Values beyond any range come back clamped, so that the range check refuses them.
std::optional<long long> measured_watts_of(const nlohmann::ordered_json& payload) {
  if (!payload.is_object()) {
    return std::nullopt;
  }
  const auto it = payload.find("measured_watts");
  if (it == payload.end()) {
    return std::nullopt;
  }
  constexpr double limit = 1e15;
  // The JSON library calls unsigned numbers integers too, so they are excluded here and handled by
  // the next branch.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    return it->get<long long>();
  }
  if (it->is_number_unsigned()) {
    // Limited before the cast: an unsigned value above the range of `long long` would otherwise
    // turn negative.
    return static_cast<long long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), static_cast<std::uint64_t>(limit)));
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // NaN passes through `clamp` unchanged, and converting it to an integer is undefined, so it
    // has to be sorted out first.
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
    return static_cast<long long>(std::trunc(std::clamp(v, -limit, limit)));
  }
  if (it->is_string()) {
    std::string text = trim(it->get<std::string>());
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    if (!all_digits(rest)) {
      return std::nullopt;
    }
    long long value = 0;
    for (char c : rest) {
      // The limit is applied after each digit, so `value * 10` cannot overflow however long the
      // text is.
      value = std::min(value * 10 + (c - '0'), static_cast<long long>(limit));
    }
    return negative ? -value : value;
  }
  return std::nullopt;
}

// Fixed decimals with "," between the thousands of the whole part, right-aligned in `width`.
std::string grouped(double value, int decimals, std::size_t width) {
  // Works on the finished decimal text, so the digits after the point are taken over as they are:
  // 1234.5 with one decimal is split into 1234 and ".5" and only the first part is grouped.
  const std::string fixed = fixed_decimals(value, decimals);
  const std::size_t point = fixed.find('.');
  const std::string whole = fixed.substr(0, point);
  // The sign is kept separately, because the whole part of -0.4 is parsed as 0 and would lose it.
  const bool negative = !whole.empty() && whole.front() == '-';
  std::int64_t magnitude = 0;
  std::from_chars(whole.data() + (negative ? 1 : 0), whole.data() + whole.size(), magnitude);
  std::string text = (negative ? "-" : "") + group_thousands(magnitude) +
                     (point == std::string::npos ? std::string() : fixed.substr(point));
  if (text.size() < width) {
    text.insert(0, width - text.size(), ' ');
  }
  return text;
}

void feed_tank_tracker(int watt) {
  const std::shared_ptr<FillScoreTracker> tracker = wassertank_tracker();
  // The local `shared_ptr` keeps the tracker alive until the end of this call, even if it is
  // replaced elsewhere meanwhile.
  if (!tracker) {
    return;
  }
  const IncrementParams params = wassertank_params();
  const int minute = clock_values().lt_zeitinminuten;
  const double temperatur = minute_at(dhtSensorTemperatur, minute);
  const double wassergehalt = minute_at(mittelwert_wassergehalt, minute);
  const auto w = static_cast<double>(watt);
  const double increment = calc_entfeuchtungsleistung_minute_score_increment(temperatur, wassergehalt, w, params);
  // The two comparisons tell the tracker whether the device counts as on and whether it counts as
  // actively drying; a power exactly at a threshold counts as reaching it.
  tracker->add_minute(increment, w >= params.p_on_threshold_w, w >= params.p_active_threshold_w,
                      erkennung_feuchtigkeitseintrag.load(), wassergehalt, temperatur, watt);
  tracker->maybe_checkpoint(checkpoint_interval_s);
}

// The plugs' power: the dew-point plugs first (during a dew-point alarm), then the Standard plugs,
// whose sample alone goes to the tank tracker. -1 unless every part that counts came.
int plug_power(bool taupunktalarm) {
  int summe = 0;
  const bool tp_needed = ble_sensor_tp_detect.load() && taupunktalarm;
  // A part that does not count starts out as valid with 0 W. Outside a dew-point alarm the
  // dew-point plugs are therefore neither waited for nor able to spoil the result.
  bool tp_valid = !tp_needed;
  bool std_valid = !ble_sensor_detect.load();
  if (tp_needed && ble_tp_communication_status.load()) {
    const RecentPowerResult tp = wait_recent_valid_with_age("tp", plug_power_wait_s, plug_power_window_s);
    if (tp.watt >= 0) {
      summe += tp.watt;
      tp_valid = true;
    }
  }
  if (ble_sensor_detect.load()) {
    const StandardBleSwitchSnapshot snapshot = standard_ble_switch_snapshot();
    // A sample counts only once the switch-on is confirmed; the time of that confirmation goes
    // into the wait as its last argument. Otherwise the part stays invalid and the tracker gets
    // nothing for this minute.
    if (snapshot.state == "confirmed" && snapshot.on_confirmed_monotonic && ble_communication_status.load()) {
      const RecentPowerResult standard =
          wait_recent_valid_with_age("std", plug_power_wait_s, plug_power_window_s, 1.0, snapshot.on_confirmed_monotonic);
      if (standard.watt >= 0) {
        summe += standard.watt;
        std_valid = true;
        feed_tank_tracker(standard.watt);
      }
    } else {
      attach_verboselog("BLE Standard: Messung gesperrt, Schaltzustand=" + snapshot.state +
              "; Tank- und Störungsprüfung bleiben unbekannt");
    }
  }
  // With 220 W from the Standard plugs and 45 W from the dew-point plugs the result is 265. If one
  // needed part is missing it is -1 and not the partial sum, although the tracker may already have
  // received the Standard sample.
  return tp_valid && std_valid ? summe : -1;
}

bool plug_communication_failed(bool taupunktalarm) {
  // Looks at the state of the connections, not at the sample, so a measurement that is merely
  // locked does not count as a communication error. The dew-point plugs matter only during an
  // alarm, and not at all when just Standard plugs are present.
  const bool standard = ble_sensor_detect.load();
  const bool tp = ble_sensor_tp_detect.load();
  const bool tp_failed = taupunktalarm && !ble_tp_communication_status.load();
  if (standard && !tp) {
    return !ble_communication_status.load();
  }
  if (standard && tp) {
    return !ble_communication_status.load() || tp_failed;
  }
  return tp_failed;
}

std::string power_text(int watt, bool failed) {
  if (failed) {
    return "<font color=\"red\">Fehler</font>";
  }
  if (watt < 5) {
    return "< 5 W";
  }
  // Padded with zeros to three digits: 45 appears as 045.
  return fmt::format("&sim; {:03d} W", watt);
}

void derived_values() {
  // The total is in watt-minutes. 12000 over 60 minutes give an average of 200 W, a consumption of
  // 0.2 kWh and a forecast of 1752 kWh a year. Before the first measured minute the average is set
  // to 0 to avoid dividing by zero.
  const auto wattminuten = static_cast<double>(leistungsaufnahme_entfeuchter_gesamt_wattminuten);
  leistungsaufnahme_entfeuchter_durchschnitt_watt =
      messdauer_absolut_inminuten == 0 ? 0.0 : wattminuten / static_cast<double>(messdauer_absolut_inminuten);
  leistungsaufnahme_entfeuchter_gesamt_kwh = wattminuten / 1000.0 / 60.0;
  leistungsaufnahme_entfeuchter_prognose_jahr_kwh = leistungsaufnahme_entfeuchter_durchschnitt_watt / 1000.0 * 24 * 365;
  leistungsaufnahme_entfeuchter_gesamt_kwh_html = energie_text(leistungsaufnahme_entfeuchter_gesamt_kwh);
  leistungsaufnahme_entfeuchter_durchschnitt_html = durchschnitt_text(leistungsaufnahme_entfeuchter_durchschnitt_watt);
  leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html =
      prognose_text(leistungsaufnahme_entfeuchter_prognose_jahr_kwh, messdauer_absolut_inminuten);
}

void set_setting_11(int watt) {
  // Number and display text change in one step, so a reader of the settings does not find one
  // without the other.
  change_settings([watt](Settings& s) {
    s.leistungsaufnahme_entfeuchter_watt = watt;
    s.leistungsaufnahme_entfeuchter_watt_html = float_text(static_cast<double>(watt));
  });
}

// Setting 11 at its plug-mode value: the plugs measure the power, and a calibration would
// replace that value with the measured watts.
bool im_steckdosenbetrieb() { return settings()->leistungsaufnahme_entfeuchter_watt == leistung_ble_watt; }

// A refused save value ends the calibration, leaving the pair as it was before it began.
[[noreturn]] void end_and_refuse(const std::string& message) {
  // The pair is put back before the calibration ends, because ending it may switch the relay. The
  // caller must not hold the settings mutex here, since `leistungskalibrierung_beenden` takes the
  // relay lock.
  restore_pair_before_calibration();
  leistungskalibrierung_beenden();
  throw Error(message);
}

}  // namespace

int aktuelle_scheinleistung_va() {
  const std::optional<int> amplitude = sample_amplitude();
  if (!amplitude) {
    return -1;
  }
  // While a calibration runs, each usable reading becomes the new reference for setting 11, so the
  // result equals that setting: 300 W at 52 counts gives 52 * 300 / 52 = 300. A smaller amplitude
  // is converted with the pair in place.
  if (laufende_leistungskalibrierung.load() && *amplitude >= eich_amplitude_minimum) {
    eich_last = settings()->leistungsaufnahme_entfeuchter_watt;
    eich_amplitude = *amplitude;
  }
  return watts_of(*amplitude);
}

std::string dateiname_leistungskalibrierung() { return webserver_dateipfad() + "leistungskalibrierung.dat"; }
std::string dateiname_leistungskalibrierung_bak() { return webserver_dateipfad() + "leistungskalibrierung.bak"; }

// Takes the second field of the first two lines that contain a comma. The names in front are not
// checked, so the order decides: load first, amplitude second. Lines without a comma are skipped
// and anything after the second value is ignored.
std::pair<int, int> parse_leistungskalibrierung(std::string_view text, const std::string& path) {
  std::vector<int> werte;
  for (const std::string& line : split_lines(text)) {
    const std::vector<std::string> fields = split_at(line, ',');
    if (fields.size() < 2) {
      continue;
    }
    const std::optional<int> wert = strict_whole_number(fields[1]);
    if (!wert) {
      throw Error("Kalibrierungsdatei " + path + ": kein ganzzahliger Wert '" + log_text(trim(fields[1])) + "'");
    }
    werte.push_back(*wert);
    if (werte.size() == 2) {
      break;
    }
  }
  if (werte.size() < 2) {
    throw Error("Kalibrierungsdatei " + path + " hat nicht genau 2 Werte.");
  }
  // The save takes only powers of its range: any other power is no pair a calibration wrote, and
  // 0 W would read every running dehumidifier as a full tank.
  if (werte[0] < kalibrierung_minimum_w || werte[0] > kalibrierung_maximum_w) {
    throw Error("Kalibrierungsdatei " + path + ": Leistung " + std::to_string(werte[0]) + " W ausserhalb von " +
                std::to_string(kalibrierung_minimum_w) + " bis " + std::to_string(kalibrierung_maximum_w) + " W");
  }
  // The same lower limit that the calibration readings apply, so a pair from the file is held to
  // the rule a measured one had to meet.
  if (werte[1] < eich_amplitude_minimum) {
    throw Error("Kalibrierungsdatei " + path + ": Amplitude " + std::to_string(werte[1]) + " unter " +
                std::to_string(eich_amplitude_minimum));
  }
  return {werte[0], werte[1]};
}

void readfile_leistungskalibrierung() {
  // Turns a failure into a log entry and an empty result, so that a damaged main file still lets
  // the backup be tried.
  auto parse_file = [](const std::string& path) -> std::optional<std::pair<int, int>> {
    try {
      std::string error;
      const std::optional<std::string> text = read_file_text(path, &error);
      if (!text) {
        throw Error("Kalibrierungsdatei " + path + " nicht lesbar: " + error);
      }
      return parse_leistungskalibrierung(*text, path);
    } catch (...) {
      rethrow_if_process_ended();
      attach_exception();
      return std::nullopt;
    }
  };
  std::error_code ec;
  std::optional<std::pair<int, int>> pair;
  if (std::filesystem::exists(dateiname_leistungskalibrierung(), ec)) {
    pair = parse_file(dateiname_leistungskalibrierung());
  }
  // The backup is read when the main file is missing or refused. If neither yields a pair, the
  // values in memory stay, which at start are the defaults. With `ec`, a failing `exists` counts
  // as a missing file instead of throwing.
  if (!pair && std::filesystem::exists(dateiname_leistungskalibrierung_bak(), ec)) {
    pair = parse_file(dateiname_leistungskalibrierung_bak());
  }
  if (pair) {
    std::tie(eich_last, eich_amplitude) = *pair;
    attach_bootlog("Kalibrierung der Luftentfeuchterleistung eingelesen.");
  }
}

void writefile_leistungskalibrierung() {
  // The parser relies on this line order. The previous file is kept as the backup that
  // `readfile_leistungskalibrierung` falls back to.
  write_textfile_atomic_keeping_previous(dateiname_leistungskalibrierung(), dateiname_leistungskalibrierung_bak(),
                                         fmt::format("Eich_Last,{}\nEich_Amplitude,{}\n", eich_last, eich_amplitude));
}

void calibration_hold() {
  std::lock_guard lock(relais_lock);
  // Checked under the relay lock: once a shutdown has begun, a calibration must not switch the
  // relay on again.
  if (shutdown_in_progress.load() || orderly_shutdown_complete.load()) {
    return;
  }
  platform().gpio.write(relais_gpio, Level::high);
  relais_fuer_kalibrierung_gehalten();
}

// With the table off the relay is still on (pin and last state high), so `set_relais` switches it
// off fully: device-off record, plugs, tank tracker and moisture lock. Driving the pin low first
// would make it see no change and skip all of that.
void leistungskalibrierung_beenden() {
  std::lock_guard lock(relais_lock);
  // The flag is cleared without being tested, because a successful save has already cleared it and
  // still needs the relay handling below.
  laufende_leistungskalibrierung = false;
  leistungskalibrierung_start_monotonic = 0.0;
  // The table's entry for the current minute decides, not the state before the calibration, as the
  // table may have changed since.
  const bool gewuenscht = minute_at(schalttabelle_inminuten, clock_values().lt_zeitinminuten) != 0;
  if (gewuenscht) {
    platform().gpio.write(relais_gpio, Level::low);
  }
  relais_nach_kalibrierung(gewuenscht);
  set_relais(gewuenscht);
}

void leistungskalibrierung_tick() {
  // A calibration that is never saved or aborted ends here; otherwise the relay would stay held
  // on.
  if (!laufende_leistungskalibrierung.load() ||
      platform().clock.monotonic() - leistungskalibrierung_start_monotonic < timeout_kalibrierung) {
    return;
  }
  attach_verboselog("[Action]: Leistungskalibrierung wegen Timeout abgebrochen");
  restore_pair_before_calibration();
  leistungskalibrierung_beenden();
}

std::string energie_text(double kwh) {
  // The larger the value, the fewer the decimals: 2.5 is shown as 2.500, 5 as 5.00 and 1234.5 as
  // 1,234.5.
  if (kwh < 3.0) {
    return fixed_decimals(kwh, 3) + " kWh";
  }
  if (kwh < 10.0) {
    return fixed_decimals(kwh, 2) + " kWh";
  }
  return grouped(kwh, 1, 5) + " kWh";
}

std::string durchschnitt_text(double watt) { return "&#8960; " + grouped(watt, 1, 3) + " W"; }

std::string prognose_text(double kwh, std::int64_t messminuten) {
  const std::string zahl = kwh < 1000.0 ? grouped(kwh, 2, 4) : grouped(kwh, 0, 5);
  // With less than a year of measured minutes the figure is an extrapolation and labelled as a
  // forecast; from 525600 minutes on it is shown as an average.
  if (static_cast<double>(messminuten) < minutes_per_year) {
    return zahl + " kWh/a&nbsp;&nbsp;<small>(Prognose)</small>";
  }
  return "&#8960; " + zahl + " kWh/a";
}

void power_minute_step(bool taupunktalarm) {
  if (relais_status.load()) {
    attach_verboselog("Leistungsaufnahme auswerten");
    int watt = -1;
    bool failed = false;
    // The order sets the priority: a current sensor goes before the plugs, and the plugs before
    // the fixed setting.
    if (ad_sensor_detect.load()) {
      watt = aktuelle_scheinleistung_va();
      feed_tank_tracker(watt);
      failed = watt == -1;
    } else if (ble_sensor_tp_detect.load() || ble_sensor_detect.load()) {
      // No call to the tracker here: `plug_power` feeds it itself with the Standard sample, and a
      // second call would count the minute twice.
      watt = plug_power(taupunktalarm);
      failed = plug_communication_failed(taupunktalarm);
    } else {
      // Without a meter the configured watts stand in for a measurement while the relay is on.
      watt = settings()->leistungsaufnahme_entfeuchter_watt;
      feed_tank_tracker(watt);
      failed = watt == -1;
    }
    // The plug waits can outlast the minute: the power goes to the minute it ends in.
    leistungsaufnahme_der_minute_eintragen(clock_values().lt_zeitinminuten, watt);
    messung_leistungsaufnahme_entfeuchter_watt_html = power_text(watt, failed);
  } else {
    // An off minute is entered as 0 W and not as -1, which stands for a failed measurement. The
    // tank tracker is not fed while the relay is off.
    leistungsaufnahme_der_minute_eintragen(clock_values().lt_zeitinminuten, 0);
    messung_leistungsaufnahme_entfeuchter_watt_html = "n/v";
  }
  derived_values();
}

bool action_power_calibration_start(const std::string& request_id, const nlohmann::ordered_json&) {
  if (laufende_leistungskalibrierung.load()) {
    throw Error("Leistungskalibrierung läuft bereits");
  }
  if (im_steckdosenbetrieb()) {
    throw Error(std::string(kalibrierung_steckdosenbetrieb_text));
  }
  const std::string state = tankmessung_sitzung.get().state;
  // An empty state and "idle" both mean that no tank measurement is running. The refusals come
  // before the first change, so a refused start leaves relay and pair untouched.
  if (!state.empty() && state != "idle") {
    throw Error("Leistungskalibrierung während einer Tankmessung nicht möglich");
  }
  // Must be remembered before the flag is set, because from then on a sensor reading may overwrite
  // the pair.
  pair_before_calibration = {eich_last, eich_amplitude};
  laufende_leistungskalibrierung = true;
  leistungskalibrierung_start_monotonic = platform().clock.monotonic();
  calibration_hold();
  attach_verboselog("[Action]: Leistungskalibrierung gestartet request_id=" + request_id);
  return false;
}

bool action_power_calibration_save(const std::string& request_id, const nlohmann::ordered_json& payload) {
  if (!laufende_leistungskalibrierung.load()) {
    throw Error("Keine laufende Leistungskalibrierung");
  }
  // The save would put the measured watts into setting 11 and so switch the plug mode off.
  if (im_steckdosenbetrieb()) {
    end_and_refuse(std::string(kalibrierung_steckdosenbetrieb_text));
  }
  const std::optional<long long> watt = measured_watts_of(payload);
  if (!watt) {
    end_and_refuse("Ungültiger Kalibrierungsmesswert");
  }
  // Tested as `long long`, so the later cast to `int` cannot cut off a large number. Both limits
  // themselves are accepted.
  if (*watt < kalibrierung_minimum_w || *watt > kalibrierung_maximum_w) {
    end_and_refuse("Kalibrierungsmesswert außerhalb des Bereichs 50 bis 2000 Watt");
  }
  bool pair_missing = false;
  {
    // The settings mutex is held from the change to the write of the configuration, so no other
    // change made under it gets in between. It is held through the sampling too, whose waits alone
    // can add up to 3 seconds.
    std::lock_guard settings_lock(settings_mutex());
    const int watt_vorher = settings()->leistungsaufnahme_entfeuchter_watt;
    // Has to come before `read_for_save`, which takes the load of the pair from this setting.
    set_setting_11(static_cast<int>(*watt));
    const SaveReading reading = read_for_save();
    // With a current sensor a save without a pair would report a calibration that did not happen.
    pair_missing = ad_sensor_detect.load() && !reading.pair_taken;
    if (pair_missing) {
      // Only the memory needs to be put back, as the configuration is written in the other branch
      // alone.
      set_setting_11(watt_vorher);
    } else {
      // From here on a sensor reading no longer replaces the pair that was just saved.
      laufende_leistungskalibrierung = false;
      write_json_config();
    }
  }
  // Handled outside the block so that the settings mutex is free before the relay lock is taken;
  // holding both could deadlock with a thread that takes them in the opposite order.
  if (pair_missing) {
    end_and_refuse("Kalibrierung fehlgeschlagen: kein gueltiger Messwert des Stromsensors");
  }
  leistungskalibrierung_beenden();
  attach_verboselog("[Action]: Leistungskalibrierung gespeichert watt=" + std::to_string(*watt) + " request_id=" + request_id);
  return false;
}

bool action_power_calibration_abort(const std::string& request_id, const nlohmann::ordered_json&) {
  // Unlike a save, an abort without a running calibration is no error: it is just logged, and
  // relay and pair stay as they are.
  if (laufende_leistungskalibrierung.load()) {
    restore_pair_before_calibration();
    leistungskalibrierung_beenden();
  }
  attach_verboselog("[Action]: Leistungskalibrierung abgebrochen request_id=" + request_id);
  return false;
}

}  // namespace damvex
