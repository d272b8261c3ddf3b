#pragma once

#include <array>
#include <string>
#include <string_view>

#include "foundation/settings/settings.hpp"

namespace damvex {

// How the text of a settings-file entry becomes its setting.
enum class ReadAs {
  whole,    // make_integer(text, minimum, maximum)
  decimal,  // make_float(text, minimum, maximum), two places
  yes_no,   // check_boolean, and the twin holds whether it is "ja"
  text,     // the entry's sanitizer
};

// One row of the catalogue of the 56 settings; the one table that the readers, the save, the
// change mail and the verbose log go by.
struct SettingEntry {
  int nummer;                      // 1 to 56, the "config_variable_NNN" of the settings file
  std::string_view name;           // the setting's name, that of its `Settings` field
  std::string_view default_wert;   // the built-in default as the settings file writes it
  ReadAs read_as;
  double minimum = 0;              // whole and decimal
  double maximum = 0;
  std::string (*sanitizer)(std::string_view) = nullptr;  // text; none for 009, read by its own rule
  std::string_view beschreibung;   // the label the settings page shows, an HTML fragment
  // The owner's secrets (WLAN passphrase, SMTP and backup passwords): stored in the settings file,
  // never shown in a log line or a mail.
  bool geheim = false;

  // The field the entry reads into; one of the first three, by `read_as`.
  int Settings::*ganzzahl = nullptr;
  double Settings::*dezimal = nullptr;
  std::string Settings::*text = nullptr;
  // The boolean twin of a yes/no setting in the record; none for 056, whose twin is the logs'
  // process-wide `verbose_log_flag` (set by `derive_config_values`).
  bool Settings::*twin = nullptr;
};

// By setting number minus one.
extern const std::array<SettingEntry, setting_count> config_catalogue;

// The row of setting `nummer` (1 to 56); throws std::out_of_range for any other number.
const SettingEntry& catalogue_entry(int nummer);
// The row of the setting with this name, or none.
const SettingEntry* find_catalogue_entry(std::string_view name);

// The key of an entry in the settings file: "config_variable_" and the number as three digits.
std::string config_key(int nummer);

// The number of the setting `dhtSensorTyp`, whose reads follow rules of their own.
inline constexpr int nr_dhtSensorTyp = 12;

// The limits that setting 054 is held between.
inline constexpr std::string_view tailscale_remote_zeit_min = "00:00:05";
inline constexpr std::string_view tailscale_remote_zeit_max = "999:23:59";

// An entry's text through the catalogue's Read as into the setting. Beyond the table:
// - 008: the port; while it is 1 the same text is also the OpenWeather country code (and the
//   country is empty otherwise);
// - 009: a text with "/" after its first character is the neighbour's root URL (`check_url`);
//   otherwise OpenWeather mode: no URL, port 1, country "DE" when empty, the postal code
//   (`check_plz`) and, when that reads 1, the city (`check_city`); an empty text probes the
//   current URL and takes the current postal code;
// - 012: a type other than the current one becomes that type when `sensor_list_type` holds it,
//   else 22.
// Reading a decimal marks it read, so its text is no longer its default's own.
void read_wert(Settings& s, int nummer, std::string_view text);

// The setting as its `Wert` text in the settings file: whole numbers in decimal; decimals as the
// default's own text until read (while the value is the default), then the shortest text of the
// value rounded to two places; 008 the port when above 1, else the country code; 009 the URL when
// set, else the postal code when it reads as a whole number above 1, else the city. Reading this
// text back gives the same setting, so it is also what an empty entry keeps.
std::string wert_text(const Settings& s, int nummer);

// Every display position back to its setting's number, and the count to 56.
void set_default_config_positionen(Settings& s);
// The same on the current settings, through the change path.
void set_default_config_positionen();

// The values derived from the settings, recomputed after every read: the boolean twins (the
// verbose log's forced on while `verbose_log_flag_override` is set), the Tailscale time split
// from 054, `url_outdoor`, the power as decimal text and the links built on the root URL.
void derive_config_values(Settings& s);

}  // namespace damvex
