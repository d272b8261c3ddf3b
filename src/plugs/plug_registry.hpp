#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugs/plug_record.hpp"

// The plug registry: the device file that the system shares with the front end, the plug page's
// configuration file, the role state a configuration sets and the texts that describe plugs. No
// text of the registry shows a PIN; only the device file holds them.

namespace damvex {

// The registry's files in the web root: the legacy list sem6000.dev and its .bak, the device file
// damvex_sem6000_json.dat (written through a temporary beside it) and the copy of a broken one
// (damvex_sem6000_json.dat.defekt), and the plug page's damvex_sem6000_json_webconfig.dat.
std::string dateiname_sem6000_liste();
std::string dateiname_sem6000_liste_bak();
std::string dateiname_sem6000_liste_json();
std::string dateiname_sem6000_liste_json_defekt();
std::string dateiname_sem6000_liste_webconfig();

// The device file's content: the four role lists in file order.
using Sem6000DeviceFile = Sem6000RoleLists;

// A plug's identity within a list: (trimmed upper-case address, PIN).
std::pair<std::string, std::string> _dev_key(const BleDeviceInfo& plug);
// Appends `plug` unless the list holds one with its key; false for no record or a known key.
bool _append_unique_device(std::vector<BleDeviceInfo>& list, const BleDeviceInfo* plug);
// Removes the first record with the key of `plug`; false for no record or none found.
bool _remove_device_by_key(std::vector<BleDeviceInfo>& list, const BleDeviceInfo* plug);

// The known record with the signal values of a scan: the scanned RSSI where there is one (the
// distance then computed from it, none when that fails), else the known RSSI and distance; the
// scanned name (trimmed) replaces a known name that is empty or "(unknown)" unless it is such
// itself. PIN, comment and action stay the known ones.
BleDeviceInfo _updated_device_from_scan(const BleDeviceInfo& known, const BleDeviceInfo& scanned);
// Every record whose upper-cased address is in `rssi_by_mac` with that RSSI and the distance from
// it (the old distance when none can be computed); changed when any RSSI or distance differs.
std::pair<std::vector<BleDeviceInfo>, bool> _apply_rssi_map_to_list(const std::vector<BleDeviceInfo>& plugs,
                                                                    const std::map<std::string, int>& rssi_by_mac);

// A Bluetooth address as the registry takes one: six pairs of hex digits joined by colons, in
// either case.
bool is_bluetooth_address(std::string_view text);

// The four lists of a parsed document: a member that is missing or no array is empty, elements
// that are no objects or have no address are skipped, and so are those whose address is no
// Bluetooth address (with a verbose line); addresses trimmed and upper-cased, an empty PIN the
// factory PIN; an `rssi` or `distance_m` that is null, no number (or text holding one), out of
// range, not finite or a boolean gives none. A document that is no object gives four empty lists.
// A member of another type than the registry takes reads as missing, with one journal line that
// names `source` (the file) and the member.
Sem6000RoleLists _sem6000_lists_from_json(const nlohmann::ordered_json& document, std::string_view source);

// The device file: missing, unreadable, broken or no object give four empty lists. A file that
// is there but no JSON object is named (never quoted) in the verbose and the error log and copied
// to its ".defekt" file, since it may be the only record of the plugs' PINs.
Sem6000DeviceFile readfile_sem6000();

// The plug page's configuration, read as the front end's files are (no link, a regular file, at
// most 1 MiB, valid UTF-8). None when it is missing, refused, no JSON or an object without any of
// the four keys holding an array; `reason` then says why (our own text, never the file's bytes).
// Empty arrays are an order to remove every plug.
std::optional<Sem6000RoleLists> read_sem6000_webconfig_order(std::string& reason);
// The same read, with every missing or invalid file as four empty lists. The file stays.
Sem6000RoleLists readfile_sem6000_webconfig();

// The device file's text of the four lists, in its layout (indent 2, UTF-8 as it is, no final
// line end); the records' actions are not written.
std::string _sem6000_device_file_text(const Sem6000RoleLists& lists);

// Writes the device file, or deletes it when every list is empty. The temporary file has mode 0640
// and is handed to www-data before one rename puts it in place (it holds every PIN), and the
// folder is synced after. A failed write or replace throws `Error` to the caller, and the old
// file stays whole.
void writefile_sem6000(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard,
                       const std::vector<BleDeviceInfo>& passive, const std::vector<BleDeviceInfo>& nocommunication);
void writefile_sem6000(const Sem6000RoleLists& lists);

// "[MAC:<address>, Entfernung:<m with one decimal or n/a>m, '<comment>']" and, with a role text,
// " {<role>}"; never the PIN.
std::string _format_sem6000_device(const BleDeviceInfo& plug, std::string_view role_text = "");
// The descriptions joined by ", ", or "keine" for no plug.
std::string _format_device_list(const std::vector<BleDeviceInfo>& plugs, std::string_view role_text = "");

// A new plug PIN, uniform over 0001 to 9999, from two bytes of the platform's random source (values
// from 59994 on are drawn again, so that every PIN is equally likely). None when the source fails.
std::optional<std::string> _new_random_pin();

// The lists of the legacy list's text, one plug a line ("<tag>,<address>[@<PIN>]"; tag 3
// dew-point add-on, 2 Standard, 1 passive, any other lost); blank lines are skipped, a line
// without comma or without a Bluetooth address is logged and skipped.
Sem6000RoleLists _sem6000_lists_from_legacy(std::string_view text);
// Converts sem6000.dev once, at the start: into the device file unless one exists already, and
// then moves it to sem6000.dev.bak.
void convert_sem6000_legacy_to_json();

// A text from outside (a name, a comment, an address from a file) for a log line: invalid UTF-8
// repaired and every control character a blank, so that it cannot forge a line.
std::string _plug_text_for_log(std::string_view text);

// Sets the role flags from the two lists and the power setting in memory (6000 with any plug;
// without one 175 where 6000 was in force, else the power in force stays; nothing is saved), and
// names the plugs in the boot log. The live lists stay. A 175 in place of 6000 holds in memory
// only: every later save writes 6000 (`hold_power_setting_in_memory`), and a read of the settings
// that gives 6000 keeps 175, until another value is in force or comes from the settings page.
void _handle_sem6000_config_result(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard);

}  // namespace damvex
