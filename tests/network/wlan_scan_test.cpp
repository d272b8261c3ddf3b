/*
 * Checks the way from `iw` scan output to the JSON list of networks, first in parts and then as a
 * whole. The parser and the freshness rule get text built by a helper, and the writer works on
 * files below a fake root. The thread tests join these on event time, where minutes of waiting are
 * simulated. That thread is steered by shared globals such as the stop event, the interface name
 * and the radio lock, so its fixture sets them up and ends the thread before the next test.
 */
#include "network/wlan_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process/threads.hpp"
#include "network/network_status.hpp"
#include "network/radio_lock.hpp"
#include "support/event_time_fixture.hpp"

namespace damvex {
namespace {

using testing::EventTimeTest;
using testing::RootTest;

constexpr std::string_view scan_file = "/var/www/html/damvex_wlan_scan.json";

// One BSS block as `iw dev wlan0 scan` prints it; an age of none leaves out "last seen".
std::string bss(std::string_view ssid, std::string_view signal, std::optional<long> age_ms = std::nullopt,
                bool associated = false) {
  std::string text = "BSS 3c:a6:2f:11:22:33(on wlan0)";
  // The connected network is recognised by this suffix on the BSS line, not by a field of its own.
  text += associated ? " -- associated\n" : "\n";
  text += "\tTSF: 1234567 usec (0d, 00:00:01)\n\tfreq: 2437\n\tbeacon interval: 100 TUs\n";
  if (age_ms) {
    text += "\tlast seen: " + std::to_string(*age_ms) + " ms ago\n";
  }
  text += "\tsignal: " + std::string(signal) + "\n";
  text += "\tSSID: " + std::string(ssid) + "\n";
  text += "\tSupported rates: 1.0* 2.0* 5.5* 11.0*\n";
  return text;
}

std::vector<WlanScanNetwork> nets(std::initializer_list<WlanScanNetwork> list) { return list; }

TEST(WlanScanParse, OnePerSsidConnectedFirstStrongestFirst) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<double> max_age_s;
    std::vector<WlanScanNetwork> expected;
  };
  // The minimum signal and the maximum age apply to unconnected networks only: "Fern" stays at -82
  // and "Zuhause" at 900 s because they are connected. Being connected also beats a stronger
  // signal when an SSID occurs twice. Rounding sends halves to the even number, so -60.5 becomes
  // -60 and -61.5 becomes -62, while -61.49 becomes -61. A block without a number followed by dBm,
  // in either case, yields no network.
  const Case cases[] = {
      {"a weak connected one first, a weak unconnected one dropped",
       bss("Nachbar", "-76.00 dBm") + bss("Fern", "-82.00 dBm", {}, true) + bss("Zuhause", "-60.00 dBm"),
       {},
       nets({{"Fern", -82, true}, {"Zuhause", -60, false}})},
      {"the stronger of two access points", bss("Zuhause", "-60.00 dBm") + bss("Zuhause", "-50.00 dBm"), {},
       nets({{"Zuhause", -50, false}})},
      {"the connected one even when weaker", bss("Zuhause", "-60.00 dBm", {}, true) + bss("Zuhause", "-50.00 dBm"),
       {}, nets({{"Zuhause", -60, true}})},
      {"hidden networks as one",
       bss("", "-70.00 dBm") + bss("", "-55.00 dBm") + bss("", "-65.00 dBm") + bss("Zuhause", "-60.00 dBm"), {},
       nets({{"<hidden>", -55, false}, {"Zuhause", -60, false}})},
      {"halves to the even neighbour", bss("A", "-60.5 dBm") + bss("B", "-61.5 dBm") + bss("C", "-61.49 DBM"), {},
       nets({{"A", -60, false}, {"C", -61, false}, {"B", -62, false}})},
      {"a stale unconnected entry dropped, a stale connected one kept",
       bss("Alt", "-50.00 dBm", 700000) + bss("Zuhause", "-70.00 dBm", 900000, true) +
           bss("Frisch", "-60.00 dBm", 1000),
       600.0, nets({{"Zuhause", -70, true}, {"Frisch", -60, false}})},
      {"stale entries kept without a maximum age", bss("Alt", "-50.00 dBm", 700000), {},
       nets({{"Alt", -50, false}})},
      {"equal signals keep their order", bss("B", "-60.00 dBm") + bss("A", "-60.00 dBm"), {},
       nets({{"B", -60, false}, {"A", -60, false}})},
      {"no signal, a signal without dBm, lines before the first BSS",
       "signal: -40.00 dBm\nSSID: Vorher\n" + bss("Ohne", "-40") + bss("Leer", "dBm"), {}, nets({})},
  };
  for (const Case& c : cases) {
    // With -75 as the minimum, "Nachbar" at -76 falls out.
    EXPECT_EQ(parse_wlan_scan(c.output, -75, c.max_age_s), c.expected) << c.name;
  }
}

TEST(WlanScanParse, TheCacheIsFreshByItsYoungestEntry) {
  struct Case {
    const char* name;
    std::string output;
    bool fresh;
  };
  // Ages are in milliseconds and the limit in seconds. An entry of 600000 ms is exactly at the
  // limit of 600 s and still fresh. Blocks without any age count as fresh, but text without a BSS
  // line never does, even if it carries a young age.
  const Case cases[] = {
      {"youngest 700 s old", bss("A", "-50.00 dBm", 700000) + bss("B", "-50.00 dBm", 800000), false},
      {"one young among old ones", bss("A", "-50.00 dBm", 700000) + bss("B", "-50.00 dBm", 600000), true},
      {"no last seen at all", bss("A", "-50.00 dBm") + bss("B", "-50.00 dBm"), true},
      {"no BSS line", "\tlast seen: 10 ms ago\n\tsignal: -50.00 dBm\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wlan_scan_cache_is_fresh(c.output, 600.0), c.fresh) << c.name;
  }
}

class WlanScanFile : public RootTest {
 protected:
  // A fixed wall clock makes the timestamp in the file predictable.
  WlanScanFile() { root.clock().set_wall(WallTime{std::chrono::seconds{1765000000}}); }
  std::string path() { return root.fake().fs.root() + std::string(scan_file); }
  struct stat status() {
    // Zeroed first, so that a failed stat gives an empty status besides the reported failure, not
    // random values.
    struct stat st {};
    EXPECT_EQ(::stat(path().c_str(), &st), 0);
    return st;
  }
  // Looks in the target's own folder, where a leftover temporary would lie. The folder has to
  // exist, since the iterator throws otherwise.
  bool temporaries_left() {
    for (const auto& entry : std::filesystem::directory_iterator(root.fake().fs.root() + "/var/www/html")) {
      if (entry.path().filename().string().starts_with(".damvex_wlan_scan_")) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(WlanScanFile, CompactUtf8KeysInOrderModeAndGroup) {
  // The web server's group is the test's own, so that the request can be seen on the file.
  root.write("/etc/group", "root:x:0:\nwww-data:x:" + std::to_string(::getgid()) + ":\n");
  // The byte FF is not valid UTF-8. It is dropped and the rest of the name stays, including the
  // space before it.
  ASSERT_TRUE(write_wlan_scan_json({{"Zuhause", -60, true}, {"Café \xFF", -70, false}}, "wlan0"));
  EXPECT_EQ(root.read(scan_file),
            "{\"version\":1,\"timestamp\":1765000000,\"interface\":\"wlan0\",\"minimum_signal_dbm\":-75,"
            "\"networks\":[{\"ssid\":\"Zuhause\",\"signal_dbm\":-60,\"connected\":true},"
            "{\"ssid\":\"Café \",\"signal_dbm\":-70,\"connected\":false}]}\n");
  // The mask removes the file type, leaving the permission bits: the owner may write, the group
  // may only read.
  EXPECT_EQ(status().st_mode & 07777, 0640U);
  EXPECT_EQ(status().st_gid, ::getgid());
  EXPECT_FALSE(temporaries_left());
}

TEST_F(WlanScanFile, AMissingGroupOrFolderStillWritesTheFile) {
  root.write("/etc/group", "root:x:0:\n");
  // The writer has to create the folder itself. A missing group costs neither the file nor its
  // mode.
  std::filesystem::remove_all(root.fake().fs.root() + "/var/www/html");
  ASSERT_TRUE(write_wlan_scan_json({}, "wlan1"));
  EXPECT_NE(root.read(scan_file).find("\"interface\":\"wlan1\",\"minimum_signal_dbm\":-75,\"networks\":[]}"),
            std::string::npos);
  EXPECT_EQ(status().st_mode & 07777, 0640U);
}

TEST_F(WlanScanFile, AFailedReplaceKeepsThePreviousFile) {
  ASSERT_TRUE(write_wlan_scan_json({{"Alt", -50, false}}, "wlan0"));
  const std::string before = root.read(scan_file);
  // Failing the final rename is the critical case: the new content already exists, but must
  // neither replace the old file nor stay behind as a temporary.
  root.fake().fs.fail_rename_to(path(), EIO);
  EXPECT_FALSE(write_wlan_scan_json({{"Neu", -50, false}}, "wlan0"));
  EXPECT_EQ(root.read(scan_file), before);
  EXPECT_FALSE(temporaries_left());
  EXPECT_NE(root.read("/var/www/html/verbose.log").find("atomisches Schreiben fehlgeschlagen: "),
            std::string::npos);
}

// The thread on event time, with `iw` scripted: the dump and the active scan answer what the
// test last set.
class WlanScanThread : public EventTimeTest {
 protected:
  // The globals outlive a test. The previous one left the stop event set, which would end a new
  // thread at once.
  WlanScanThread() {
    ausfuehrung_hauptprogramm = true;
    wlan_scan_stop_event.clear();
    wlan_interface.set("wlan0");
    // The handler captures this and runs on the scan thread, so the thread must be finished before
    // the fixture's members go away.
    root.runner().on_call([this](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
      if (call.program() != "iw") {
        return std::nullopt;
      }
      // The test changes the replies and reads the counters while the scan thread calls in here.
      std::lock_guard lock(mutex_);
      // Only the word "dump" tells reading the cache from an active scan. The length is checked
      // first because the active scan has just three arguments.
      const bool dump_call = call.args().size() == 4 && call.args()[3] == "dump";
      (dump_call ? dumps_ : scans_)++;
      return dump_call ? dump_ : scan_;
    });
  }
  // Runs before the members are destroyed, and also when an assertion left the test early. After
  // an explicit stop() the loop ends at once.
  ~WlanScanThread() override { stop(); }

  void stop() {
    wlan_scan_stop_event.set();
    // Waits at most 1000 times 0.01 s, thus 10 s of event time, so a thread that hangs cannot
    // block the test for ever.
    for (int i = 0; i < 1000 && wlan_scan_thread_running.load(); ++i) {
      sleep(0.01);
    }
  }
  void answer(FakeProcesses::Reply dump, FakeProcesses::Reply scan) {
    std::lock_guard lock(mutex_);
    dump_ = std::move(dump);
    scan_ = std::move(scan);
  }
  int dumps() {
    std::lock_guard lock(mutex_);
    return dumps_;
  }
  int scans() {
    std::lock_guard lock(mutex_);
    return scans_;
  }
  std::string file() const { return root.read(scan_file); }

  std::mutex mutex_;
  FakeProcesses::Reply dump_;
  FakeProcesses::Reply scan_;
  int dumps_ = 0;
  int scans_ = 0;
};

TEST_F(WlanScanThread, AFreshDumpIsWrittenFromTheCacheAStaleOneScansActively) {
  answer({.out = bss("Zuhause", "-58.00 dBm", 1200, true) + bss("Nachbar", "-70.00 dBm", 4000)}, {});
  start_thread("wlan_scan_thread", wlan_scan_thread);
  sleep(29.0);
  EXPECT_EQ(dumps(), 0);  // the first scan 30 s after the start
  sleep(2.0);
  EXPECT_EQ(dumps(), 1);
  EXPECT_EQ(scans(), 0);
  EXPECT_NE(file().find("\"networks\":[{\"ssid\":\"Zuhause\",\"signal_dbm\":-58,\"connected\":true},"
                        "{\"ssid\":\"Nachbar\",\"signal_dbm\":-70,\"connected\":false}]"),
            std::string::npos);
  EXPECT_TRUE(logged("[WLAN-Scan]: 2 nutzbare SSID(s) aus Cache gespeichert"));

  // 700 s is over the age limit, so this dump is refused although it holds a connected network,
  // and an active scan follows.
  answer({.out = bss("Zuhause", "-58.00 dBm", 700000, true)}, {.out = bss("Aktiv", "-40.00 dBm")});
  // Rounds are 300 s apart: the first ran at 30 s, the second falls at 330 s, and the test now
  // stands at 331 s.
  sleep(300.0);
  EXPECT_EQ(dumps(), 2);
  EXPECT_EQ(scans(), 1);
  EXPECT_NE(file().find("{\"ssid\":\"Aktiv\",\"signal_dbm\":-40,\"connected\":false}"), std::string::npos);
  EXPECT_TRUE(logged("[WLAN-Scan]: 1 nutzbare SSID(s) aus aktivem Scan gespeichert"));
  const std::vector<FakeProcesses::Call> calls = root.runner().calls_of("iw");
  // Two dumps and one scan: index 0 is the fresh dump, 1 the stale one and 2 the active scan it
  // led to.
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[1].args(), (std::vector<std::string>{"dev", "wlan0", "scan", "dump"}));
  EXPECT_EQ(calls[2].args(), (std::vector<std::string>{"dev", "wlan0", "scan"}));
  EXPECT_EQ(calls[2].timeout_s, 12.0);
  EXPECT_EQ(calls[1].timeout_s, 5.0);
  EXPECT_FALSE(radio.is_owned_by_current_thread());
}

TEST_F(WlanScanThread, ATimedOutActiveScanBlocksThemForHalfAnHourWhileFreshDumpsAreStillWritten) {
  // A failed dump counts as no cache, so the very first round turns to the active scan, and its rc
  // 124 starts the block at 30 s.
  answer({.rc = 1}, {.err = "TIMEOUT after 12s", .rc = 124});
  start_thread("wlan_scan_thread", wlan_scan_thread);
  sleep(31.0);
  EXPECT_EQ(scans(), 1);
  EXPECT_TRUE(logged("[WLAN-Scan]: aktiver Scan nach 12s abgebrochen; aktiver Scan fuer 30 Minuten gesperrt"));
  sleep(300.0);  // 330 s: 1500 s of the block left
  EXPECT_EQ(scans(), 1);
  EXPECT_TRUE(logged("[WLAN-Scan]: Cache leer/veraltet; aktiver Scan nach Timeout noch 1500s gesperrt"));

  // The active scan would still time out if it were called. The unchanged count shows that the
  // block only holds back active scans and leaves the cache in use.
  answer({.out = bss("Zuhause", "-58.00 dBm", 100, true)}, {.err = "TIMEOUT after 12s", .rc = 124});
  sleep(300.0);
  EXPECT_TRUE(logged("[WLAN-Scan]: 1 nutzbare SSID(s) aus Cache gespeichert"));
  EXPECT_EQ(scans(), 1);

  answer({.rc = 1}, {.err = "command failed: Device or resource busy (-16)\n", .rc = 240});
  // The clock goes from 631 s to 1931 s. The rounds up to 1530 s are still blocked, and the one at
  // 1830 s scans again, which makes exactly two.
  sleep(1300.0);  // past the block's end at 1830 s
  EXPECT_EQ(scans(), 2);
  EXPECT_TRUE(logged("[WLAN-Scan]: aktiver Scan fehlgeschlagen rc=240: command failed: Device or resource busy (-16)"));
  // The failed scans wrote nothing: the cached networks stay.
  EXPECT_NE(file().find("\"Zuhause\""), std::string::npos);
}

TEST_F(WlanScanThread, ARadioHeldByThePlugsPostponesTheScan) {
  answer({.out = bss("Zuhause", "-58.00 dBm", 100, true)}, {});
  ASSERT_TRUE(radio.acquire("Leistung Test"));
  start_thread("wlan_scan_thread", wlan_scan_thread);
  // The first round starts at 30 s and waits 60 s for the lock. One more second lets the
  // postponement reach the log.
  sleep(30.0 + 61.0);
  // Even reading the cache needs the lock, so no `iw` call is made while the plugs hold it.
  EXPECT_EQ(dumps(), 0);
  EXPECT_TRUE(logged("[WLAN-Scan]: Funk-Lock nicht innerhalb von 60 Sekunden frei; Scan vertagt"));
  radio.release("Leistung Test");
  sleep(300.0);
  EXPECT_EQ(dumps(), 1);
  stop();
  EXPECT_FALSE(wlan_scan_thread_running.load());
}

TEST_F(WlanScanThread, AStopDuringTheFirstWaitEndsTheThread) {
  start_thread("wlan_scan_thread", wlan_scan_thread);
  sleep(10.0);
  const double at = now();
  stop();
  // The thread is 10 s into its 30 s wait. Ending within 0.05 s shows that the wait itself reacts
  // to the stop event; stop() polls every 0.01 s.
  EXPECT_LE(now() - at, 0.05);
  EXPECT_FALSE(wlan_scan_thread_running.load());
  EXPECT_EQ(dumps(), 0);
}

}  // namespace
}  // namespace damvex
