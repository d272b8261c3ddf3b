/*
 * Checks how the answers of nmcli and iw become one WifiStateRecord and what is concluded from it:
 * usable, missing, locally broken or stalled. A probe test loads a recorded state with script(),
 * may lay a single changed answer over it, runs probe() and compares the record, the commands and
 * the verbose lines. The changed answer must come after script(), because the newest matching rule
 * wins. The tests at the end need no tools: they give hand-made values and records to the helpers
 * and to the functions that write the log lines.
 */
#include "network/wlan_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "network/wlan_fixture.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::WlanTest;
namespace out = wlan_tool_outputs;

// The third value beside true and false: the question was not asked or got no usable answer. As a
// typed constant it can be compared with the record's fields and stand in the tables.
constexpr std::optional<bool> empty = std::nullopt;

class WlanProbe : public WlanTest {
 protected:
  // Takes its arguments in the other order than get_nmcli_wifi_state(), since most tests leave
  // both at their defaults and those that set just one set the rescan.
  WifiStateRecord probe(bool rescan_first = false, const std::string& last_good = "") {
    return get_nmcli_wifi_state("wlan0", last_good, rescan_first);
  }
};

TEST_F(WlanProbe, EachRecordedStateGivesItsJudgements) {
  struct Case {
    const out::WlanToolState& state;
    bool usable;
    bool missing;
    bool locally_broken;
    bool scan_stall;
    bool has_ip;
    std::optional<bool> radio;
    std::optional<bool> visible;
    std::optional<bool> iw_link;
  };
  // Only the first state is usable. A captive portal has link and address and still fails; a
  // network out of reach is neither a local fault nor a stall. For the missing device the three
  // optional answers stay empty, because the later queries are not run, whereas a switched-off
  // radio gives a definite false.
  const Case cases[] = {
      {out::usable, true, false, false, false, true, true, true, true},
      {out::radio_off, false, false, true, false, false, false, false, false},
      {out::device_missing, false, true, true, false, false, empty, empty, empty},
      {out::associated_without_address, false, false, true, false, false, true, true, true},
      {out::scan_stall, false, false, false, true, false, true, true, false},
      {out::captive_portal, false, false, false, false, true, true, true, true},
      {out::network_away, false, false, false, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.name);
    // Adds the rules of this state on top of those from the round before, which stay in place but
    // are no longer reached.
    script(c.state);
    const WifiStateRecord r = probe();
    EXPECT_EQ(is_wifi_connected("wlan0", r), c.usable);
    EXPECT_EQ(is_device_missing_state("wlan0", r), c.missing);
    EXPECT_EQ(r.is_locally_broken, c.locally_broken);
    EXPECT_EQ(r.scan_stall_suspected, c.scan_stall);
    EXPECT_EQ(r.has_ip, c.has_ip);
    EXPECT_EQ(r.radio_enabled, c.radio);
    EXPECT_EQ(r.expected_ssid_visible, c.visible);
    EXPECT_EQ(r.iw_link_connected, c.iw_link);
    EXPECT_FALSE(r.local_management_timeout);
  }
}

TEST_F(WlanProbe, AUsableDeviceIsReadWhole) {
  script(out::usable);
  // "Büro" is the last good connection. It ends up behind the current one among the candidates;
  // the expected SSID equals the current connection and is not listed twice.
  const WifiStateRecord r = probe(false, "Büro");
  EXPECT_TRUE(r.nmcli_ok);
  EXPECT_TRUE(r.device_known);
  EXPECT_EQ(r.general_state, "100 (connected)");
  EXPECT_EQ(r.connection_name, "Zuhause");
  EXPECT_THAT(r.ip4_addresses, ElementsAre("192.168.1.20/24"));
  EXPECT_EQ(r.connectivity, "full");
  EXPECT_EQ(r.expected_ssid, "Zuhause");
  EXPECT_EQ(r.detail, "");
  // The lines of iw are joined by single blanks, while tabs within a line, as after "bss flags:",
  // are kept.
  EXPECT_EQ(r.iw_link_text,
            "Connected to 3c:a6:2f:11:22:33 (on wlan0) SSID: Zuhause freq: 2437 RX: 1893456 bytes (10457 packets) "
            "TX: 245781 bytes (1893 packets) signal: -58 dBm rx bitrate: 72.2 MBit/s MCS 7 short GI "
            "tx bitrate: 65.0 MBit/s MCS 7 bss flags:\tshort-slot-time dtim period:\t1 beacon int:\t100");
  EXPECT_THAT(r.visible_ssids, ElementsAre("Zuhause", "Nachbar:5G", "FRITZ!Box 7590 XY"));
  EXPECT_EQ(r.visible_networks_summary, R"("Zuhause", "Nachbar:5G", "FRITZ!Box 7590 XY")");
  // Only the network in use appears here with its signal, in contrast to the summary of all
  // visible ones.
  EXPECT_EQ(r.active_wifi_summary, R"(SSID="Zuhause",SIGNAL=70)");
  EXPECT_THAT(r.reconnect_candidates, ElementsAre("Zuhause", "Büro"));
  // The exact list also shows that no rescan runs unless it is asked for.
  EXPECT_THAT(commands(), ElementsAre("nmcli -t -f GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS device show wlan0",
                                      "nmcli -t networking connectivity", "nmcli -t radio wifi", "iw dev wlan0 link",
                                      "nmcli -t -f IN-USE,SSID,SIGNAL device wifi list ifname wlan0"));
  const auto calls = root.runner().calls();
  ASSERT_EQ(calls.size(), 5U);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The last command, the network list, has 20 s; the other four have 15 s.
    EXPECT_EQ(calls[i].timeout_s, i == 4 ? 20.0 : 15.0) << calls[i].text();
    // The parsers look for English words such as "connected" or "enabled", so a translated answer
    // would not be understood.
    EXPECT_EQ(calls[i].env_value("LC_ALL"), "C") << calls[i].text();
  }
}

TEST_F(WlanProbe, AFailedDeviceQueryEndsTheProbe) {
  struct Case {
    const char* name;
    FakeProcesses::Reply reply;
    bool missing;
    bool timeout;
    const char* detail;
  };
  // A device counts as missing for the two error texts that say so, whatever the case of its name.
  // A time-out or a stopped NetworkManager is a local fault too, but says nothing about the
  // device. The time-out takes 16 s against a limit of 15 s, hence rc=124.
  const Case cases[] = {
      {"not found in another case",
       {.err = "Error: Device 'WLAN0' not found.\n", .rc = 10},
       true,
       false,
       "nmcli device show fehlgeschlagen: rc=10, stderr=Error: Device 'WLAN0' not found."},
      {"no WLAN device",
       {.err = "Error: Device 'wlan0' is not a Wi-Fi device.\n", .rc = 10},
       true,
       false,
       "nmcli device show fehlgeschlagen: rc=10, stderr=Error: Device 'wlan0' is not a Wi-Fi device."},
      {"its time-out",
       {.takes_s = 16},
       false,
       true,
       "nmcli device show fehlgeschlagen: rc=124, stderr=TIMEOUT after 15s"},
      {"NetworkManager not running",
       {.err = "Error: NetworkManager is not running.\n", .rc = 8},
       false,
       false,
       "nmcli device show fehlgeschlagen: rc=8, stderr=Error: NetworkManager is not running."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The other tools would all answer well, so the single call counted below proves that the
    // probe stopped by itself.
    script(out::usable);
    answer({"-t", "-f", "GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS"}, c.reply);
    root.runner().clear_calls();
    const WifiStateRecord r = probe(true, "Büro");
    // Everything not set here must still have its default. Rescan and last good connection are
    // passed in, yet there must be no scan and no reconnect candidate.
    WifiStateRecord expected;
    expected.expected_ssid = "Zuhause";
    expected.detail = c.detail;
    expected.is_locally_broken = true;
    expected.local_management_timeout = c.timeout;
    EXPECT_EQ(r, expected);
    EXPECT_EQ(is_device_missing_state("wlan0", r), c.missing);
    EXPECT_EQ(root.runner().calls().size(), 1U);
    // logged() compares the end of the line, so the text ending in "stdout=" also checks that the
    // output was empty.
    EXPECT_TRUE(logged(std::string("get_nmcli_wifi_state(): ") + c.detail + ", stdout="));
  }
}

TEST_F(WlanProbe, TheConnectivityVerdictDecidesAConnectedDevice) {
  struct Case {
    const char* connectivity;
    bool usable;
  };
  // Only a definite bad verdict makes a connected device unusable. "unknown" and an empty answer
  // do not, for a check that gives no result is no proof of a missing connection.
  const Case cases[] = {{"full", true},     {"FULL", true},    {"unknown", true}, {"", true},
                        {"limited", false}, {"portal", false}, {"none", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectivity);
    script(out::usable);
    answer({"-t", "networking", "connectivity"}, {.out = std::string(c.connectivity) + "\n"});
    const WifiStateRecord r = probe();
    // The record keeps the spelling nmcli used: "FULL" stays in capitals and is folded only for
    // the judgement.
    EXPECT_EQ(r.connectivity, c.connectivity);
    EXPECT_EQ(is_wifi_connected("wlan0", r), c.usable);
    // Checked in both directions: a bad verdict must leave its line, and a usable device must not
    // leave one with its value.
    EXPECT_EQ(logged(std::string("is_wifi_connected(): WLAN auf wlan0 nicht nutzbar: Connectivity=\"") +
                     c.connectivity + "\""),
              !c.usable);
  }
}

TEST_F(WlanProbe, OnlyAValidRoutableAddressCounts) {
  struct Case {
    const char* address;
    bool has_ip;
    bool invalid;
  };
  const Case cases[] = {
      {"192.168.1.20/24", true, false}, {"10.0.0.7/8", true, false},     {"192.168.1.20", true, false},
      {"169.254.3.4/16", false, false}, {"127.0.0.1/8", false, false},   {"0.0.0.0/0", false, false},
      {"192.168.1.20/33", false, true}, {"300.1.2.3/24", false, true},   {"192.168.1/24", false, true},
      {"192.168.1.20/", false, true},   {"192.168.1.20/x", false, true}, {"fe80::1/64", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    script(out::usable);
    device_show(std::string("GENERAL.STATE:100 (connected)\nGENERAL.CONNECTION:Zuhause\nIP4.ADDRESS[1]:") + c.address +
                "\n");
    const WifiStateRecord r = probe();
    // The raw text stays in the record even when it is invalid, so that the log lines can show
    // what nmcli said.
    EXPECT_THAT(r.ip4_addresses, ElementsAre(c.address));
    EXPECT_EQ(r.has_ip, c.has_ip);
    EXPECT_EQ(logged(std::string("ungueltige IPv4-Adresse von nmcli ignoriert: \"") + c.address + "\""), c.invalid);
    // State and connectivity are good in each case, so the address alone decides.
    EXPECT_EQ(is_wifi_connected("wlan0", r), c.has_ip);
    if (!c.has_ip) {
      EXPECT_TRUE(logged("is_wifi_connected(): WLAN auf wlan0 nicht nutzbar: keine IP-Adresse"));
    }
  }

  // One usable address among others is enough.
  device_show(
      "GENERAL.STATE:100 (connected)\nGENERAL.CONNECTION:Zuhause\nIP4.ADDRESS[1]:169.254.3.4/16\n"
      "IP4.ADDRESS[2]:192.168.1.20/24\nIP4.ADDRESS[3]:\n");
  // The third field has an empty value and leaves no entry, which is why only two addresses are
  // expected.
  const WifiStateRecord r = probe();
  EXPECT_THAT(r.ip4_addresses, ElementsAre("169.254.3.4/16", "192.168.1.20/24"));
  EXPECT_TRUE(r.has_ip);
}

TEST_F(WlanProbe, TheRadioAnswer) {
  struct Case {
    const char* output;
    std::optional<bool> radio;
    bool broken;
    const char* line;
  };
  // Only "disabled" is a local fault. An unexpected or empty answer leaves the radio unknown and
  // gets a log line, but does not mark the device as broken. A null line means that the row has no
  // text to check.
  const Case cases[] = {
      {"enabled\n", true, false, nullptr},
      {"Enabled\n", true, false, nullptr},
      {"disabled\n", false, true, "get_nmcli_wifi_state(): WLAN-Radio für wlan0 ist disabled"},
      {"missing\n", empty, false,
       "get_nmcli_wifi_state(): unerwarteter Rückgabewert von nmcli radio wifi: \"missing\""},
      {"", empty, false, "get_nmcli_wifi_state(): unerwarteter Rückgabewert von nmcli radio wifi: \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    script(out::usable);
    answer({"-t", "radio", "wifi"}, {.out = c.output});
    const WifiStateRecord r = probe();
    EXPECT_EQ(r.radio_enabled, c.radio);
    EXPECT_EQ(r.is_locally_broken, c.broken);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line));
    }
  }
  // Comes from the "disabled" round; the log is not emptied between the rounds, so it can be
  // checked once at the end.
  EXPECT_TRUE(logged("get_nmcli_wifi_state(): lokaler Fehlerverdacht, weil WLAN-Radio für wlan0 disabled ist"));
}

// Three queries fail in three ways: by an error code from nmcli, by one from iw, and by taking 21
// s against a limit of 20 s. Their messages are joined with " | " in the order of the queries.
TEST_F(WlanProbe, FailedLaterQueriesOnlyAddToTheDetail) {
  script(out::usable);
  answer({"-t", "networking", "connectivity"}, {.err = "Error: connectivity failed\n", .rc = 1});
  answer({"dev", "wlan0", "link"}, {.err = "command failed: No such device (-19)\n", .rc = 237}, "iw");
  answer({"-t", "-f", "IN-USE,SSID,SIGNAL"}, {.takes_s = 21});
  const WifiStateRecord r = probe();
  EXPECT_EQ(r.detail,
            "nmcli networking connectivity fehlgeschlagen: rc=1, stderr=Error: connectivity failed | "
            "iw dev wlan0 link fehlgeschlagen: rc=237, stderr=command failed: No such device (-19) | "
            "nmcli wifi list fehlgeschlagen: rc=124, stderr=TIMEOUT after 20s");
  EXPECT_TRUE(r.nmcli_ok);
  EXPECT_TRUE(r.has_ip);
  EXPECT_EQ(r.radio_enabled, true);
  // The failed query leaves the verdict empty, which counts like "unknown". That is why the device
  // is still usable below.
  EXPECT_EQ(r.connectivity, "");
  EXPECT_EQ(r.iw_link_connected, empty);
  EXPECT_EQ(r.expected_ssid_visible, empty);
  EXPECT_FALSE(r.is_locally_broken);
  // iw's "No such device" is in the detail and must not be taken for nmcli's report of a missing
  // device.
  EXPECT_FALSE(is_device_missing_state("wlan0", r));
  EXPECT_TRUE(is_wifi_connected("wlan0", r));
  EXPECT_TRUE(
      logged("get_nmcli_wifi_state(): iw dev wlan0 link fehlgeschlagen: rc=237, "
             "stderr=command failed: No such device (-19), stdout="));

  // A failed radio query is a local fault, and its time-out one of the local management.
  answer({"-t", "radio", "wifi"}, {.takes_s = 16});
  // The three failures from above are still scripted and fill the detail as well, so only the part
  // about the radio is searched for.
  const WifiStateRecord radio = probe();
  EXPECT_EQ(radio.radio_enabled, empty);
  EXPECT_TRUE(radio.is_locally_broken);
  EXPECT_TRUE(radio.local_management_timeout);
  EXPECT_THAT(radio.detail, HasSubstr("nmcli radio wifi fehlgeschlagen: rc=124, stderr=TIMEOUT after 15s"));
}

TEST_F(WlanProbe, ARescanComesBeforeTheListAndOnlyWithAnExpectedSsid) {
  script(out::usable);
  probe(true);
  EXPECT_THAT(commands(),
              ElementsAre(HasSubstr("device show"), HasSubstr("connectivity"), HasSubstr("radio"), HasSubstr("link"),
                          "nmcli device wifi rescan ifname wlan0", HasSubstr("wifi list")));
  // gaps()[4] lies between the fifth command, the rescan, and the sixth, the list: 3 s of virtual
  // time in which the scan can gather results before they are read.
  EXPECT_EQ(gaps()[4], 3.0);
  // Index 3 counts nmcli calls only: device show, connectivity, radio, rescan. The iw call is not
  // among them.
  EXPECT_EQ(root.runner().calls_of("nmcli")[3].timeout_s, 20.0);
  EXPECT_TRUE(logged("WLAN-Rescan auf wlan0 angestoßen"));

  // Without an expected SSID neither the rescan nor the list runs, and nothing can suspect a
  // stall or an associated device without an address.
  for (const out::WlanToolState& state : {out::scan_stall, out::associated_without_address}) {
    SCOPED_TRACE(state.name);
    // Blanks alone count as no SSID, as the empty expected_ssid below shows.
    expect_ssid("  ");
    script(state);
    root.runner().clear_calls();
    const WifiStateRecord r = probe(true, "Büro");
    // Device, connectivity, radio and iw still run. The last nmcli call being the radio query
    // confirms that nothing was scanned, although a rescan was asked for.
    EXPECT_EQ(root.runner().calls().size(), 4U);
    EXPECT_TRUE(root.runner().calls_of("nmcli").back().args()[1] == "radio");
    EXPECT_EQ(r.expected_ssid, "");
    EXPECT_EQ(r.expected_ssid_visible, empty);
    EXPECT_TRUE(r.visible_ssids.empty());
    EXPECT_FALSE(r.scan_stall_suspected);
    EXPECT_FALSE(r.is_locally_broken);
    // Without an expected SSID the candidates come from the current connection and the last good
    // one. The stalled state has no connection, so only "Büro" is left.
    EXPECT_EQ(r.reconnect_candidates,
              (state.name == out::scan_stall.name ? std::vector<std::string>{"Büro"}
                                                  : std::vector<std::string>{"Zuhause", "Büro"}));
    EXPECT_TRUE(logged("get_nmcli_wifi_state(): keine erwartete SSID gesetzt"));
  }
}

TEST_F(WlanProbe, TheDerivationsEachHaveTheirLine) {
  struct Case {
    const char* name;
    const char* device_show;
    const char* iw_link;
    bool broken;
    bool stall;
    std::vector<std::string> lines;
  };
  const std::string rule2 =
      "get_nmcli_wifi_state(): lokaler Fehlerverdacht, erwartete SSID sichtbar und assoziiert, aber keine IP auf wlan0";
  const std::string rule3 =
      "get_nmcli_wifi_state(): Scan-Hänger-Verdacht, erwartete SSID sichtbar aber keine Assoziation auf wlan0";
  const std::string rule4 =
      "get_nmcli_wifi_state(): SSID sichtbar, GENERAL.CONNECTION leer und iw meldet nicht verbunden auf wlan0";
  // The network list of the usable state shows "Zuhause", so the expected SSID is visible in each
  // row. With a link but only a link-local address it is a local fault; without a link it is a
  // suspected stall, worded differently depending on whether a profile is set, where "--" counts
  // as none. The spelling "NOT CONNECTED." must be understood too.
  const Case cases[] = {
      {"associated, only a link-local address",
       "GENERAL.STATE:100 (connected)\nGENERAL.CONNECTION:Zuhause\nIP4.ADDRESS[1]:169.254.3.4/16\n",
       "Connected to 3c:a6:2f:11:22:33 (on wlan0)\n",
       true,
       false,
       {rule2}},
      {"a profile, not associated",
       "GENERAL.STATE:50 (connecting (configuring))\nGENERAL.CONNECTION:Zuhause\n",
       "NOT CONNECTED.\n",
       false,
       true,
       {rule3}},
      {"connected without a profile or link",
       "GENERAL.STATE:100 (connected)\nGENERAL.CONNECTION:--\n",
       "Not connected.\n",
       false,
       true,
       {rule4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied in each round, because the loop below also checks that the lines of the
    // other rules are absent.
    root.write("/var/www/html/verbose.log", "");
    script(out::usable);
    device_show(c.device_show);
    answer({"dev", "wlan0", "link"}, {.out = c.iw_link}, "iw");
    const WifiStateRecord r = probe();
    EXPECT_EQ(r.is_locally_broken, c.broken);
    EXPECT_EQ(r.scan_stall_suspected, c.stall);
    for (const std::string& rule : {rule2, rule3, rule4}) {
      EXPECT_EQ(logged(rule), std::find(c.lines.begin(), c.lines.end(), rule) != c.lines.end()) << rule;
    }
  }
}

// nmcli's terse output puts a backslash before each colon and backslash within a value. Splitting
// at every colon would cut "my:net" in two, and the expected SSID would never be found.
TEST_F(WlanProbe, EscapedColonsAndBackslashesInTerseValuesAreReadAsTheyAre) {
  expect_ssid("my:net");
  script(out::usable);
  // Without the C++ escapes the connection reads Gast\:2\\a, which must become Gast:2\a.
  device_show("GENERAL.STATE:30 (disconnected)\nGENERAL.CONNECTION:Gast\\:2\\\\a\nIP4.ADDRESS[1]:\n");
  // The second row ends its SSID with an escaped colon directly before the separator:
  // back\\slash\: is the name and 31 the signal. "kaputt" and the blank line have no fields and
  // are skipped.
  answer({"-t", "-f", "IN-USE,SSID,SIGNAL"}, {.out = " :my\\:net:70\n*:back\\\\slash\\::31\nkaputt\n\n"});
  answer({"dev", "wlan0", "link"}, {.out = "Not connected.\n"}, "iw");
  const WifiStateRecord r = probe();
  EXPECT_EQ(r.connection_name, "Gast:2\\a");
  EXPECT_THAT(r.visible_ssids, ElementsAre("my:net", "back\\slash:"));
  EXPECT_EQ(r.expected_ssid_visible, true);
  EXPECT_EQ(r.active_wifi_summary, R"(SSID="back\slash:",SIGNAL=31)");
  // Follows only if the unescaped name matched: "my:net" is visible while iw reports no link.
  EXPECT_TRUE(r.scan_stall_suspected);
  EXPECT_THAT(r.reconnect_candidates, ElementsAre("Gast:2\\a", "my:net"));
}

// Each of ten networks is listed twice, as with several access points. The duplicates go, the
// record keeps all ten, and only the summary stops at eight.
TEST_F(WlanProbe, TheVisibleSummaryShowsEightDistinctNetworks) {
  std::string list;
  for (int i = 1; i <= 10; ++i) {
    list += " :Netz" + std::to_string(i) + ":40\n :Netz" + std::to_string(i) + ":20\n";
  }
  script(out::usable);
  // The last row has an empty SSID, as a hidden network shows it, and must not count as an
  // eleventh name.
  answer({"-t", "-f", "IN-USE,SSID,SIGNAL"}, {.out = list + " ::12\n"});
  const WifiStateRecord r = probe();
  EXPECT_EQ(r.visible_ssids.size(), 10U);
  EXPECT_EQ(r.visible_networks_summary, R"("Netz1", "Netz2", "Netz3", "Netz4", "Netz5", "Netz6", "Netz7", "Netz8")");
  // A definite false and not empty: the list was read and "Zuhause" is not in it.
  EXPECT_EQ(r.expected_ssid_visible, false);
  EXPECT_EQ(r.active_wifi_summary, "");
  EXPECT_TRUE(logged("get_nmcli_wifi_state(): erwartete SSID \"Zuhause\" auf wlan0 aktuell nicht sichtbar"));
}

TEST(WlanValues, CleaningAndCandidates) {
  EXPECT_EQ(clean_nm_value("  Zuhause \n"), "Zuhause");
  for (const char* nothing : {"--", " (none) ", "", " \t"}) {
    EXPECT_EQ(clean_nm_value(nothing), "") << nothing;
  }
  // Only the exact text "--" stands for no value; a longer run of dashes could be a real name.
  EXPECT_EQ(clean_nm_value("---"), "---");
  EXPECT_THAT(uniq_keep_order({"b", "", "a", "b", "c", "a"}), ElementsAre("b", "a", "c"));

  struct Case {
    const char* connection;
    const char* last_good;
    const char* ssid;
    std::vector<std::string> candidates;
  };
  // The order is the current connection, the last good one, then the expected SSID. Values are
  // cleaned before they are compared, so " Zuhause " is recognised as a repetition and "--" drops
  // out.
  const Case cases[] = {
      {"Zuhause", "Büro", "Gast", {"Zuhause", "Büro", "Gast"}},
      {"Zuhause", " Zuhause ", "Zuhause", {"Zuhause"}},
      {"", "Büro", "--", {"Büro"}},
      {"", "", "", {}},
  };
  for (const Case& c : cases) {
    WifiStateRecord r;
    r.connection_name = c.connection;
    r.expected_ssid = c.ssid;
    EXPECT_EQ(build_reconnect_candidates(r, c.last_good), c.candidates) << c.connection << "/" << c.last_good;
  }
}

TEST(WlanValues, TheDeviceIsMissingByItsErrorTexts) {
  struct Case {
    const char* detail;
    bool missing;
  };
  // The text must name the asked interface and also say that it is unknown or no WLAN device, in
  // upper or lower case. The same error about wlan1, or wlan0 being merely busy, is not enough.
  const Case cases[] = {
      {"nmcli device show fehlgeschlagen: rc=10, stderr=Error: Device 'wlan0' not found.", true},
      {"x | Error: DEVICE 'WLAN0' IS NOT A WI-FI DEVICE.", true},
      {"Schnittstelle WLAN0 nicht bekannt", true},
      {"Error: Device 'wlan1' not found.", false},
      {"Error: Device 'wlan0' busy", false},
      {"", false},
  };
  for (const Case& c : cases) {
    WifiStateRecord r;
    r.detail = c.detail;
    EXPECT_EQ(is_device_missing_state("wlan0", r), c.missing) << c.detail;
  }
}

class WlanStateLines : public WlanTest {
 protected:
  // Radio, visibility and link are true, false and empty, so one record shows the three forms
  // "ja", "nein" and "-". Lists have two members where their separator matters, and the detail
  // contains the " | " that also divides the diagnosis line.
  static WifiStateRecord full_record() {
    WifiStateRecord r;
    r.nmcli_ok = r.device_known = true;
    r.radio_enabled = true;
    r.general_state = "30 (disconnected)";
    r.connection_name = "Zuhause";
    r.ip4_addresses = {"169.254.3.4/16", "10.0.0.2/8"};
    r.connectivity = "limited";
    r.expected_ssid = "Zuhause";
    r.expected_ssid_visible = false;
    r.detail = "iw dev wlan0 link fehlgeschlagen: rc=1, stderr=x | nmcli wifi list fehlgeschlagen: rc=2, stderr=y";
    r.iw_link_connected = std::nullopt;
    r.iw_link_text = "Not connected.";
    r.scan_stall_suspected = true;
    r.visible_ssids = {"Nachbar"};
    r.visible_networks_summary = R"("Nachbar", "Gast")";
    r.active_wifi_summary = R"(SSID="Nachbar",SIGNAL=44 | SSID="Gast",SIGNAL=20)";
    r.reconnect_candidates = {"Zuhause", "Büro"};
    return r;
  }
};

TEST_F(WlanStateLines, ShortAndDiagnosisLines) {
  const WifiStateRecord r = full_record();
  log_state_short("[netzwerk_watchdog_thread]: WLAN aktuell nicht nutzbar", "wlan0", r, 4);
  // Called without a counter. Since logged() compares the end of the line, the check below also
  // proves that no "Zähler=" follows.
  log_state_short("[netzwerk_watchdog_thread]: Bestaetigung", "wlan0", WifiStateRecord{});
  log_state_verbose(r);
  log_state_verbose(WifiStateRecord{});
  EXPECT_TRUE(
      logged("WLAN aktuell nicht nutzbar: Interface=wlan0, Radio=ja, State=30 (disconnected), "
             "Verbindung=Zuhause, IP=169.254.3.4/16,10.0.0.2/8, Connectivity=limited, "
             "ExpectedSSID=\"Zuhause\", ExpectedSSIDVisible=nein, iw_link_connected=-, "
             "scan_stall_suspected=ja, LocallyBroken=nein, Zähler=4"))
      << verbose();
  EXPECT_TRUE(
      logged("Bestaetigung: Interface=wlan0, Radio=-, State=, Verbindung=, IP=, Connectivity=, "
             "ExpectedSSID=\"\", ExpectedSSIDVisible=-, iw_link_connected=-, scan_stall_suspected=nein, "
             "LocallyBroken=nein"))
      << verbose();
  EXPECT_TRUE(
      logged("Diagnose: Detail=iw dev wlan0 link fehlgeschlagen: rc=1, stderr=x | nmcli wifi list "
             "fehlgeschlagen: rc=2, stderr=y | iw_link=\"Not connected.\" | ActiveWifi=SSID=\"Nachbar\","
             "SIGNAL=44 | SSID=\"Gast\",SIGNAL=20 | Visible=\"Nachbar\", \"Gast\" | "
             "ReconnectCandidates=Zuhause,Büro"))
      << verbose();
  const std::string all = verbose();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);  // the empty record has no diagnosis
}

}  // namespace
}  // namespace damvex
