/*
 * Turns the text of each numbered setting into fields of a `Settings` record and back, driven by
 * one constant table. `read_wert` passes the text to one of three special readers or, by the row's
 * kind, to a sanitizer or number parser; `wert_text` goes the opposite way. `derive_config_values`
 * recomputes twins, durations and links from the fields, so it has to run after the reads. Setting
 * 8 has to be read before setting 9, whose reader builds on the country code and may reset the
 * port. Functions that take a record change that record without locking; the caller sees to that.
 */
#include "foundation/settings/settings_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "foundation/logs/logs.hpp"
#include "foundation/settings/sensor_types.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

namespace {

// These wrappers give the sanitizers the one-argument form that a table row can point to: default
// arguments are not part of a function pointer's type, so `check_ip` and its like cannot stand in
// a row directly.
std::string read_ip(std::string_view text) { return check_ip(text); }
std::string read_host_or_ip(std::string_view text) { return check_host_or_ip(text); }
std::string read_smtpaddress(std::string_view text) { return check_smtpaddress(text); }
// Binds the permitted range into the one-argument form, so that the stored text is already clamped
// and in "DD:HH:MM" form when `derive_config_values` splits it.
std::string read_tailscale_remote_zeit(std::string_view text) {
  return check_timestamp(text, tailscale_remote_zeit_min, tailscale_remote_zeit_max);
}

// The rows name their field once: the macros give the field's name as the setting's name.
#define TEXT(nr, field, def, sanitize, label)                                                                \
  SettingEntry{.nummer = nr, .name = #field, .default_wert = def, .read_as = ReadAs::text, .sanitizer = sanitize, \
               .beschreibung = label, .text = &Settings::field}
// Differs from a text row in the `geheim` mark alone. `read_wert` and `wert_text` do not look at
// the mark and handle the value in plain text, so a caller that must hide it has to check the mark
// itself.
#define SECRET(nr, field, def, sanitize, label)                                                              \
  SettingEntry{.nummer = nr, .name = #field, .default_wert = def, .read_as = ReadAs::text, .sanitizer = sanitize, \
               .beschreibung = label, .geheim = true, .text = &Settings::field}
// The limits share their fields with the decimal rows, which is why `read_wert` casts them back to
// whole numbers.
#define WHOLE(nr, field, def, lo, hi, label)                                                                  \
  SettingEntry{.nummer = nr, .name = #field, .default_wert = def, .read_as = ReadAs::whole, .minimum = lo,    \
               .maximum = hi, .beschreibung = label, .ganzzahl = &Settings::field}
// The default is kept as text, not as a number, because `wert_text` can return it letter for
// letter: "4" and not "4.0" for setting 19.
#define DECIMAL(nr, field, def, lo, hi, label)                                                                \
  SettingEntry{.nummer = nr, .name = #field, .default_wert = def, .read_as = ReadAs::decimal, .minimum = lo,  \
               .maximum = hi, .beschreibung = label, .dezimal = &Settings::field}
// Needs no sanitizer, since `read_wert` puts this kind through `check_boolean`. The twin may be
// null, as for setting 56, whose flag lives in the logs.
#define YES_NO(nr, field, def, twin_field, label)                                                             \
  SettingEntry{.nummer = nr, .name = #field, .default_wert = def, .read_as = ReadAs::yes_no,                  \
               .beschreibung = label, .text = &Settings::field, .twin = twin_field}

}  // namespace

// A row's index is its number minus one. The defaults repeat the member initialisers of
// `Settings`, and nothing here compares the two, so change both together. A text row needs a
// sanitizer unless `read_wert` handles its number before looking at the kind, as it does for
// setting 9. The labels are HTML fragments, with references and tags already in them.
constexpr std::array<SettingEntry, setting_count> config_catalogue = {
    TEXT(1, geraetename_html, "Quarnivo", &check_string,
        "Ger&auml;tename"),
    TEXT(2, standort_html, "Standort", &check_string,
        "Standort"),
    TEXT(3, self_url_root, self_url_root_default, &check_url,
        "eigene root-URL"),
    TEXT(4, self_ip, "127.0.0.1", &read_ip,
        "eigene IP-Adresse"),
    TEXT(5, wlan_ssid, "", &check_string,
        "WLAN SSID"),
    SECRET(6, wlan_psk, "", &check_string,
        "WLAN Passwort"),
    TEXT(7, ntp_server_ip, ntp_server_ip_default, &read_host_or_ip,
        "IP-Adresse oder Hostname f&uuml;r NTP-Zeitserverabfrage -oder-<br>"
        "'localhost' f&uuml;r autarke interne Zeitquelle"),
    WHOLE(8, messdaten_tcp_port, "1", 1, 65535,
        "Au&szlig;enwetterdaten: Country Code ('DE') f&uuml;r OpenWeather -oder-<br>"
        "TCP-Port f&uuml;r eigene WiFi-Funkwetterstation"),
    TEXT(9, webserver_outdoor, "", nullptr,
        "Au&szlig;enwetterdaten: PLZ oder Ortsname f&uuml;r OpenWeather -oder-<br>"
        "URL (http://...) eines anderen Quarnivo als interne Quelle"),
    WHOLE(10, messdaten_dateianzahl_max, "10", 1, 30,
        "maximale Anzahl der Messdateien"),
    WHOLE(11, leistungsaufnahme_entfeuchter_watt, "175", 0, 9999,
        "durchschnittliche Leistungsaufnahme des Entfeuchters in Watt (Wirkleistung):<br>"
        "&nbsp;&nbsp;&nbsp;0 = kein Entfeuchter angeschlossen (nur Betrieb als Raummonitor)<br>"
        "&nbsp;&nbsp;>0 = Entfeuchter &uuml;ber integrierte Steckdose angeschlossen<br>"
        "6000 = (mehrere) Entfeuchter &uuml;ber Bluetooth SEM-6000 angeschlossen"),
    WHOLE(12, dhtSensorTyp, "22", 0, 99,
        "Sensor Typ 20 (schwarz) - Typ 22 (wei&szlig;) - <br>"
        "Typ 29 (WS2900 Funkstation) - Typ 31/40 (Pr&auml;zision)"),
    DECIMAL(13, korrektur_luftfeuchtigkeit, "0.0", -10, 10,
        "manuelle Korrektur f&uuml;r Me&szlig;fehler des Luftfeuchtesensors"),
    WHOLE(14, maximale_luftfeuchtigkeit, "55", 2, 100,
        "ab diesem Wert wird der Entfeuchter automatisch eingeschaltet (Prozent)"),
    WHOLE(15, sonderschaltung_automatisch_entfeuchten, "120", 1, 1440,
        "Laufzeit des Entfeuchters bei Erreichen der maximalen Luftfeuchtigkeit (Minuten)"),
    WHOLE(16, minimale_luftfeuchtigkeit, "35", 1, 99,
        "unter diesem Wert wird der Entfeuchter automatisch ausgeschaltet (Prozent)"),
    WHOLE(17, sonderschaltung_entfeuchtet, "90", 1, 1440,
        "Pause des Entfeuchters nach Erreichen der minimalen Luftfeuchtigkeit<br>"
        "oder des minimalen Taupunktes (Minuten)"),
    DECIMAL(18, minimaler_taupunkt, "4.5", 2, 25,
        "Ausschalten des Entfeuchters bei Unterschreitung des Taupunktes (&deg; Celsius)"),
    DECIMAL(19, taupunkt_hysterese, "4", 1, 15,
        "zur Schimmelgefahrvermeidung muss die gemessene Temperatur<br>"
        "um diesen Wert gr&ouml;&szlig;er sein als der Taupunkt (&deg; Celsius)"),
    WHOLE(20, sonderschaltung_taupunkt, "240", 1, 1440,
        "bei Taupunktalarm xxx Minuten an"),
    WHOLE(21, plomvar_dauer_inminuten, "120", 1, 1440,
        "Plomvar-Messperiode (Minuten)"),
    DECIMAL(22, plomvar_wassergehalt, "0.02", 0, 5,
        "Plomvar&sbquo; wenn um weniger als x.yy g/m&sup3; gesunken"),
    WHOLE(23, sonderschaltung_plomvar, "720", 1, 1440,
        "Zwangspause bei Plomvar (Minuten)"),
    WHOLE(24, maximale_luftfeuchtigkeit_alarm, "90", 2, 100,
        "Warnwert maximale <font color='red'>&uArr;</font> Luftfeuchtigkeit (Prozent)"),
    WHOLE(25, minimale_luftfeuchtigkeit_alarm, "10", 1, 99,
        "Warnwert minimale <font color='green'>&dArr;</font> Luftfeuchtigkeit (Prozent)"),
    DECIMAL(26, maximale_temperatur_alarm, "45", -20, 100,
        "Warnwert maximale <font color='red'>&uArr;</font> Temperatur (&deg; Celsius)"),
    DECIMAL(27, minimale_temperatur_alarm, "2", -20, 100,
        "Warnwert minimale <font color='green'>&dArr;</font> Temperatur (&deg; Celsius)"),
    WHOLE(28, entfeuchter_enteisung_anzahl_schwellwert, "10", 1, 100,
        "Ineffizienzauswertung automatische Entfeuchter Enteisung:<br>"
        "Mindestanzahl verd&auml;chtiger Raumluftfeuchtigkeitstiefpunkte"),
    WHOLE(29, tageseinschaltzeit_schwellwert, "180", 1, 1440,
        "Ineffizienzauswertung Taupunktdifferenz: Auswertung&sbquo; wenn<br>"
        "Tagesgesamteinschaltzeit des Entfeuchters mindestens (Minuten) [&]"),
    DECIMAL(30, taupunktdifferenz_schwellwert, "7.1", 0, 50,
        "[&] Auswertung&sbquo; wenn automatische Berechnung der durchschnittlichen Differenz<br>"
        "Raumtemperatur - Taupunkt gr&ouml;&szlig;er als dieser untere Grenzwert (&deg; Celsius)"),
    TEXT(31, remote_luftentfeuchter_hostname, "", &check_url,
        "nur f&uuml;r Raummonitor: URL (http://...) Remote Luftentfeuchter bei lokalem Taupunktalarm"),
    DECIMAL(32, feuchtigkeitseintrag_steigung_wassergehalt, "0.25", 0.05, 10.0,
        "Erkennung besonderer Feuchtigkeitseintrag [nur w&auml;hrend aktiver Entfeuchtung]:<br>"
        "Steigung des Wassergehalts in der Luft (g/m&sup3;)"),
    WHOLE(33, auswertungszeitraum_steigung_steigend, "10", 5, 30,
        "Erkennung besonderer Feuchtigkeitseintrag:<br>"
        "es werden die letzen nn Minuten auf schnell steigende Luftfeuchtigkeit ausgewertet"),
    DECIMAL(34, schwellwert_luftfeuchtigkeit, "6.0", 1.5, 9.9,
        "Erkennung besonderer Feuchtigkeitseintrag:<br>"
        "Erh&ouml;hung der Luftfeuchtigkeit bei pl&ouml;tzlichem Wassereintrag um x%"),
    WHOLE(35, schwellwert_langsames_sinken_referenzentfeuchtung, "40", 10, 80,
        "Erkennung besonderer Feuchtigkeitseintrag:<br>"
        "Sinken der Luftfeuchtigkeit in xx% gegenüber der Durchschnittsentfeuchtung"),
    DECIMAL(36, wassergehalt_steigung_absolut, "0.15", 0.1, 5.0,
        "Erkennung Gerätest&ouml;rung: der Wassergehalt ist um mehr als x.xx g/m&sup3; [&]"),
    WHOLE(37, wassergehalt_steigung_intervall, "30", 5, 60,
        "Erkennung Gerätest&ouml;rung: [&] in nn Minuten gestiegen"),
    YES_NO(38, email_benachrichtigung, "ja", &Settings::email_benachrichtigung_flag,
        "eMail-Modul f&uuml;r Benachrichtigungen aktiviert (ja / nein)"),
    TEXT(39, email_empfaenger, email_empfaenger_default, &read_smtpaddress,
        "eMail-Adresse Empf&auml;nger"),
    TEXT(40, email_sender, email_sender_default, &read_smtpaddress,
        "eMail-Adresse Absender"),
    TEXT(41, email_smtp_server, email_smtp_server_default, &read_host_or_ip,
        "SMTP Mailserver"),
    TEXT(42, email_sender_user, email_sender_user_default, &check_string,
        "SMTP Benutzer"),
    SECRET(43, email_sender_password, email_sender_password_default, &check_string,
        "SMTP Benutzerkennwort"),
    WHOLE(44, email_smtp_port, "25", 1, 65535,
        "SMTP Port (z.B. 25, 465 oder 587)"),
    YES_NO(45, email_smtp_ssl, "nein", &Settings::email_smtp_ssl_flag,
        "SMTP SSL/TLS verwenden"),
    YES_NO(46, backup_host_active, "nein", &Settings::backup_host_active_flag,
        "externer Server f&uuml;r automatische Backups aktiv"),
    TEXT(47, backup_host, "", &read_host_or_ip,
        "externer Server (Name oder IP) f&uuml;r automatische Backups"),
    TEXT(48, backup_protocol_name, "sftp", &check_string,
        "Protokoll f&uuml;r Nutzung externer Server (ftp oder sftp)"),
    WHOLE(49, backup_protocol_port, "22", 1, 65535,
        "IP-Port f&uuml;r Nutzung externer Server (z.B. '21' f&uuml;r ftp oder '22' f&uuml;r sftp)"),
    TEXT(50, backup_username, "nv", &check_string,
        "Benutzername f&uuml;r Nutzung externer Server"),
    SECRET(51, backup_password, "nv", &check_string,
        "Passwort f&uuml;r Nutzung externer Server"),
    TEXT(52, backup_root_folder, "/", &check_string,
        "Stammverzeichnis f&uuml;r Nutzung externer Server (z.B. '/Damvex-Backup', in diesen Ordner werden "
        "die Backups synchronisiert)"),
    YES_NO(53, backup_delete_remote_files, "nein", &Settings::backup_delete_remote_files_flag,
        "l&ouml;scht Remote-Dateien auf externem Server, die lokal fehlen"),
    TEXT(54, tailscale_remote_zeit, "01:00:00", &read_tailscale_remote_zeit,
        "Tailscale Remotezugriff: automatische Deaktivierung nach [Tagen:Stunden:Minuten]"),
    YES_NO(55, led_dark_mode, "nein", &Settings::led_dark_mode_flag,
        "Watchdog und WLAN-LED ausschalten (ja / nein)"),
    YES_NO(56, verbose_log, "nein", nullptr,
        "ausf&uuml;hrliches Laufzeitprotokoll verbose.log f&uuml;hren (ja / nein)"),
};

#undef TEXT
#undef SECRET
#undef WHOLE
#undef DECIMAL
#undef YES_NO

namespace {

// Runs at compile time. Leaving out row 20, for example, would put number 21 at index 19, where 20
// is expected, and stop the build; otherwise `catalogue_entry` would hand out the wrong row.
constexpr bool numbered_in_order() {
  for (int i = 0; i < setting_count; ++i) {
    if (config_catalogue[static_cast<std::size_t>(i)].nummer != i + 1) {
      return false;
    }
  }
  return true;
}
static_assert(numbered_in_order());

// The settings with rules of their own.
constexpr int nr_messdaten_tcp_port = 8;
constexpr int nr_webserver_outdoor = 9;
// These checks tie the special numbers to the names of their rows: after a renumbering the build
// stops, instead of `read_wert` sending some other setting's text to a special reader.
static_assert(config_catalogue[nr_messdaten_tcp_port - 1].name == "messdaten_tcp_port");
static_assert(config_catalogue[nr_webserver_outdoor - 1].name == "webserver_outdoor");
static_assert(config_catalogue[nr_dhtSensorTyp - 1].name == "dhtSensorTyp");

// Appended directly to `webserver_outdoor`, which `check_url` leaves either empty or ending in
// "/": the result is a bare local file name or a full URL at the neighbour. The initial value of
// `url_outdoor` in `Settings` has to match it.
constexpr std::string_view outdoor_file = "aktualwerte_outdoor.dat";

// One text carries either a port or a country code, and port 1 stands for "no port". "8080" gives
// port 8080 and an empty country. "1" cannot be kept as a port: it gives port 1, the code " 1",
// and through the digit check below "DE".
void read_messdaten_tcp_port(Settings& s, std::string_view text) {
  // The limits repeat those of the table row, which this reader never consults; a change has to be
  // made in both places.
  s.messdaten_tcp_port = static_cast<int>(make_integer(text, 1, 65535));
  s.openweather_countrycode = s.messdaten_tcp_port == 1 ? check_countrycode(text) : "";
  // Saved as the entry's text, a "country" with a digit would read back as a port ("1x8y" gives
  // "8Y", which is port 8): no country has one, so it is the default country.
  if (std::any_of(s.openweather_countrycode.begin(), s.openweather_countrycode.end(), is_digit)) {
    s.openweather_countrycode = "DE";
  }
}

// A "/" after the first character marks a URL rather than an OpenWeather place.
bool holds_url(std::string_view text) {
  std::size_t after_first = 1;
  while (after_first < text.size() && (static_cast<unsigned char>(text[after_first]) & 0xC0) == 0x80) {
    ++after_first;
  }
  return after_first < text.size() && text.find('/', after_first) != std::string_view::npos;
}

void read_webserver_outdoor(Settings& s, std::string_view text) {
  // An empty text falls back on the stored URL, and where none is stored, on the stored postal
  // code further down.
  const std::string probe = text.empty() ? s.webserver_outdoor : std::string(text);
  if (holds_url(probe)) {
    s.webserver_outdoor = check_url(probe);
  } else {
    // The country is empty when setting 8 held a port. A place needs one, and `wert_text` writes
    // it for setting 8 once the port is back at 1.
    if (s.openweather_countrycode.empty()) {
      s.openweather_countrycode = "DE";
    }
    s.openweather_zip = check_plz(text.empty() ? std::string_view(s.openweather_zip) : text);
    // Postal code and city exclude each other: the city is filled again below only if the code
    // came out as "00001". "10115" therefore ends with that code and no city.
    s.openweather_cityname.clear();
    s.webserver_outdoor.clear();
    // A place overrides a port read earlier from setting 8. Left standing, the port would be
    // written in place of the country code.
    s.messdaten_tcp_port = 1;
    if (s.openweather_zip == "00001") {
      // The city is saved as its own text and read again from it: a character that a reference
      // gave ("S&atilde;o") is dropped there as if typed, and a decoded "&amp;lt;" decodes once
      // more. The city is therefore read until it stands, so that the device keeps the name it
      // shows now; each read only drops or shortens, and the text is cut to 64 characters.
      std::string city = check_city(text);
      // A name that is already stable, such as "Berlin", leaves the loop after one extra read. The
      // limit of eight bounds the work; if it is reached, the last result is taken as it is.
      for (int pass = 0; pass < 8; ++pass) {
        std::string again = check_city(city);
        if (again == city) {
          break;
        }
        city = std::move(again);
      }
      s.openweather_cityname = std::move(city);
      // Digits that a comma or a dropped character kept apart ("1,1") then read back as a postal
      // code. That code is what the device would use after its next read, so it is the setting now.
      if (const std::string saved_as = check_plz(s.openweather_cityname); saved_as != "00001") {
        s.openweather_zip = saved_as;
        s.openweather_cityname.clear();
      }
    }
  }
  // Uses the same formula as `derive_config_values`, so the URL fits the setting even before the
  // next derivation. Keep both alike.
  s.url_outdoor = s.webserver_outdoor + std::string(outdoor_file);
}

void read_sensor_type(Settings& s, std::string_view text) {
  const int type = static_cast<int>(make_integer(text, 0, 99));
  // A number equal to the current type is accepted without a look at the list; a different one
  // must be listed or becomes 22. The list, not the range 0 to 99, decides which new types are
  // possible.
  if (type != s.dhtSensorTyp) {
    const bool known = std::find(sensor_list_type.begin(), sensor_list_type.end(), type) != sensor_list_type.end();
    s.dhtSensorTyp = known ? type : 22;
  }
}

// A postal code that reads as a whole number above 1 names the place itself; "00001" stands for
// "use the city name".
bool zip_names_place(std::string_view zip) {
  // Leading zeros are skipped before the comparison: "01067" leaves "1067" and names a place,
  // "00001" leaves "1" and does not, and "00000" has no digit other than zero and does not either.
  if (!all_digits(zip)) {
    return false;
  }
  const std::size_t first_digit = zip.find_first_not_of('0');
  return first_digit != std::string_view::npos && zip.substr(first_digit) != "1";
}

}  // namespace

// The range is checked before the subtraction, since number 0 would otherwise wrap to a huge
// index. The reference points into the constant table and stays valid for the whole run.
const SettingEntry& catalogue_entry(int nummer) {
  if (nummer < 1 || nummer > setting_count) {
    throw std::out_of_range("no setting " + std::to_string(nummer));
  }
  return config_catalogue[static_cast<std::size_t>(nummer - 1)];
}

// The name must match exactly, including case; an unknown name gives null, where `catalogue_entry`
// throws. The caller does not own the row.
const SettingEntry* find_catalogue_entry(std::string_view name) {
  const auto row = std::find_if(config_catalogue.begin(), config_catalogue.end(),
                                [&](const SettingEntry& e) { return e.name == name; });
  return row == config_catalogue.end() ? nullptr : &*row;
}

// Pads to three digits: 7 gives "config_variable_007".
std::string config_key(int nummer) { return fmt::format("config_variable_{:03}", nummer); }

// Changes only the given record and derives little beyond the setting itself, so call it on a
// copy, as inside `change_settings`, and follow it with `derive_config_values`. An unknown number
// throws before anything is changed.
void read_wert(Settings& s, int nummer, std::string_view text) {
  const SettingEntry& e = catalogue_entry(nummer);
  switch (nummer) {
    case nr_messdaten_tcp_port:
      read_messdaten_tcp_port(s, text);
      return;
    case nr_webserver_outdoor:
      read_webserver_outdoor(s, text);
      return;
    case nr_dhtSensorTyp:
      read_sensor_type(s, text);
      return;
    default:
      break;
  }
  switch (e.read_as) {
    case ReadAs::whole:
      s.*e.ganzzahl = static_cast<int>(
          make_integer(text, static_cast<std::int64_t>(e.minimum), static_cast<std::int64_t>(e.maximum)));
      break;
    case ReadAs::decimal:
      s.*e.dezimal = make_float(text, e.minimum, e.maximum);
      // From now on `wert_text` formats the number instead of repeating the default's text, even
      // if the value read equals the default.
      s.read_since_start[static_cast<std::size_t>(nummer - 1)] = true;
      break;
    case ReadAs::yes_no:
      s.*e.text = check_boolean(text);
      // Setting 56 has no twin here; reading it does not switch the verbose log, which happens in
      // `derive_config_values`.
      if (e.twin != nullptr) {
        s.*e.twin = s.*e.text == "ja";
      }
      break;
    case ReadAs::text:
      s.*e.text = e.sanitizer(text);
      break;
  }
}

// Gives the text from which `read_wert` can restore the setting. For setting 11 this is the value
// in force; the one that a hold wants saved comes from `power_setting_to_save`.
std::string wert_text(const Settings& s, int nummer) {
  const SettingEntry& e = catalogue_entry(nummer);
  if (nummer == nr_messdaten_tcp_port) {
    return s.messdaten_tcp_port > 1 ? std::to_string(s.messdaten_tcp_port) : s.openweather_countrycode;
  }
  if (nummer == nr_webserver_outdoor) {
    // The URL takes precedence, so a place still held in the record does not appear in the text
    // while a URL is set.
    if (!s.webserver_outdoor.empty()) {
      return s.webserver_outdoor;
    }
    return zip_names_place(s.openweather_zip) ? s.openweather_zip : s.openweather_cityname;
  }
  switch (e.read_as) {
    case ReadAs::whole:
      return std::to_string(s.*e.ganzzahl);
    case ReadAs::decimal: {
      const double value = s.*e.dezimal;
      // A value changed by a component without a read is written as what it is.
      if (!s.read_since_start[static_cast<std::size_t>(nummer - 1)] && parse_decimal(e.default_wert) == value) {
        // Both conditions matter: setting 19 untouched gives "4", but if a component set it to 5.5
        // without a read, the default's text would be wrong and the number is formatted instead.
        return std::string(e.default_wert);
      }
      // Two decimal places are kept, so finer digits of a value do not survive being written and
      // read again.
      return float_text(p_round(value, 2));
    }
    case ReadAs::yes_no:
    case ReadAs::text:
      return s.*e.text;
  }
  return {};
}

void set_default_config_positionen(Settings& s) {
  s.positionen = default_positionen();
  s.anzahl_config_variablen = setting_count;
}

// Not for use inside an `edit` of `change_settings`: the mutex lets the nested call through, but
// the outer call then publishes its older copy over the result. Use the overload with a record
// there.
void set_default_config_positionen() {
  change_settings([](Settings& s) { set_default_config_positionen(s); });
}

// Can be repeated at will, since each value is computed afresh from the stored fields. The verbose
// log switch takes effect at once for the whole process, even if `s` is a copy that has not been
// published.
void derive_config_values(Settings& s) {
  // Repeats what `read_wert` does for the twins, so that they also follow a yes/no text that was
  // assigned directly to its field.
  for (const SettingEntry& e : config_catalogue) {
    if (e.twin != nullptr) {
      s.*e.twin = s.*e.text == "ja";
    }
  }
  verboselog_schalten(s.verbose_log == "ja" || s.verbose_log_flag_override);

  int fields[3] = {0, 0, 0};
  std::string_view zeit = s.tailscale_remote_zeit;
  // Cuts one field off the front per round: "01:00:00" gives 1 and leaves "00:00", then 0 and
  // "00", then 0. Without a colon the whole remainder is the field, and later rounds read an empty
  // text.
  for (int& field : fields) {
    const std::size_t colon = zeit.find(':');
    field = static_cast<int>(make_integer(zeit.substr(0, colon), 0, 999999));
    zeit = colon == std::string_view::npos ? std::string_view() : zeit.substr(colon + 1);
  }
  s.tailscale_remotedauer_tage = fields[0];
  s.tailscale_remotedauer_stunden = fields[1];
  s.tailscale_remotedauer_minuten = fields[2];

  s.url_outdoor = s.webserver_outdoor + std::string(outdoor_file);
  s.leistungsaufnahme_entfeuchter_watt_html = float_text(static_cast<double>(s.leistungsaufnahme_entfeuchter_watt));

  // The root ends in "/" or is empty, as `check_url` leaves it, so names are appended without a
  // separator; an empty root gives relative links such as "damvexkern.php". The reference stays
  // valid because none of the assignments below touch `self_url_root`.
  const std::string& root = s.self_url_root;
  const auto graph = [&](std::string_view image) {
    return root + "damvex_grafik.php?image=" + std::string(image) + "&output=file&grafikanzahl=0";
  };
  s.self_html = root + "damvexkern.php";
  s.self_html_damvex_png = graph("damvex");
  s.self_html_temperatur_png = graph("temperatur");
  s.self_html_wasserdampf_png = graph("wasserdampf");
  s.self_html_leistung_png = graph("leistung");
  s.ProgrammErrLogFileLink = root + "damvex_logviewer.php?file=damvex_err.log";
  s.BootLogFileLink = root + "damvex_logviewer.php?file=bootlog.log";
}

}  // namespace damvex
