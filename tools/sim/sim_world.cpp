/*
 * Builds the surroundings in which the program believes it runs on a Raspberry Pi. seed_device
 * lays out a file tree below a root directory, while script_system_tools and seed_network teach
 * the fakes what the system tools and the network manager answer. Several facts, such as the
 * gateway, the MAC address and the host name, appear both in a file and in a tool's answer and
 * have to change together. Apart from that, settings_with and web_edit_document turn "name=value"
 * entries into settings and into the document that the web page would send.
 */
#include "sim_world.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string_view>
#include <set>
#include <sstream>

#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "sim_platform.hpp"

namespace damvex::sim {

namespace {

namespace fs = std::filesystem;

// The leading slash has to go, because `root / "/etc/hosts"` would discard the root and name the
// real file; with root /tmp/x the result is /tmp/x/etc/hosts. With `keep`, a file that already
// exists stays as it is, so a root used again retains what an earlier run left there.
void write_file(const fs::path& root, const std::string& device_path, const std::string& content, bool keep = true) {
  const fs::path path = root / device_path.substr(1);
  if (keep && fs::exists(path)) {
    return;
  }
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened gives an empty text, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every service of the installation on the discard port of loopback, where nothing listens: a
// look-up fails at once and nothing leaves the machine.
constexpr const char* closed_service = "http://127.0.0.1:9";

std::string installation_file() {
  std::string text = "{\n";
  const char* members[] = {"portal_url_damvexkern", "public_ip_httpbin_url", "public_ip_ipify_url",
                           "public_ip_amazon_url",  "public_ip_ipinfo_url",  "ipgeolocation_url",
                           "ipinfo_url",            "ip2location_url",       "tailscale_package_url",
                           "openweather_url"};
  for (const char* member : members) {
    // Each of these members ends in a comma, which is valid only because more members follow; the
    // closing one further down has none. A member added at the end must keep to that.
    text += std::string("  \"") + member + "\": \"" + closed_service + (std::string(member) == "portal_url_damvexkern" ? "/" : "") +
            "\",\n";
  }
  // The download server on the same closed port, as https: the self-update asks no other scheme.
  text += "  \"update_url_damvexkern\": \"https://127.0.0.1:9/download/\",\n";
  // A roll-out passphrase of the simulation's own, so that a factory reset can install the network.
  text += "  \"messdaten_passkey\": \"\",\n  \"default_wlan_psk\": \"87654321\",\n";
  // The support worker's address and archive password, of the simulation's own.
  text += "  \"support_email_empfaenger\": \"support@example.invalid\",\n"
          "  \"passwort_supportfile\": \"sim-Support-Passwort-024\"\n}\n";
  return text;
}

void write_process_entry(const fs::path& root, const std::vector<std::string>& args) {
  // The start time in clock ticks since boot, field 22 of the stat line. At 100 ticks per second
  // it is 1000, that is ten seconds after boot, so against the 60.00 that seed_device puts into
  // /proc/uptime the process is 50 s old.
  const long ticks = 10L * ::sysconf(_SC_CLK_TCK);
  const std::string dir = "/proc/" + std::to_string(sim_pid) + "/";
  // The entries under /proc are written with `keep` off: they describe the current run and its
  // arguments, so those of an earlier run in the same root must not survive.
  write_file(root, dir + "stat",
             std::to_string(sim_pid) + " (damvexkern.sh) S 1 1 1 0 -1 4194560 10 0 0 0 1 1 0 0 20 0 1 0 " +
                 std::to_string(ticks) + " 1000000 100 18446744073709551615\n",
             false);
  // The kernel ends each argument with a NUL byte. It is appended as a character, since a NUL
  // inside a string literal would end the text there when it is converted.
  std::string cmdline = std::string("/home/pi/damvexkern.sh") + '\0';
  for (const std::string& a : args) {
    cmdline += a;
    cmdline += '\0';
  }
  write_file(root, dir + "cmdline", cmdline, false);
  write_file(root, dir + "comm", "damvexkern.sh\n", false);
  write_file(root, dir + "cgroup", "0::/system.slice/damvex.service\n", false);
  write_file(root, "/proc/1/stat", "1 (systemd) S 0 1 1 0 -1 4194560 10 0 0 0 1 1 0 0 20 0 1 0 1 1000000 100 1\n", false);
  write_file(root, "/proc/1/cmdline", std::string("/sbin/init") + '\0', false);
  write_file(root, "/proc/1/comm", "systemd\n", false);
  write_file(root, "/proc/1/cgroup", "0::/init.scope\n", false);
  // The program starts its support worker from it: the simulator itself.
  const fs::path exe = root / ("proc/" + std::to_string(sim_pid) + "/exe");
  std::error_code ec;
  // A link cannot be created over an existing one, so the one from an earlier run goes first; when
  // there is none, remove does nothing.
  fs::remove(exe, ec);
  fs::create_symlink(own_executable(), exe, ec);
  const fs::path self = root / "proc/self";
  fs::remove(self, ec);
  // The target is the bare process number, relative to proc/, so the link stays within the
  // simulated tree wherever the root lies.
  fs::create_directory_symlink(std::to_string(sim_pid), self);
}

}  // namespace

namespace {

// Stops at the first entry without "=" or with an unknown name. The entries before it are already
// in `s` by then, so a caller has to discard `s` on false, as both callers here do.
bool apply_entries(Settings& s, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    const SettingEntry* setting = eq == std::string::npos ? nullptr : find_catalogue_entry(entry.substr(0, eq));
    if (setting == nullptr) {
      return false;
    }
    // Only the first "=" separates: "a=b=c" sets a to "b=c", and "a=" hands over an empty value.
    read_wert(s, setting->nummer, entry.substr(eq + 1));
  }
  // Runs once after the last entry, so that derived values come from the complete set and not from
  // a half-applied one.
  derive_config_values(s);
  return true;
}

}  // namespace

std::optional<Settings> settings_with(const std::vector<std::string>& entries) {
  // Starts from the defaults, whereas web_edit_document starts from the settings in force.
  Settings s;
  if (!apply_entries(s, entries)) {
    return std::nullopt;
  }
  return s;
}

std::optional<std::string> web_edit_document(const fs::path& settings_file, const std::vector<std::string>& entries) {
  Settings s = *settings();
  // This also checks every name, which is why the loop at the end may dereference
  // find_catalogue_entry without a test.
  if (!apply_entries(s, entries)) {
    return std::nullopt;
  }
  // The page shows what the settings file holds, and the owner's entries as typed: a value that
  // the program holds in memory only must not stand in for the file's.
  nlohmann::ordered_json document;
  std::ifstream in(settings_file, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    try {
      document = parse_json(text.str());
    } catch (...) {
      // A file that does not parse is treated like a missing one: the null document fails the
      // check that follows and is replaced as a whole.
      document = nullptr;
    }
  }
  // The order of the tests matters: "config" is only looked up once the document is known to be an
  // object that has it, because operator[] would otherwise insert the member or throw. The
  // replacement is built from `s`, so it holds the entries already.
  if (!document.is_object() || !document.contains("config") || !document["config"].is_object()) {
    document = config_document(s, "2026-01-01T00:00:00Z");
  }
  for (const std::string& entry : entries) {
    const int nummer = find_catalogue_entry(entry.substr(0, entry.find('=')))->nummer;
    // Only "Wert" of the named settings changes; whatever else the file holds stays. The text
    // comes from `s` after all entries were read, so a name given twice receives the same text
    // both times.
    document["config"][config_key(nummer)]["Wert"] = wert_text(s, nummer);
  }
  return json_text(document, JsonFormat{.indent = 4, .newline = false, .ensure_ascii = false});
}

// Can be run again on the same root: directories and files that exist are left alone, and only the
// process entry and the two file modes are set anew. A changed host name or changed settings
// therefore take effect in a fresh root only.
void seed_device(const fs::path& root, const DeviceSeed& seed) {
  for (const char* dir : {"var/www/html", "home/pi", "etc/damvex", "run", "var/log/damvex", "tmp", "var/tmp", "dev",
                          "sys/class/bluetooth/hci0", "etc/polkit-1/rules.d"}) {
    fs::create_directories(root / dir);
  }
  write_file(root, "/etc/hostname", seed.hostname + "\n");
  write_file(root, "/etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1\t" + seed.hostname + "\n");
  write_file(root, "/proc/sys/kernel/hostname", seed.hostname + "\n");
  write_file(root, "/etc/damvex/installation.json", installation_file());
  // Root's alone, as deploy/ installs it.
  fs::permissions(root / "etc/damvex/installation.json", fs::perms::owner_read | fs::perms::owner_write);
  write_file(root, "/etc/os-release",
             "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  write_file(root, "/etc/resolv.conf", "nameserver 127.0.0.53\nnameserver 192.168.1.1\n");
  write_file(root, "/etc/passwd",
             "root:x:0:0:root:/root:/bin/bash\npi:x:1000:1000:,,,:/home/pi:/bin/bash\n"
             "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n");
  write_file(root, "/etc/group", "root:x:0:\nwww-data:x:33:pi\nnetdev:x:108:pi\npi:x:1000:\n");
  write_file(root, "/proc/cpuinfo",
             "processor\t: 0\nmodel name\t: ARMv7 Processor rev 3 (v7l)\n\nHardware\t: BCM2835\n"
             "Revision\t: c03114\nSerial\t\t: 10000000a1b2c3d4\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n");
  // Device-tree strings end in a NUL byte, which a reader of the real file meets too.
  write_file(root, "/proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0');
  write_file(root, "/proc/version", "Linux version 6.6.51+rpt-rpi-v8 (simulated) #1 SMP PREEMPT Debian 1:6.6.51-1+rpt3\n");
  write_file(root, "/proc/uptime", "60.00 200.00\n");
  write_file(root, "/proc/net/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
             "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n");
  write_file(root, "/sys/class/net/wlan0/address", "dc:a6:32:01:02:03\n");
  write_file(root, "/sys/class/net/lo/address", "00:00:00:00:00:00\n");
  // Counted in sectors of 512 bytes whatever the card uses: 62333952 of them make about 31.9 GB.
  write_file(root, "/sys/block/mmcblk0/size", "62333952\n");
  write_file(root, "/sys/block/mmcblk0/device/name", "SC32G\n");
  write_file(root, "/sys/block/mmcblk0/device/manfid", "0x000003\n");
  write_file(root, "/sys/block/mmcblk0/device/oemid", "0x5344\n");
  write_file(root, "/var/log/damvex/sftp.log", "");
  write_file(root, "/etc/bluetooth/main.conf", "[General]\n\n[Policy]\nAutoEnable=true\n");
  write_file(root, "/home/pi/damvexkern.sh", "#!/bin/sh\n# simulated program file\n");
  fs::permissions(root / "home/pi/damvexkern.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // Without settings in the seed no settings file is written, and one that is already there stays.
  if (seed.settings) {
    // A fixed stamp, so that two runs with the same options write the same files.
    write_file(root, "/var/www/html/damvex_config_json.dat", config_document_text(*seed.settings, "2026-01-01T00:00:00Z"));
  }
  write_process_entry(root, seed.args);
}

// Each name pairs what the status queries show with what a reconnect then answers, so that the two
// fit together. "away" and "scan-stall" differ in the state but share the answer to the reconnect.
// An unknown name gives none, which leaves the complaint to the caller.
std::optional<SimWlan> sim_wlan(std::string_view name) {
  namespace out = wlan_tool_outputs;
  if (name == "usable") {
    return SimWlan{};
  }
  if (name == "away") {
    return SimWlan{out::network_away, out::connection_up_not_found};
  }
  if (name == "local-fault") {
    return SimWlan{out::associated_without_address, out::connection_up_no_address};
  }
  if (name == "missing") {
    // 10 is the exit status with which nmcli reports that a connection, device or access point
    // does not exist.
    return SimWlan{out::device_missing, {.err = out::device_not_found, .rc = 10}};
  }
  if (name == "scan-stall") {
    return SimWlan{out::scan_stall, out::connection_up_not_found};
  }
  return std::nullopt;
}

void script_system_tools(FakeProcesses& processes, const fs::path& root, bool tailscale_active, const SimWlan& wlan) {
  // Anything not named below succeeds quietly; the file tools keep their own handling.
  static const std::set<std::string> own_handling = {"rm", "mv", "cp", "ln", "mkdir", "chmod", "stat", "chown", "chgrp"};
  // The specific answers are all registered after this general one; keep that order when adding
  // tools. Returning nullopt declines the call, which leaves the file tools to the fake. The set
  // is static, so the lambda can use it without a capture even after this function has returned.
  processes.on_call([](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    if (own_handling.count(call.program()) != 0) {
      return std::nullopt;
    }
    return FakeProcesses::Reply{};
  });
  // Optional tools that a fresh device does not have.
  for (const char* program : {"wifi-connect", "cloud-init"}) {
    processes.set_missing(program);
  }
  // No time server answers on a machine without network: the clock stays internal.
  processes.on("ntpdate", {.out = "", .err = "no server suitable for synchronization found\n", .rc = 1});
  processes.on("sntp", {.err = "sntp: no response\n", .rc = 1});
  processes.on("ping", {.out = "1 packets transmitted, 0 received, 100% packet loss\n", .rc = 1});
  processes.on("dig", {.out = "", .rc = 9});
  // As on a device whose clock follows network time: the clock cannot be set by hand.
  processes.on("timedatectl", {"set-time"},
               {.err = "Failed to set time: Automatic time synchronization is enabled\n", .rc = 1});
  // The network of /proc/net/route and of the fake routing's own address.
  processes.on("ip", {"-4", "route", "show", "default"},
               {.out = "default via 192.168.1.1 dev wlan0 proto dhcp src 192.168.1.50 metric 600 \n"});
  // With -o, ip prints one line per address and puts a backslash where the line break would be,
  // hence the escaped one in the middle. The address is the `src` of the default route above.
  processes.on("ip", {"-4", "-o", "addr", "show", "scope", "global"},
               {.out = "3: wlan0    inet 192.168.1.50/24 brd 192.168.1.255 scope global dynamic noprefixroute wlan0\\"
                       "       valid_lft 86000sec preferred_lft 86000sec\n"});
  // The MAC address is the one that seed_device writes to /sys/class/net/wlan0/address.
  processes.on("iw", {"dev"},
               {.out = "phy#0\n\tUnnamed/non-netdev interface\n\t\twdev 0x2\n\tInterface wlan0\n\t\tifindex 3\n"
                       "\t\twdev 0x1\n\t\taddr dc:a6:32:01:02:03\n\t\ttype managed\n"});
  // A Bluetooth adapter that is neither blocked nor off, and BlueZ that powers it by itself.
  processes.on("rfkill", {"list"},
               {.out = "0: hci0: Bluetooth\n\tSoft blocked: no\n\tHard blocked: no\n1: phy0: Wireless LAN\n"
                       "\tSoft blocked: no\n\tHard blocked: no\n"});
  processes.on("bluetoothctl", {"show"},
               {.out = "Controller B8:27:EB:00:00:01 (public)\n\tName: quarnivo\n\tPowered: yes\n\tPowerState: on\n"});
  processes.on_call([](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    const std::vector<std::string> args = call.args();
    const std::string conf = "/etc/bluetooth/main.conf";
    // Compares only the end of the path, so that the file is recognised with a root in front of it
    // as well: the name has 24 characters, so a path of 30 is compared from position 6. The length
    // test must come first, because for a shorter path the subtraction would wrap round and
    // compare would throw.
    if (call.program() != "cat" || args.size() != 1 || args[0].size() < conf.size() ||
        args[0].compare(args[0].size() - conf.size(), conf.size(), conf) != 0) {
      return std::nullopt;
    }
    // The same text that seed_device writes to this file; change both together.
    return FakeProcesses::Reply{.out = "[General]\n\n[Policy]\nAutoEnable=true\n"};
  });
  // The network name, access point, 2437 MHz and -54 dBm agree with the associated entry of the
  // scan dump below.
  processes.on("iwconfig", {.out = "wlan0     IEEE 802.11  ESSID:\"Simulation\"  \n"
                                   "          Mode:Managed  Frequency:2.437 GHz  Access Point: DC:A6:32:AA:BB:CC   \n"
                                   "          Bit Rate=72.2 Mb/s   Tx-Power=31 dBm   \n"
                                   "          Power Management:on\n"
                                   "          Link Quality=56/70  Signal level=-54 dBm  \n"
                                   "          Rx invalid nwid:0  Rx invalid crypt:0  Rx invalid frag:0\n"});
  // The network watchdog's queries and its reconnect; the radio and the restart succeed.
  const auto recorded = [&processes](const std::string& program, std::vector<std::string> args,
                                     const wlan_tool_outputs::ToolAnswer& a) {
    // The texts are copied into strings of the reply's own, so the answers do not depend on `wlan`
    // once this function has returned.
    processes.on(program, std::move(args), {.out = std::string(a.out), .err = std::string(a.err), .rc = a.rc});
  };
  recorded("nmcli", {"-t", "-f", "GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS", "device", "show"},
           wlan.state.device_show);
  recorded("nmcli", {"-t", "networking", "connectivity"}, wlan.state.connectivity);
  recorded("nmcli", {"-t", "radio", "wifi"}, wlan.state.radio_wifi);
  recorded("nmcli", {"-t", "-f", "IN-USE,SSID,SIGNAL", "device", "wifi", "list"}, wlan.state.wifi_list);
  recorded("iw", {"dev", "wlan0", "link"}, wlan.state.iw_link);
  // The kernel's scan cache for the WLAN page: the connected "Simulation" and a neighbour's
  // network, both seen moments ago.
  processes.on("iw", {"dev", "wlan0", "scan", "dump"},
               {.out = "BSS dc:a6:32:aa:bb:cc(on wlan0) -- associated\n"
                       "\tTSF: 81234567 usec (0d, 00:01:21)\n\tfreq: 2437\n\tbeacon interval: 100 TUs\n"
                       "\tlast seen: 1200 ms ago\n\tsignal: -54.00 dBm\n\tSSID: Simulation\n"
                       "BSS 44:4e:6d:12:34:56(on wlan0)\n"
                       "\tTSF: 91234567 usec (0d, 00:01:31)\n\tfreq: 2462\n\tbeacon interval: 100 TUs\n"
                       "\tlast seen: 3400 ms ago\n\tsignal: -67.00 dBm\n\tSSID: Nachbarn\n"});
  recorded("nmcli", {"connection", "up"}, wlan.reconnect);
  processes.on("dpkg", {.err = "dpkg-query: no packages found matching wifi-connect\n", .rc = 1});
  // A logged-in remote-access client has an address of each kind; otherwise it prints none.
  if (tailscale_active) {
    // When the client is not active, no rule is added and the general answer from the top applies,
    // which is a success without output.
    processes.on("tailscale", {"ip"}, {.out = "100.101.102.103\nfd7a:115c:a1e0::1\n"});
  }
  // The static host name is the one /etc/hostname holds, as on the device after a reboot.
  const fs::path hostname_file = root / "etc/hostname";
  // The path is captured by value because the handler outlives this function. The file is read at
  // each call, so a host name written during the run shows in the next answer.
  processes.on_call([hostname_file](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    const std::vector<std::string> args = call.args();
    // The test for empty arguments has to precede front(), which is undefined on an empty vector.
    // Other uses of hostnamectl are declined here.
    if (call.program() != "hostnamectl" || args.empty() || args.front() != "--static") {
      return std::nullopt;
    }
    return FakeProcesses::Reply{.out = read_text(hostname_file)};
  });
}

void seed_network(FakeNetworkManager& network_manager, FakeProcesses& processes, const std::string& ssid) {
  const std::string device = network_manager.add_device("wlan0");
  const std::string connection = network_manager.add_wifi_connection(ssid, ssid, simulated_wlan_psk);
  // Activation needs the names that the two calls before it return, so the device and the
  // connection must exist first.
  network_manager.activate(connection, {.device = device});
  processes.on("ip", {"-4", "addr", "show"},
               {.out = "3: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast state UP\n"
                       "    inet 192.168.1.23/24 brd 192.168.1.255 scope global dynamic noprefixroute wlan0\n"});
}

}  // namespace damvex::sim
