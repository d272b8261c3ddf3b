#include "plugs/plug_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/front_end_files.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/sem6000_connection.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// Log lines name the files by their device paths, so that they read the same in a test.
constexpr std::string_view device_file_device_path = "/var/www/html/damvex_sem6000_json.dat";
constexpr std::string_view legacy_list_device_path = "/var/www/html/sem6000.dev";
constexpr std::string_view legacy_bak_device_path = "/var/www/html/sem6000.dev.bak";
constexpr std::string_view writer_prefix = "[writefile_sem6000]: ";
constexpr std::string_view convert_prefix = "[convert_sem6000_legacy_to_json]: ";
// The device file holds every PIN in clear: only its owner, the web server's user, and root's
// group may read it, from the first byte on.
constexpr mode_t device_file_mode = 0640;
// The default of setting 11, which the power takes back when no plug is configured.
constexpr int leistung_ohne_plugs_watt = 175;
// 6 x 9999: below it every remainder modulo 9999 is equally likely.
constexpr unsigned pin_draw_limit = 59994;
// A source that keeps giving values above the limit is taken as failing rather than waited for
// (the chance of a real one doing so is far below 1e-60).
constexpr int pin_draws_at_most = 64;
// What a log line shows of an address that is none.
constexpr std::size_t refused_address_shown_chars = 40;
// The names by which the journal's lines name the two JSON files.
constexpr std::string_view device_file_source = "damvex_sem6000_json.dat";
constexpr std::string_view webconfig_source = "damvex_sem6000_json_webconfig.dat";

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A member the registry reads as a whole number: a number (truncated towards zero) or a text that
// holds one; none for a null, a number out of range and a text that holds none. A member of any
// other type is named in the journal.
std::optional<int> plug_whole_number(const Json& value, std::string_view key, std::string_view source) {
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto v = value.get<std::int64_t>();
    return v >= lo && v <= hi ? std::optional<int>(static_cast<int>(v)) : std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(hi) ? std::optional<int>(static_cast<int>(v)) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double t = std::trunc(value.get<double>());
    return std::isfinite(t) && t >= lo && t <= hi ? std::optional<int>(static_cast<int>(t)) : std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
    }
    int v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      return v;
    }
    return std::nullopt;
  }
  if (!value.is_null()) {
    report_json_member_type(source, key, "ganze Zahl");
  }
  return std::nullopt;
}

// The same for a real number; not finite gives none.
std::optional<double> real_number(const Json& value, std::string_view key, std::string_view source) {
  std::optional<double> v;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    std::string text = trim(value.get<std::string>());
    if (!text.empty() && text.front() == '+') {
      text.erase(0, 1);
    }
    v = parse_decimal(text);
  } else if (!value.is_null()) {
    report_json_member_type(source, key, "Zahl");
  }
  if (v && !std::isfinite(*v)) {
    return std::nullopt;
  }
  return v;
}

// The log form of an address that is none: the verbose log lies in the web root, so nothing of it
// may read as markup or code there either.
std::string refused_address_for_log(std::string_view address) {
  return html_escape(_plug_text_for_log(utf8_prefix(address, refused_address_shown_chars)));
}

std::optional<BleDeviceInfo> record_of(const Json& entry, std::string_view source) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const std::string address = to_upper(trim(json_text_of(entry, "address", source).value_or("")));
  if (address.empty()) {
    return std::nullopt;
  }
  // Addresses reach the progress page, which is PHP, and every log: only an address counts.
  if (!is_bluetooth_address(address)) {
    attach_verboselog(std::string(source) + ": Eintrag ohne gueltige MAC-Adresse '" +
                      refused_address_for_log(address) + "' verworfen");
    return std::nullopt;
  }
  BleDeviceInfo plug;
  plug.address = address;
  plug.pin = trim(json_text_of(entry, "pin", source).value_or(""));
  if (plug.pin.empty()) {
    plug.pin = SEM6000_FACTORY_PIN();
  }
  plug.name = json_text_of(entry, "name", source).value_or("");
  plug.comment = json_text_of(entry, "comment", source).value_or("");
  plug.action = json_text_of(entry, "action", source).value_or("");
  if (const auto it = entry.find("rssi"); it != entry.end()) {
    plug.rssi = plug_whole_number(*it, "rssi", source);
  }
  if (const auto it = entry.find("distance_m"); it != entry.end()) {
    plug.distance_m = real_number(*it, "distance_m", source);
  }
  return plug;
}

bool holds_a_role_array(const Json& document) {
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    const auto it = document.find(role.file_key);
    if (it != document.end() && it->is_array()) {
      return true;
    }
  }
  return false;
}

std::size_t plug_count(const Sem6000RoleLists& lists) {
  std::size_t n = 0;
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    n += lists.of(role.role).size();
  }
  return n;
}

// A device file that is no JSON object still reads as no plug, but it may be the only record of
// the plugs' PINs: the next write would replace it, so a copy of it stays, and the logs say so
// without quoting it (it holds PINs).
void keep_broken_device_file(const std::string& path) {
  const std::string line = "[readfile_sem6000]: Geraetedatei " + std::string(device_file_device_path) +
                           " ist kein JSON-Objekt; gelesen als keine Geraete, Kopie in " +
                           std::string(device_file_device_path) + ".defekt";
  // The error log's record writes the verbose line too.
  try {
    throw Error(line);
  } catch (const Error&) {
    attach_exception();
  }
  const std::string copy = dateiname_sem6000_liste_json_defekt();
  delete_file(copy);
  if (const CommandResult r = copy_file(path, copy); r.rc != 0) {
    attach_verboselog("[readfile_sem6000]: Kopie nach .defekt fehlgeschlagen: " + r.err);
    return;
  }
  if (const int err = set_file_mode(copy, device_file_mode); err != 0) {
    attach_verboselog("[readfile_sem6000]: Modus der Kopie nicht gesetzt: " + std::string(std::strerror(err)));
  }
}

// The file steps of the atomic JSON writer, with the owner set on the temporary file, so that the
// device file is whole and the web server's at every moment, and a failed replace leaves the old
// one in place.
void replace_device_file(const Sem6000RoleLists& lists) {
  const std::string path = dateiname_sem6000_liste_json();
  const std::string tmp = write_temporary_beside(path, _sem6000_device_file_text(lists), device_file_mode);
  if (const CommandResult owner = chown_file("www-data", tmp); owner.rc != 0) {
    attach_verboselog(std::string(writer_prefix) + "chown www-data fehlgeschlagen fuer " +
                      std::string(device_file_device_path) + " (temporaere Datei): " + owner.err);
  }
  const CommandResult r = os_replace_file(tmp, path);
  if (r.rc != 0) {
    remove_temporary(tmp);
    throw Error("Geraetedatei nicht ersetzt: " + r.err, r.rc);
  }
  if (const std::optional<std::string> error = sync_directory(webserver_dateipfad())) {
    attach_verboselog(std::string(writer_prefix) + "Warnung: directory fsync fehlgeschlagen: " + *error);
  }
}

}  // namespace

std::string dateiname_sem6000_liste() { return root_path(legacy_list_device_path); }
std::string dateiname_sem6000_liste_bak() { return root_path(legacy_bak_device_path); }
std::string dateiname_sem6000_liste_json() { return root_path(device_file_device_path); }
std::string dateiname_sem6000_liste_json_defekt() { return root_path("/var/www/html/damvex_sem6000_json.dat.defekt"); }
std::string dateiname_sem6000_liste_webconfig() { return root_path("/var/www/html/damvex_sem6000_json_webconfig.dat"); }

bool is_bluetooth_address(std::string_view text) {
  // Six pairs of hex digits joined by colons: 17 characters.
  if (text.size() != 17) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2 ? text[i] != ':' : !is_hex_digit(text[i])) {
      return false;
    }
  }
  return true;
}

Sem6000RoleLists _sem6000_lists_from_json(const Json& document, std::string_view source) {
  Sem6000RoleLists lists;
  if (!document.is_object()) {
    return lists;
  }
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    const Json* entries = json_array_of(document, role.file_key, source);
    if (entries == nullptr) {
      continue;
    }
    for (const Json& entry : *entries) {
      if (std::optional<BleDeviceInfo> plug = record_of(entry, source)) {
        lists.of(role.role).push_back(std::move(*plug));
      }
    }
  }
  return lists;
}

Sem6000DeviceFile readfile_sem6000() {
  const std::string path = dateiname_sem6000_liste_json();
  if (!entry_exists(path)) {
    return {};
  }
  try {
    std::string error;
    const std::optional<std::string> text = read_file_text(path, &error);
    if (!text) {
      throw Error("Geraetedatei " + path + " nicht lesbar: " + error);
    }
    Json document;
    try {
      document = parse_json(*text);
    } catch (const std::exception&) {
      document = nullptr;
    }
    if (!document.is_object()) {
      keep_broken_device_file(path);
      return {};
    }
    return _sem6000_lists_from_json(document, device_file_source);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return {};
  }
}

std::optional<Sem6000RoleLists> read_sem6000_webconfig_order(std::string& reason) {
  const std::string path = dateiname_sem6000_liste_webconfig();
  if (!entry_exists(path)) {
    reason = "keine Datei";
    return std::nullopt;
  }
  const std::optional<std::string> text = read_front_end_file(path, reason);
  if (!text) {
    return std::nullopt;
  }
  Json document;
  try {
    document = parse_json(*text);
  } catch (const nlohmann::json::parse_error& e) {
    reason = "kein JSON (Byte " + std::to_string(e.byte) + ")";
    return std::nullopt;
  } catch (const std::exception&) {
    reason = "kein JSON";
    return std::nullopt;
  }
  if (!document.is_object()) {
    reason = "kein JSON-Objekt";
    return std::nullopt;
  }
  if (!holds_a_role_array(document)) {
    reason = "keine Geraeteliste";
    return std::nullopt;
  }
  return _sem6000_lists_from_json(document, webconfig_source);
}

Sem6000RoleLists readfile_sem6000_webconfig() {
  std::string reason;
  std::optional<Sem6000RoleLists> lists = read_sem6000_webconfig_order(reason);
  return lists ? std::move(*lists) : Sem6000RoleLists{};
}

std::string _sem6000_device_file_text(const Sem6000RoleLists& lists) {
  Json document = Json::object();
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    Json entries = Json::array();
    for (const BleDeviceInfo& plug : lists.of(role.role)) {
      Json entry = Json::object();
      entry["address"] = to_upper(trim(plug.address));
      const std::string pin = trim(plug.pin);
      entry["pin"] = pin.empty() ? SEM6000_FACTORY_PIN() : pin;
      entry["name"] = trim(plug.name);
      entry["rssi"] = plug.rssi ? Json(*plug.rssi) : Json(nullptr);
      entry["distance_m"] =
          plug.distance_m && std::isfinite(*plug.distance_m) ? Json(*plug.distance_m) : Json(nullptr);
      entry["comment"] = plug.comment;
      entries.push_back(std::move(entry));
    }
    document[std::string(role.file_key)] = std::move(entries);
  }
  return json_text(document, JsonFormat{.indent = 2});
}

void writefile_sem6000(const Sem6000RoleLists& lists) {
  const std::string path = dateiname_sem6000_liste_json();
  attach_verboselog(std::string(writer_prefix) + "schreibe Gerätestand – active_tp=" +
                    std::to_string(lists.active_tp.size()) + ", active=" + std::to_string(lists.active.size()) +
                    ", passive=" + std::to_string(lists.passive.size()) +
                    ", nocommunication=" + std::to_string(lists.nocommunication.size()) +
                    ", gesamt=" + std::to_string(plug_count(lists)));
  if (plug_count(lists) == 0) {
    delete_file(path);
    attach_verboselog(std::string(writer_prefix) + "keine Geräte – JSON-Datei gelöscht.");
    return;
  }
  replace_device_file(lists);
  attach_verboselog(std::string(writer_prefix) + "JSON-Datei " + std::string(device_file_device_path) +
                    " erfolgreich aktualisiert.");
}

void writefile_sem6000(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard,
                       const std::vector<BleDeviceInfo>& passive, const std::vector<BleDeviceInfo>& nocommunication) {
  writefile_sem6000(Sem6000RoleLists{tp, standard, passive, nocommunication});
}

std::string _format_sem6000_device(const BleDeviceInfo& plug, std::string_view role_text) {
  const std::string distance =
      plug.distance_m && std::isfinite(*plug.distance_m) ? fixed_decimals(*plug.distance_m, 1) : "n/a";
  std::string text = "[MAC:" + _plug_text_for_log(plug.address) + ", Entfernung:" + distance + "m, '" +
                     _plug_text_for_log(plug.comment) + "']";
  if (!role_text.empty()) {
    text += " {" + std::string(role_text) + "}";
  }
  return text;
}

std::string _format_device_list(const std::vector<BleDeviceInfo>& plugs, std::string_view role_text) {
  if (plugs.empty()) {
    return "keine";
  }
  std::vector<std::string> parts;
  for (const BleDeviceInfo& plug : plugs) {
    parts.push_back(_format_sem6000_device(plug, role_text));
  }
  return join(parts, ", ");
}

std::optional<std::string> _new_random_pin() {
  for (int draw = 0; draw < pin_draws_at_most; ++draw) {
    std::array<std::uint8_t, 2> bytes{};
    if (!platform().random_source.fill(bytes)) {
      return std::nullopt;
    }
    const unsigned value = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
    if (value < pin_draw_limit) {
      return fmt::format("{:04d}", value % 9999 + 1);
    }
  }
  return std::nullopt;
}

void _handle_sem6000_config_result(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard) {
  steckdosenrollen_setzen(!tp.empty(), !standard.empty());
  const bool any = !tp.empty() || !standard.empty();
  std::lock_guard lock(settings_mutex());
  const int before = settings()->leistungsaufnahme_entfeuchter_watt;
  if (any) {
    // While the plugs' 175 holds in memory, the file keeps plug mode already.
    const bool saved_as_plug_mode = before == leistung_ble_watt || power_setting_held(before).has_value();
    change_settings([](Settings& s) {
      s.leistungsaufnahme_entfeuchter_watt = leistung_ble_watt;
      derive_config_values(s);
    });
    hold_power_setting_in_memory(std::nullopt);
    // The plug set is in force from now on, so the file must say so: otherwise the next settings
    // read takes the old power from it and ends plug mode, and the next start measures no plug.
    if (!saved_as_plug_mode) {
      write_json_config();
    }
  } else if (before == leistung_ble_watt) {
    // The 175 of a device whose plugs all left their roles holds in memory only: a save by anyone
    // keeps plug mode in the file, so that the next start looks for the plugs again.
    change_settings([](Settings& s) {
      s.leistungsaufnahme_entfeuchter_watt = leistung_ohne_plugs_watt;
      derive_config_values(s);
    });
    hold_power_setting_in_memory(PowerSettingHeld{leistung_ohne_plugs_watt, leistung_ble_watt});
  }
  // A search that finds nothing on a device that was not in plug mode leaves its power alone: a
  // fixed power stays that power, and a room monitor must not turn into a 175 W dehumidifier.
  if (!any) {
    return;
  }
  std::vector<std::string> parts;
  for (const BleDeviceInfo& plug : tp) {
    parts.push_back(_format_sem6000_device(plug, "Taupunktzusatz"));
  }
  for (const BleDeviceInfo& plug : standard) {
    parts.push_back(_format_sem6000_device(plug, "Standard"));
  }
  attach_bootlog(std::string("benutze externe") + (parts.size() == 1 ? "n Bluetooth Sensor " : " Bluetooth Sensoren ") +
                 join(parts, ", ") + " zur Ueberwachung und Leistungsmessung");
}

std::string _plug_text_for_log(std::string_view text) { return _name_for_log(text, ' '); }

std::pair<std::string, std::string> _dev_key(const BleDeviceInfo& plug) {
  const std::string pin = trim(plug.pin);
  return {to_upper(trim(plug.address)), pin.empty() ? SEM6000_FACTORY_PIN() : pin};
}

bool _append_unique_device(std::vector<BleDeviceInfo>& list, const BleDeviceInfo* plug) {
  if (plug == nullptr) {
    return false;
  }
  const auto key = _dev_key(*plug);
  if (std::any_of(list.begin(), list.end(), [&](const BleDeviceInfo& p) { return _dev_key(p) == key; })) {
    return false;
  }
  list.push_back(*plug);
  return true;
}

bool _remove_device_by_key(std::vector<BleDeviceInfo>& list, const BleDeviceInfo* plug) {
  if (plug == nullptr) {
    return false;
  }
  const auto key = _dev_key(*plug);
  const auto it = std::find_if(list.begin(), list.end(), [&](const BleDeviceInfo& p) { return _dev_key(p) == key; });
  if (it == list.end()) {
    return false;
  }
  list.erase(it);
  return true;
}

BleDeviceInfo _updated_device_from_scan(const BleDeviceInfo& known, const BleDeviceInfo& scanned) {
  BleDeviceInfo updated = known;
  if (scanned.rssi) {
    updated.rssi = scanned.rssi;
    updated.distance_m = estimate_distance_from_rssi(static_cast<double>(*scanned.rssi));
  }
  const auto unnamed = [](const std::string& name) { return name.empty() || name == "(unknown)"; };
  const std::string scanned_name = trim(scanned.name);
  if (unnamed(trim(known.name)) && !unnamed(scanned_name)) {
    updated.name = scanned_name;
  }
  return updated;
}

std::pair<std::vector<BleDeviceInfo>, bool> _apply_rssi_map_to_list(const std::vector<BleDeviceInfo>& plugs,
                                                                    const std::map<std::string, int>& rssi_by_mac) {
  std::vector<BleDeviceInfo> updated;
  updated.reserve(plugs.size());
  bool changed = false;
  for (const BleDeviceInfo& plug : plugs) {
    BleDeviceInfo copy = plug;
    if (const auto it = rssi_by_mac.find(to_upper(plug.address)); it != rssi_by_mac.end()) {
      copy.rssi = it->second;
      if (std::optional<double> distance = estimate_distance_from_rssi(static_cast<double>(it->second))) {
        copy.distance_m = distance;
      }
      changed = changed || copy.rssi != plug.rssi || copy.distance_m != plug.distance_m;
    }
    updated.push_back(std::move(copy));
  }
  return {std::move(updated), changed};
}

Sem6000RoleLists _sem6000_lists_from_legacy(std::string_view text) {
  Sem6000RoleLists lists;
  const std::vector<std::string> lines = split_lines(repair_utf8(text));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (trim(line).empty()) {
      continue;
    }
    const std::size_t comma = line.find(',');
    // A line without an address would become an entry that no reader takes.
    if (comma == std::string::npos ||
        trim(std::string_view(line).substr(comma + 1, line.find('@', comma + 1) - comma - 1)).empty()) {
      // The line is shown only up to a PIN it might hold.
      const std::size_t at = line.find('@');
      const std::string shown = at == std::string::npos ? line : line.substr(0, at) + "@…";
      attach_verboselog(std::string(convert_prefix) + "ungültige Zeile " + std::to_string(i + 1) + " in " +
                        std::string(legacy_list_device_path) + ": '" + _plug_text_for_log(shown) + "'");
      continue;
    }
    const std::string tag = trim(std::string_view(line).substr(0, comma));
    const std::string plug_text = trim(std::string_view(line).substr(comma + 1));
    const std::size_t at = plug_text.find('@');
    BleDeviceInfo plug;
    plug.address = to_upper(trim(std::string_view(plug_text).substr(0, at)));
    if (!is_bluetooth_address(plug.address)) {
      attach_verboselog(std::string(convert_prefix) + "ungültige MAC-Adresse in Zeile " + std::to_string(i + 1) + " in " +
                        std::string(legacy_list_device_path) + ": '" + refused_address_for_log(plug.address) + "'");
      continue;
    }
    const std::string pin = at == std::string::npos ? "" : trim(std::string_view(plug_text).substr(at + 1));
    plug.pin = pin.empty() ? SEM6000_FACTORY_PIN() : pin;
    plug.name = "Voltcraft";
    plug.comment = "konvertiert";
    const Sem6000Role role = tag == "3"   ? Sem6000Role::dew_point
                             : tag == "2" ? Sem6000Role::standard
                             : tag == "1" ? Sem6000Role::passive
                                          : Sem6000Role::lost;
    lists.of(role).push_back(std::move(plug));
  }
  return lists;
}

void convert_sem6000_legacy_to_json() {
  const std::string p(convert_prefix);
  const std::string legacy = dateiname_sem6000_liste();
  const std::string legacy_shown(legacy_list_device_path);
  const std::string device_shown(device_file_device_path);
  if (!entry_exists(legacy)) {
    return;
  }
  if (entry_exists(dateiname_sem6000_liste_json())) {
    attach_verboselog(p + "JSON-Datei " + device_shown + " existiert bereits – Konvertierung wird uebersprungen.");
    return;
  }
  attach_verboselog(p + "konvertiere " + legacy_shown + " -> " + device_shown);
  std::string error;
  const std::optional<std::string> text = read_file_text(legacy, &error);
  if (!text) {
    if (!entry_exists(legacy)) {
      attach_verboselog(p + "Datei " + legacy_shown + " nicht mehr vorhanden.");
    } else {
      attach_verboselog(p + "Dateifehler beim Lesen von " + legacy_shown + ": " + error);
    }
    return;
  }
  const Sem6000RoleLists lists = _sem6000_lists_from_legacy(*text);
  const std::size_t total = plug_count(lists);
  if (total == 0) {
    attach_verboselog(p + "keine Datensaetze in " + legacy_shown + " gefunden – JSON-Datei wird nicht erstellt.");
  } else {
    try {
      replace_device_file(lists);
    } catch (const Error& e) {
      attach_verboselog(p + "Dateifehler beim Schreiben von " + device_shown + ": " + e.what());
      return;
    }
    attach_verboselog(p + "JSON-Datei " + device_shown + " mit " + std::to_string(total) + " Datensaetzen erstellt.");
  }
  // rename(2) onto the copy's name: `mv` would move the old file into a folder planted there, which
  // `os_replace_file` puts aside instead.
  if (const CommandResult moved = os_replace_file(legacy, dateiname_sem6000_liste_bak()); moved.rc != 0) {
    attach_verboselog(p + "Konnte alte Datei nicht nach .bak verschieben: " + moved.err);
    return;
  }
  attach_verboselog(p + legacy_shown + " -> " + std::string(legacy_bak_device_path) + " verschoben.");
}

}  // namespace damvex
