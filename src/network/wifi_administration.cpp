/*
 * Reads and changes the device's WiFi through NetworkManager and sets its host name. A WiFi change
 * expects the wanted SSID and key to be in the settings already and gets the previous pair as
 * arguments: a new profile is added and activated, an IPv4 address awaited, the active credentials
 * read back and compared, and on a mismatch the previous pair restored. The reset to the roll-out
 * network works in two steps, a plan that only checks and lists, then a run that deletes and
 * installs. The host name path rewrites cloud-init's configuration, /etc/hostname and /etc/hosts
 * before it calls hostnamectl. Settings are written under `settings_mutex()`.
 */
#include "network/wifi_administration.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "network/network_status.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// Puts a newline after the last line too, so {"a", "b"} becomes "a\nb\n"; no lines give an empty
// text.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line + "\n";
  }
  return out;
}

// One part of a host name between dots: 1 to 63 ASCII letters, digits or hyphens, with no hyphen
// at either end. The empty test has to come first, since front() and back() are undefined on an
// empty view.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Checks the name label by label and replaces it as a whole by `hostname_default` when one label
// fails, so the caller gets a usable name instead of an error. "pi.local" passes; "pi..local"
// fails on the empty label in the middle.
std::string _validate_hostname(const std::string& name) {
  if (name.empty() || name.size() > 253) {
    return hostname_default;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    if (!valid_label(std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start))) {
      return hostname_default;
    }
    if (dot == std::string::npos) {
      return name;
    }
    // After a trailing dot, start equals the size of the name; substr then yields an empty view
    // rather than throwing, and the next pass rejects it as an empty label.
    start = dot + 1;
  }
}

// The text after the indentation of a line.
std::string_view unindented(std::string_view line) {
  // A line of blanks only has no first character; substr with npos would throw, so it becomes an
  // empty view.
  const std::size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

// Makes cloud-init keep the host name; true when the file was changed.
bool _ensure_cloud_cfg_settings() {
  const std::string path = root_path("/etc/cloud/cloud.cfg");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return false;
  }
  std::string error;
  const std::optional<std::string> text = read_file_text(path, &error);
  if (!text) {
    // Thrown before `change_hostname` has touched the host name files, so an unreadable
    // configuration leaves those as they were.
    throw Error("cloud-init Konfiguration nicht lesbar: " + error);
  }
  // The file is written back with its UTF-8 repaired, so the lines are judged as they will stand.
  std::vector<std::string> lines = split_lines(repair_utf8(*text));
  struct Key {
    std::string_view key;
    std::string_view wanted;
    bool seen = false;
  };
  // The order matters: the blocks after the loop address these two entries by index.
  Key keys[] = {{"preserve_hostname:", "preserve_hostname: true"}, {"manage_etc_hosts:", "manage_etc_hosts: false"}};
  bool changed = false;
  for (std::string& line : lines) {
    for (Key& k : keys) {
      // A view into `line`, so it is taken anew for each key: the assignment below may replace the
      // buffer it points to.
      const std::string_view rest = unindented(line);
      // Only a key at the start of the unindented line counts. A commented-out
      // "#preserve_hostname: true" does not match, and the key is then appended at the end.
      if (rest.substr(0, k.key.size()) == k.key) {
        k.seen = true;
        if (trim(line) != k.wanted) {
          // Keeps the indentation and replaces the rest: for "  preserve_hostname: false" the
          // sizes differ by 2, so two blanks stay in front of the wanted text. Whatever followed
          // the value on that line goes.
          line = line.substr(0, line.size() - rest.size()) + std::string(k.wanted);
          changed = true;
        }
      }
    }
  }
  if (!keys[0].seen) {
    lines.emplace_back("");
    lines.emplace_back(keys[0].wanted);
    changed = true;
  }
  if (!keys[1].seen) {
    lines.emplace_back(keys[1].wanted);
    changed = true;
  }
  // An unchanged file is neither rewritten nor backed up, and the false return also spares the
  // caller the cloud-init clean-up.
  if (!changed) {
    return false;
  }
  // The backup takes the text as read, before the UTF-8 repair, and is written ahead of the new
  // content.
  write_textfile_atomic(root_path("/etc/cloud/cloud.bak"), *text);
  write_textfile_atomic(path, joined_lines(lines));
  return true;
}

// Asks hostnamectl first and falls back to the kernel's name when the command fails or prints only
// blanks. The result is empty when neither source yields a name.
std::string current_hostname() {
  const CommandResult r = run_cmd({"hostnamectl", "--static"}, {.timeout_s = 5.0});
  if (r.rc == 0 && !trim(r.out).empty()) {
    return trim(r.out);
  }
  return trim(read_file_text(root_path("/proc/sys/kernel/hostname")).value_or(""));
}

// Keeps the previous content as `<path>.bak`; none when the file is missing.
std::optional<std::string> keep_backup(const std::string& path) {
  // With an error code, exists() does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::nullopt;
  }
  std::string error;
  std::optional<std::string> text = read_file_text(path, &error);
  if (!text) {
    throw Error(path + " nicht lesbar: " + error);
  }
  // The text returned is the one just saved, so a caller that edits it starts from exactly what
  // the backup holds.
  write_textfile_atomic(path + ".bak", *text);
  return text;
}

// Serves both as the connection type and as the name of the settings group that holds the SSID.
constexpr const char* wifi_type = "802-11-wireless";
constexpr const char* security_group = "802-11-wireless-security";
// NetworkManager's calls have their own limit; these are the waits of the rules around them.
constexpr double activation_settle_s = 1.0;
constexpr double ip_poll_s = 0.5;
constexpr double ip_command_limit_s = 5.0;
constexpr double credentials_wait_s = 25.0;
// With a poll every 0.5 s this allows about 40 looks at the address, fewer when the `ip` command
// itself is slow.
constexpr double ip_wait_s = 20.0;

// An interface given by the caller wins over the current `wlan_interface`, even when it is an
// empty text; only nullopt falls back.
std::string preferred_interface(const std::optional<std::string>& prefer_iface) {
  return prefer_iface.value_or(wlan_interface.get());
}

// An SSID is a sequence of bytes, not necessarily UTF-8. Comparisons with the settings are
// therefore made on the repaired text.
std::string ssid_text(const std::vector<std::uint8_t>& bytes) {
  return repair_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A read whose failure counts as no value: a bus error, a missing property or one of another
// type than NetworkManager documents (named in the verbose log, never with a value).
std::optional<DbusValue> read_or_none(const std::string& path, const char* interface, const char* name,
                                      const char* signature) {
  try {
    return platform().network_manager.get_property(path, interface, name, signature);
  } catch (const DbusCallError& e) {
    attach_verboselog(std::string("[WLAN]: NetworkManager-Eigenschaft ") + name + " nicht lesbar (" + e.name() + ")");
    return std::nullopt;
  }
}

// Use signature "s" for plain texts and "o" for object paths; a property of the other type would
// be read as none.
std::optional<std::string> text_or_none(const std::string& path, const char* interface, const char* name,
                                        const char* signature = "s") {
  const std::optional<DbusValue> v = read_or_none(path, interface, name, signature);
  return v ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

// An object path other than "/".
std::optional<std::string> object_or_none(const std::string& path, const char* interface, const char* name) {
  std::optional<std::string> object = text_or_none(path, interface, name, "o");
  return object && *object != NM_NO_OBJECT ? object : std::nullopt;
}

std::optional<std::string> first_device(const std::string& active) {
  const std::optional<DbusValue> devices = read_or_none(active, NM_ACTIVE_CONN_IFACE, "Devices", "ao");
  if (!devices || devices->items().empty()) {
    return std::nullopt;
  }
  return devices->items().front().as_string();
}

// Goes from the device to its active access point and from there to the SSID. None when the device
// has no access point or one of the two reads fails.
std::optional<std::string> access_point_ssid(const std::string& device) {
  const std::optional<std::string> ap = object_or_none(device, NM_WIRELESS_IFACE, "ActiveAccessPoint");
  if (!ap) {
    return std::nullopt;
  }
  const std::optional<DbusValue> ssid = read_or_none(*ap, NM_ACCESS_POINT_IFACE, "Ssid", "ay");
  return ssid ? std::optional<std::string>(ssid_text(ssid->as_bytes())) : std::nullopt;
}

// NetworkManager's root object: its errors pass to the caller.
std::vector<std::string> active_connections() {
  return platform().network_manager.get_property(NM_PATH, NM_IFACE, "ActiveConnections", "ao").as_strings();
}

// An unreadable type is nullopt, which never equals the text, so such a connection is skipped as
// not WiFi.
bool is_wifi(const std::string& active) {
  return text_or_none(active, NM_ACTIVE_CONN_IFACE, "Type") == wifi_type;
}

// The stored key of a saved connection; none when it has none or it cannot be read.
std::optional<std::string> stored_psk(const std::string& connection) {
  try {
    const DbusVardicts secrets = platform().network_manager.get_secrets(connection, security_group);
    const auto group = secrets.find(security_group);
    if (group != secrets.end()) {
      const auto psk = group->second.find("psk");
      // The type is checked before as_string(), so a secret of another type counts as no key.
      if (psk != group->second.end() && psk->second.signature() == "s") {
        return psk->second.as_string();
      }
    }
  } catch (const DbusCallError& e) {
    // Logs only the name of the error; no secret may reach the log.
    attach_verboselog("[WLAN]: WLAN-Schluessel nicht lesbar (" + e.name() + ")");
  }
  return std::nullopt;
}

// The first active WiFi connection as NetworkManager holds it, the key as stored.
struct RawCredentials {
  // The fields are read independently: one may be missing while the others are filled.
  std::optional<std::string> ssid;
  std::optional<std::string> psk;
  std::optional<std::string> uuid;
};

// Stops at the first active WiFi connection, even when its SSID or key cannot be read. It does not
// rank candidates as `get_active_wifi_connection` does. Without an active WiFi connection all
// fields are none.
RawCredentials read_active_credentials() {
  for (const std::string& active : active_connections()) {
    if (!is_wifi(active)) {
      continue;
    }
    RawCredentials raw;
    raw.uuid = text_or_none(active, NM_ACTIVE_CONN_IFACE, "Uuid");
    if (const std::optional<std::string> device = first_device(active)) {
      raw.ssid = access_point_ssid(*device);
    }
    if (const std::optional<std::string> connection = object_or_none(active, NM_ACTIVE_CONN_IFACE, "Connection")) {
      raw.psk = stored_psk(*connection);
    }
    return raw;
  }
  return {};
}

// None for a connection without a WiFi group, so `saved_connections_of` never matches a wired
// profile, whatever SSID it looks for.
std::optional<std::string> ssid_of_settings(const DbusVardicts& settings) {
  const auto group = settings.find(wifi_type);
  if (group == settings.end()) {
    return std::nullopt;
  }
  const auto ssid = group->second.find("ssid");
  if (ssid == group->second.end() || ssid->second.signature() != "ay") {
    return std::nullopt;
  }
  return ssid_text(ssid->second.as_bytes());
}

// The saved connections of `ssid`; one whose settings cannot be read is left alone.
std::vector<std::string> saved_connections_of(const std::string& ssid) {
  std::vector<std::string> found;
  for (const std::string& connection : platform().network_manager.list_connections()) {
    // Caught per connection, so that one unreadable profile does not end the search; an error of
    // the listing itself passes to the caller.
    try {
      if (ssid_of_settings(platform().network_manager.get_settings(connection)) == ssid) {
        found.push_back(connection);
      }
    } catch (const DbusCallError& e) {
      attach_verboselog("[WLAN]: Einstellungen einer gespeicherten Verbindung nicht lesbar (" + e.name() + ")");
    }
  }
  return found;
}

DbusVardicts wifi_connection_settings(const std::string& ssid, const std::string& psk, const std::string& iface,
                                      bool hidden, bool prefer_bg, bool autoconnect) {
  // The profile is bound to one interface and named after the network: SSID "Lager" gives the id
  // "wifi-Lager". The SSID goes in as bytes, the form in which `ssid_of_settings` reads it back.
  DbusVardicts settings{
      {"connection",
       {{"id", DbusValue::string("wifi-" + ssid)},
        {"type", DbusValue::string(wifi_type)},
        {"autoconnect", DbusValue::boolean(autoconnect)},
        {"interface-name", DbusValue::string(iface)}}},
      {wifi_type,
       {{"ssid", DbusValue::bytes(std::vector<std::uint8_t>(ssid.begin(), ssid.end()))},
        {"mode", DbusValue::string("infrastructure")}}},
      {security_group,
       {{"key-mgmt", DbusValue::string("wpa-psk")},
        {"psk", DbusValue::string(psk)},
        // 0: NetworkManager keeps the secret itself (NM_SETTING_SECRET_FLAG_NONE).
        {"psk-flags", DbusValue::uint32(0)}}},
      {"ipv4", {{"method", DbusValue::string("auto")}}},
      {"ipv6", {{"method", DbusValue::string("auto")}}}};
  if (hidden) {
    settings[wifi_type]["hidden"] = DbusValue::boolean(true);
  }
  // "bg" limits the connection to the 2.4 GHz band. Without the entry NetworkManager may use
  // either band.
  if (prefer_bg) {
    settings[wifi_type]["band"] = DbusValue::string("bg");
  }
  return settings;
}

// A line of `ip -4 addr show` with "inet", a dotted IPv4 address and "/".
bool shows_ipv4_address(std::string_view out) {
  for (std::size_t at = out.find("inet"); at != std::string_view::npos; at = out.find("inet", at + 1)) {
    std::size_t i = at + 4;
    const std::size_t blanks = i;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) {
      ++i;
    }
    bool dotted = i > blanks;
    for (int part = 0; dotted && part < 4; ++part) {
      const std::size_t first = i;
      while (i < out.size() && is_digit(out[i]) && i - first < 3) {
        ++i;
      }
      dotted = i > first && i < out.size() && out[i] == (part < 3 ? '.' : '/');
      // May step one past the end of the text, but only when `dotted` has just become false, which
      // ends the loop before the next access.
      ++i;
    }
    if (dotted) {
      return true;
    }
  }
  return false;
}

// Changes both values in one call under the lock, so that the SSID and its key stay a pair.
// Nothing is written to disk here; saving is left to the caller.
void set_wlan_settings(const std::string& ssid, const std::string& psk) {
  std::lock_guard lock(settings_mutex());
  change_settings([&](Settings& s) {
    s.wlan_ssid = ssid;
    s.wlan_psk = psk;
  });
}

// Puts the previous WLAN back: in the settings as it stood, and in NetworkManager with `key`
// (none: nothing to install with).
void roll_back(const std::string& ssid, const std::string& psk, const std::optional<std::string>& key,
               const std::string& iface, const char* line) {
  // Done before the reinstallation, so the settings name the previous network even if
  // NetworkManager then refuses it.
  set_wlan_settings(ssid, psk);
  if (key) {
    try {
      set_wifi_credentials_dbus(ssid, *key, iface, true, true);
    } catch (...) {
      rethrow_if_process_ended();
      // The previous WLAN may have had no SSID at all; the roll-back's result is not looked at.
      attach_exception();
    }
  }
  attach_bootlog(line);
}

}  // namespace

// Tells a raw 256-bit key (64 hexadecimal digits) from a passphrase. The two cannot be confused,
// as a WPA passphrase has at most 63 characters.
bool _looks_like_hex_psk(const std::string& psk) {
  return psk.size() == 64 && std::all_of(psk.begin(), psk.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Turns a stored key into what may be shown: a passphrase as it is, a raw key as the passphrase
// known for it, or else the marker `psk_nicht_lesbar`. An empty key gives none.
std::optional<std::string> _display_psk(const std::optional<std::string>& ssid, const std::string& psk_raw) {
  if (psk_raw.empty()) {
    return std::nullopt;
  }
  if (!_looks_like_hex_psk(psk_raw)) {
    return psk_raw;
  }
  // A raw WPA key is derived from the passphrase and the SSID together, so a known key counts only
  // for its own network. Hexadecimal digits are compared without regard to case.
  if (ssid) {
    const std::string key = to_lower(psk_raw);
    for (const KnownWifiKey& known : installation_values().known_wifi_keys) {
      if (known.ssid == *ssid && to_lower(known.psk_hex) == key) {
        return known.passphrase;
      }
    }
  }
  return psk_nicht_lesbar;
}

// The WiFi device with the preferred interface name wins wherever it stands in the list; otherwise
// the first WiFi device is taken. None means that no device could be read as WiFi.
std::optional<std::string> _get_wifi_device_path(const std::string& prefer_iface) {
  std::optional<std::string> first;
  for (const std::string& device : platform().network_manager.get_devices()) {
    const std::optional<DbusValue> type = read_or_none(device, NM_DEVICE_IFACE, "DeviceType", "u");
    if (!type || type->as_uint32() != NM_DEVICE_TYPE_WIFI) {
      continue;
    }
    if (text_or_none(device, NM_DEVICE_IFACE, "Interface") == prefer_iface) {
      return device;
    }
    if (!first) {
      first = device;
    }
  }
  return first;
}

// Looks at least once, even with a timeout of 0. A command that could not be run at all ends the
// wait at once, whereas another non-zero return code is retried until the time is over.
bool _wait_for_ip(const std::string& interface, double timeout) {
  Clock& clock = platform().clock;
  const double start = clock.monotonic();
  while (true) {
    const CommandResult r = run_cmd({"ip", "-4", "addr", "show", interface}, {.timeout_s = ip_command_limit_s});
    if (r.rc == rc_runner_failure) {
      return false;
    }
    if (r.rc == 0 && shows_ipv4_address(r.out)) {
      return true;
    }
    if (clock.monotonic() - start >= timeout) {
      return false;
    }
    clock.sleep(ip_poll_s);
  }
}

// Collects the active WiFi connections, ranks them and returns the best one, but only if it is
// fully activated and has an IPv4 configuration. Errors while reading the list of active
// connections pass to the caller.
std::optional<ActiveWifiConnection> get_active_wifi_connection(std::optional<std::string> prefer_iface) {
  const std::string preferred = preferred_interface(prefer_iface);
  const std::optional<std::string> primary = text_or_none(NM_PATH, NM_IFACE, "PrimaryConnection", "o");
  std::vector<ActiveWifiConnection> found;
  for (const std::string& active : active_connections()) {
    if (!is_wifi(active)) {
      continue;
    }
    const std::optional<std::string> device = first_device(active);
    if (!device) {
      continue;
    }
    ActiveWifiConnection c;
    c.path = active;
    c.type = wifi_type;
    c.interface = text_or_none(*device, NM_DEVICE_IFACE, "Interface");
    const std::optional<DbusValue> device_state = read_or_none(*device, NM_DEVICE_IFACE, "State", "u");
    // 0 stands for a state that could not be read; it differs from the activated state, so such a
    // connection is never returned.
    c.device_state = device_state ? static_cast<int>(device_state->as_uint32()) : 0;
    c.has_ip4 = object_or_none(*device, NM_DEVICE_IFACE, "Ip4Config").has_value();
    c.ssid = access_point_ssid(*device);
    c.id = text_or_none(active, NM_ACTIVE_CONN_IFACE, "Id");
    c.uuid = text_or_none(active, NM_ACTIVE_CONN_IFACE, "Uuid");
    const std::optional<DbusValue> ac_state = read_or_none(active, NM_ACTIVE_CONN_IFACE, "State", "u");
    c.ac_state = ac_state ? static_cast<int>(ac_state->as_uint32()) : 0;
    c.is_primary = primary == active;
    found.push_back(std::move(c));
  }
  if (found.empty()) {
    return std::nullopt;
  }
  // Tuples compare from left to right, so an earlier criterion outweighs all later ones: the
  // primary connection without an address still ranks above another one that has an address.
  const auto key = [&](const ActiveWifiConnection& c) {
    return std::make_tuple(c.is_primary, c.interface == preferred, c.has_ip4,
                           c.device_state == static_cast<int>(NM_DEVICE_STATE_ACTIVATED) &&
                               c.ac_state == static_cast<int>(NM_ACTIVE_CONNECTION_STATE_ACTIVATED));
  };
  // Sorted in descending order; equal candidates keep the order in which NetworkManager listed
  // them.
  std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) { return key(a) > key(b); });
  const ActiveWifiConnection& best = found.front();
  // Only the top candidate is tested. While it is still being activated the answer is none, even
  // if a lower one is ready, and `assert_active_ssid` then polls again.
  if (best.device_state == static_cast<int>(NM_DEVICE_STATE_ACTIVATED) &&
      best.ac_state == static_cast<int>(NM_ACTIVE_CONNECTION_STATE_ACTIVATED) && best.has_ip4) {
    return best;
  }
  return std::nullopt;
}

// Polls until the active connection meets all the conditions asked for, and returns none when the
// time runs out. With no SSID in the settings it returns at once, whatever the target is.
std::optional<ActiveWifiConnection> assert_active_ssid(const std::string& target_ssid, double timeout,
                                                       std::optional<std::string> require_uuid,
                                                       std::optional<std::string> prefer_iface, bool need_ip,
                                                       double poll_interval) {
  if (settings()->wlan_ssid.empty()) {
    return std::nullopt;
  }
  Clock& clock = platform().clock;
  const double start = clock.monotonic();
  while (true) {
    std::optional<ActiveWifiConnection> c = get_active_wifi_connection(prefer_iface);
    if (c && c->ssid == target_ssid && (!require_uuid || c->uuid == require_uuid) && (!need_ip || c->has_ip4)) {
      return c;
    }
    // Taken before the sleep, so a failing call also sleeps once after its last look: it lasts at
    // least the timeout plus one poll interval.
    const bool over = clock.monotonic() - start >= timeout;
    clock.sleep(poll_interval);
    if (over) {
      return std::nullopt;
    }
  }
}

// The result of the wait is ignored on purpose: it only gives a changing connection time to
// settle, and whatever is active afterwards is reported. Missing values become empty texts, and
// the key is in its display form, so it may be the marker instead of a passphrase.
WifiCredentials get_wifi_credentials() {
  assert_active_ssid(settings()->wlan_ssid, credentials_wait_s, std::nullopt, wlan_interface.get());
  const RawCredentials raw = read_active_credentials();
  return {.ssid = raw.ssid.value_or(""),
          .psk = raw.psk ? _display_psk(raw.ssid, *raw.psk).value_or("") : "",
          .connection_id = raw.uuid.value_or("")};
}

// Throws for an empty SSID or key and when no WiFi device exists; NetworkManager's errors on
// adding and activating also pass on. True means that the activation was requested, not that the
// device is connected, so callers that need certainty check afterwards.
bool set_wifi_credentials_dbus(const std::string& ssid, const std::string& psk, std::optional<std::string> iface,
                               bool hidden, bool prefer_bg, bool autoconnect) {
  if (ssid.empty() || psk.empty()) {
    throw Error("SSID und PSK dürfen nicht leer sein.");
  }
  const std::string interface = preferred_interface(iface);
  const std::optional<std::string> device = _get_wifi_device_path(interface);
  if (!device) {
    throw Error("Kein Wi-Fi-Device gefunden.");
  }
  NetworkManager& nm = platform().network_manager;
  // Collected before the new profile is added; otherwise the new one would be in the list and be
  // deleted with the old ones.
  const std::vector<std::string> old = saved_connections_of(ssid);
  // Added before the old ones go: NetworkManager refuses some passphrases that the settings page
  // lets through, and the working connection must then stay.
  const std::string added = nm.add_connection(wifi_connection_settings(ssid, psk, interface, hidden, prefer_bg, autoconnect));
  for (const std::string& connection : old) {
    // An old profile that cannot be deleted is only logged, and the new one is activated all the
    // same.
    try {
      nm.delete_connection(connection);
    } catch (const DbusCallError& e) {
      attach_verboselog("[WLAN]: alte Verbindung nicht geloescht (" + e.name() + ")");
    }
  }
  // The last argument names no particular access point, which leaves that choice to
  // NetworkManager.
  nm.activate_connection(added, *device, NM_NO_OBJECT);
  platform().clock.sleep(activation_settle_s);
  return true;
}

// Returns true only when the network read back matches the settings in SSID and key. On false the
// settings hold the previous pair again. The call can block for long, as it waits up to 20 s for
// an address and up to 25 s for the connection to be confirmed.
bool change_wlan_settings(const std::string& wlan_ssid_bak, const std::string& wlan_psk_bak) {
  attach_bootlog("pruefe WLAN-Aenderungen");
  // This snapshot keeps the wanted values for the comparison below, even if the settings are
  // replaced meanwhile.
  const std::shared_ptr<const Settings> wanted = settings();
  const std::string iface = wlan_interface.get();
  // A previous passphrase shown as "<nicht lesbar>" is no passphrase; the raw key that
  // NetworkManager holds for it is what a roll-back installs.
  std::optional<std::string> previous_key = wlan_psk_bak;
  if (wlan_psk_bak == psk_nicht_lesbar) {
    previous_key.reset();
    try {
      // Has to happen before the new profile is activated, because afterwards the active
      // connection is no longer the previous one. The SSID must match too, or the key of some
      // other network would be installed in a roll-back.
      const RawCredentials raw = read_active_credentials();
      if (raw.ssid == wlan_ssid_bak && raw.psk && _looks_like_hex_psk(*raw.psk)) {
        previous_key = raw.psk;
      }
    } catch (const DbusCallError& e) {
      attach_verboselog("[WLAN]: bisheriger WLAN-Schluessel nicht lesbar (" + e.name() + ")");
    }
  }
  try {
    set_wifi_credentials_dbus(wanted->wlan_ssid, wanted->wlan_psk, iface, true, true);
  } catch (...) {
    rethrow_if_process_ended();
    attach_bootlog("interner Fehler bei Aenderung WLAN SSID oder PSK");
    attach_exception();
    // The new network never came into force (NetworkManager refused it, or its device is gone):
    // the settings that the caller saves must hold the network that still is.
    set_wlan_settings(wlan_ssid_bak, wlan_psk_bak);
    return false;
  }
  // From here on the old profile may have been replaced, so failure needs the full roll-back and
  // not just the settings.
  if (!_wait_for_ip(iface, ip_wait_s)) {
    roll_back(wlan_ssid_bak, wlan_psk_bak, previous_key, iface,
              "keine IP-Adresse erhalten, WLAN SSID oder PSK konnt nicht geaendert werden");
    return false;
  }
  const WifiCredentials now = get_wifi_credentials();
  if (now.ssid == wanted->wlan_ssid && now.psk == wanted->wlan_psk) {
    attach_bootlog("geaenderte WLAN SSID: " + (wanted->wlan_ssid.empty() ? std::string("(none)") : wanted->wlan_ssid));
    attach_bootlog("geaenderter WLAN UUID: " + (now.connection_id.empty() ? std::string("(none)") : now.connection_id));
    return true;
  }
  roll_back(wlan_ssid_bak, wlan_psk_bak, previous_key, iface, "WLAN SSID oder PSK konnt nicht geaendert werden");
  return false;
}

namespace {

bool roll_out_passphrase_usable(const std::string& psk) {
  // What NetworkManager takes as a WPA passphrase: 8 to 63 printable ASCII characters, or the
  // raw key as 64 hexadecimal digits.
  const bool passphrase = psk.size() >= 8 && psk.size() <= 63 &&
                          std::all_of(psk.begin(), psk.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  // 63 characters can still be a passphrase; 64 are accepted only as hexadecimal digits.
  return passphrase || _looks_like_hex_psk(psk);
}

// The UUIDs of a `nmcli c` listing; none when it is empty or its header lacks a column.
std::optional<std::vector<std::string>> listed_connections(const std::string& listing) {
  // Cuts the UUIDs out by the position of the header words. With UUID at column 20 and TYPE at
  // column 58, 38 characters are taken from each row and the padding is trimmed off.
  const std::vector<std::string> lines = split_lines(listing);
  if (lines.empty()) {
    return std::nullopt;
  }
  // nmcli pads its columns by characters, so a name with umlauts moves the bytes of the columns
  // after it: the positions are counted in code points.
  const std::u32string header = decode_utf8(lines.front());
  const std::size_t name = header.find(U"NAME");
  const std::size_t uuid = header.find(U"UUID");
  const std::size_t type = header.find(U"TYPE");
  const std::size_t device = header.find(U"DEVICE");
  if (name == std::u32string::npos || uuid == std::u32string::npos || type == std::u32string::npos ||
      device == std::u32string::npos || type < uuid) {
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::u32string line = decode_utf8(lines[i]);
    // A row too short to reach the UUID column is skipped; substr beyond its end would throw.
    if (line.size() <= uuid) {
      continue;
    }
    std::string id = trim(encode_utf8(std::u32string_view(line).substr(uuid, type - uuid)));
    if (!id.empty()) {
      ids.push_back(std::move(id));
    }
  }
  // A valid header without rows gives an empty list, not none: there is nothing to delete, and the
  // reset may go ahead.
  return ids;
}

}  // namespace

// Deletes nothing. A non-empty `refusal` means that the reset must not run; otherwise
// `connections` holds the UUIDs to delete.
WlanResetPlan plan_wlan_reset() {
  const InstallationValues values = installation_values();
  // Checked before anything goes: deleting every connection and then failing to install the
  // roll-out network would leave the device without any WLAN.
  if (values.default_wlan_ssid.empty()) {
    return {.refusal = "für das Roll-out-WLAN ist kein Name hinterlegt"};
  }
  if (!roll_out_passphrase_usable(values.default_wlan_psk)) {
    return {.refusal = "für das Roll-out-WLAN '" + log_text(values.default_wlan_ssid) +
                       "' ist kein gültiges Passwort hinterlegt"};
  }
  const CommandResult listing = run_cmd({"nmcli", "c"}, {.timeout_s = 10.0});
  std::optional<std::vector<std::string>> connections = listed_connections(listing.out);
  // The return code of nmcli is not looked at; a failed call shows itself by a listing without the
  // expected header.
  if (!connections) {
    return {.refusal = "NetworkManager liefert keine lesbare Liste der Verbindungen"};
  }
  return {.refusal = "", .connections = std::move(*connections)};
}

// Carries out a plan from `plan_wlan_reset`. The old connections go before the roll-out network is
// installed, so the checks of the plan must have passed; a refused plan is logged and changes
// nothing.
bool reset_nmcli_wifi(const WlanResetPlan& plan) {
  if (!plan.refusal.empty()) {
    attach_bootlog("WLAN-Ruecksetzung nicht ausgefuehrt: " + plan.refusal +
                   ", die bestehenden WLAN-Verbindungen bleiben erhalten");
    return false;
  }
  for (const std::string& id : plan.connections) {
    run_cmd({"nmcli", "c", "delete", id}, {.timeout_s = 10.0});
  }
  const InstallationValues values = installation_values();
  set_wifi_credentials_dbus(values.default_wlan_ssid, values.default_wlan_psk, wlan_interface.get(), true, true);
  return true;
}

// Plans and runs in one go. Callers that want to see the refusal beforehand use the plan and the
// overload that takes it.
bool reset_nmcli_wifi() { return reset_nmcli_wifi(plan_wlan_reset()); }

// Returns false when the validated name is already in force. True means that the files were
// rewritten; a failure of hostnamectl is only logged.
bool change_hostname(const std::string& new_hostname) {
  const std::string name = _validate_hostname(new_hostname);
  // The configuration is corrected on each call, even when the name stays the same. cloud-init is
  // cleaned only if the file changed and the program exists.
  if (_ensure_cloud_cfg_settings() && platform().processes.find_in_path("cloud-init")) {
    run_cmd({"cloud-init", "clean", "--logs"}, {.timeout_s = 60.0});
  }
  if (current_hostname() == name) {
    return false;
  }
  const std::string hostname_file = root_path("/etc/hostname");
  // The return value is not needed, as the whole content is replaced; a missing file is simply
  // created by the next line.
  keep_backup(hostname_file);
  write_textfile_atomic(hostname_file, name + "\n");

  const std::string hosts_file = root_path("/etc/hosts");
  // A missing hosts file is left missing, and the block is skipped.
  if (const std::optional<std::string> hosts = keep_backup(hosts_file)) {
    // Judged as written back: a byte the repair drops must not hide a 127.0.1.1 line.
    std::vector<std::string> lines = split_lines(repair_utf8(*hosts));
    bool found = false;
    for (std::string& line : lines) {
      if (unindented(line).starts_with("127.0.1.1")) {
        // Replaces the whole line, so aliases that stood behind the old name are dropped.
        line = "127.0.1.1\t" + name;
        found = true;
      }
    }
    if (!found) {
      lines.push_back("127.0.1.1\t" + name);
    }
    write_textfile_atomic(hosts_file, joined_lines(lines));
  }

  // Comes after the files, so the new name is already stored there when the running system takes
  // it over.
  const CommandResult r = run_cmd({"hostnamectl", "set-hostname", name}, {.timeout_s = 15.0});
  if (r.rc != 0) {
    attach_bootlog("Hostnamenaenderung fehlgeschlagen (rc=" + std::to_string(r.rc) + "): " + (r.err.empty() ? r.out : r.err));
  }
  return true;
}


}  // namespace damvex
