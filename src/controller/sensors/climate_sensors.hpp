#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/settings/sensor_types.hpp"
#include "foundation/text/guarded.hpp"

// The room climate: the supported sensor types, their read and probe functions, the start-up
// sensor check and the shared values that the running sensor thread keeps fresh. The kernel DHT
// device lives in controller/sensors/dht_iio.hpp, the weather station in controller/sensors/weather_station.hpp
// and the polling thread in controller/sensors/sensor_polling.hpp.

namespace damvex {

// The result of every read function: indoor temperature (°C) and humidity (%), outdoor
// temperature and humidity. Sensors on the device give both indoor values or neither and never
// outdoor values; the weather station gives all four or none.
struct ClimateReading {
  std::optional<double> temperatur;
  std::optional<double> luftfeuchtigkeit;
  std::optional<double> temperatur_out;
  std::optional<double> luftfeuchtigkeit_out;

  bool has_value() const { return temperatur.has_value() && luftfeuchtigkeit.has_value(); }
};

// ---- shared climate values

// The latest indoor values; NaN until the first reading and after a failed upload of the weather
// station. The polled humidity includes `korrektur_luftfeuchtigkeit`. Written by the sensor
// thread (and by the minute pass in its fallback), each value published whole.
extern std::atomic<double> sensor_temperatur;
extern std::atomic<double> sensor_luftfeuchtigkeit;
// A sensor thread's new reading, the temperature first: the minute pass waits on the humidity and
// then takes both.
void raumwerte_veroeffentlichen(double temperatur, double luftfeuchtigkeit);
// The minute pass puts the previous minute's values in place of a humidity of exactly 0, the
// humidity first.
void raumwerte_ersetzen(double luftfeuchtigkeit, double temperatur);
// The latest published humidity, which the minute pass polls.
double gemessene_luftfeuchtigkeit();

// The weather station's outdoor values of its last upload; both empty for every other sensor
// type. The receiver thread writes the pair as one, so a reader never mixes two uploads.
struct WifiOutdoorValues {
  std::optional<double> wifi_temperatur_out;        // °C
  std::optional<double> wifi_luftfeuchtigkeit_out;  // % rH
};
extern Guarded<WifiOutdoorValues> wifi_outdoor_values;
void aussenwerte_veroeffentlichen(const WifiOutdoorValues& werte);

// Local time stamp "DD.MM.YYYY HH:MM:SS" of the last sensor reading; empty until the first one.
// Written by the sensor thread.
extern Guarded<std::string> sensor_zeitstempel_verbose;
void sensor_zeitstempel_setzen(const std::string& zeitstempel);

// Rejected batches of the current day; the minute loop sets it to 0 at each day change.
extern std::atomic<int> anzahl_messfehler_erkannt;
// One more rejected batch today; gives the day's count with it.
int messfehler_zaehlen();
void messfehler_zaehlung_neu_beginnen();
// The sensor type setting changed after the start (set by the settings reader until the next
// start); both sensor threads end when they see it.
extern std::atomic<bool> dhtSensorTyp_change;
void sensortyp_wechsel_vormerken();
// Temperature minus dew point of the start-up self-test, the start of the daily limit
// adjustment. Main-thread state.
extern double differenz_tagesdurchschnitt_temperatur_taupunkt;
// The daily adjustment takes the day's average over.
void differenz_temperatur_taupunkt_uebernehmen(double differenz);
// The result of the last probe of each type, in the order of `sensor_list_type`. Main-thread
// state of the start-up.
extern std::array<bool, sensor_list_type.size()> sensor_list_installed;

inline constexpr std::string_view sensor_heartbeat_key = "sensor_oder_messdaten_abfragen_thread";
// The type number of the weather station, which pushes its readings over TCP.
inline constexpr int wifi_sensor_typ = 29;

// ---- I2C sensors (bus 1)

inline constexpr int sensor_i2c_bus = 1;
inline constexpr std::uint8_t DHT20_i2c_address = 0x38;
inline constexpr std::uint8_t SHT31_i2c_address = 0x44;
inline constexpr std::uint8_t SHT40_i2c_address = 0x44;

// ---- types, read and probe functions

// "SHT31" and "SHT40" for 31 and 40, "DHT" and the number for every other type ("DHT29").
std::string sensor_label(int typ);

using SensorReadFunction = ClimateReading (*)();
using SensorIdentifyFunction = bool (*)();
// By the type number as decimal text ("11" ... "40").
extern const std::map<std::string, SensorReadFunction, std::less<>> sensor_read_functions;
extern const std::map<std::string, SensorIdentifyFunction, std::less<>> sensor_identify_functions;

// The read functions never throw: a failure gives an empty reading and a verbose line.
ClimateReading read_dht20();
ClimateReading read_sht31();
ClimateReading read_sht40();

// True when the type's reader gave a reading with a value; any error gives false.
bool identify_dht20();
bool identify_sht31();
bool identify_sht40();

// ---- start-up

// Probes every type in the order of `sensor_list_type` and fills `sensor_list_installed`.
void find_sensor();

// The start-up sensor check (main thread, once): identifies the configured sensor or finds and
// saves another, takes the first reading, logs the self-test and starts the sensor thread. Ends
// the process in order (exit code 0) when no sensor at all is found.
void check_sensor();

// The end of a sensor thread after a change of the sensor type: the boot-log line and the restart
// link in the web page's footer.
void sensortyp_geaendert_melden();

// "DD.MM.YYYY HH:MM:SS" from the clock variables.
std::string zeitstempel_aus_uhr();

}  // namespace damvex
