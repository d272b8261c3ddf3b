#include "app/config_read.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "app/minute_scheduler.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "foundation/device/version.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_status.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/config_sources.hpp"
#include "foundation/settings/public_address.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/settings/web_manifest.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "maintenance/program_update.hpp"
#include "network/network_status.hpp"
#include "network/ntp_configuration.hpp"
#include "network/wifi_administration.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

constexpr int nr_ntp_server_ip = 7;
constexpr int old_layout_entries = 59;

// ---- the older layout of schema 0 and 1

enum class OldReadAs {
  catalogue,  // the catalogue's Read as of the setting
  text,       // check_string
  whole,      // make_integer(minimum, maximum)
  decimal,    // make_float(minimum, maximum)
};
enum class Obsolete { none, zyklen, prozent, konstante };

struct OldEntry {
  int setting = 0;  // 0 for an obsolete value
  OldReadAs read_as = OldReadAs::catalogue;
  double minimum = 0;
  double maximum = 0;
  Obsolete obsolete = Obsolete::none;
};

constexpr std::array<OldEntry, old_layout_entries> old_layout() {
  std::array<OldEntry, old_layout_entries> rows{};
  std::size_t k = 0;
  const auto settings_from = [&](int first, int last) {
    for (int s = first; s <= last; ++s) {
      rows[k++] = OldEntry{s};
    }
  };
  settings_from(1, 4);
  rows[k++] = OldEntry{8};
  rows[k++] = OldEntry{9};
  rows[k++] = OldEntry{7, OldReadAs::text};
  settings_from(10, 23);
  settings_from(39, 40);
  rows[k++] = OldEntry{41, OldReadAs::text};
  settings_from(42, 43);
  settings_from(24, 31);
  rows[k++] = OldEntry{38};
  rows[k++] = OldEntry{55};
  rows[k++] = OldEntry{0, OldReadAs::whole, 1, 10, Obsolete::zyklen};
  rows[k++] = OldEntry{0, OldReadAs::decimal, 0.5, 0.95, Obsolete::prozent};
  rows[k++] = OldEntry{0, OldReadAs::decimal, 1, 10, Obsolete::konstante};
  rows[k++] = OldEntry{56};
  settings_from(32, 34);
  settings_from(36, 37);
  rows[k++] = OldEntry{54};
  settings_from(5, 6);
  rows[k++] = OldEntry{46};
  rows[k++] = OldEntry{47, OldReadAs::text};
  settings_from(48, 53);
  rows[k++] = OldEntry{35, OldReadAs::whole, 1, 99};
  rows[k++] = OldEntry{44};
  rows[k++] = OldEntry{45};
  return rows;
}
constexpr std::array<OldEntry, old_layout_entries> OLD_LAYOUT = old_layout();

constexpr bool old_layout_feeds_every_setting_once() {
  std::array<int, setting_count + 1> fed{};
  for (const OldEntry& e : OLD_LAYOUT) {
    if (e.setting < 0 || e.setting > setting_count || (e.setting == 0) != (e.obsolete != Obsolete::none)) {
      return false;
    }
    ++fed[static_cast<std::size_t>(e.setting)];
  }
  for (int s = 1; s <= setting_count; ++s) {
    if (fed[static_cast<std::size_t>(s)] != 1) {
      return false;
    }
  }
  return fed[0] == 3;
}
static_assert(old_layout_feeds_every_setting_once());

// ---- entries

// What an entry gives: none where a field is missing or empty.
struct EntryFields {
  std::optional<std::string> wert;
  std::optional<long long> position;
};

bool empty_field(const nlohmann::ordered_json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A number or a yes/no in `Wert` is taken by its JSON text ("55", "4.5", "true"); a list or an
// object reads as missing, with its journal line.
std::optional<std::string> wert_field(const nlohmann::ordered_json& entry, const std::string& source) {
  const auto wert = entry.find("Wert");
  if (wert == entry.end() || empty_field(*wert)) {
    return std::nullopt;
  }
  if (wert->is_string()) {
    return wert->get<std::string>();
  }
  if (wert->is_number() || wert->is_boolean()) {
    return json_text(*wert, {.indent = std::nullopt});
  }
  report_json_member_type(source, "Wert", "Text");
  return std::nullopt;
}

// The entries 1 to `count` of the `config` object; an entry that is no object, or whose position
// is no whole number, is recorded in the error log once and gives none at all.
std::vector<EntryFields> read_entries(const nlohmann::ordered_json& config, int count, const std::string& path,
                                      CallerTag caller) {
  std::vector<EntryFields> entries(static_cast<std::size_t>(count) + 1);
  for (int n = 1; n <= count; ++n) {
    const std::string key = config_key(n);
    const auto entry = config.find(key);
    if (entry == config.end()) {
      continue;
    }
    run_logged(caller, [&] {
      if (!entry->is_object()) {
        throw Error("Konfigurationseintrag " + key + " ist kein Objekt");
      }
      EntryFields fields{wert_field(*entry, path + " " + key), std::nullopt};
      const auto position = entry->find("Position");
      if (position != entry->end() && !empty_field(*position)) {
        fields.position = json_whole_number(*position);
        if (!fields.position) {
          throw Error("Position von Konfigurationseintrag " + key + " ist keine Ganzzahl");
        }
      }
      entries[static_cast<std::size_t>(n)] = std::move(fields);
    });
  }
  return entries;
}

int as_position(long long p) { return static_cast<int>(std::clamp<long long>(p, INT_MIN, INT_MAX)); }

// Every position 1 to 56 held by one of the entries 1 to 56 (a missing position counts as 1).
bool check_positions(const std::vector<EntryFields>& entries, CallerTag caller) {
  std::array<bool, setting_count + 1> held{};
  for (int n = 1; n <= setting_count; ++n) {
    const long long p = entries[static_cast<std::size_t>(n)].position.value_or(1);
    if (p > setting_count) {
      attach_verboselog("Logikpruefung der Positionen: Fehler - Position " + std::to_string(p) + " out of range",
                        caller);
      return false;
    }
    if (p >= 1) {
      held[static_cast<std::size_t>(p)] = true;
    }
  }
  for (int p = 1; p <= setting_count; ++p) {
    if (!held[static_cast<std::size_t>(p)]) {
      attach_verboselog("Logikpruefung der Positionen: Fehler - Positoin " + std::to_string(p) + " fehlt", caller);
      return false;
    }
  }
  attach_verboselog("Logikpruefung der Positionen: erfolgreich", caller);
  return true;
}

// ---- one read

class ConfigRead {
 public:
  explicit ConfigRead(bool migration)
      : migration_(migration),
        caller_{migration ? "read_json_config_schema_v1" : "read_json_config"},
        start_(programmstart) {}

  void run();

 private:
  void raise(int level) { level_ = std::max(level_, level); }
  void raise(int level, std::string mailtext) {
    level_ = std::max(level_, level);
    mailtext_ = std::move(mailtext);
  }
  void verbose(std::string_view text) const { attach_verboselog(text, caller_); }
  // Boot log; at start-up also the journal.
  void boot_and_journal(const std::string& text) const {
    attach_bootlog(text);
    if (start_) {
      journalctl_log(text);
    }
  }

  void without_source();
  void keep_or_end_power_hold(const std::optional<PowerSettingHeld>& held);
  void from_document(const ConfigSource& source);
  void repair_differing_values(const nlohmann::ordered_json& document);
  void read_values(const std::vector<EntryFields>& entries);
  void read_old_values(const std::vector<EntryFields>& entries);
  void read_setting(int nummer, const std::optional<std::string>& wert);
  bool check_humidity_pair();
  void take_geolocation_place();
  void apply_host_name();
  void apply_ntp_server();
  void save();

  const bool migration_;
  const CallerTag caller_;
  const bool start_;
  Settings w_;
  std::string pending_ntp_server_;
  bool from_web_ = false;
  bool sensor_type_changed_ = false;
  std::vector<std::string> manifest_titles_;
  int level_ = 0;
  std::string mailtext_;
};

void ConfigRead::run() {
  w_ = *settings();
  const int watt_before = w_.leistungsaufnahme_entfeuchter_watt;
  const std::optional<PowerSettingHeld> power_held = power_setting_held(watt_before);
  pending_ntp_server_ = w_.ntp_server_ip;
  if (migration_) {
    alte_layoutwerte_zuruecksetzen();
  }

  const ConfigSource source = ensure_config_has_meta_schema(config_read_candidates(), ConfigFileNameJson());
  from_web_ = source.document && source.path == ConfigFileNameJson_tmp();
  konfigquelle_vermerken(from_web_);
  if (source.document) {
    from_document(source);
  } else {
    without_source();
  }
  keep_or_end_power_hold(power_held);

  if (!std::filesystem::exists(dateiname_manifest_json())) {
    manifest_titles_.push_back(w_.geraetename_html);
  }
  apply_host_name();
  apply_ntp_server();

  change_settings([&](Settings& s) { s = w_; });
  if (sensor_type_changed_) {
    sensortyp_wechsel_vormerken();
  }
  // Written once the new settings stand, since the manifest links to the device's own page.
  for (const std::string& title : manifest_titles_) {
    create_manifest_json(title);
  }

  if (source.document && level_ == 0) {
    repair_differing_values(*source.document);
  }
  if (from_web_) {
    if (!migration_) {
      verbose("neue Konfig-Werte wurden über Webseite empfangen");
    }
    raise(2, "neue Konfig-Werte wurden über Webseite empfangen");
  }
  // A migrated document is saved without mail, whatever else happened to it.
  if (migration_ && source.document && config_schema_veraltet.load()) {
    level_ = 1;
  }
  lesebefund_festlegen(level_, mailtext_);
  save();
  if (!start_ && w_.leistungsaufnahme_entfeuchter_watt != watt_before &&
      (watt_before == leistung_ble_watt || w_.leistungsaufnahme_entfeuchter_watt == leistung_ble_watt)) {
    attach_bootlog(watt_before == leistung_ble_watt
                       ? "die Bluetoothkonfiguration wurde deaktiviert - bitte System neu starten"
                       : "die Bluetoothkonfiguration wurde aktiviert - bitte System neu starten");
    if (!restart_request_pending()) {
      append_copyright_html(config_reboot_link_html);
      neustart_nach_geraetemoduswechsel_anfordern();
    }
  }
}

void ConfigRead::without_source() {
  take_geolocation_place();
  pending_ntp_server_ = ntp_server_ip_default;
  dateistand_festlegen(false, false);
  if (start_) {
    vorherige_programmversion_festhalten("");
  }
  derive_config_values(w_);
  verbose("keine gültige Config-Datei ermittelt");
  attach_bootlog("Config-Datei neu erstellt");
  raise(2, "keine g&uuml;ltige Konfigurationsdatenbank ermittelt");
}

// While the plugs' 175 holds in memory, the file keeps plug mode's 6000, and the settings page
// sends back what the file holds: a read of that value, from the file or from a page edit that
// changed something else, is the hold's own and leaves 175 in force, with no change of mode. Any
// other value of the page is the owner's, also the very 175 held: it is what this read saves.
void ConfigRead::keep_or_end_power_hold(const std::optional<PowerSettingHeld>& held) {
  if (held && w_.leistungsaufnahme_entfeuchter_watt == held->saved) {
    w_.leistungsaufnahme_entfeuchter_watt = held->in_memory;
    derive_config_values(w_);
  } else if (from_web_) {
    hold_power_setting_in_memory(std::nullopt);
  }
}

void ConfigRead::from_document(const ConfigSource& source) {
  const nlohmann::ordered_json& document = *source.document;
  const int schema = document_layout_schema(document);
  const std::string program_version = document_program_version(document);
  const bool schema_old = schema < config_schema_version;
  const bool program_other = program_version != version;
  dateistand_festlegen(schema_old, program_other);
  if (start_) {
    vorherige_programmversion_festhalten(program_version);
  }
  const std::string schemas = "Datei schema_version=" + std::to_string(schema) +
                              ", Programm schema_version=" + std::to_string(config_schema_version);
  if (schema_old) {
    const std::string line = "Konfig-Schema nicht aktuell: " + schemas + " -> Konfig wird konvertiert";
    attach_bootlog(line);
    verbose(line);
  } else {
    verbose("Konfig-Schema OK: " + schemas + " -> OK");
  }
  if (program_other) {
    attach_bootlog("Konfiguration stammt aus Programmversion \"" +
                   (program_version.empty() ? std::string("unbekannt") : program_version) + "\", aktuell ist \"" +
                   version + "\" -> Konfig wird mit den aktuellen Programmvorgaben synchronisiert");
  }

  std::string outcome;
  try {
    const nlohmann::ordered_json& config = document.at("config");
    const std::vector<EntryFields> entries =
        read_entries(config, migration_ ? old_layout_entries : setting_count, source.path, caller_);
    if (migration_) {
      read_old_values(entries);
    } else {
      read_values(entries);
    }
    derive_config_values(w_);
    bool repaired = check_humidity_pair();
    if (config.size() != static_cast<std::size_t>(setting_count)) {
      raise(1);
      repaired = true;
    }
    // A document of the current layout whose `_meta` was missing or damaged keeps its values;
    // its `_meta` is written whole again.
    if (!schema_old && (source.completed || !document_meta_current(document))) {
      raise(1);
    }
    // Taken from the previous file, the settings need a settings file again, which the settings
    // page reads.
    if (source.path == ConfigFileNameJson_bak()) {
      raise(1);
    }
    if (migration_) {
      if (!check_positions(entries, caller_)) {
        repaired = true;
        raise(1);
      }
    }
    if (schema_old) {
      verbose("Migration der Konfigurationsdatei auf neues Schema");
      set_default_config_positionen(w_);
      raise(1);
    }
    if (!migration_) {
      if (program_other || !check_positions(entries, caller_)) {
        set_default_config_positionen(w_);
        raise(1);
      }
      outcome = level_ == 1 ? "korrigiere Config-Datei nach Pruefung" : "Config-Datei eingelesen";
    } else {
      outcome = repaired ? "Config-Datei nach Logikpruefung neu geschrieben" : "Config-Datei eingelesen";
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception(caller_);
    take_geolocation_place();
    if (!migration_) {
      verbose("unbekannter Fehler beim Einlesen der Config-Datei");
    }
    raise(2, "Konfigurationsdatenbank nach Defekt neu erstellt");
    outcome = "Config-Datei nach Fehler neu erstellt";
    run_logged(caller_, [&] {
      derive_config_values(w_);
    });
  }
  if (!migration_) {
    verbose(outcome);
  }
  attach_bootlog(outcome);
}

void ConfigRead::read_values(const std::vector<EntryFields>& entries) {
  for (int n = 1; n <= setting_count; ++n) {
    w_.position(n) = as_position(entries[static_cast<std::size_t>(n)].position.value_or(n));
  }
  for (int n = 1; n <= setting_count; ++n) {
    read_setting(n, entries[static_cast<std::size_t>(n)].wert);
  }
}

void ConfigRead::read_old_values(const std::vector<EntryFields>& entries) {
  for (int k = 1; k <= old_layout_entries; ++k) {
    const OldEntry& row = OLD_LAYOUT[static_cast<std::size_t>(k - 1)];
    if (row.setting != 0) {
      w_.position(row.setting) = as_position(entries[static_cast<std::size_t>(k)].position.value_or(row.setting));
    }
  }
  for (int k = 1; k <= old_layout_entries; ++k) {
    const OldEntry& row = OLD_LAYOUT[static_cast<std::size_t>(k - 1)];
    const std::optional<std::string>& wert = entries[static_cast<std::size_t>(k)].wert;
    switch (row.obsolete) {
      case Obsolete::zyklen:
        min_entfeuchtungszyklen_uebernehmen(static_cast<int>(make_integer(
            wert.value_or(std::to_string(min_entfeuchtungszyklen.load())), static_cast<std::int64_t>(row.minimum),
            static_cast<std::int64_t>(row.maximum))));
        continue;
      case Obsolete::prozent:
        prozent_auswertung_entfeuchtungszyklen_uebernehmen(make_float(
            wert.value_or(float_text(prozent_auswertung_entfeuchtungszyklen.load())), row.minimum, row.maximum));
        continue;
      case Obsolete::konstante:
        feuchtigkeitseintragskonstante_uebernehmen(
            make_float(wert.value_or(float_text(feuchtigkeitseintragskonstante.load())), row.minimum, row.maximum));
        continue;
      case Obsolete::none:
        break;
    }
    const SettingEntry& setting = catalogue_entry(row.setting);
    switch (row.read_as) {
      case OldReadAs::catalogue:
        read_setting(row.setting, wert);
        break;
      case OldReadAs::text:
        if (row.setting == nr_ntp_server_ip) {
          pending_ntp_server_ = check_string(wert.value_or(w_.ntp_server_ip));
        } else {
          w_.*setting.text = check_string(wert.value_or(w_.*setting.text));
        }
        break;
      case OldReadAs::whole:
        w_.*setting.ganzzahl = static_cast<int>(make_integer(wert.value_or(std::to_string(w_.*setting.ganzzahl)),
                                                             static_cast<std::int64_t>(row.minimum),
                                                             static_cast<std::int64_t>(row.maximum)));
        break;
      case OldReadAs::decimal:
        break;
    }
  }
}

// A value that the read clamped, cut or otherwise repaired would run in the device while the
// settings page shows the stored one: the file is saved again (without mail) when the document
// that the save builds differs in any `Wert` from the one read. The whole document is compared,
// not each value with its text, so that the settings written in their own form (008, 009, 054)
// and entries left empty are saved once and not at every start.
void ConfigRead::repair_differing_values(const nlohmann::ordered_json& document) {
  const nlohmann::ordered_json& read = document_entries(document);
  const nlohmann::ordered_json built = config_document(w_, "")["config"];
  for (const auto& [key, entry] : built.items()) {
    const auto stored = read.find(key);
    const bool same = stored != read.end() && stored->is_object() && stored->contains("Wert") &&
                      stored->at("Wert") == entry.at("Wert");
    if (!same) {
      raise(1);
      return;
    }
  }
}

// One setting from its entry's value; an entry without one keeps the current value, read again.
void ConfigRead::read_setting(int nummer, const std::optional<std::string>& wert) {
  if (nummer == nr_ntp_server_ip) {
    pending_ntp_server_ = catalogue_entry(nummer).sanitizer(wert.value_or(w_.ntp_server_ip));
    return;
  }
  const std::string text = wert ? *wert : wert_text(w_, nummer);
  // Another type asked for restarts the sensor threads, also one that falls back to 22.
  if (nummer == nr_dhtSensorTyp && !start_ && make_integer(text, 0, 99) != w_.dhtSensorTyp) {
    sensor_type_changed_ = true;
  }
  read_wert(w_, nummer, text);
}

// The switch-off humidity below the switch-on humidity, and not below 30 %; true when repaired.
bool ConfigRead::check_humidity_pair() {
  bool repaired = false;
  if (w_.minimale_luftfeuchtigkeit >= w_.maximale_luftfeuchtigkeit) {
    w_.minimale_luftfeuchtigkeit = w_.maximale_luftfeuchtigkeit - 10;
    raise(1);
    repaired = true;
  }
  if (w_.minimale_luftfeuchtigkeit < 30) {
    w_.maximale_luftfeuchtigkeit = 40;
    w_.minimale_luftfeuchtigkeit = 30;
    raise(1);
    repaired = true;
  }
  return repaired;
}

// The OpenWeather place from the start-up's geolocation, when it found one. The services' answers
// go through the place's own sanitizers, as every value of the settings file does.
void ConfigRead::take_geolocation_place() {
  if (!ip2location_abfrage.load()) {
    return;
  }
  w_.openweather_countrycode = check_countrycode(ip2location_countrycode.get());
  w_.openweather_zip = check_plz(ip2location_zip.get());
  w_.openweather_cityname = check_city(ip2location_cityname.get());
}

void ConfigRead::apply_host_name() {
  try {
    const std::string wanted = check_hostname(w_.self_url_root);
    boot_and_journal("pruefe Hostnamensaenderung auf '" + wanted + "'");
    if (wanted == get_current_hostname(hostname_default)) {
      return;
    }
    boot_and_journal("der Hostname wird in " + wanted + " geaendert");
    if (change_hostname(wanted)) {
      boot_and_journal("bitte System neu starten");
      if (!restart_request_pending()) {
        append_copyright_html(config_reboot_link_html);
        neustart_nach_hostnamenaenderung_anfordern();
      }
    }
    manifest_titles_.push_back(wanted);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception(caller_);
  }
}

void ConfigRead::apply_ntp_server() {
  if (start_) {
    // The start-up sets up time synchronisation itself, later.
    w_.ntp_server_ip = pending_ntp_server_;
    return;
  }
  const std::string old_server = w_.ntp_server_ip;
  const std::string& new_server = pending_ntp_server_;
  if (new_server == old_server) {
    return;
  }
  attach_bootlog("pruefe Zeitserveraenderung von '" + old_server + "' auf '" + new_server + "'");
  NtpSyncResult result;
  {
    // The set-up may take minutes; the system watchdog must not take the still main loop for hung.
    MainWatchdogBlockScope block("NTP Einrichtung");
    result = configure_ntp_with_fallbacks(new_server, gateway_ip.get(), ntp_server_ip_default);
  }
  // As at the start: when no server answered, the internal clock stands in for this run only and
  // the owner's choice stays, also in place of a "localhost" that stood before, so that the hourly
  // check and the next start ask the owner's server again.
  const std::string chosen = ntp_server_setting_after(new_server, result);
  if (chosen == new_server && result.chosen_server != new_server) {
    const std::string line = "kein Zeitserver erreichbar: der Zeitserver '" + new_server +
                             "' bleibt eingestellt; bis er antwortet, dient die interne Uhr als Zeitquelle";
    if (!migration_) {
      verbose(line);
    }
    attach_bootlog(line);
    w_.ntp_server_ip = chosen;
  } else if (chosen == new_server) {
    attach_bootlog("die NTP-Zeitserverkonfiguration ist erfolgreich von '" + old_server + "' auf '" + chosen +
                   "' geaendert worden");
    w_.ntp_server_ip = chosen;
  } else if (chosen == old_server) {
    attach_bootlog("die NTP-Zeitserverkonfiguration konnte NICHT auf '" + new_server +
                   "' geaendert werden. Unveränderter Zeitserver: '" + chosen + "'");
  } else {
    const std::string line = "die NTP-Zeitserverkonfiguration konnte nicht auf '" + new_server + "' geaendert werden.";
    if (!migration_) {
      verbose(line);
    }
    attach_bootlog(line);
    attach_bootlog("der alte Zeitserver '" + old_server + "' ist auf Zeitserver '" + chosen + "' geändert worden.");
    w_.ntp_server_ip = chosen;
    if (!migration_ || !from_web_) {
      raise(1);
    }
  }
}

void ConfigRead::save() {
  if (level_ == 1) {
    if (!migration_) {
      verbose("schreibe Konfig Datei ohne Mail");
    }
    write_json_config("nomail");
    // Puts the mail status file of the settings page back in place, unchanged.
    const MailStatus status = last_realtime_mailstatus();
    set_realtime_mailstatus(status.kategorie, status.browsertext);
  } else if (level_ == 2) {
    if (!migration_) {
      verbose("schreibe Konfig Datei mit Mail '" + mailtext_ + "'");
    }
    write_json_config("mail", mailtext_);
  }
}

}  // namespace

void read_json_config() {
  std::lock_guard lock(settings_mutex());
  ConfigRead(false).run();
}

void read_json_config_schema_v1() {
  std::lock_guard lock(settings_mutex());
  ConfigRead(true).run();
}

void get_config() {
  std::lock_guard lock(settings_mutex());
  convert_config_from_csv_to_json();
  journalctl_log("");
  journalctl_log("vorhandene Stammdaten einlesen");
  set_default_config_positionen();
  const ConfigSchemaProbe probe = check_json_config_schema();
  if (probe.path && probe.schema_version < config_schema_version) {
    const std::filesystem::path probed(*probe.path);
    const std::string copy = (probed.parent_path() / (probed.stem().string() + "_v" +
                                                      std::to_string(probe.schema_version) + ".bak"))
                                 .string();
    if (const CommandResult r = copy_config_file(*probe.path, copy); r.rc != 0) {
      attach_verboselog("Sicherungskopie " + copy + " nicht angelegt: " + r.err);
    }
  }
  if (probe.schema_version < config_schema_version) {
    read_json_config_schema_v1();
  } else {
    read_json_config();
  }
  journalctl_log("Konfiguration eingelesen");
}

}  // namespace damvex
