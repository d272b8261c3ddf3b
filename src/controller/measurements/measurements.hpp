#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "controller/measurements/minute_table.hpp"
#include "foundation/logs/clock_values.hpp"

namespace damvex {

// Today's measurement tables, one entry per minute of the local day; 0 where a minute has no data
// yet. Main-thread state: the minute pass, the day change and the reload of today's data file
// write them, and the data and status writers read them, all on the main thread, so they are
// plain globals.
extern MinuteTable<double> dhtSensorTemperatur;          // raw indoor temperature, °C, 2 decimals
extern MinuteTable<double> dhtSensorLuftfeuchtigkeit;    // raw indoor humidity, % rH, 2 decimals
extern MinuteTable<double> mittelwert_luftfeuchtigkeit;  // 5-minute mean humidity, % rH
extern MinuteTable<double> mittelwert_wassergehalt;      // absolute humidity, g/m³
extern MinuteTable<double> taupunkt;                     // dew point, °C
// Dehumidifier power in whole watts; -1 an invalid measurement, 0 while off or without data.
extern MinuteTable<int> messung_leistungsaufnahme_entfeuchter_watt;

// The local day the minute tables hold: the main loop's day change names it when it turns them
// over to a new day, and it stays unset before the first one. The day file, its daily average
// and `min_max.csv` are written under it, not under the clock's date at the moment of writing:
// a pass of 23:59 that runs past midnight after its room values still writes the old day's
// tables, which belong into the old day's files.
struct Kalendertag {
  int jahr = 0;
  int monat = 0;
  int tag = 0;
  std::pair<int, int> tag_id{0, 0};  // (year, day of the year), as `lt_tag_id`
  bool operator==(const Kalendertag&) const = default;
};
Kalendertag kalendertag_der_uhr(const ClockValues& uhr);
extern std::optional<Kalendertag> tag_der_minutentabellen;
void minutentabellen_fuer_tag(const ClockValues& uhr);
// The tables' day, or the clock's before the first day change.
Kalendertag tag_der_minutentabellen_oder_heute();
// Whether the tables hold the clock's day (also before the first day change).
bool minutentabellen_von_heute();

// The measurement tables as a day file holds them.
struct DayMeasurementTables {
  MinuteTable<double> temperatur{};
  MinuteTable<double> taupunkt{};
  MinuteTable<double> luftfeuchtigkeit{};
  MinuteTable<double> mittelwert_luftfeuchtigkeit{};
  MinuteTable<int> leistungsaufnahme{};
  MinuteTable<double> wassergehalt{};
};
// The reload of today's day file takes its tables over, or, with no intact file, every minute
// goes back to 0.
void messwerte_aus_tagesdatei_uebernehmen(const DayMeasurementTables& tag);
void messwerte_leeren();
// The raw humidity of a minute of today, as the status file shows it.
double luftfeuchtigkeit_der_minute(long minute);
// One minute's values from the rules of the minute pass: the dew point, and the dehumidifier's
// power (a positive one counts into the energy total).
void taupunkt_der_minute_eintragen(int minute, double wert);
// The dew point's text of the minute, and what the alarm rules add to it.
void taupunkt_text_der_minute_eintragen(int minute, const std::string& text);
void taupunkt_text_der_minute_ergaenzen(int minute, const std::string& zusatz);
void leistungsaufnahme_der_minute_eintragen(int minute, int watt);

// The text twins of the console: width 4 with one decimal and "°" or "%", the water content and
// the dew point with two decimals and " g/m³" or "°". Empty where a minute has no text yet.
extern MinuteTable<std::string> dhtSensorTemperatur_text;
extern MinuteTable<std::string> dhtSensorLuftfeuchtigkeit_text;
extern MinuteTable<std::string> mittelwert_luftfeuchtigkeit_text;
extern MinuteTable<std::string> mittelwert_wassergehalt_text;
extern MinuteTable<std::string> taupunkt_text;

// Consumption totals since the counters were reset, restored at start-up and saved every minute
// pass; main-thread state too. 64 bits: watt-minutes of a 2 kW device pass 2^31 in two years.
extern std::int64_t leistungsaufnahme_entfeuchter_gesamt_wattminuten;  // energy, watt-minutes
extern std::int64_t messdauer_absolut_inminuten;                       // measuring minutes, at least 1
extern std::int64_t betriebsdauer_absolut_inminuten;                   // operating minutes
// A minute pass counts one more measuring and operating minute; the owner's reset starts the
// consumption over (one measuring minute, no energy).
void messdauer_minute_zaehlen();
void verbrauchswerte_zuruecksetzen();
// The totals as the consumption file kept them: energy, measuring minutes, operating minutes.
void verbrauchswerte_uebernehmen(const std::array<std::int64_t, 3>& werte);

// Further values of the minute pass, main-thread state as well: the minute's TF80 temperature
// (°C, one decimal), the WLAN link texts of the status page (quality in percent; signal, access
// point, interface and the access point's location, as HTML) and the access point's address
// last seen.
extern double tf80_temperatur;
// The minute under which the last `room_values_step` stored the room's values (-1 before the
// first): the newest measured minute. A pass that crosses into the next minute after that step
// marks the next minute as done, and one that ends at 00:00 leaves 1439 here while the done minute
// is 0 of a day whose change has not run yet (the tables are still the old day's).
extern int minute_der_raumwerte;
extern std::string wlan_qualitaet_html;
extern std::string wlan_info_html;
extern std::string ap_ip_alt;

// The measurement steps of the minute pass. The WLAN link statistics and their texts, while the
// WLAN is up; a change of access point goes to the boot log:
void wlan_link_statistics_step();
// The room values of the minute (waiting up to 5 s for a first reading, the previous minute's
// values when there is none), the mean humidity, the water content and TF80. The wait and the
// values of minute `jetzt` apart, so that the main loop can turn the tables over to a new day
// that began during the wait, and both, under the minute the clock shows after the wait:
void raumwerte_abwarten();
void room_values_step(int jetzt);
void room_values_step();

// The daily extremes file `min_max.csv` of the front end.
std::string dateiname_min_max();
// Updates it with the minute's raw humidity and temperature: a new line at the first call of a
// day, the day's line when an extreme changes; nothing for a humidity at or below 0. Failures
// are logged.
void writefile_min_max(double aktuelle_luftfeuchtigkeit, double aktuelle_temperatur);

// "gesamt Betriebszeit: 00 Jahre, 00 Monate, 01 Tag, 01 Stunde, 01 Minute" (a year of 365 days,
// a month of 30).
std::string parse_minuten_zu_zeit(std::int64_t betriebsdauer_in_minuten);

}  // namespace damvex
