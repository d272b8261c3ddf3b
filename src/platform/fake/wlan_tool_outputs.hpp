#pragma once

#include <string_view>

// What `nmcli` and `iw` print for the interface wlan0 in the C locale, one set per WLAN state,
// with the expected network "Zuhause". The texts follow the tools' documented forms: terse `-t`
// lines of "<field>:<value>" with ":" and "\" inside a value escaped by "\", the error texts on
// standard error and nmcli's exit code 10 for a device that does not exist. The tests and the
// simulator share them; a recording from a device corrects them here, in one place.

namespace damvex::wlan_tool_outputs {

struct ToolAnswer {
  std::string_view out;
  std::string_view err;
  int rc = 0;
};

// The answers of the five queries of one WLAN probe.
struct WlanToolState {
  std::string_view name;
  ToolAnswer device_show;   // nmcli -t -f GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS device show wlan0
  ToolAnswer connectivity;  // nmcli -t networking connectivity
  ToolAnswer radio_wifi;    // nmcli -t radio wifi
  ToolAnswer iw_link;       // iw dev wlan0 link
  ToolAnswer wifi_list;     // nmcli -t -f IN-USE,SSID,SIGNAL device wifi list ifname wlan0
};

inline constexpr std::string_view expected_ssid = "Zuhause";

inline constexpr std::string_view device_show_connected =
    "GENERAL.STATE:100 (connected)\n"
    "GENERAL.CONNECTION:Zuhause\n"
    "IP4.ADDRESS[1]:192.168.1.20/24\n";
inline constexpr std::string_view device_show_unavailable =
    "GENERAL.STATE:20 (unavailable)\n"
    "GENERAL.CONNECTION:\n";
inline constexpr std::string_view device_show_getting_address =
    "GENERAL.STATE:70 (connecting (getting IP configuration))\n"
    "GENERAL.CONNECTION:Zuhause\n";
inline constexpr std::string_view device_show_disconnected =
    "GENERAL.STATE:30 (disconnected)\n"
    "GENERAL.CONNECTION:\n";
inline constexpr std::string_view device_not_found = "Error: Device 'wlan0' not found.\n";

inline constexpr std::string_view iw_link_connected =
    "Connected to 3c:a6:2f:11:22:33 (on wlan0)\n"
    "\tSSID: Zuhause\n"
    "\tfreq: 2437\n"
    "\tRX: 1893456 bytes (10457 packets)\n"
    "\tTX: 245781 bytes (1893 packets)\n"
    "\tsignal: -58 dBm\n"
    "\trx bitrate: 72.2 MBit/s MCS 7 short GI\n"
    "\ttx bitrate: 65.0 MBit/s MCS 7\n"
    "\n"
    "\tbss flags:\tshort-slot-time\n"
    "\tdtim period:\t1\n"
    "\tbeacon int:\t100\n";
inline constexpr std::string_view iw_link_not_connected = "Not connected.\n";
inline constexpr std::string_view iw_no_such_device = "command failed: No such device (-19)\n";
inline constexpr int iw_rc_no_such_device = 237;

// The in-use mark is "*" or a blank; "\:" is an escaped colon inside the SSID.
inline constexpr std::string_view wifi_list_in_use =
    "*:Zuhause:70\n"
    " :Nachbar\\:5G:44\n"
    " :FRITZ!Box 7590 XY:31\n";
inline constexpr std::string_view wifi_list_not_in_use =
    " :Zuhause:67\n"
    " :Nachbar\\:5G:44\n"
    " :FRITZ!Box 7590 XY:31\n";
inline constexpr std::string_view wifi_list_without_expected =
    " :Nachbar\\:5G:44\n"
    " :FRITZ!Box 7590 XY:31\n";

// Answers of `nmcli connection up id Zuhause ifname wlan0` that fail: the network is not in range,
// and the link comes up without an address.
inline constexpr ToolAnswer connection_up_not_found{
    .err = "Error: Connection activation failed: The Wi-Fi network could not be found.\n", .rc = 4};
inline constexpr ToolAnswer connection_up_no_address{
    .err = "Error: Connection activation failed: IP configuration could not be reserved (no available address, "
           "timeout, etc.).\n",
    .rc = 4};

inline constexpr WlanToolState usable{.name = "usable",
                                      .device_show = {device_show_connected},
                                      .connectivity = {"full\n"},
                                      .radio_wifi = {"enabled\n"},
                                      .iw_link = {iw_link_connected},
                                      .wifi_list = {wifi_list_in_use}};
inline constexpr WlanToolState radio_off{.name = "radio off",
                                         .device_show = {device_show_unavailable},
                                         .connectivity = {"none\n"},
                                         .radio_wifi = {"disabled\n"},
                                         .iw_link = {iw_link_not_connected},
                                         .wifi_list = {""}};
inline constexpr WlanToolState device_missing{.name = "device missing",
                                              .device_show = {.err = device_not_found, .rc = 10},
                                              .connectivity = {"none\n"},
                                              .radio_wifi = {"enabled\n"},
                                              .iw_link = {.err = iw_no_such_device, .rc = iw_rc_no_such_device},
                                              .wifi_list = {.err = device_not_found, .rc = 10}};
inline constexpr WlanToolState associated_without_address{.name = "associated without an address",
                                                          .device_show = {device_show_getting_address},
                                                          .connectivity = {"none\n"},
                                                          .radio_wifi = {"enabled\n"},
                                                          .iw_link = {iw_link_connected},
                                                          .wifi_list = {wifi_list_in_use}};
inline constexpr WlanToolState scan_stall{.name = "scan stall",
                                          .device_show = {device_show_disconnected},
                                          .connectivity = {"none\n"},
                                          .radio_wifi = {"enabled\n"},
                                          .iw_link = {iw_link_not_connected},
                                          .wifi_list = {wifi_list_not_in_use}};
inline constexpr WlanToolState captive_portal{.name = "captive portal",
                                              .device_show = {device_show_connected},
                                              .connectivity = {"portal\n"},
                                              .radio_wifi = {"enabled\n"},
                                              .iw_link = {iw_link_connected},
                                              .wifi_list = {wifi_list_in_use}};
inline constexpr WlanToolState network_away{.name = "network away",
                                            .device_show = {device_show_disconnected},
                                            .connectivity = {"none\n"},
                                            .radio_wifi = {"enabled\n"},
                                            .iw_link = {iw_link_not_connected},
                                            .wifi_list = {wifi_list_without_expected}};

}  // namespace damvex::wlan_tool_outputs
