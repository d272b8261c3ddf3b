#include "plugs/plug_registry.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "controller/web_commands.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "plugs/plug_switching.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view device_file_device_path = "/var/www/html/damvex_sem6000_json.dat";
constexpr std::string_view writer_prefix = "[writefile_sem6000]: ";
// The default of setting 11, which the power takes back when no plug is configured.
constexpr int leistung_ohne_plugs_watt = 175;
// 6 x 9999: below it every remainder modulo 9999 is equally likely.
constexpr unsigned pin_draw_limit = 59994;
// A source that keeps giving values above the limit is taken as failing rather than waited for
// (the chance of a real one doing so is far below 1e-60).
constexpr int pin_draws_at_most = 64;

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<int> whole_number(const Json& value) {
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
  }
  return std::nullopt;
}

std::optional<double> real_number(const Json& value) {
  std::optional<double> v;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    std::string text = trim(value.get<std::string>());
    if (!text.empty() && text.front() == '+') {
      text.erase(0, 1);
    }
    v = parse_decimal(text);
  }
  if (v && !std::isfinite(*v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<BleDeviceInfo> record_of(const Json& entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const std::string address = to_upper(trim(json_member_text_form(entry, "address")));
  if (address.empty()) {
    return std::nullopt;
  }
  BleDeviceInfo plug;
  plug.address = address;
  plug.pin = trim(json_member_text_form(entry, "pin"));
  if (plug.pin.empty()) {
    plug.pin = SEM6000_FACTORY_PIN();
  }
  plug.name = json_member_text_form(entry, "name");
  plug.comment = json_member_text_form(entry, "comment");
  plug.action = json_member_text_form(entry, "action");
  if (const auto it = entry.find("rssi"); it != entry.end()) {
    plug.rssi = whole_number(*it);
  }
  if (const auto it = entry.find("distance_m"); it != entry.end()) {
    plug.distance_m = real_number(*it);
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

}  // namespace

std::string dateiname_sem6000_liste_json() { return root_path(device_file_device_path); }
std::string dateiname_sem6000_liste_webconfig() { return root_path("/var/www/html/damvex_sem6000_json_webconfig.dat"); }

Sem6000RoleLists _sem6000_lists_from_json(const Json& document) {
  Sem6000RoleLists lists;
  if (!document.is_object()) {
    return lists;
  }
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    const auto it = document.find(role.file_key);
    if (it == document.end() || !it->is_array()) {
      continue;
    }
    for (const Json& entry : *it) {
      if (std::optional<BleDeviceInfo> plug = record_of(entry)) {
        lists.of(role.role).push_back(std::move(*plug));
      }
    }
  }
  return lists;
}

Sem6000RoleLists readfile_sem6000() {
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
      // A damaged or foreign file reads as no plug, without a message.
      return {};
    }
    return _sem6000_lists_from_json(document);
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
  return _sem6000_lists_from_json(document);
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
  // The file holds every PIN in clear: only its owner, the web server's user, and root's group
  // may read it, from the first byte on.
  write_json_text_atomic(path, _sem6000_device_file_text(lists), 0640);
  const CommandResult owner = chown_file("www-data", path);
  if (owner.rc != 0) {
    attach_verboselog(std::string(writer_prefix) + "chown www-data fehlgeschlagen fuer " +
                      std::string(device_file_device_path) + ": " + owner.err);
  }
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
  std::string text = "[MAC:" + plug.address + ", Entfernung:" + distance + "m, '" + plug.comment + "']";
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

std::pair<std::vector<BleDeviceInfo>, std::vector<BleDeviceInfo>> detect_sem6000(bool force_pin_reset) {
  attach_verboselog(std::string("[detect_sem6000]: starte Scan (force_pin_reset=") +
                    (force_pin_reset ? "true" : "false") + ")");
  const Sem6000RoleLists known = readfile_sem6000();
  // No plug answers yet: the tested roles fail in their order, then the plugs already lost.
  Sem6000RoleLists found;
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    const std::vector<BleDeviceInfo>& plugs = known.of(role.role);
    found.nocommunication.insert(found.nocommunication.end(), plugs.begin(), plugs.end());
  }
  writefile_sem6000(found);
  return {found.active_tp, found.active};
}

void _handle_sem6000_config_result(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard) {
  ble_sensor_tp_detect = !tp.empty();
  ble_sensor_detect = !standard.empty();
  const bool any = !tp.empty() || !standard.empty();
  change_settings([any](Settings& s) {
    s.leistungsaufnahme_entfeuchter_watt = any ? leistung_ble_watt : leistung_ohne_plugs_watt;
    derive_config_values(s);
  });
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

}  // namespace damvex
