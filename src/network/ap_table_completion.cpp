#include "network/ap_table_completion.hpp"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/device/network_probes.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "network/network_info.hpp"
#include "network/network_status.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

constexpr CallerTag completion_caller{"check_ap_mac_table"};
constexpr std::string_view ap_table_heartbeat_key = "discover_network_thread";
constexpr double neighbour_timeout_s = 5.0;
// A sweep pings one address after the other, about 4 s per silent host; beyond a /24 one run
// would hold the discovery thread for days, so a larger subnet is swept in the /24 of the own
// address.
constexpr std::uint64_t max_sweep_hosts = 254;

// The first five "*"-separated fields of a line, when it has at least five.
std::optional<std::vector<std::string>> five_fields(std::string_view trimmed_line) {
  std::vector<std::string> fields = split_at(trimmed_line, '*');
  // `split_at` lets a final separator open no field; a table line's empty last field counts.
  if (!trimmed_line.empty() && trimmed_line.back() == '*') {
    fields.emplace_back();
  }
  if (fields.size() < 5) {
    return std::nullopt;
  }
  fields.resize(5);
  return fields;
}

std::optional<std::uint32_t> ipv4_number(std::string_view text) {
  if (!is_ipv4_address(text)) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const std::string& part : split_at(text, '.')) {
    unsigned octet = 0;
    std::from_chars(part.data(), part.data() + part.size(), octet);
    value = (value << 8) | (octet & 0xFFU);
  }
  return value;
}

std::string ipv4_text(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFFU) + "." +
         std::to_string((value >> 8) & 0xFFU) + "." + std::to_string(value & 0xFFU);
}

bool holds_control_character(std::string_view text) {
  for (const char32_t c : decode_utf8(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return true;
    }
  }
  return false;
}

// The addresses to sweep: the own subnet's hosts, or the /24 of the own address for a larger one.
std::vector<std::string> sweep_addresses() {
  const std::optional<std::string> own = get_self_ip();
  const NetworkInfoResult info = get_network_info(own);
  std::vector<std::string> addresses;
  if (!info.ok || !info.first_host) {
    return addresses;
  }
  std::optional<std::uint32_t> first = ipv4_number(*info.first_host);
  std::uint64_t count = info.host_count;
  if (!first) {
    return addresses;
  }
  if (count > max_sweep_hosts && own) {
    if (const std::optional<std::uint32_t> self = ipv4_number(*own)) {
      first = (*self & 0xFFFFFF00U) + 1;
      count = max_sweep_hosts;
    }
  }
  count = std::min<std::uint64_t>(count, max_sweep_hosts);
  for (std::uint64_t i = 0; i < count; ++i) {
    addresses.push_back(ipv4_text(static_cast<std::uint32_t>(*first + i)));
  }
  return addresses;
}

// What one neighbour serves; none after a failure, which is logged.
std::optional<std::string> fetch_table(const std::string& address, const std::string& url) {
  const std::string prefix = "[check_nachbar_arp_table] IP [" + address + "] URL [" + url + "] ";
  try {
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "damvexkern/1.0"}, {"Accept", "text/plain, text/html;q=0.9, */*;q=0.1"}};
    request.connect_timeout_s = neighbour_timeout_s;
    request.idle_timeout_s = neighbour_timeout_s;
    request.follow_redirects = true;
    request.max_body_bytes = ap_table_max_answer_bytes;
    request.keep_truncated_body = true;
    const HttpResponse response = platform().http.send(request);
    if (response.status < 200 || response.status > 299) {
      attach_verboselog(prefix + "HTTP-Fehler: " + std::to_string(response.status) + " - " +
                        repair_utf8(response.reason));
      return std::nullopt;
    }
    if (const std::optional<std::string> length = response.header("Content-Length")) {
      std::uint64_t announced = 0;
      const std::string value = trim(*length);
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
      const bool too_long = ec == std::errc::result_out_of_range ||
                            (ec == std::errc{} && end == value.data() + value.size() && announced > ap_table_max_answer_bytes);
      if (too_long) {
        attach_verboselog("[check_nachbar_arp_table]: Antwort zu groß (" + value + " bytes) von IP [" + address +
                          "] -> skip");
        return std::nullopt;
      }
    }
    return repair_utf8(response.body);
  } catch (const HttpError& e) {
    switch (e.kind()) {
      case HttpError::Kind::resolve:
      case HttpError::Kind::connect:
        attach_verboselog(prefix + "URL-Fehler: " + e.what());
        break;
      case HttpError::Kind::certificate:
        attach_verboselog(prefix + "SSL-Verify fehlgeschlagen: " + e.what());
        break;
      case HttpError::Kind::timeout:
        attach_verboselog(prefix + "Timeout: " + e.what());
        break;
      case HttpError::Kind::other:
        attach_verboselog(prefix + "Unbekannter Fehler: " + e.what());
        break;
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog(prefix + "Unbekannter Fehler: " + current_exception_text());
  }
  return std::nullopt;
}

}  // namespace

std::string ap_search_key(std::string_view mac) {
  std::string key;
  for (const char32_t c : decode_utf8(to_lower(mac))) {
    if (is_letter(c) || (c >= '0' && c <= '9')) {
      key += encode_utf8(c);
    }
  }
  return key;
}

std::optional<AccessPointLine> neighbour_line_of(std::string_view table_text, std::string_view search_key,
                                                 std::string_view source) {
  for (const std::string& raw : split_at(table_text, '\n')) {
    const std::string line = trim(raw);
    const std::optional<std::vector<std::string>> fields = five_fields(line);
    if (line.empty() || !fields) {
      continue;
    }
    std::vector<std::string> f;
    for (const std::string& field : *fields) {
      f.push_back(trim(field));
    }
    const std::string key = ap_search_key(f[0]);
    if (key.empty() || key != search_key) {
      continue;
    }
    // A neighbour sets display texts of the status page and the boot log, no more: an address
    // that is no address, or a text that could break a line, is not taken.
    if (!is_ipv4_address(f[2]) || holds_control_character(f[1]) || holds_control_character(f[3]) ||
        holds_control_character(f[4])) {
      attach_verboselog("[Remote-Table-ARP]: Zeile fuer MAC [" + utf8_prefix(f[0], ap_table_max_field_code_points) +
                        "] von [" + std::string(source) + "] verworfen (ungueltige IP oder Steuerzeichen)");
      continue;
    }
    return AccessPointLine{f[0], utf8_prefix(f[1], ap_table_max_field_code_points), f[2],
                           utf8_prefix(f[3], ap_table_max_field_code_points),
                           utf8_prefix(f[4], ap_table_max_field_code_points)};
  }
  return std::nullopt;
}

AccessPointLine check_nachbar_arp_table(std::string_view mac) {
  const std::string key = ap_search_key(mac);
  const AccessPointLine not_found = ap_placeholder_line(mac);
  try {
    const std::string own = settings()->self_ip;
    for (const std::string& address : sweep_addresses()) {
      heartbeat_kick(ap_table_heartbeat_key);
      if (!ausfuehrung_hauptprogramm.load()) {
        break;
      }
      if (address == own || !ping(address, "fast")) {
        continue;
      }
      const std::string url = "http://" + address + "/ap_arp.dns";
      attach_verboselog("[check_nachbar_arp_table]: prüfe IP [" + address + "] URL [" + url + "]");
      const std::optional<std::string> text = fetch_table(address, url);
      if (!text) {
        continue;
      }
      if (const std::optional<AccessPointLine> line = neighbour_line_of(*text, key, url)) {
        attach_verboselog("[Remote-Table-ARP]: neuen WLAN Access Point von [" + url + "] gelernt (IP [" + address + "])");
        attach_verboselog("[Remote-Table-ARP]: MAC-Adresse        [" + line->mac + "]");
        attach_verboselog("[Remote-Table-ARP]: Interface des APs  [" + line->interface + "]");
        attach_verboselog("[Remote-Table-ARP]: IP-Adresse des APs [" + line->ip + "]");
        attach_verboselog("[Remote-Table-ARP]: Name des APs       [" + line->name + "]");
        attach_verboselog("[Remote-Table-ARP]: Standort des APs   [" + line->standort + "]");
        return {std::string(mac), line->interface, line->ip, line->name, line->standort};
      }
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception(completion_caller);
  }
  return not_found;
}

namespace {

struct TableEntry {
  AccessPointLine line;
  std::size_t line_index = 0;  // in the table's "\n"-separated pieces
};

// The table's text when it can be read whole and is valid UTF-8; otherwise none, logged.
// The table is written back whole for the web server: a hard link planted at its name to a sealed
// file, into which the placeholder append went, must not bring that file's lines there.
std::optional<std::string> read_table(const std::string& path) {
  std::string error;
  std::optional<std::string> text;
  if (const UniqueFd fd = open_for_web_copy(path, error)) {
    text = read_all(fd.get(), error, status_file_cap);
  }
  if (!text) {
    attach_verboselog("[check_ap_mac_table]: Tabelle " + path + " nicht lesbar: " + error, completion_caller);
    return std::nullopt;
  }
  if (repair_utf8(*text) != *text) {
    attach_verboselog("[check_ap_mac_table]: Tabelle " + path + " ist kein gueltiges UTF-8; keine Aenderung",
                      completion_caller);
    return std::nullopt;
  }
  return text;
}

// The first `arp_table_max_lenght` well-formed lines, with where they stand.
std::vector<TableEntry> table_entries(const std::vector<std::string>& pieces) {
  std::vector<TableEntry> entries;
  for (std::size_t i = 0; i < pieces.size() && entries.size() < arp_table_max_lenght; ++i) {
    const std::string line = trim(pieces[i]);
    const std::optional<std::vector<std::string>> f = five_fields(line);
    if (line.empty() || !f) {
      continue;
    }
    entries.push_back({{(*f)[0], (*f)[1], (*f)[2], (*f)[3], (*f)[4]}, i});
  }
  return entries;
}

// The text's "\n"-separated pieces; joined again with "\n" they give the text back.
std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      return pieces;
    }
    start = end + 1;
  }
}

// Puts the completed line in the place of its placeholder, in the table as it stands now: a
// placeholder appended since the sweep began is kept. Only that line changes.
void rewrite_table(const AccessPointLine& completed) {
  const std::string table = dateiname_ap_arp_dns();
  const std::lock_guard lock(ap_arp_table_lock());
  const std::optional<std::string> text = read_table(table);
  if (!text) {
    return;
  }
  std::vector<std::string> pieces = pieces_of(*text);
  const AccessPointLine placeholder = ap_placeholder_line(completed.mac);
  bool replaced = false;
  for (const TableEntry& entry : table_entries(pieces)) {
    if (entry.line == placeholder) {
      std::string line = format_ap_line(completed);
      line.pop_back();
      pieces[entry.line_index] = line;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    attach_verboselog("[check_ap_mac_table]: Platzhalter fuer [" + completed.mac + "] nicht mehr in der Tabelle",
                      completion_caller);
    return;
  }
  const std::string tmp = write_temporary_beside(table, join(pieces, "\n"));
  // The table is replaced in one step: a power cut leaves the old table or the new one, never none.
  if (const CommandResult r = os_replace_file(tmp, table); r.rc != 0) {
    remove_temporary(tmp);
    throw Error("Tabelle " + table + " nicht ersetzt: " + r.err);
  }
  sync_directory(webserver_dateipfad());
  chown_file("www-data", table);
  attach_bootlog("fehlende ARP-Daten nach automatischer Erkennung ergaenzt");
}

}  // namespace

void check_ap_mac_table() {
  try {
    const std::string table = dateiname_ap_arp_dns();
    if (!check_file_exists(table)) {
      return;
    }
    const std::optional<std::string> text = read_table(table);
    if (!text) {
      return;
    }
    const std::vector<TableEntry> entries = table_entries(pieces_of(*text));
    for (const TableEntry& entry : entries) {
      if (!is_ap_placeholder(entry.line)) {
        continue;
      }
      if (!ausfuehrung_hauptprogramm.load()) {
        return;
      }
      const AccessPointLine answer = check_nachbar_arp_table(entry.line.mac);
      if (answer != ap_placeholder_line(entry.line.mac)) {
        rewrite_table(answer);
        return;
      }
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception(completion_caller);
  }
}

}  // namespace damvex
