/*
 * Holds the shared climate values, reads the I2C sensors and carries out the sensor check at
 * start. check_sensor probes the configured type through the identify table, falls back to a
 * search over the supported types, and then fetches a first reading through the read table. That
 * reading goes raw into the shared values and into the self-test, which sets the starting
 * difference between temperature and dew point. The sensor thread is started last, so during the
 * start-up read the main thread does not compete with it as a writer. A failed read travels on as
 * an empty ClimateReading instead of an exception.
 */
#include "controller/sensors/climate_sensors.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "controller/panel/page_footer.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/sensors/dht_iio.hpp"
#include "controller/sensors/sensor_polling.hpp"
#include "controller/sensors/weather_station.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/session_facts.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/sht4x.hpp"

namespace damvex {

std::atomic<double> sensor_temperatur{std::numeric_limits<double>::quiet_NaN()};
std::atomic<double> sensor_luftfeuchtigkeit{std::numeric_limits<double>::quiet_NaN()};
Guarded<WifiOutdoorValues> wifi_outdoor_values;
Guarded<std::string> sensor_zeitstempel_verbose;
std::atomic<int> anzahl_messfehler_erkannt{0};
std::atomic<bool> dhtSensorTyp_change{false};
double differenz_tagesdurchschnitt_temperatur_taupunkt = 0.0;

// The two values are separate atomics, not a pair. With the default sequentially consistent order,
// a thread that sees the new humidity also sees this temperature or a later one; swapping the
// stores would let it combine new humidity with old temperature.
void raumwerte_veroeffentlichen(double temperatur, double luftfeuchtigkeit) {
  sensor_temperatur = temperatur;
  sensor_luftfeuchtigkeit = luftfeuchtigkeit;
}

void raumwerte_ersetzen(double luftfeuchtigkeit, double temperatur) {
  sensor_luftfeuchtigkeit.store(luftfeuchtigkeit);
  sensor_temperatur.store(temperatur);
}

double gemessene_luftfeuchtigkeit() { return sensor_luftfeuchtigkeit.load(); }

void aussenwerte_veroeffentlichen(const WifiOutdoorValues& werte) { wifi_outdoor_values.set(werte); }

void sensor_zeitstempel_setzen(const std::string& zeitstempel) { sensor_zeitstempel_verbose.set(zeitstempel); }

// fetch_add gives the count before the addition, so the 1 is added again for the caller: a stored
// 0 becomes 1 and 1 is returned. Counting and reading are one atomic step, so two callers cannot
// get the same number.
int messfehler_zaehlen() { return anzahl_messfehler_erkannt.fetch_add(1) + 1; }

void messfehler_zaehlung_neu_beginnen() { anzahl_messfehler_erkannt = 0; }

void sensortyp_wechsel_vormerken() { dhtSensorTyp_change = true; }

void differenz_temperatur_taupunkt_uebernehmen(double differenz) {
  differenz_tagesdurchschnitt_temperatur_taupunkt = differenz;
}
std::array<bool, sensor_list_type.size()> sensor_list_installed{};

namespace {

// Each I2C read opens the bus anew and gives the sensor this long before talking to it.
constexpr double i2c_settle_s = 0.5;

// DHT20 / AHT20 (datasheet 5.4): status command, trigger 0xAC with 0x33 0x00, the 80 ms measurement,
// then 7 bytes: status, 20 bits humidity, 20 bits temperature, CRC.
constexpr std::uint8_t dht20_status_command = 0x71;
constexpr std::uint8_t dht20_trigger_command = 0xAC;
constexpr std::uint8_t dht20_trigger_data[] = {0x33, 0x00};
constexpr double dht20_measurement_wait_s = 0.1;
constexpr std::size_t dht20_frame_length = 7;
constexpr double dht20_steps = 1048576.0;  // 2^20

// SHT31 (SHT3x-DIS datasheet table 10): 0x2032 starts the periodic mode at 0.5 measurements per
// second with high repeatability; the read-out then takes 6 bytes (T word, CRC, RH word, CRC).
constexpr std::uint8_t sht31_periodic_msb = 0x20;
constexpr std::uint8_t sht31_periodic_lsb = 0x32;
constexpr std::uint8_t sht31_readout_command = 0x00;
constexpr double sht31_measurement_wait_s = 0.1;
constexpr std::size_t sht31_frame_length = 6;
constexpr double sensirion_full_scale = 65535.0;

// The start-up read gives up after this many reads; neither the polling thread nor the watchdog
// runs yet, and a start that never ends would leave the device without any supervision.
constexpr int startup_read_limit = 30;
constexpr double startup_read_pause_s = 2.0;

std::string wert(std::optional<double> value) { return float_text(p_round(value, 2)); }

// The verbose lines every I2C read ends with.
ClimateReading i2c_result(const char* label, std::optional<ClimateReading> reading, std::source_location where) {
  ClimateReading r = reading.value_or(ClimateReading{});
  attach_verboselog(std::string("Abfrage ") + label + ": Temperatur = " + wert(r.temperatur) +
                        ", Luftfeuchtigkeit = " + wert(r.luftfeuchtigkeit),
                    where);
  return r;
}

// Runs one read and turns a failure into an empty reading plus a verbose line. The default for
// `where` is evaluated at the call, so the log names the sensor's read function and not this
// template. The end of the process has to pass through the catch first, or it would be mistaken
// for a sensor fault.
template <class Read>
ClimateReading i2c_read(const char* label, Read&& read, std::source_location where = std::source_location::current()) {
  std::optional<ClimateReading> reading;
  try {
    reading = read();
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog(std::string(label) + " Fehler: " + current_failure_text(), where);
  }
  return i2c_result(label, reading, where);
}

// Counts an exception as "not present", so one failing type does not stop the search over the
// others.
template <class Probe>
bool probe(Probe&& p) {
  try {
    return p();
  } catch (...) {
    rethrow_if_process_ended();
    return false;
  }
}

std::optional<std::size_t> type_index(int typ) {
  for (std::size_t i = 0; i < sensor_list_type.size(); ++i) {
    if (sensor_list_type[i] == typ) {
      return i;
    }
  }
  return std::nullopt;
}

// A type without an entry in the identify table counts as not found. The result is also noted in
// `sensor_list_installed` when the type has a place in `sensor_list_type`; for any other type it
// is just returned.
bool identify(int typ) {
  const auto it = sensor_identify_functions.find(std::to_string(typ));
  const bool found = it != sensor_identify_functions.end() && probe(it->second);
  if (const std::optional<std::size_t> i = type_index(typ)) {
    sensor_list_installed[*i] = found;
  }
  return found;
}

// The text comes without a line end, so it is flushed at once; a buffered stdout could otherwise
// hold back the progress display.
void console_write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// No sensor answered the configured type: probe all and take the last one found.
int search_other_sensor() {
  boot_and_journal("Sensor nicht gefunden", "error");
  int typ = 0;
  journalctl_log("suche Sensor, das dauert bis zu 20 Sekunden ...", "warning");
  find_sensor();
  // Later hits overwrite earlier ones: if 20 and 40 both answered, the one standing later in
  // `sensor_list_type` is taken. The order of that list is therefore the order of preference, and
  // 0 stays as the sign that nothing answered.
  for (std::size_t i = 0; i < sensor_list_type.size(); ++i) {
    if (sensor_list_installed[i]) {
      journalctl_log(std::to_string(sensor_list_type[i]) + " ist vorhanden");
      typ = sensor_list_type[i];
    }
  }
  return typ;
}

// The serial number is for the log alone. A failure here leaves a verbose line and the start goes
// on.
void log_sht4x_serial() {
  try {
    Sht4x sensor(platform().i2c, sensor_i2c_bus, SHT40_i2c_address);
    boot_and_journal("SHT4x mit Seriennummer " + std::to_string(sensor.serial_number()) + " gefunden");
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("SHT4x Seriennummer nicht lesbar: " + current_failure_text());
  }
}

// The first reading of the start, stored raw (no humidity correction); none after the limit.
std::optional<ClimateReading> startup_reading(SensorReadFunction read) {
  // Failed tries are published too: a missing value is stored as NaN, so no number from an earlier
  // try stays behind. With 30 tries and 2 s after each, a silent sensor costs at least 60 s of
  // pauses before the empty result.
  for (int n = 0; n < startup_read_limit; ++n) {
    const ClimateReading r = read();
    // The temperature first: the minute pass waits on the humidity and then takes both.
    sensor_temperatur = r.temperatur.value_or(std::numeric_limits<double>::quiet_NaN());
    sensor_luftfeuchtigkeit = r.luftfeuchtigkeit.value_or(std::numeric_limits<double>::quiet_NaN());
    wifi_outdoor_values.set({r.temperatur_out, r.luftfeuchtigkeit_out});
    // The pause stands before the check, so a successful read is followed by it as well and the
    // sensor thread's first read keeps its distance.
    pause(startup_read_pause_s);
    if (r.has_value()) {
      return r;
    }
  }
  return std::nullopt;
}

// Expects a reading that holds both indoor values, which startup_reading makes sure of before
// returning one. The correction affects the log lines and the dew point here; the shared humidity
// stays as measured until the sensor thread publishes its own.
void self_test(const ClimateReading& r) {
  sensor_zeitstempel_verbose.set(zeitstempel_aus_uhr());
  const double t = p_round(r.temperatur, 2);
  double h = p_round(r.luftfeuchtigkeit, 2);
  boot_and_journal("Selbsttest - Temperatur: " + float_text(t) + "C, Luftfeuchtigkeit (gemessen): " + float_text(h) +
                   "%");
  // With a measured 48.5 % and a correction of 2, the second line shows 50.5 % and the dew point
  // is taken from that. A correction of 0 skips the line, as it would repeat the first.
  const double korrektur = settings()->korrektur_luftfeuchtigkeit;
  if (korrektur != 0) {
    h = p_round(h + korrektur, 2);
    boot_and_journal("Selbsttest - Temperatur: " + float_text(t) + "C, Luftfeuchtigkeit (korrigiert): " +
                     float_text(h) + "%");
  }
  // The corrected humidity needs no limiting before this call, since calc_DewPoint itself brings
  // values outside its range back to 0.1 or 100 %. If no dew point can be computed the result is
  // NaN, and the stored difference becomes NaN with it.
  const double d = calc_DewPoint(t, h);
  boot_and_journal("Selbsttest - Taupunkt: " + float_text(d) + "C");
  differenz_tagesdurchschnitt_temperatur_taupunkt = t - d;
}

}  // namespace

std::string sensor_label(int typ) { return (typ == 31 || typ == 40 ? "SHT" : "DHT") + std::to_string(typ); }

// Both tables need the same keys: check_sensor identifies a type through one and then fetches its
// reader from the other with at(), which throws on a missing key. A new type also needs its place
// in `sensor_list_type` to be found by the search.
const std::map<std::string, SensorReadFunction, std::less<>> sensor_read_functions = {
    {"11", read_dht11}, {"20", read_dht20}, {"22", read_dht22},
    {"29", read_wifi},  {"31", read_sht31}, {"40", read_sht40},
};

const std::map<std::string, SensorIdentifyFunction, std::less<>> sensor_identify_functions = {
    {"11", identify_dht11},      {"20", identify_dht20}, {"22", identify_dht22},
    {"29", identify_wifisensor}, {"31", identify_sht31}, {"40", identify_sht40},
};

ClimateReading read_dht20() {
  return i2c_read("DHT20", [] {
    auto bus = platform().i2c.open(sensor_i2c_bus);
    platform().clock.sleep(i2c_settle_s);
    // The status byte is read and dropped; the trigger follows whatever it says.
    bus->read_byte_data(DHT20_i2c_address, dht20_status_command);
    bus->write_i2c_block_data(DHT20_i2c_address, dht20_trigger_command, dht20_trigger_data);
    // The wait must cover the 80 ms measurement, or the frame read next would not yet hold its
    // result.
    platform().clock.sleep(dht20_measurement_wait_s);
    // Byte 3 is shared: its upper half ends the humidity and its lower half begins the
    // temperature. Bytes 1 to 5 of 0x80 0x00 0x06 0x00 0x00 give a raw humidity of 0x80000, which
    // is 50 %, and a raw temperature of 0x60000, which is 200 * 0.375 - 50 = 25 °C.
    const I2cBytes b = bus->read_i2c_block_data(DHT20_i2c_address, dht20_status_command, dht20_frame_length);
    // Status, busy bit and CRC are not looked at: a busy sensor shows the measurement before.
    const std::uint32_t raw_h = (std::uint32_t{b[1]} << 12) + (std::uint32_t{b[2]} << 4) + (b[3] >> 4);
    const std::uint32_t raw_t = ((std::uint32_t{b[3]} & 0x0F) << 16) + (std::uint32_t{b[4]} << 8) + b[5];
    return ClimateReading{.temperatur = 200.0 * raw_t / dht20_steps - 50.0,
                          .luftfeuchtigkeit = 100.0 * raw_h / dht20_steps};
  });
}

ClimateReading read_sht31() {
  return i2c_read("SHT31", [] {
    auto bus = platform().i2c.open(sensor_i2c_bus);
    platform().clock.sleep(i2c_settle_s);
    // The periodic mode is requested again on each read, so a sensor that lost its power in
    // between is set up anew without any state kept here.
    bus->write_byte_data(SHT31_i2c_address, sht31_periodic_msb, sht31_periodic_lsb);
    platform().clock.sleep(sht31_measurement_wait_s);
    // Each word is sent high byte first. A temperature word of 0x6666 is 26214, or 0.4 of full
    // scale, and gives -45 + 70 = 25 °C; a humidity word of 0x9999 is 0.6 of full scale and gives
    // 60 %.
    const I2cBytes b = bus->read_i2c_block_data(SHT31_i2c_address, sht31_readout_command, sht31_frame_length);
    // The CRC bytes b[2] and b[5] are not checked.
    return ClimateReading{.temperatur = -45.0 + 175.0 * (b[0] * 256 + b[1]) / sensirion_full_scale,
                          .luftfeuchtigkeit = 100.0 * (b[3] * 256 + b[4]) / sensirion_full_scale};
  });
}

ClimateReading read_sht40() {
  return i2c_read("SHT40", [] {
    Sht4x sensor(platform().i2c, sensor_i2c_bus, SHT40_i2c_address);
    platform().clock.sleep(i2c_settle_s);
    const Sht4xMeasurement m = sensor.measure();
    return ClimateReading{.temperatur = m.temperature_c, .luftfeuchtigkeit = m.humidity_pct};
  });
}

bool identify_dht20() {
  return probe([] { return read_dht20().has_value(); });
}
// SHT31 and SHT40 share the address 0x44, so an answer at the address alone would not tell them
// apart. The probe therefore is a complete read with the commands of its type and takes as long as
// one.
bool identify_sht31() {
  return probe([] { return read_sht31().has_value(); });
}
bool identify_sht40() {
  return probe([] { return read_sht40().has_value(); });
}

// For root the progress goes to the journal with one line per type; any other user sees the
// numbers grow on one console line. Besides the log, the results are left in
// `sensor_list_installed`, which search_other_sensor evaluates.
void find_sensor() {
  const bool interactive = usercontext.get() != "root";
  if (interactive) {
    console_write("prüfe Sensor Typ: ");
  }
  for (int typ : sensor_list_type) {
    if (interactive) {
      console_write(std::to_string(typ) + " ");
    } else {
      journalctl_log("prüfe Sensor Typ: " + std::to_string(typ));
    }
    identify(typ);
  }
  journalctl_log("");
}

// The order matters: the type must be settled before the reader is chosen, and the first reading
// must be over before a thread starts writing the same shared values.
void check_sensor() {
  int typ = settings()->dhtSensorTyp;
  if (typ == wifi_sensor_typ) {
    boot_and_journal("pruefe Empfang von Wifi-Funkwetterdaten");
  } else {
    boot_and_journal("beginne Sensorcheck mit konfiguriertem Typ " + sensor_label(typ));
  }

  if (!identify(typ)) {
    typ = search_other_sensor();
    // 0 is no sensor type. system_exit does not come back, so the code below works with a type
    // that has just answered its probe.
    if (typ == 0) {
      boot_and_journal("Keinen Sensor erkannt. Hardware pruefen!", "critical");
      journalctl_log("System angehalten. Manueller Neustart erforderlich.", "critical");
      attach_bootlog("System angehalten. Manueller Neustart erforderlich.");
      system_exit();
    }
    boot_and_journal("Sensor auf Typ " + sensor_label(typ) + " geaendert und in Konfigurationsdatei gesichert",
                     "warning");
    // The type is changed in the settings before the configuration is written, as the reverse
    // order would save the old one.
    change_settings([typ](Settings& s) { s.dhtSensorTyp = typ; });
    write_json_config("mail", "Anpassung Sensortyp");
  }

  if (typ == 40) {
    log_sht4x_serial();
  }

  journalctl_log("Lese Sensor");
  // The at() finds its entry because a type gets here after a successful identify, and the two
  // tables have the same keys.
  if (const std::optional<ClimateReading> first = startup_reading(sensor_read_functions.at(std::to_string(typ)))) {
    self_test(*first);
  } else {
    // The thread is started all the same, so a sensor that recovers later is still picked up.
    // Until the daily adjustment, the difference between temperature and dew point then stays at
    // its initial 0.0.
    boot_and_journal("Sensor liefert beim Start keine Messwerte, Start ohne Selbsttest", "warning");
  }

  // One of the two threads runs, never both: the weather station sends its values by itself and
  // needs a receiver, while the other types have to be polled.
  if (typ == wifi_sensor_typ) {
    // Without a passkey any host of the LAN can post the room climate that the relay follows.
    if (installation_values().messdaten_passkey.empty()) {
      attach_bootlog("Wetterstation ohne PASSKEY: jeder Rechner im lokalen Netz kann Messwerte senden");
    }
    start_thread("messdaten_empfangen_thread", messdaten_empfangen_thread);
  } else {
    start_thread("sensor_abfragen_thread", sensor_abfragen_thread);
  }
}

// The HTML begins by closing a link and leaves its own link open, so it relies on being placed
// inside a link of the footer whose closing tag then ends this one.
void sensortyp_geaendert_melden() {
  attach_bootlog("Sensortyp geaendert, bitte System neu starten");
  append_copyright_html(
      "</a><a href=\"damvex_action.php?action=system_reboot\">"
      " <font color=\"#FF0000\"><b>(Neustart f&uuml;r Sensoranpassung)</b></font>");
}

// The fields are padded with zeros to a fixed width, so 7 h, 4 min and 9 s appear as "07:04:09".
std::string zeitstempel_aus_uhr() {
  const ClockValues c = clock_values();
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", c.lt_tag, c.lt_monat, c.lt_jahr, c.lt_stunde, c.lt_minute,
                     c.lt_sekunde);
}

}  // namespace damvex
