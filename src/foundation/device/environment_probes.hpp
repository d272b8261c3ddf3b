#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/text/guarded.hpp"

// What the controller learns at start about the machine it runs on, and the one driver option it
// corrects. Every probe turns its failures into a placeholder, so the start never stops on one;
// only an unreadable /proc/cpuinfo and the reboot after the WLAN driver fix end it.

namespace damvex {

// The device's identity, set by the start-up from `get_serial_mac`: the CPU serial number as 16
// hexadecimal characters and in groups of four joined by "-", the MAC address as 12 lower-case
// hexadecimal digits and in pairs joined by ":".
extern Guarded<std::string> sn_hex;
extern Guarded<std::string> mac_hex;
extern Guarded<std::string> sn_hex_formatiert;
extern Guarded<std::string> mac_hex_formatiert;

// The board (`get_raspberry_model`); a Raspberry Pi Zero 2 W needs the WLAN driver fix.
extern Guarded<std::string> raspberry_model;
extern std::atomic<bool> wlan_compatibility_required;

// The operating system (`get_os_info`): the kernel's version line, the distribution's pretty
// name and the program's own word size ("64 bit" or "32 bit").
extern Guarded<std::string> kernel_version;
extern Guarded<std::string> distribution_version;
extern Guarded<std::string> kernel_architektur;

// First commissioning: whether production.info held a date at this start, and that date (or
// today's when there was none), "DD.MM.YYYY".
extern std::atomic<bool> flag_erstinbetriebnahme;
extern Guarded<std::string> datum_erstinbetriebnahme;

// A test installation: the stop paths exit instead of powering off or rebooting.
extern std::atomic<bool> beta_environment_flag;

// The start-up reads the device's facts above (identity, board, operating system, first
// commissioning) through the probes below.
void geraetedaten_einlesen();
// The start-up decides `beta_environment_flag` from the program's file name.
void beta_umgebung_feststellen();

struct SerialMac {
  std::string sn_hex;
  std::string mac_hex;
  std::string sn_hex_formatiert;
  std::string mac_hex_formatiert;
};
// The serial from the first "Serial" line of /proc/cpuinfo (sixteen "0" without one); the MAC of
// wlan0, else of the first other interface by name (not lo) with a non-zero address, else twelve
// "0". Throws `Error` when /proc/cpuinfo cannot be read: the start cannot go on without it.
SerialMac get_serial_mac();

struct RaspberryModel {
  std::string model;
  bool zero_2_w = false;
};
// /proc/device-tree/model, else the "Revision" of /proc/cpuinfo, else "unknown".
RaspberryModel get_raspberry_model();

struct OsInfo {
  std::string kernel;
  std::string distribution;
  std::string architecture;
};
OsInfo get_os_info();

// production.info in the web root.
std::string dateiname_erstinbetriebnahme();

struct Erstinbetriebnahme {
  bool found = false;
  std::string date;  // "DD.MM.YYYY": the file's first line, or today
};
Erstinbetriebnahme lese_erstinbetriebnahme(const std::string& path = dateiname_erstinbetriebnahme());
// Records today's date (of the clock record) as the first commissioning, unless the file held a
// date at this start (`flag_erstinbetriebnahme`). A failure goes to the error log and leaves no
// file behind.
void schreibe_erstinbetriebnahme();

struct SdCardInfo {
  std::string maker;
  std::string capacity;    // "31,166,976 kByte"
  std::string free_space;  // the same form
};
// The first SD card (/sys/block/mmcblk0) and the free space of the root file system.
SdCardInfo get_sdcard_info();
// Clears `freier_sdcard_speicherplatz` when the free space lies below 750,000 kByte.
void check_sdcard_free_space();
// The SD-card status lines into the boot log, and into the journal when the run-context user is
// root; otherwise onto the console.
void log_sdcard_info();

// A screen is connected to an HDMI port.
bool check_hdmi_connected();

// The program's file name marks a test installation: it begins with "damvexkern", holds "beta"
// after that and ends in ".sh", case ignored.
bool is_beta_name(const std::string& program_path);
// For the program's own first command-line word.
bool is_beta_environment();

// The headless WLAN set-up tool "wifi-connect", when it is installed.
std::optional<std::string> check_wifi_headless_config_tool();

// The WLAN driver option file of the Raspberry Pi Zero 2 W and its wanted content.
std::string dateiname_brcmfmac_conf();
inline constexpr const char* brcmfmac_conf_content = "options brcmfmac roamoff=1 feature_disable=0x82000\n";
inline constexpr const char* brcmfmac_reboot_reason = "Reboot nach Anpassung WLAN-Kompatibilitaet fuer Raspberry Pi Zero 2W";
// Makes the option file hold the wanted content. When it had to be written, the restart reason
// goes into reboot_alive.dat and, 5 s later, the device reboots (`system_reboot`, which does not
// return). A file that is already right, and a failed write, change nothing and return.
void ensure_brcmfmac_fix();

}  // namespace damvex
