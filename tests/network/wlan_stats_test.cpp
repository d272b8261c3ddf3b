/*
 * Runs get_wlan_stats against a scripted iwconfig answer and an access point table that is a real
 * file under the test root, then checks both the returned values and what happened on disk. The
 * link quality and signal come from iwconfig's text. The access point address found there is
 * looked up in the table, and an unknown address gets a placeholder line, so a read of the stats
 * can also write. Later tests put links, a folder, a FIFO or a huge file in the table's place and
 * follow the boot and error logs over repeated calls. The line parser is tested alone at the end.
 */
#include "network/wlan_stats.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "network/network_status.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using testing::RootTest;

// The table's path as the code under test names it. System calls such as link and stat need
// root.path() around it, which gives the matching path under the test root.
constexpr std::string_view ap_table_path = "/var/www/html/ap_arp.dns";

// What iwconfig prints for an associated interface.
std::string iwconfig_output(std::string_view access_point, std::string_view quality_line) {
  // Just the access point and the quality line vary. Blanks follow both, so a parser that took the
  // rest of the line would carry them into the result.
  return "wlan0     IEEE 802.11  ESSID:\"Zuhause\"  \n"
         "          Mode:Managed  Frequency:2.437 GHz  Access Point: " +
         std::string(access_point) +
         "   \n"
         "          Bit Rate=72.2 Mb/s   Tx-Power=31 dBm   \n"
         "          Power Management:on\n"
         "          " +
         std::string(quality_line) +
         "  \n"
         "          Rx invalid nwid:0  Rx invalid crypt:0  Rx invalid frag:0\n";
}

class WlanStats : public RootTest {
 protected:
  // Sets what the next iwconfig calls print and return. A later call replaces the answer, which
  // the loops over cases rely on.
  void iwconfig(std::string out, int rc = 0) { root.runner().on("iwconfig", {.out = std::move(out), .rc = rc}); }
};

TEST_F(WlanStats, TheLinkQualityLineGivesPercentAndSignal) {
  struct Case {
    const char* line;
    int prozent;
    const char* signal;
  };
  // The percentage is cut, not rounded: 100 * 41 / 70 is 58.57 and gives 58. The signal comes back
  // with one blank before dBm even where iwconfig prints none. A line that fails in one part loses
  // both values: with 60/100 as the level, the valid 41/70 still gives 0.
  const Case cases[] = {
      {"Link Quality=41/70  Signal level=-69 dBm", 58, "-69 dBm"},
      {"Link Quality=70/70  Signal level=-38dBm", 100, "-38 dBm"},
      {"Link Quality=5/100\tSignal level=12 dBm", 5, "12 dBm"},
      {"Link Quality=41/70  Signal level=60/100", 0, ""},  // a driver without dBm
      {"Link Quality=41/0  Signal level=-69 dBm", 0, ""},
      // 100 times this quality overflows a whole number; no percentage holds it.
      {"Link Quality=8446744073709551615/1  Signal level=-69 dBm", 0, ""},
      {"Link Quality=41/70Signal level=-69 dBm", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Without an associated access point there is no address to look up, so the table stays out of
    // this test.
    iwconfig(iwconfig_output("Not-Associated", c.line));
    const WlanLinkStats s = get_wlan_stats("wlan0");
    EXPECT_EQ(s.link_prozent, c.prozent);
    EXPECT_EQ(s.link_signal_dbm, c.signal);
    EXPECT_EQ(s.ap_ip, "");
  }
  EXPECT_THAT(root.runner().calls_of("iwconfig").back().args(), ElementsAre("wlan0"));
  EXPECT_EQ(root.runner().calls_of("iwconfig").back().timeout_s, 5.0);
  EXPECT_FALSE(root.exists(ap_table_path));  // no access point, no placeholder
}

TEST_F(WlanStats, TheAccessPointIsLookedUpWithoutItsFirstTwoDigitsAndTheLastMatchWins) {
  // The first and last lines differ in their first two digits alone, e0 and e1, so both match once
  // these are dropped.
  const std::string table =
      "e0286d112233*Fritzbox*192.168.1.1*Router*Keller\n"
      "aabbccddeeff*WLAN-if*127.0.0.1*AP-00bbccddeeff*AP-Standort\n"
      "e1286d112233*Repeater*192.168.1.2*Verstaerker*Dachboden\n";
  root.write(ap_table_path, table);
  // The address arrives in capitals with colons. Lower case, without colons and without its first
  // two digits it is 286d112233, which fits the Fritzbox and the Repeater lines; the later one,
  // Repeater, is expected.
  iwconfig(iwconfig_output("E2:28:6D:11:22:33", "Link Quality=41/70  Signal level=-69 dBm"));
  // Called without an argument, get_wlan_stats takes the interface from this setting, as the
  // recorded iwconfig argument shows below.
  wlan_interface.set("wlan1");
  const WlanLinkStats s = get_wlan_stats();
  EXPECT_EQ(s, (WlanLinkStats{58, "-69 dBm", "Repeater", "192.168.1.2", "Verstaerker", "Dachboden"}));
  EXPECT_THAT(root.runner().calls_of("iwconfig").back().args(), ElementsAre("wlan1"));
  // A known access point leaves the table byte for byte as it was.
  EXPECT_EQ(root.read(ap_table_path), table);
}

TEST_F(WlanStats, AnUnknownAccessPointGetsAPlaceholderLine) {
  struct Case {
    const char* name;
    std::optional<std::string> table;  // none: no table yet
    std::string expected;
  };
  // The placeholder keeps the full address in its first field, while the name in the fourth has 00
  // in place of the first two digits.
  const std::string placeholder = "aabbccddeeff*WLAN-if*127.0.0.1*AP-00bbccddeeff*AP-Standort\n";
  // In the second case the old table lacks a final newline. One has to be put in first, or the
  // placeholder would run on from Keller and spoil both lines.
  const Case cases[] = {
      {"appended", "e0286d112233*Fritzbox*192.168.1.1*Router*Keller\n",
       "e0286d112233*Fritzbox*192.168.1.1*Router*Keller\n" + placeholder},
      {"on a line of its own", "e0286d112233*Fritzbox*192.168.1.1*Router*Keller",
       "e0286d112233*Fritzbox*192.168.1.1*Router*Keller\n" + placeholder},
      {"a new table", std::nullopt, placeholder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one root, so each must set up its own table; the last one has to remove what
    // the case before it left behind.
    if (c.table) {
      root.write(ap_table_path, *c.table);
    } else {
      std::remove(root.path(ap_table_path).c_str());
    }
    root.runner().clear_calls();
    // Owner changes add up over the cases. Without this reset the count of one below would hold
    // for the first case alone.
    root.fs().clear_owner_changes();
    iwconfig(iwconfig_output("aa:bb:cc:dd:ee:ff", "Link Quality=41/70  Signal level=-69 dBm"));
    const WlanLinkStats s = get_wlan_stats("wlan0");
    EXPECT_EQ(s, (WlanLinkStats{58, "-69 dBm", "WLAN-if", "127.0.0.1", "AP-00bbccddeeff", "AP-Standort"}));
    EXPECT_EQ(root.read(ap_table_path), c.expected);
    const auto chowns = root.owner_changes();
    // Stops the test here if nothing was recorded, since the next line reads the first element.
    ASSERT_EQ(chowns.size(), 1U);
    EXPECT_EQ(chowns[0].owner, "www-data");
  }
}

// The table's name hard-linked to a root file outside the web root: the placeholder must neither
// grow that file nor hand it to www-data.
TEST_F(WlanStats, ATableHardLinkedToARootFileGoesAsideAndTheFileKeepsItsBytesAndOwner) {
  const std::string sealed = root.path("/etc/damvex/installation.conf");
  root.write("/etc/damvex/installation.conf", "update_url=https://example.invalid/\n");
  ASSERT_EQ(::chmod(sealed.c_str(), 0600), 0);
  // From here both names lead to the same inode, so an append through the table's name would show
  // up in the configuration file.
  ASSERT_EQ(::link(sealed.c_str(), root.path(ap_table_path).c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(sealed.c_str(), &before), 0);
  iwconfig(iwconfig_output("aa:bb:cc:dd:ee:ff", "Link Quality=41/70  Signal level=-69 dBm"));
  // The first call has to move the link away and write a new table. The second must find the
  // placeholder there and add neither a line nor another note.
  for (int minute = 0; minute < 2; ++minute) {
    EXPECT_EQ(get_wlan_stats("wlan0").ap_name, "AP-00bbccddeeff");
  }
  EXPECT_EQ(root.read(ap_table_path), "aabbccddeeff*WLAN-if*127.0.0.1*AP-00bbccddeeff*AP-Standort\n");
  struct stat after {};
  ASSERT_EQ(::stat(sealed.c_str(), &after), 0);
  EXPECT_EQ(root.read("/etc/damvex/installation.conf"), "update_url=https://example.invalid/\n");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // Compares inodes instead of paths, because the root file could be reached through its other
  // name, including the one it was moved to.
  for (const auto& change : root.owner_changes()) {
    struct stat changed {};
    ASSERT_EQ(::stat(change.path.c_str(), &changed), 0);
    EXPECT_NE(changed.st_ino, before.st_ino) << change.path;
  }
  const std::string boot = root.read("/var/www/html/bootlog.log");
  const std::string note = "/var/www/html/ap_arp.dns war ein harter Link (2 Namen), beiseitegelegt als ap_arp_corrupt_";
  EXPECT_NE(boot.find(note), std::string::npos) << boot;
  // The first and the last find agree only if the note stands in the log exactly once.
  EXPECT_EQ(boot.find(note), boot.rfind(note));
}

TEST_F(WlanStats, AFailedToolGivesTheDefaults) {
  iwconfig("", 1);
  EXPECT_EQ(get_wlan_stats("wlan0"), WlanLinkStats{});
}

// The minute pass asks at every minute: a table that stays unreadable is told once, and again only
// after it was read.
TEST_F(WlanStats, AnUnreadableTableGivesThePlaceholderAndIsToldOnceUntilItIsReadAgain) {
  // Counts the lines of the error log; a log that does not exist yet counts as 0.
  const auto errors = [&] {
    const std::string log = root.exists("/var/www/html/damvex_err.log") ? root.read("/var/www/html/damvex_err.log") : "";
    return std::count(log.begin(), log.end(), '\n');
  };
  // The target holds a line that matches the access point. If the link were followed, the result
  // would show x and Geheim instead of the placeholder.
  root.write("/etc/secret", "aabbccddeeff*x*10.0.0.9*Geheim*Keller\n");
  ASSERT_EQ(::symlink(root.path("/etc/secret").c_str(), root.path(ap_table_path).c_str()), 0);
  iwconfig(iwconfig_output("aa:bb:cc:dd:ee:ff", "Link Quality=41/70  Signal level=-69 dBm"));
  const WlanLinkStats placeholder{58, "-69 dBm", "WLAN-if", "127.0.0.1", "AP-00bbccddeeff", "AP-Standort"};
  for (int minute = 0; minute < 3; ++minute) {
    EXPECT_EQ(get_wlan_stats("wlan0"), placeholder);
  }
  EXPECT_EQ(errors(), 1);
  EXPECT_THAT(root.read("/var/www/html/damvex_err.log"), ::testing::HasSubstr("Link ausserhalb des Webverzeichnisses"));
  EXPECT_EQ(root.read("/etc/secret"), "aabbccddeeff*x*10.0.0.9*Geheim*Keller\n");

  // Removes the link itself and leaves its target alone, so the write below makes a plain file.
  std::remove(root.path(ap_table_path).c_str());
  root.write(ap_table_path, "aabbccddeeff*WLAN-if*127.0.0.1*AP-00bbccddeeff*AP-Standort\n");
  // This read succeeds and so arms the message again. The values equal those given for the
  // unreadable table, so the difference shows only in the error count.
  EXPECT_EQ(get_wlan_stats("wlan0"), placeholder);
  std::remove(root.path(ap_table_path).c_str());
  ASSERT_EQ(::symlink(root.path("/etc/secret").c_str(), root.path(ap_table_path).c_str()), 0);
  // Two more failing calls add one line, which takes the count from 1 to 2.
  get_wlan_stats("wlan0");
  get_wlan_stats("wlan0");
  EXPECT_EQ(errors(), 2);
}

// A folder, FIFO or socket where the table should be goes aside with one boot-log line, and the
// table is made anew: no exception at every minute.
TEST_F(WlanStats, AFolderOrFifoAtTheTableGoesAsideAndTheTableIsMadeAnew) {
  // The names of the files put aside carry this time, so a fixed clock makes them predictable:
  // 20261215_100000.
  root.clock().set_local("2026-12-15 10:00:00");
  iwconfig(iwconfig_output("aa:bb:cc:dd:ee:ff", "Link Quality=41/70  Signal level=-69 dBm"));
  const WlanLinkStats placeholder{58, "-69 dBm", "WLAN-if", "127.0.0.1", "AP-00bbccddeeff", "AP-Standort"};
  struct Case {
    const char* kind;
    // Returns void because ASSERT_EQ needs that. A failing one leaves the lambda, not the whole
    // test.
    void (*plant)(const std::string& path);
  };
  const Case cases[] = {
      {"Verzeichnis", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); }},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears the table that the case before made, since mkdir and mkfifo fail on a name that
    // exists.
    std::remove(root.path(ap_table_path).c_str());
    c.plant(root.path(ap_table_path));
    for (int minute = 0; minute < 3; ++minute) {
      EXPECT_EQ(get_wlan_stats("wlan0"), placeholder);
    }
    EXPECT_EQ(root.read(ap_table_path), "aabbccddeeff*WLAN-if*127.0.0.1*AP-00bbccddeeff*AP-Standort\n");
    const std::string note =
        "/var/www/html/ap_arp.dns war keine Datei (" + std::string(c.kind) + "), beiseitegelegt als ap_arp_corrupt_20261215_100000";
    const std::string boot = root.read("/var/www/html/bootlog.log");
    ASSERT_NE(boot.find(note), std::string::npos) << boot;
    EXPECT_EQ(boot.find(note), boot.rfind(note)) << boot;
  }
  EXPECT_TRUE(root.exists("/var/www/html/ap_arp_corrupt_20261215_100000.dns"));
  // Both cases run within the same second, so the second name needs the suffix _2 to keep the
  // first from being replaced.
  EXPECT_TRUE(root.exists("/var/www/html/ap_arp_corrupt_20261215_100000_2.dns"));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_err.log"));
}

TEST_F(WlanStats, AHugeSparseTableDoesNotRaiseThePeakMemoryAbove20MB) {
  root.write(ap_table_path, "");
  // The shift is done in off_t because 3 << 30 is 3221225472, too large for a 32-bit int. The file
  // gets its length without its content being written.
  ASSERT_EQ(::truncate(root.path(ap_table_path).c_str(), off_t{3} << 30), 0);  // 3 GB of nothing
  rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  iwconfig(iwconfig_output("aa:bb:cc:dd:ee:ff", "Link Quality=41/70  Signal level=-69 dBm"));
  EXPECT_EQ(get_wlan_stats("wlan0"),
            (WlanLinkStats{58, "-69 dBm", "WLAN-if", "127.0.0.1", "AP-00bbccddeeff", "AP-Standort"}));
  rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // Both values are the peak of the process so far, which never falls, so the difference is what
  // this call added: less than 20480 kB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 20 * 1024);  // kB
  EXPECT_THAT(root.read("/var/www/html/damvex_err.log"),
              ::testing::HasSubstr("nicht lesbar: Datei groesser als 1048576 Bytes"));
  struct stat st {};
  ASSERT_EQ(::stat(root.path(ap_table_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{3} << 30);  // nothing appended
}

TEST(AccessPointLine, FiveFieldsOrNone) {
  // Blanks and line ends are cut at both ends of the line, while those inside a field, as in Büro
  // AP, stay.
  EXPECT_EQ(parse_ap_line("  aabbccddeeff*WLAN-if*10.0.0.1*Büro AP*1. Stock \r\n"),
            (AccessPointLine{"aabbccddeeff", "WLAN-if", "10.0.0.1", "Büro AP", "1. Stock"}));
  // Four fields and six fields both give the empty result; nothing is filled in or cut off.
  EXPECT_EQ(parse_ap_line("aabbccddeeff*WLAN-if*10.0.0.1*Büro"), AccessPointLine{});
  EXPECT_EQ(parse_ap_line("a*b*c*d*e*f"), AccessPointLine{});
  // Empty fields count as fields: four stars make five of them.
  EXPECT_EQ(parse_ap_line("a****"), (AccessPointLine{"a", "", "", "", ""}));
  EXPECT_EQ(format_ap_line({"a", "b", "c", "d", "e"}), "a*b*c*d*e\n");
}

}  // namespace
}  // namespace damvex
