/*
 * Runs a short series of `nmcli` and `iw` commands for one WLAN interface and turns their text
 * output into a single record, which the judgements and log helpers then read without running
 * commands themselves. `get_nmcli_wifi_state` drives the series: each output goes to its own
 * reader, which unescapes and cleans the values, and `derive` combines the collected facts into
 * suspicions at the end. A value that could not be learned stays an empty optional or empty text,
 * and the later rules rely on telling that apart from a plain no. The record is the only state
 * passed between the steps, so `derive` has to come after the readers.
 */
#include "network/wlan_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "network/wlan_repair.hpp"

namespace damvex {

namespace {

constexpr double query_timeout_s = 15.0;
constexpr double wifi_list_timeout_s = 20.0;
// Caps only the summary text; `visible_ssids` keeps the full list.
constexpr std::size_t visible_summary_count = 8;
constexpr std::string_view detail_separator = " | ";

// "-" stands for a value that was not learned, so a log reader can tell it from a real "nein".
std::string tri_state_text(const std::optional<bool>& value) { return value ? (*value ? "ja" : "nein") : "-"; }

std::string_view yes_no(bool value) { return value ? "ja" : "nein"; }

// In its terse form nmcli escapes ":" and "\" inside a value as "\:" and "\\": a line splits only
// at the other colons, into at most `fields` values (the last one keeps any further colon), and
// every value is unescaped. A split at the first plain colon would cut an SSID such as "my:net".
std::vector<std::string> split_terse(std::string_view line, std::size_t fields) {
  // Starts with one empty value, so `back()` is valid from the first character and an empty line
  // gives one empty field, which callers filter by the field count. With three fields,
  // `*:my\:net:70` becomes "*", "my:net" and "70". With `fields` of 1 nothing is split and the
  // text is only unescaped.
  std::vector<std::string> values(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // The increment in the branch steps over the escaped character, so it is not looked at again
    // as a separator. A backslash before any other character, or at the end of the line, is kept
    // as it stands.
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      values.back() += line[++i];
    } else if (c == ':' && values.size() < fields) {
      values.emplace_back();
    } else {
      values.back() += c;
    }
  }
  return values;
}

// Unusable and invalid are kept apart because only an invalid address is worth a log line; neither
// sets `has_ip`.
enum class Ip4Kind { usable, unusable, invalid };

// "a.b.c.d/n" as nmcli reports it; link-local, loopback and the unspecified address give no
// working connection.
Ip4Kind classify_ip4(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view prefix = value.substr(slash + 1);
    // The length and digit checks come before `std::stoi`, so it only sees one or two digits and
    // cannot throw. "/24" passes; "/33", "/" and "/2x" make the whole value invalid. A value
    // without a slash is accepted and judged by its address alone.
    if (prefix.empty() || prefix.size() > 2 || prefix.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(prefix)) > 32) {
      return Ip4Kind::invalid;
    }
  }
  // `inet_pton` needs a null-terminated string, hence the copy. Without a slash, `substr(0, npos)`
  // takes the whole value.
  const std::string address(value.substr(0, slash));
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return Ip4Kind::invalid;
  }
  const std::uint32_t a = ntohl(parsed.s_addr);
  const bool link_local = (a >> 16) == 0xA9FEU;
  const bool loopback = (a >> 24) == 127U;
  return link_local || loopback || a == 0 ? Ip4Kind::unusable : Ip4Kind::usable;
}

void add_detail(WifiStateRecord& record, std::string_view text) {
  if (!record.detail.empty()) {
    record.detail += detail_separator;
  }
  record.detail += text;
}

// Carries the command's stderr into `detail`, where `is_device_missing_state` later searches for
// nmcli's wording. Dropping stderr here would blind that check.
std::string failure_text(std::string_view what, const CommandResult& r) {
  return std::string(what) + " fehlgeschlagen: rc=" + std::to_string(r.rc) + ", stderr=" + trim(r.err);
}

// A failed query: its text in `detail` and its verbose line.
void note_failure(WifiStateRecord& record, std::string_view what, const CommandResult& r) {
  // Sets no flags: whether a failure counts as a local fault is decided by the caller, query by
  // query.
  add_detail(record, failure_text(what, r));
  log_cmd_error("get_nmcli_wifi_state(): " + std::string(what), r.rc, r.out, r.err);
}

// Kicks the watchdog heartbeat before each command, so a probe with several slow commands shows
// progress between them instead of staying silent for the sum of their timeouts.
CommandResult query(const std::vector<std::string>& command, double timeout_s) {
  heartbeat_kick(netzwerk_watchdog_heartbeat_key);
  return run_cmd(command, {.timeout_s = timeout_s});
}

void read_device_show(WifiStateRecord& record, std::string_view out) {
  for (const std::string& line : split_lines(out)) {
    // Two fields at most: the key ends at the first plain colon and the rest of the line is the
    // value. Lines without a colon are skipped.
    const std::vector<std::string> kv = split_terse(line, 2);
    if (kv.size() != 2) {
      continue;
    }
    const std::string& key = kv[0];
    const std::string value = clean_nm_value(kv[1]);
    if (key == "GENERAL.STATE") {
      record.general_state = value;
    } else if (key == "GENERAL.CONNECTION") {
      // A prefix match, since nmcli numbers the addresses, as in `IP4.ADDRESS[1]`.
      record.connection_name = value;
    } else if (key.starts_with("IP4.ADDRESS") && !value.empty()) {
      // Every reported address is kept for the log, even a link-local or malformed one. One usable
      // address is enough for `has_ip`, and a later unusable one does not take it back.
      record.ip4_addresses.push_back(value);
      const Ip4Kind kind = classify_ip4(value);
      if (kind == Ip4Kind::usable) {
        record.has_ip = true;
      } else if (kind == Ip4Kind::invalid) {
        watchdog_verbose("ungueltige IPv4-Adresse von nmcli ignoriert: " + quoted_text(value));
      }
    }
  }
}

void read_radio(WifiStateRecord& record, const std::string& interface, std::string_view out) {
  const std::string value = clean_nm_value(out);
  const std::string lowered = to_lower_ascii(value);
  if (lowered == "enabled") {
    record.radio_enabled = true;
  } else if (lowered == "disabled") {
    record.radio_enabled = false;
    watchdog_verbose("get_nmcli_wifi_state(): WLAN-Radio für " + interface + " ist disabled");
  } else {
    // `radio_enabled` stays empty here, so `derive` treats the radio as neither on nor off.
    watchdog_verbose("get_nmcli_wifi_state(): unerwarteter Rückgabewert von nmcli radio wifi: " + quoted_text(value));
  }
}

void read_iw_link(WifiStateRecord& record, std::string_view out) {
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(out)) {
    std::string t = trim(line);
    if (!t.empty()) {
      lines.push_back(std::move(t));
    }
  }
  record.iw_link_text = clean_nm_value(join(lines, " "));
  // Tested before the non-empty case, because "Not connected." is also non-empty text. Empty
  // output leaves `iw_link_connected` unset, and then none of the link rules in `derive` apply.
  if (to_lower_ascii(record.iw_link_text).find("not connected") != std::string::npos) {
    record.iw_link_connected = false;
  } else if (!record.iw_link_text.empty()) {
    record.iw_link_connected = true;
  }
}

void read_wifi_list(WifiStateRecord& record, const std::string& interface, std::string_view out) {
  std::vector<std::string> ssids;
  std::vector<std::string> active;
  for (const std::string& line : split_lines(out)) {
    if (trim(line).empty()) {
      continue;
    }
    const std::vector<std::string> fields = split_terse(line, 3);
    if (fields.size() != 3) {
      continue;
    }
    const std::string in_use = clean_nm_value(fields[0]);
    const std::string ssid = clean_nm_value(fields[1]);
    const std::string signal = clean_nm_value(fields[2]);
    // Hidden networks come with an empty name and are dropped by `uniq_keep_order` below, which
    // also merges several access points of one SSID. The entries in use are collected separately,
    // before that merging.
    ssids.push_back(ssid);
    if (in_use == "*") {
      active.push_back("SSID=" + quoted_text(ssid) + ",SIGNAL=" + signal);
    }
  }
  record.visible_ssids = uniq_keep_order(ssids);
  bool visible = false;
  std::vector<std::string> shown;
  // Runs through the whole list even after the summary is full, so an expected SSID in ninth place
  // is still found.
  for (const std::string& ssid : record.visible_ssids) {
    visible = visible || ssid == record.expected_ssid;
    if (shown.size() < visible_summary_count) {
      shown.push_back(quoted_text(ssid));
    }
  }
  // Set to false rather than left empty: the list was read and the SSID is not in it.
  record.expected_ssid_visible = visible;
  record.visible_networks_summary = join(shown, ", ");
  record.active_wifi_summary = join(active, detail_separator);
  if (!visible) {
    watchdog_verbose("get_nmcli_wifi_state(): erwartete SSID " + quoted_text(record.expected_ssid) + " auf " +
                     interface + " aktuell nicht sichtbar");
  }
}

bool contains_connected(std::string_view general_state) {
  // The opening parenthesis matters: "100 (connected)" matches, while "30 (disconnected)" contains
  // "connected)" but not "(connected)".
  return to_lower_ascii(general_state).find("(connected)") != std::string::npos;
}

void derive(WifiStateRecord& record, const std::string& interface) {
  // An empty optional equals neither true nor false, so a fact that was not learned triggers no
  // rule here or below. The function only raises flags; `is_locally_broken` may already be set by
  // a failed radio query and stays set.
  const bool radio_on = record.radio_enabled == true;
  const bool expected_visible = !record.expected_ssid.empty() && record.expected_ssid_visible == true;
  if (record.radio_enabled == false) {
    record.is_locally_broken = true;
    watchdog_verbose("get_nmcli_wifi_state(): lokaler Fehlerverdacht, weil WLAN-Radio für " + interface +
                     " disabled ist");
  }
  // Associated with the expected network in sight but without a usable address: the radio link
  // works, so the fault is suspected on this device.
  if (record.nmcli_ok && radio_on && expected_visible && !record.has_ip && record.iw_link_connected == true) {
    record.is_locally_broken = true;
    watchdog_verbose(
        "get_nmcli_wifi_state(): lokaler Fehlerverdacht, erwartete SSID sichtbar und assoziiert, aber keine IP auf " +
        interface);
  }
  if (radio_on && expected_visible && record.iw_link_connected == false && !contains_connected(record.general_state)) {
    record.scan_stall_suspected = true;
    watchdog_verbose(
        "get_nmcli_wifi_state(): Scan-Hänger-Verdacht, erwartete SSID sichtbar aber keine Assoziation auf " +
        interface);
  }
  // Catches what the rule above leaves out: a state that still reads "(connected)" while no
  // connection name is set and `iw` reports no link. When both rules match, both lines are logged
  // and the flag is the same.
  if (radio_on && expected_visible && record.connection_name.empty() && record.iw_link_connected == false) {
    record.scan_stall_suspected = true;
    watchdog_verbose(
        "get_nmcli_wifi_state(): SSID sichtbar, GENERAL.CONNECTION leer und iw meldet nicht verbunden auf " +
        interface);
  }
}

}  // namespace

void watchdog_verbose(std::string_view text, std::source_location where) {
  attach_verboselog("[netzwerk_watchdog_thread]: " + std::string(text), where);
}

std::string clean_nm_value(std::string_view value) {
  std::string v = trim(value);
  return v == "--" || v == "(none)" ? std::string() : v;
}

std::vector<std::string> uniq_keep_order(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    // The linear search keeps the first occurrence in its place, which the candidates need because
    // their order is the order of preference.
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) {
      out.push_back(v);
    }
  }
  return out;
}

WifiStateRecord get_nmcli_wifi_state(const std::string& interface, const std::string& last_good_connection_name,
                                     bool rescan_first) {
  WifiStateRecord record;
  // Read once per probe, so the visibility check, the candidates and the log line all use the same
  // SSID even if the setting changes meanwhile.
  record.expected_ssid = clean_nm_value(settings()->wlan_ssid);

  const CommandResult device =
      query({"nmcli", "-t", "-f", "GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS", "device", "show", interface},
            query_timeout_s);
  // Without device data the other queries would say little, so the probe stops here. The returned
  // record has no radio, link or visibility values and no reconnect candidates; callers see the
  // failure in `nmcli_ok` and `detail`.
  if (device.rc != 0) {
    note_failure(record, "nmcli device show", device);
    record.is_locally_broken = true;
    record.local_management_timeout = device.rc == rc_timeout;
    return record;
  }
  record.nmcli_ok = true;
  record.device_known = true;
  read_device_show(record, device.out);

  const CommandResult connectivity = query({"nmcli", "-t", "networking", "connectivity"}, query_timeout_s);
  if (connectivity.rc == 0) {
    // A field count of 1 only unescapes the output; `clean_nm_value` then removes the trailing
    // newline.
    record.connectivity = clean_nm_value(split_terse(connectivity.out, 1).front());
  } else {
    // Leaves `connectivity` empty, which `is_wifi_connected` accepts, so a failure of this query
    // alone does not make a working WLAN count as down.
    note_failure(record, "nmcli networking connectivity", connectivity);
  }

  const CommandResult radio = query({"nmcli", "-t", "radio", "wifi"}, query_timeout_s);
  if (radio.rc == 0) {
    read_radio(record, interface, split_terse(radio.out, 1).front());
  } else {
    note_failure(record, "nmcli radio wifi", radio);
    // Unlike the device query, a failed radio query marks the fault but lets the probe go on to
    // link and network list. The timeout flag is or-ed so that it is never cleared.
    record.is_locally_broken = true;
    record.local_management_timeout = record.local_management_timeout || radio.rc == rc_timeout;
  }

  const CommandResult link = query({"iw", "dev", interface, "link"}, query_timeout_s);
  if (link.rc == 0) {
    read_iw_link(record, link.out);
  } else {
    note_failure(record, "iw dev " + interface + " link", link);
  }

  // Without an expected SSID there is nothing to look for: no rescan, no list, and
  // `expected_ssid_visible` stays empty, which also rules out the scan-stall suspicion.
  if (record.expected_ssid.empty()) {
    watchdog_verbose("get_nmcli_wifi_state(): keine erwartete SSID gesetzt");
  } else {
    if (rescan_first) {
      // Has to precede the list query, so that the list is taken after the new scan.
      rescan_and_wait(interface);
    }
    const CommandResult list =
        query({"nmcli", "-t", "-f", "IN-USE,SSID,SIGNAL", "device", "wifi", "list", "ifname", interface},
              wifi_list_timeout_s);
    if (list.rc == 0) {
      read_wifi_list(record, interface, list.out);
    } else {
      note_failure(record, "nmcli wifi list", list);
    }
  }

  record.reconnect_candidates = build_reconnect_candidates(record, last_good_connection_name);
  derive(record, interface);
  return record;
}

bool is_wifi_connected(const std::string& interface, const WifiStateRecord& record) {
  const bool connected = contains_connected(record.general_state);
  const std::string connectivity = to_lower_ascii(record.connectivity);
  // Only a definite bad verdict such as "limited", "portal" or "none" counts against the
  // connection. An empty or "unknown" one means there was no result, and state and address decide
  // alone.
  const bool verdict_ok = connectivity.empty() || connectivity == "full" || connectivity == "unknown";
  if (connected && record.has_ip && verdict_ok) {
    return true;
  }
  std::vector<std::string> reasons;
  // Names the first failing condition only; the last branch is reached just when state and address
  // are fine but the connectivity verdict is not.
  if (!connected) {
    reasons.push_back("GENERAL.STATE=" + quoted_text(record.general_state));
  } else if (!record.has_ip) {
    reasons.emplace_back("keine IP-Adresse");
  } else {
    reasons.push_back("Connectivity=" + quoted_text(record.connectivity));
  }
  // Extra information for the log. The suspicion does not influence the result, which is already
  // settled at this point.
  if (record.scan_stall_suspected) {
    reasons.emplace_back("Scan-Hänger-Verdacht");
  }
  watchdog_verbose("is_wifi_connected(): WLAN auf " + interface + " nicht nutzbar: " + join(reasons, ", "));
  return false;
}

bool is_device_missing_state(const std::string& interface, const WifiStateRecord& record) {
  // Both sides are lowered, so the match does not depend on the case of nmcli's message or of the
  // interface name. `detail` holds text from failed queries only; if none failed, the result is
  // false.
  const std::string detail = to_lower_ascii(record.detail);
  const std::string name = to_lower_ascii(interface);
  for (const std::string& marker :
       {"device '" + name + "' not found", "device '" + name + "' is not a wi-fi device", name + " nicht bekannt"}) {
    if (detail.find(marker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> build_reconnect_candidates(const WifiStateRecord& record,
                                                    const std::string& last_good_connection_name) {
  // With the connection "wifi-home", the same last good name and the SSID "home", the result is
  // "wifi-home", "home".
  return uniq_keep_order({clean_nm_value(record.connection_name), clean_nm_value(last_good_connection_name),
                          clean_nm_value(record.expected_ssid)});
}

void log_cmd_error(std::string_view context, int rc, std::string_view output, std::string_view error) {
  watchdog_verbose(std::string(context) + " fehlgeschlagen: rc=" + std::to_string(rc) + ", stderr=" + trim(error) +
                   ", stdout=" + trim(output));
}

void log_state_short(std::string_view prefix, const std::string& interface, const WifiStateRecord& record,
                     std::optional<long> counter) {
  std::string line = std::string(prefix) + ": Interface=" + interface +
                     ", Radio=" + tri_state_text(record.radio_enabled) + ", State=" + record.general_state +
                     ", Verbindung=" + record.connection_name + ", IP=" + join(record.ip4_addresses, ",") +
                     ", Connectivity=" + record.connectivity + ", ExpectedSSID=" + quoted_text(record.expected_ssid) +
                     ", ExpectedSSIDVisible=" + tri_state_text(record.expected_ssid_visible) +
                     ", iw_link_connected=" + tri_state_text(record.iw_link_connected) +
                     ", scan_stall_suspected=" + std::string(yes_no(record.scan_stall_suspected)) +
                     ", LocallyBroken=" + std::string(yes_no(record.is_locally_broken));
  // Tests whether a counter was given, not its value, so a counter of 0 is still written.
  if (counter) {
    line += ", Zähler=" + std::to_string(*counter);
  }
  // Goes straight to `attach_verboselog`, because the caller's prefix already carries the thread
  // tag and `watchdog_verbose` would add it a second time.
  attach_verboselog(line);
}

void log_state_verbose(const WifiStateRecord& record) {
  std::vector<std::string> parts;
  if (!record.detail.empty()) {
    parts.push_back("Detail=" + record.detail);
  }
  if (!record.iw_link_text.empty()) {
    parts.push_back("iw_link=" + quoted_text(record.iw_link_text));
  }
  if (!record.active_wifi_summary.empty()) {
    parts.push_back("ActiveWifi=" + record.active_wifi_summary);
  }
  if (!record.visible_networks_summary.empty()) {
    parts.push_back("Visible=" + record.visible_networks_summary);
  }
  if (!record.reconnect_candidates.empty()) {
    parts.push_back("ReconnectCandidates=" + join(record.reconnect_candidates, ","));
  }
  // A record with nothing to report writes no line, rather than a bare "Diagnose: ".
  if (!parts.empty()) {
    watchdog_verbose("Diagnose: " + join(parts, detail_separator));
  }
}

}  // namespace damvex
