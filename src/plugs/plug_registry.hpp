#pragma once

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

// damvex_sem6000_json.dat and damvex_sem6000_json_webconfig.dat in the web root.
std::string dateiname_sem6000_liste_json();
std::string dateiname_sem6000_liste_webconfig();

// The four lists of a parsed document: a member that is missing or no array is empty, elements
// that are no objects or have no address are skipped; addresses trimmed and upper-cased, an
// empty PIN the factory PIN; an `rssi` or `distance_m` that is null, no number (or text holding
// one), out of range, not finite or a boolean gives none. A document that is no object gives
// four empty lists.
Sem6000RoleLists _sem6000_lists_from_json(const nlohmann::ordered_json& document);

// The device file: missing, unreadable, broken or no object give four empty lists.
Sem6000RoleLists readfile_sem6000();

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

// Writes the device file (mode 0640, then handed to www-data: it holds every PIN), or deletes it
// when every list is empty. A failed write throws `Error` to the caller.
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

// The plug search: (dew-point add-on list, Standard list), after writing the device file. Until
// the plugs can be reached it is its least form: no plug answers, so every known plug is lost, in
// the search's order, and both lists are empty.
std::pair<std::vector<BleDeviceInfo>, std::vector<BleDeviceInfo>> detect_sem6000(bool force_pin_reset = false);

// Sets the role flags from the two lists and the power setting in memory (6000 with any plug,
// else 175; nothing is saved), and names the plugs in the boot log. The live lists stay.
void _handle_sem6000_config_result(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard);

}  // namespace damvex
