/*
 * Keeps the device's view of its own network: default gateway, WLAN interface, own address and
 * name server, held in guarded globals that other threads can read. Gateway, interface and name
 * server come from system files or tool output, and separate parsers without global state pick
 * them out of the text. At start-up wait_for_wlan fills the gateway and the interface.
 * check_self_ip refreshes the address and the name server and carries a changed address on to the
 * settings, the mail, the portal and the neighbour discovery. The discovery learns of it through
 * discover_network_now, which stays set until it is fetched.
 */
#include "network/network_status.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <mutex>
#include <sstream>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_probes.hpp"
#include "foundation/device/panel_indications.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "network/portal_registration.hpp"
#include "platform/platform.hpp"

namespace damvex {

Guarded<std::string> wlan_interface{std::string("wlan0")};
Guarded<std::string> gateway_ip{std::string("127.0.0.1")};
Guarded<std::string> active_self_ip;
Guarded<std::string> self_dns;
std::atomic<bool> discover_network_now{false};

namespace {

// A public resolver that is always routed; only the route towards it matters.
constexpr const char* route_probe_address = "8.8.8.8";
constexpr int route_probe_port = 80;
constexpr double tool_timeout_s = 5.0;
// Has to equal the initial value of gateway_ip: wait_for_wlan tells "none found yet" by comparing
// the two.
constexpr const char* no_gateway = "127.0.0.1";
// RTF_GATEWAY of the kernel's route flags (linux/route.h).
constexpr std::uint32_t route_flag_gateway = 0x2;
// The DNS tools wait this often this long for the internet check's first answer.
constexpr int dnsutils_online_waits = 4;
constexpr double dnsutils_online_wait_s = 5.0;
// apt-get has no time-out of its own; a hanging one must not hold the start for ever.
constexpr double apt_get_timeout_s = 600.0;
// The route's interface is part of the start-up's wait and logs as it.
constexpr CallerTag wait_caller{"wait_for_wlan"};

// Splits at any run of white space, so the tab-separated kernel table and the blank-separated
// output of `ip` go through the same code.
std::vector<std::string> line_words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// Takes one to eight hex digits, which always fit 32 bits, and wants the whole text consumed:
// "0003" gives 3, while "00g3" and "0x03" give none.
std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.size() > 8) {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::string joined_with(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) {
      out += separator;
    }
    out += w;
  }
  return out;
}

std::string command_failure(const CommandResult& r) {
  return "rc=" + std::to_string(r.rc) + ", stdout=" + trim(r.out) + ", stderr=" + trim(r.err);
}

// Some value holds a dotted IPv4 quad, so that `check_ip` finds an address in it and does not
// make one up from the digit groups of an IPv6 address ("::1", "fe80::1").
bool holds_dotted_quad(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = text.find_first_of("0123456789.", pos);
    if (begin == std::string_view::npos) {
      return false;
    }
    std::size_t end = text.find_first_not_of("0123456789.", begin);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    // Each run of digits and dots is tested as a whole. "fe80::1" yields the runs "80" and "1",
    // neither of which is an address, so the answer is false.
    if (is_ipv4_address(text.substr(begin, end - begin))) {
      return true;
    }
    pos = end;
  }
  return false;
}

// The WLAN interface that carries the default route; empty when it runs over another one or
// cannot be read.
std::string wlan_interface_of_default_route() {
  // Two tools are asked and their answers matched: the first default-route device that `iw` also
  // lists wins. A wired device is logged and passed over, because a WLAN route may follow on a
  // later line. An exception ends in the same empty answer as a failed command, so the start-up's
  // wait can go on.
  try {
    const CommandResult r = run_cmd({"ip", "-4", "route", "show", "default"}, {.timeout_s = tool_timeout_s});
    if (r.rc != 0 || trim(r.out).empty()) {
      attach_verboselog("[wait_for_wlan]: Default-Route konnte nicht gelesen werden (" + command_failure(r) + ")", wait_caller);
      return "";
    }
    const std::vector<std::string> wlans = get_wifi_interfaces();
    for (const std::string& device : default_route_devices(r.out)) {
      for (const std::string& wlan : wlans) {
        if (device == wlan) {
          return device;
        }
      }
      attach_verboselog("[wait_for_wlan]: Default-Route nutzt " + device +
                            ", aber das ist kein WLAN-Interface (WLAN-Interfaces: " + joined_with(wlans, ", ") + ")",
                        wait_caller);
    }
  } catch (const std::exception& e) {
    attach_verboselog(std::string("[wait_for_wlan]: Fehler beim Ermitteln des WLAN-Interfaces der Default-Route: ") +
                          e.what(),
                      wait_caller);
  }
  return "";
}

std::string new_address_mail(const std::string& old_ip, const std::string& new_ip) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += "<B>Die IP-Adresse hat sich ge&auml;ndert</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  body += _device_rows(s->geraetename_html, s->standort_html, cr);
  body += _spacer(cr);
  body += _row("alte IP", old_ip, cr);
  body += _spacer(cr);
  body += _row("neue IP", new_ip, cr);
  body += _email_footer(new_ip, s->self_html, s->self_url_root, cr);
  return body;
}

}  // namespace

std::optional<std::string> gateway_from_route_table(std::string_view table, std::vector<std::string>* unreadable) {
  for (const std::string& line : split_lines(table)) {
    const std::vector<std::string> fields = line_words(line);
    // The fields begin with interface, destination, gateway and flags, so the table's heading
    // fails the destination test and drops out as well.
    if (fields.size() < 4 || fields[1] != "00000000") {
      continue;
    }
    const std::optional<std::uint32_t> flags = hex32(fields[3]);
    // The kernel prints eight digits here, so a shorter field counts as a damaged line.
    // "FE01A8C0", read from the lowest byte up, becomes 192.168.1.254.
    const std::optional<std::uint32_t> gateway = fields[2].size() == 8 ? hex32(fields[2]) : std::nullopt;
    if (!flags || !gateway) {
      if (unreadable != nullptr) {
        unreadable->push_back(line);
      }
      continue;
    }
    // Flags "0003" pass because bit 0x2 is set; with "0001" the route has no gateway address to
    // give, and the search goes on.
    if ((*flags & route_flag_gateway) == 0) {
      continue;
    }
    // The kernel prints the address in memory order of a little-endian word: lowest byte first.
    return std::to_string(*gateway & 0xFF) + "." + std::to_string((*gateway >> 8) & 0xFF) + "." +
           std::to_string((*gateway >> 16) & 0xFF) + "." + std::to_string(*gateway >> 24);
  }
  return std::nullopt;
}

std::vector<std::string> wifi_interfaces_from_iw(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string& line : split_lines(output)) {
    const std::string trimmed = trim(line);
    if (trimmed.starts_with("Interface ")) {
      std::string name = trim(std::string_view(trimmed).substr(10));
      if (!name.empty()) {
        names.push_back(std::move(name));
      }
    }
  }
  return names;
}

std::vector<std::string> default_route_devices(std::string_view output) {
  std::vector<std::string> devices;
  for (const std::string& line : split_lines(output)) {
    if (!trim(line).starts_with("default ")) {
      continue;
    }
    const std::vector<std::string> words = line_words(line);
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
      if (words[k] == "dev") {
        devices.push_back(words[k + 1]);
        break;
      }
    }
  }
  return devices;
}

std::string dns_from_resolv_conf(std::string_view conf) {
  static constexpr std::string_view keyword = "nameserver ";
  for (const std::string& line : split_lines(conf)) {
    if (line.find(keyword) == std::string::npos) {
      continue;
    }
    std::string rest = line.substr(0, line.find_last_not_of(" \t\r\n\v\f") + 1);
    for (std::size_t at = rest.find(keyword); at != std::string::npos; at = rest.find(keyword, at)) {
      rest.erase(at, keyword.size());
    }
    if (!holds_dotted_quad(rest)) {
      continue;
    }
    const std::string address = check_ip(rest);
    if (address != "127.0.0.1") {
      return address;
    }
  }
  return "<leer>";
}

std::optional<std::string> get_self_ip() {
  std::optional<std::string> address = platform().routing.source_address_towards(route_probe_address, route_probe_port);
  if (!address || address->empty() || address->starts_with("127.")) {
    return std::nullopt;
  }
  return address;
}

// Every failure ends in an empty list plus a log line, exceptions included; callers therefore
// cannot tell a failing `iw` from a device without WLAN.
std::vector<std::string> get_wifi_interfaces() {
  std::vector<std::string> names;
  try {
    const CommandResult r = run_cmd({"iw", "dev"}, {.timeout_s = tool_timeout_s});
    if (r.rc != 0) {
      attach_verboselog("[get_wifi_interfaces]: iw dev fehlgeschlagen (" + command_failure(r) + ")");
      return names;
    }
    if (trim(r.out).empty()) {
      attach_verboselog("[get_wifi_interfaces]: iw dev lieferte keine Ausgabe");
      return names;
    }
    names = wifi_interfaces_from_iw(r.out);
    if (names.empty()) {
      attach_verboselog("[get_wifi_interfaces]: keine WLAN-Interfaces gefunden");
    }
  } catch (const std::exception& e) {
    attach_verboselog(std::string("[get_wifi_interfaces]: Fehler beim Ermitteln der WLAN-Interfaces: ") + e.what());
  }
  return names;
}

void check_default_gateway() {
  const std::optional<std::string> table = read_file_text(root_path("/proc/net/route"));
  if (!table) {
    return;
  }
  // Holds just the damaged default lines before the first usable one, since the parser returns at
  // its first hit. They are logged even if a gateway was found.
  std::vector<std::string> unreadable;
  const std::optional<std::string> gateway = gateway_from_route_table(*table, &unreadable);
  for (const std::string& line : unreadable) {
    attach_verboselog("[check_default_gateway]: Zeile der Routing-Tabelle nicht lesbar: " + line);
  }
  if (gateway) {
    gateway_ip.set(*gateway);
  }
}

void wait_for_wlan(int max_attempts, double interval_s) {
  std::string detected;
  bool announced = false;
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    check_default_gateway();
    detected = wlan_interface_of_default_route();
    // Because check_default_gateway keeps the old value when it finds nothing, a gateway known
    // from before ends the wait at the first look. The interface is changed only when the default
    // route really runs over a WLAN; over a cable `detected` is empty and wlan_interface stays as
    // it was.
    if (gateway_ip.get() != no_gateway) {
      const std::string old = wlan_interface.get();
      if (!detected.empty() && detected != old) {
        wlan_interface.set(detected);
        const std::string line = "wlan_interface angepasst: " + old + " -> " + detected + " (ermittelt über Default-Route)";
        journalctl_log(line);
        attach_verboselog("[wait_for_wlan]: " + line);
      }
      break;
    }
    if (!announced) {
      announced = true;
      boot_and_journal("warte max. " + seconds_text(max_attempts * interval_s) + " Sekunden auf WLAN-Verbindung");
    }
    // No pause after the last look: with the defaults, nine looks make eight pauses of 10 s.
    if (attempt < max_attempts) {
      // Not ended by the run flag: the start-up has nothing to do before the network is there.
      platform().clock.sleep(interval_s);
    }
  }
  const std::string gateway = gateway_ip.get();
  boot_and_journal(formatiere_statuszeile("Default Gateway:", gateway == no_gateway ? "nicht verfügbar" : gateway));
  boot_and_journal(formatiere_statuszeile("WLAN Interface:", detected.empty() ? "---" : detected));
}

std::string get_dns() {
  const std::optional<std::string> conf = read_file_text(root_path("/etc/resolv.conf"));
  return conf ? dns_from_resolv_conf(*conf) : std::string("<leer>");
}

void check_self_ip() {
  std::optional<std::string> address;
  {
    const WlanActivityLight light;
    address = get_self_ip();
    self_dns.set(get_dns());
  }
  // Read before active_self_ip is overwritten below, since both the loss and the return of an
  // address are recognised by this change. While the device stays without an address, repeated
  // checks neither log nor ask the discovery again.
  const bool had_address = !active_self_ip.get().empty();
  if (!address) {
    if (had_address) {
      attach_verboselog("[check_self_ip]: lokale IPv4-Adresse nicht mehr verfügbar; Netzwerkfunktionen warten");
      discover_network_now = true;
    }
    active_self_ip.set("");
    return;
  }
  if (!had_address) {
    attach_verboselog("[check_self_ip]: lokale IPv4-Adresse verfügbar: " + *address);
  }
  active_self_ip.set(*address);

  std::string old_ip;
  {
    // Changed and saved in one hold, so that a settings read in between cannot bring the old
    // address back.
    std::lock_guard lock(settings_mutex());
    old_ip = settings()->self_ip;
    // Compared with the saved setting and not with active_self_ip: an address that comes back
    // unchanged after an outage or a restart ends here, without a mail, a registration or a
    // further request to the discovery.
    if (old_ip == *address) {
      return;
    }
    change_settings([&](Settings& s) { s.self_ip = *address; });
    write_json_config("nomail");
  }
  // The settings lock is released by now, so the mail and the portal registration do not hold up
  // other users of the settings.
  attach_bootlog("Neue eigene IP-Adresse: " + *address + ", DNS-Server: " + self_dns.get());
  sendmail("high", "Neue IP-Adresse", new_address_mail(old_ip, *address));
  attach_bootlog(portal_registration_line(register_device(sn_hex_formatiert.get(), mac_hex_formatiert.get(), *address)));
  discover_network_now = true;
}

void check_raspian_dnsutils() {
  if (platform().processes.find_in_path("dig")) {
    boot_and_journal(formatiere_statuszeile("dnsutils:", "Installationsstatus > ok"));
    return;
  }
  journalctl_log(formatiere_statuszeile("dnsutils:", "fehlt"), "warning");
  // At most four pauses of 5 s, fewer once the internet check has reported a connection. The flag
  // is read again afterwards because the loop also ends by its count.
  for (int waits = 0; waits < dnsutils_online_waits && !internet_connectivity.load(); ++waits) {
    pause(dnsutils_online_wait_s);
  }
  if (!internet_connectivity.load()) {
    attach_updatelog("dnsutils: keine Internetverbindung - kann nicht nachinstalliert werden");
    return;
  }
  boot_and_journal(formatiere_statuszeile("dnsutils:", "Installationsstatus > wird nachinstalliert"));
  // The three results are not looked at; whether `dig` starts afterwards decides which line is
  // logged. The order matters: the package lists are refreshed first, and an existing package is
  // removed before the new installation.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"apt-get", "update"},
                                                  std::vector<std::string>{"apt-get", "autoremove", "dnsutils", "-y"},
                                                  std::vector<std::string>{"apt-get", "install", "dnsutils", "-y"}}) {
    run_cmd(command, {.timeout_s = apt_get_timeout_s});
  }
  const CommandResult check = run_cmd({"dig", "-v"}, {.timeout_s = tool_timeout_s});
  attach_updatelog(check.rc == 0 ? "dnsutils: erfolgreich installiert"
                                 : "dnsutils: allgemeiner Fehler bei Nachinstallation");
}

// Reads and clears in one atomic step. With a separate load and store, a request set between the
// two would be lost.
bool erneute_namensaufloesung_abholen() { return discover_network_now.exchange(false); }


}  // namespace damvex
