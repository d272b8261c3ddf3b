/*
 * Finds out what device and system the program runs on and puts the answers into shared values
 * that other code reads. The lookups read /proc, /sys and /etc and mostly answer with a
 * placeholder when a source is unreadable; only the serial number lookup throws when its source
 * cannot be read. `geraetedaten_einlesen` runs the identity lookups and stores their results, so
 * it has to come before anything that relies on those values. The SD-card functions work on a
 * fresh reading at each call. The WLAN driver check stands apart: it may rewrite a configuration
 * file and then reboot the device.
 */
#include "foundation/device/environment_probes.hpp"

#include <glob.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/device/program_ends.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/process_table.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

// Until `geraetedaten_einlesen` has run, the identity values hold placeholders of the usual length
// and grouping, so a text built early keeps its form.
Guarded<std::string> sn_hex{std::string(16, '0')};
Guarded<std::string> mac_hex{std::string(12, '0')};
Guarded<std::string> sn_hex_formatiert{std::string("0000-0000-0000-0000")};
Guarded<std::string> mac_hex_formatiert{std::string("00:00:00:00:00:00")};
Guarded<std::string> raspberry_model{std::string("unknown")};
std::atomic<bool> wlan_compatibility_required{false};
Guarded<std::string> kernel_version;
Guarded<std::string> distribution_version;
Guarded<std::string> kernel_architektur;
// True once a stored first date was found; `schreibe_erstinbetriebnahme` then leaves the file
// alone.
std::atomic<bool> flag_erstinbetriebnahme{false};
Guarded<std::string> datum_erstinbetriebnahme;
std::atomic<bool> beta_environment_flag{false};

namespace {

// The trimmed text after the first colon of the first line that begins with `key`.
std::optional<std::string> cpuinfo_value(std::string_view cpuinfo, std::string_view key) {
  for (const std::string& line : split_lines(cpuinfo)) {
    if (line.starts_with(key)) {
      const std::size_t colon = line.find(':');
      // A matching line without a colon gives an empty text, while a missing line gives none;
      // `get_raspberry_model` relies on the difference to see whether the line exists.
      return colon == std::string::npos ? std::string() : trim(std::string_view(line).substr(colon + 1));
    }
  }
  return std::nullopt;
}

// Groups of `size` characters joined by `separator`.
std::string text_in_groups(std::string_view text, std::size_t size, char separator) {
  std::string out;
  // The last group is shorter when the length is no multiple of `size`: "abcdef" in fours gives
  // "abcd-ef". `size` must be above zero, or the loop would not advance.
  for (std::size_t i = 0; i < text.size(); i += size) {
    if (i > 0) {
      out += separator;
    }
    out += text.substr(i, size);
  }
  return out;
}

// An interface address as 12 lower-case hexadecimal digits; none unless it is a non-zero
// 48-bit address.
std::optional<std::string> hardware_address(const std::string& address_file) {
  const std::optional<std::string> text = read_file_text(address_file);
  if (!text) {
    return std::nullopt;
  }
  std::string digits;
  // Colons are dropped and letters lowered before the check, so "AA:BB:CC:00:11:22" becomes
  // "aabbcc001122".
  for (char c : trim(*text)) {
    if (c != ':') {
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (digits.size() != 12 || !std::all_of(digits.begin(), digits.end(), is_hex_digit) ||
      digits == std::string(12, '0')) {
    return std::nullopt;
  }
  return digits;
}

// wlan0 identifies the device; a board without it falls back to a fixed wired address, never to
// a random one.
std::string device_mac() {
  if (auto wlan = hardware_address(root_path("/sys/class/net/wlan0/address"))) {
    return *wlan;
  }
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty range instead of an
  // exception, and the zero address below is returned.
  for (const auto& entry : std::filesystem::directory_iterator(root_path("/sys/class/net"), ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "lo" && name != "wlan0") {
      names.push_back(name);
    }
  }
  // A directory listing has no fixed order; sorting makes the same board pick the same interface
  // at every start, and with it the same identity.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto address = hardware_address(root_path("/sys/class/net/" + name + "/address"))) {
      return *address;
    }
  }
  return std::string(12, '0');
}

// Removes NUL bytes at both ends only. Device-tree texts end in one, and it would otherwise travel
// on into the logs and comparisons.
std::string strip_nul(std::string text) {
  const std::size_t first = text.find_first_not_of('\0');
  if (first == std::string::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of('\0');
  return text.substr(first, last - first + 1);
}

// Works on code points, so that white space of several UTF-8 bytes is recognised and no character
// is cut in half. Leading white space stays.
std::string rstrip(std::string_view text) {
  std::u32string cps = decode_utf8(text);
  while (!cps.empty() && is_white_space(cps.back())) {
    cps.pop_back();
  }
  return encode_utf8(cps);
}

std::string today_text() {
  const LocalTime lt = platform().clock.local_now();
  return fmt::format("{:02}.{:02}.{:04}", lt.day, lt.month, lt.year);
}

// The SD-card maker table by manufacturer id.
struct CardMaker {
  std::string_view mid;
  std::string_view manfid;
  std::string_view maker;
};
// Both columns hold the same id in two spellings: two digits as they begin the `cid` text, and six
// digits behind "0x" as `manfid` gives them. New entries need lower case in both, because the
// lookups lower their input first.
constexpr std::array<CardMaker, 10> card_makers{{
    {"03", "0x000003", "SanDisk"},
    {"1b", "0x00001b", "Samsung"},
    {"11", "0x000011", "Toshiba/Kioxia"},
    {"13", "0x000013", "Micron"},
    {"27", "0x000027", "Phison"},
    {"41", "0x000041", "Kingston"},
    {"15", "0x000015", "Lexar"},
    {"28", "0x000028", "SK hynix"},
    {"74", "0x000074", "Transcend"},
    {"1f", "0x00001f", "Apacer"},
}};

// None means unreadable; a readable but blank file gives an empty text, so callers test for both.
std::optional<std::string> card_file(std::string_view name) {
  const std::optional<std::string> text = read_file_text(root_path("/sys/block/mmcblk0/device/" + std::string(name)));
  if (!text) {
    return std::nullopt;
  }
  return trim(*text);
}

// Tries the sources from the most direct to the least: the card's own manufacturer text, the id at
// the start of `cid`, then `manfid`. When none leads to a name, the raw values are returned in
// brackets so that an unlisted card can still be identified from the log.
std::string card_maker() {
  const std::optional<std::string> manufacturer = card_file("manufacturer");
  if (manufacturer && !manufacturer->empty()) {
    return *manufacturer;
  }
  const std::optional<std::string> cid = card_file("cid");
  const std::optional<std::string> manfid = card_file("manfid");
  const std::optional<std::string> name = card_file("name");
  const std::optional<std::string> oemid = card_file("oemid");
  if (cid && cid->size() >= 2) {
    const std::string mid = to_lower_ascii(cid->substr(0, 2));
    for (const CardMaker& m : card_makers) {
      if (m.mid == mid) {
        return std::string(m.maker);
      }
    }
  }
  if (manfid && !manfid->empty()) {
    std::string key = to_lower_ascii(*manfid);
    // An id written in decimal is brought into the table's form: "27" becomes "0x00001b". The
    // limit of nine digits keeps `std::stoul` within range even where unsigned long has 32 bits;
    // other texts are compared as they are.
    if (all_digits(key) && key.size() <= 9) {
      key = fmt::format("0x{:06x}", std::stoul(key));
    }
    for (const CardMaker& m : card_makers) {
      if (m.manfid == key) {
        return std::string(m.maker);
      }
    }
  }
  // Only values that are present are listed, for example "Unknown [CID MID=0x9f,
  // MANFID=0x00009f]"; with none at all the answer is a plain "Unknown".
  std::vector<std::string> details;
  if (cid && !cid->empty()) {
    details.push_back("CID MID=0x" + cid->substr(0, 2));
  }
  if (manfid && !manfid->empty()) {
    details.push_back("MANFID=" + *manfid);
  }
  if (name && !name->empty()) {
    details.push_back("NAME=" + *name);
  }
  if (oemid && !oemid->empty()) {
    details.push_back("OEMID=" + *oemid);
  }
  if (details.empty()) {
    return "Unknown";
  }
  std::string out = "Unknown [";
  for (std::size_t i = 0; i < details.size(); ++i) {
    out += (i > 0 ? ", " : "") + details[i];
  }
  return out + "]";
}

std::string kbyte_text(std::uint64_t kb) { return group_thousands(static_cast<std::int64_t>(kb)) + " kByte"; }

// The number of a size text ("31,166,976 kByte"): its digits.
std::uint64_t kbyte_value(std::string_view text) {
  std::uint64_t v = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  return v;
}

// In kByte, the unit that `kbyte_value` returns.
constexpr std::uint64_t sdcard_free_kb_limit = 750000;

const std::string brcmfmac_label = "WLAN-Treiber Kompatibilitaet:";

}  // namespace

// An unreadable cpuinfo throws, but a readable one without a serial number gives sixteen zeros, so
// a board that reports none still starts.
SerialMac get_serial_mac() {
  const std::optional<std::string> cpuinfo = read_proc_file("", "cpuinfo");
  if (!cpuinfo) {
    throw Error("/proc/cpuinfo nicht lesbar: Seriennummer nicht bestimmbar");
  }
  std::string serial = cpuinfo_value(*cpuinfo, "Serial").value_or("");
  if (serial.empty()) {
    serial = std::string(16, '0');
  }
  // Cuts a longer serial to 16 characters, which bounds the formatted text to four groups:
  // "10000000abcdef01" becomes "1000-0000-abcd-ef01". A shorter one is not padded.
  serial = utf8_prefix(serial, 16);
  SerialMac out;
  out.sn_hex = serial;
  out.sn_hex_formatiert = text_in_groups(serial, 4, '-');
  out.mac_hex = device_mac();
  out.mac_hex_formatiert = text_in_groups(out.mac_hex, 2, ':');
  return out;
}

RaspberryModel get_raspberry_model() {
  RaspberryModel out;
  if (const std::optional<std::string> model = read_proc_file("", "device-tree/model")) {
    // The NUL bytes go first, as blanks in front of a closing NUL would not be at the end for
    // `trim`.
    out.model = trim(strip_nul(*model));
  } else if (const std::optional<std::string> cpuinfo = read_proc_file("", "cpuinfo");
             cpuinfo && cpuinfo_value(*cpuinfo, "Revision")) {
    out.model = *cpuinfo_value(*cpuinfo, "Revision");
  } else {
    out.model = "unknown";
  }
  const std::string lower = to_lower(out.model);
  // Accepts both spellings of the name, in any letter case, since `lower` has been lowered.
  out.zero_2_w = lower.find("zero 2 w") != std::string::npos || lower.find("zero 2w") != std::string::npos;
  return out;
}

OsInfo get_os_info() {
  OsInfo out;
  const std::optional<std::string> version_text = read_proc_file("", "version");
  // Only the end is stripped, which removes the line break that closes the kernel's version text.
  out.kernel = version_text ? rstrip(*version_text) : "<Fehler bei Kernelabfrage>";
  if (const std::optional<std::string> release = read_file_text(root_path("/etc/os-release"))) {
    out.distribution = "unbekannte Distribution";
    for (const std::string& line : split_lines(*release)) {
      if (line.starts_with("PRETTY_NAME")) {
        const std::size_t eq = line.find('=');
        std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        // Keeps what stands before a second equals sign; without one, `find` returns npos and the
        // whole value stays.
        value = value.substr(0, value.find('='));
        const std::size_t first = value.find_first_not_of('"');
        // Strips the quotes at both ends, so `"Name 12"` gives `Name 12`. A value of nothing but
        // quotes becomes empty, which also keeps npos out of the length calculation.
        value = first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of('"') - first + 1);
        out.distribution = value;
        break;
      }
    }
  } else {
    out.distribution = "<Fehler bei Distributionsabfrage>";
  }
  // Comes from the pointer size of this program, so a 32-bit build reports "32 bit" under a 64-bit
  // kernel as well.
  out.architecture = sizeof(void*) == 8 ? "64 bit" : "32 bit";
  return out;
}

std::string dateiname_erstinbetriebnahme() { return root_path("/var/www/html/production.info"); }

// The first line is taken as it stands, without checking that it is a date. A missing file or a
// blank first line gives today's date with `found` false, so the caller has a date either way.
Erstinbetriebnahme lese_erstinbetriebnahme(const std::string& path) {
  if (const std::optional<std::string> text = read_file_text(path)) {
    const std::vector<std::string> lines = split_lines(*text);
    const std::string first = lines.empty() ? std::string() : trim(lines.front());
    if (!first.empty()) {
      return {true, first};
    }
  }
  return {false, today_text()};
}

void schreibe_erstinbetriebnahme() {
  // The flag comes from `geraetedaten_einlesen`; called before it, this would replace a date
  // stored earlier with today's.
  if (flag_erstinbetriebnahme.load()) {
    return;
  }
  const std::string path = dateiname_erstinbetriebnahme();
  try {
    delete_file(path);
    const ClockValues lt = clock_values();
    write_textfile_atomic(path, fmt::format("{:02}.{:02}.{:04}", lt.lt_tag, lt.lt_monat, lt.lt_jahr));
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    // After a failure no file is left behind, so that the next start finds no date and can write
    // one again.
    delete_file(path);
  }
}

SdCardInfo get_sdcard_info() {
  SdCardInfo out;
  out.maker = card_maker();
  std::uint64_t capacity_kb = 0;
  const std::optional<std::string> size = read_file_text(root_path("/sys/block/mmcblk0/size"));
  if (size) {
    const std::string sectors = trim(*size);
    if (all_digits(sectors) && sectors.size() <= 15) {
      // The kernel counts in sectors of 512 bytes: 62333952 sectors give 31166976 kByte. With at
      // most 15 digits the multiplication stays well inside 64 bits.
      capacity_kb = std::stoull(sectors) * 512 / 1024;
    }
  }
  out.capacity = kbyte_text(capacity_kb);
  // Free space that cannot be determined is shown as 0 kByte, which `check_sdcard_free_space` then
  // treats as too little.
  out.free_space = kbyte_text(sdcard_free_kbytes().value_or(0));
  return out;
}

void check_sdcard_free_space() {
  // Exactly 750000 kByte still passes; only less triggers the call.
  if (kbyte_value(get_sdcard_info().free_space) < sdcard_free_kb_limit) {
    verboselog_mangels_speicherplatz_einstellen();
  }
}

void log_sdcard_info() {
  const SdCardInfo info = get_sdcard_info();
  const std::uint64_t capacity = kbyte_value(info.capacity);
  const std::uint64_t free_kb = kbyte_value(info.free_space);
  // An unknown capacity is 0 and must not be divided by. Otherwise the share is rounded to one
  // decimal: 7791744 of 31166976 kByte is 25 percent.
  const std::string percent =
      capacity == 0 ? "0" : float_text(p_round(100.0 * static_cast<double>(free_kb) / static_cast<double>(capacity), 1));
  struct Line {
    std::string text;
    bool warning;
  };
  std::vector<Line> lines = {
      {formatiere_statuszeile("microSD-Karten Hersteller:", info.maker), false},
      {formatiere_statuszeile("Gesamtkapazitaet:", info.capacity), false},
      {formatiere_statuszeile("freier Speicherplatz:", info.free_space + " (" + percent + "%)"), false},
  };
  // The warning follows the shared flag, not the figure just read.
  if (!freier_sdcard_speicherplatz.load()) {
    lines.push_back({formatiere_statuszeile("freier Speicherplatz - WARNUNG:",
                                            info.free_space + " liegt unter " + std::string(sdcard_free_kb_warning)),
                     true});
  }
  // Each line goes to the boot log; besides that, root writes it to the journal and any other user
  // sees it coloured on the console.
  const bool root_context = usercontext.get() == "root";
  for (const Line& line : lines) {
    attach_bootlog(line.text);
    if (root_context) {
      journalctl_log(line.text, line.warning ? "warning" : "info");
    } else {
      std::cout << (line.warning ? color::RED : color::GRAY) << line.text << color::END << '\n';
    }
  }
  journalctl_log("");
}

// True as soon as one HDMI output reports a connection; outputs after it are not read. No matching
// output, or none that is readable, counts as not connected.
bool check_hdmi_connected() {
  const std::string pattern = root_path("/sys/class/drm/*HDMI-A-*/status");
  glob_t g{};
  bool connected = false;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc && !connected; ++i) {
      const std::optional<std::string> status = read_file_text(g.gl_pathv[i]);
      // Compares the whole word, because a search for "connected" would also hit "disconnected".
      connected = status && to_lower(trim(*status)) == "connected";
    }
  }
  ::globfree(&g);
  return connected;
}

// Looks at the file name alone and ignores letter case. "/opt/damvexkern_beta3.sh" is a beta name;
// "damvexkern.sh" and "beta_damvexkern.sh" are not, as "beta" has to follow the prefix.
bool is_beta_name(const std::string& program_path) {
  const std::string name = to_lower_ascii(base_name(program_path));
  constexpr std::string_view prefix = "damvexkern";
  constexpr std::string_view extension = ".sh";
  return name.starts_with(prefix) && name.size() >= prefix.size() + extension.size() &&
         name.compare(name.size() - extension.size(), extension.size(), extension) == 0 &&
         name.find("beta", prefix.size()) != std::string::npos;
}

bool is_beta_environment() {
  const std::vector<std::string> args = proc_cmdline("self");
  // Judges by the first argument of the running process; an empty command line counts as no beta.
  return !args.empty() && is_beta_name(args.front());
}

void geraetedaten_einlesen() {
  // Comes first because it can throw: in that case none of the shared values has been changed. The
  // values below are stored one after the other, so a reader running at the same time can meet old
  // and new ones side by side.
  const SerialMac ids = get_serial_mac();
  sn_hex.set(ids.sn_hex);
  mac_hex.set(ids.mac_hex);
  sn_hex_formatiert.set(ids.sn_hex_formatiert);
  mac_hex_formatiert.set(ids.mac_hex_formatiert);
  const RaspberryModel model = get_raspberry_model();
  raspberry_model.set(model.model);
  wlan_compatibility_required = model.zero_2_w;
  const OsInfo os = get_os_info();
  kernel_version.set(os.kernel);
  distribution_version.set(os.distribution);
  kernel_architektur.set(os.architecture);
  const Erstinbetriebnahme first = lese_erstinbetriebnahme();
  flag_erstinbetriebnahme = first.found;
  datum_erstinbetriebnahme.set(first.date);
}

void beta_umgebung_feststellen() { beta_environment_flag = is_beta_environment(); }

// The search path is asked first, which needs no further process; only then is the package
// database queried, for at most five seconds. The result is the bare name in both cases, not a
// path.
std::optional<std::string> check_wifi_headless_config_tool() {
  if (platform().processes.find_in_path("wifi-connect")) {
    return "wifi-connect";
  }
  if (run_cmd({"dpkg", "-l", "wifi-connect"}, {.timeout_s = 5.0}).rc == 0) {
    return "wifi-connect";
  }
  return std::nullopt;
}

std::string dateiname_brcmfmac_conf() { return root_path("/etc/modprobe.d/brcmfmac.conf"); }

// Makes sure the driver configuration holds the expected content. A matching file ends the check
// without a reboot; a missing, different or unreadable one is written anew, and only a successful
// write leads to the reboot.
void ensure_brcmfmac_fix() {
  const std::string path = dateiname_brcmfmac_conf();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    journalctl_log(formatiere_statuszeile(brcmfmac_label, "Statuscheck"));
    std::string error;
    if (const std::optional<std::string> text = read_file_text(path, &error)) {
      // Trimmed on both sides, so a differing line break at the end does not cause a rewrite and a
      // reboot.
      if (trim(*text) == trim(brcmfmac_conf_content)) {
        journalctl_log(formatiere_statuszeile(brcmfmac_label, "ok"));
        return;
      }
      attach_bootlog(formatiere_statuszeile(brcmfmac_label, "wird korrigiert"));
      journalctl_log(formatiere_statuszeile(brcmfmac_label, "wird korrigiert"), "warning");
    } else {
      const std::string line = formatiere_statuszeile(brcmfmac_label, "Fehler beim Lesen der Datei: " + error);
      attach_bootlog(line);
      journalctl_log(line, "critical");
    }
  } else {
    attach_bootlog(formatiere_statuszeile(brcmfmac_label, "erzeuge Konfiguration"));
    journalctl_log(formatiere_statuszeile(brcmfmac_label, "erzeuge Konfiguration"), "warning");
  }
  try {
    delete_file(path);
    write_textfile_atomic(path, brcmfmac_conf_content);
    chmod_file(path, "644");
    journalctl_log(formatiere_statuszeile(brcmfmac_label, "erfolgreich konfiguriert"));
  } catch (const std::exception& e) {
    journalctl_log(formatiere_statuszeile(brcmfmac_label, std::string("Fehler beim Schreiben: ") + e.what() +
                                                              ", WLAN-Treiber Kompatibilitaetsdatei konnte nicht angepasst werden"),
                   "critical");
    // Returns without a reboot: the file would still be wrong at the next start, and the device
    // could reboot again and again.
    return;
  }
  // The reason is recorded before the reboot is requested.
  run_logged([&] {
    writefile_reboot_alive(brcmfmac_reboot_reason);
  });
  journalctl_log(brcmfmac_reboot_reason, "warning");
  platform().clock.sleep(5.0);
  system_reboot();
}

}  // namespace damvex
