// The start-up's own steps, one at a time, in the test's process. The whole sequence runs only in
// the simulator (tests/e2e), because the threads it starts outlive a test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "app/startup_steps.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/switching/relay.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/settings/settings.hpp"
#include "support/planted_links.hpp"
#include "support/temp_root.hpp"
#include "support/text_count.hpp"
#include "tank/tank_store.hpp"

namespace damvex::testing {
namespace {

class StartupStepTest : public RootTest {};

// Times are taken from the test's clock relative to the start: status LED at 0 s, WLAN LED at 1 s,
// relay at 2 s, all three low at 3 s, return at 4 s. So the status LED is lit for three seconds
// and the relay for one.
TEST_F(StartupStepTest, LampTestLightsStatusLedWlanLedAndRelayOneSecondApart) {
  setup_gpio();
  const double start = root.clock().monotonic();
  lamp_test();
  struct Expected {
    int pin;
    double high_at;
  };
  for (const Expected e : {Expected{ledwatchdog_gpio, 0.0}, Expected{wlanactivity_gpio, 1.0}, Expected{relais_gpio, 2.0}}) {
    const std::vector<FakeGpio::Drive> edges = root.gpio().edges(e.pin);
    // Asserted, since the lines below index up to edges[2].
    ASSERT_EQ(edges.size(), 3u) << e.pin;  // low at set-up, high, low
    EXPECT_EQ(edges[1].level, Level::high);
    EXPECT_DOUBLE_EQ(edges[1].at - start, e.high_at) << e.pin;
    EXPECT_EQ(edges[2].level, Level::low);
    EXPECT_DOUBLE_EQ(edges[2].at - start, 3.0) << e.pin;
  }
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, 4.0);
  EXPECT_EQ(root.gpio().mode(tasten_gpio), FakeGpio::Mode::input_pullup);
}

TEST_F(StartupStepTest, LampTestWithoutTheRelayLightsOnlyTheLedsInTheSameSeconds) {
  setup_gpio();
  const double start = root.clock().monotonic();
  lamp_test(false);
  for (const int pin : {ledwatchdog_gpio, wlanactivity_gpio}) {
    EXPECT_EQ(root.gpio().edges(pin).size(), 3u) << pin;
  }
  // A single high written to the relay pin fails the test, while the number of low drives is left
  // open.
  for (const FakeGpio::Drive& d : root.gpio().drives(relais_gpio)) {
    EXPECT_EQ(d.level, Level::low);
  }
  // The relay's second is still waited out: the total stays at 4 s as with the relay.
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, 4.0);
}

TEST_F(StartupStepTest, FactoryResetWindowPassesWhenTheButtonIsNotPressed) {
  setup_gpio();
  // The file is the witness: the window has passed without a reset if it is still there and the
  // runner saw no command.
  root.write("/var/www/html/schaltzeit.js", "var sheetData = [];\n");
  factory_reset_window();
  EXPECT_TRUE(root.exists("/var/www/html/schaltzeit.js"));
  EXPECT_TRUE(root.runner().calls().empty());
}

TEST_F(StartupStepTest, StaleFilesOfTheWebRootGoAndTheRestStays) {
  // Close neighbours stand in both lists: damvex_config_json.dat.tmp goes and
  // damvex_config_json.tmp stays, grafik_temperatur.deny goes and grafik_sonstiges.deny stays. A
  // deletion by a wildcard such as *.tmp or *.deny would fail here.
  const std::vector<std::string> stale = {
      "aktualwerte.tmp", "damvex_config_json.dat.tmp", "laufzeitreset.dat", "damvex_sem6000_json_webconfig.dat",
      "damvex_realtime_refresh_checkdevice.php", "damvex_searchresult.tmp", "grafik_luftfeuchtigkeit.deny",
      "grafik_temperatur.deny", "grafik_energie.deny", "grafik_wasserdampf.deny"};
  // Left to their readers: the settings page's edit that a power cut kept from its save, and the
  // daily averages that the first merge after a restart past midnight still takes.
  const std::vector<std::string> kept = {"damvex_config_json.dat", "aktualwerte.dat", "grafik_sonstiges.deny",
                                         "messdaten_2026.06.10.csv", "damvex_config_json.tmp",
                                         "messdaten_durchschnitt_2026.06.09.tmp",
                                         "messdaten_durchschnitt_2026.06.10.tmp"};
  for (const std::string& name : stale) {
    root.write("/var/www/html/" + name, "x");
  }
  for (const std::string& name : kept) {
    root.write("/var/www/html/" + name, "x");
  }
  delete_stale_files();
  for (const std::string& name : stale) {
    EXPECT_FALSE(root.exists("/var/www/html/" + name)) << name;
  }
  for (const std::string& name : kept) {
    EXPECT_TRUE(root.exists("/var/www/html/" + name)) << name;
  }
}

TEST_F(StartupStepTest, FilesLeftToTheirReadersAreKeptOnlyAsRegularFiles) {
  // A FIFO would block the settings read; a link would bring another file's line into the yearly
  // file.
  std::filesystem::remove(root.path("/var/www/html/damvex_config_json.tmp"));
  // mkfifo fails on a name that exists, hence the removal before it. Without the FIFO the check
  // below would pass for nothing, so its making is asserted.
  ASSERT_EQ(::mkfifo(root.path("/var/www/html/damvex_config_json.tmp").c_str(), 0644), 0);
  root.write("/etc/geheim", "2026.06.09,geheim\n");
  std::filesystem::create_symlink(root.path("/etc/geheim"),
                                  root.path("/var/www/html/messdaten_durchschnitt_2026.06.09.tmp"));
  delete_stale_files();
  EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json.tmp"));
  // The target still exists, so a link left in place would be found here whether or not the lookup
  // follows it.
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_durchschnitt_2026.06.09.tmp"));
  EXPECT_TRUE(root.exists("/etc/geheim"));
}

// What a power cut or the web server's user leaves where the writers make their temporaries, in
// both forms (the fixed names and the names of their own): files go, links go as links, anything
// else goes aside once with its line, and a second start leaves what went aside.
TEST_F(StartupStepTest, TheStartTakesStaleTemporariesOfEveryFormAndKindWithoutFollowingALink) {
  enum class Kind { file, folder, fifo, link };
  struct Case {
    std::string device_path;
    Kind kind;
  };
  const std::string web = "/var/www/html/";
  const TankPaths tank = get_paths("/var/www/html/damvex_fuellstand");
  std::filesystem::create_directories(root.path(tank.candidates));
  const std::string letters = "a1b2c3d4e5f6";
  // The names of their own consist of a dot, the target's name, the twelve characters above and
  // .tmp. The last four cases are the fixed names.
  const std::vector<Case> cases = {
      {web + ".aktualwerte.dat." + letters + ".tmp", Kind::file},
      {web + ".min_max.csv." + letters + ".tmp", Kind::folder},
      {web + ".damvex_sem6000_json.dat." + letters + ".tmp", Kind::fifo},
      {web + ".schaltzeit.js." + letters + ".tmp", Kind::link},
      {tank.base + "/.damvex_fuellstand_status.json." + letters + ".tmp", Kind::file},
      {tank.base + "/.damvex_fuellstand_references.json." + letters + ".tmp", Kind::folder},
      {tank.candidates + "/.candidate.json." + letters + ".tmp", Kind::file},
      {"/home/pi/.restore_plan.json." + letters + ".tmp", Kind::file},
      {web + "aktualwerte.tmp", Kind::link},
      {web + "damvex_searchresult.tmp", Kind::folder},
      {web + "damvex_support_data.json.action_tmp", Kind::folder},
      {web + "damvex_config_json.dat.tmp", Kind::fifo},
  };
  OutsideFiles outside;
  for (const Case& c : cases) {
    const std::string at = root.path(c.device_path);
    switch (c.kind) {
      case Kind::file:
        root.write(c.device_path, "x");
        break;
      case Kind::folder:
        // Writing an entry below the path makes the folder and gives it a content, which the last
        // check finds again after the move.
        root.write(c.device_path + "/inhalt", "fremd");
        break;
      case Kind::fifo:
        plant_fifo(at);
        break;
      case Kind::link:
        // There is one target per link, named like the link, so that the check below can ask for
        // exactly this file.
        plant_link(outside.make(std::filesystem::path(c.device_path).filename().string()), at);
        break;
    }
  }
  // Run twice before the log is read: a second start that took up the moved entries again would
  // add lines or change the number of folders put aside.
  delete_stale_files();
  delete_stale_files();
  const std::string boot = root.read(web + "bootlog.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_path);
    EXPECT_FALSE(root.exists(c.device_path));
    const std::string name = std::filesystem::path(c.device_path).filename().string();
    if (c.kind == Kind::link) {
      EXPECT_TRUE(outside.unchanged(name));
    }
    // A folder or FIFO gets one line over both runs together; a plain file or a link goes without
    // one.
    const std::size_t lines = count_of(boot, c.device_path + " war keine Datei (");
    EXPECT_EQ(lines, c.kind == Kind::folder || c.kind == Kind::fifo ? 1U : 0U) << boot;
  }
  // What went aside keeps its content for a look.
  std::size_t aside = 0;
  // directory_iterator does not descend. Four cases are folders, but the one for
  // damvex_fuellstand_references.json lies in the tank's folder, so three are expected in the web
  // root. FIFOs put aside are left out by is_directory, as they have no content to compare.
  for (const auto& e : std::filesystem::directory_iterator(root.path(web))) {
    if (e.path().filename().string().find("_corrupt_") != std::string::npos && e.is_directory()) {
      EXPECT_EQ(root.read(web + e.path().filename().string() + "/inhalt"), "fremd");
      ++aside;
    }
  }
  EXPECT_EQ(aside, 3U);
}

// Only whole groups of four count and the rest stays: 4 blanks become 1, 5 become 1 + 1 = 2, 8
// become 2, and 3 remain 3.
TEST(BootlogContextText, FoldsEachRunOfFourBlanksToOne) {
  EXPECT_EQ(bootlog_context_text("Benutzerkontext:    pi (interaktive SSH-Session)"),
            "Benutzerkontext: pi (interaktive SSH-Session)");
  EXPECT_EQ(bootlog_context_text("Benutzerkontext:     root (headless operation)"),
            "Benutzerkontext:  root (headless operation)");
  EXPECT_EQ(bootlog_context_text("a        b"), "a  b");
  EXPECT_EQ(bootlog_context_text("a   b"), "a   b");
}

// The settings follow the WLAN that is actually up, and the passphrase is never shown.
class LiveWlanTest : public RootTest {
 protected:
  LiveWlanTest() {
    root.write("/etc/hostname", "quarnivo\n");
    root.runner().on("hostnamectl", {"--static"}, {.out = "quarnivo\n"});
    change_settings([](Settings& s) {
      s.wlan_ssid = "Gartenhaus";
      s.wlan_psk = "alt-geheim-123";
      s.verbose_log_flag_override = true;
    });
  }

  // A file that was not written is passed over, so the search covers whichever of the four exist,
  // and a missing one is no failure by itself.
  std::string everything_written() {
    std::string text;
    for (const char* name : {"/var/www/html/bootlog.log", "/var/www/html/verbose.log", "/var/www/html/damvex_err.log",
                             "/var/www/html/aktualwerte.dat"}) {
      if (root.exists(name)) {
        text += root.read(name);
      }
    }
    return text;
  }
};

TEST_F(LiveWlanTest, ANetworkManagerOutOfReachReadsAsNoCredentialsAndTheStartGoesOn) {
  root.network_manager().fail("Get ActiveConnections",
                              DbusCallError(dbus_error_service_unknown, "The name is not activatable"));
  ::testing::internal::CaptureStdout();
  // The error has to be caught inside the call: the caller gets empty credentials, which
  // follow_live_wlan takes as nothing active and leaves the settings alone.
  const WifiCredentials live = read_live_wlan();
  const std::string journal = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(live.ssid, "");
  EXPECT_EQ(live.psk, "");
  EXPECT_NE(journal.find("NetworkManager nicht erreichbar: org.freedesktop.DBus.Error.ServiceUnknown: "
                         "The name is not activatable"),
            std::string::npos);
}

TEST_F(LiveWlanTest, DifferingLiveCredentialsAreTakenOverAndSavedWithoutMail) {
  struct Case {
    const char* name;
    WifiCredentials live;
    std::string ssid_after;
    std::string psk_after;
    bool saved;
  };
  // An empty live value never overwrites a stored one: without a passphrase the SSID alone
  // changes, and without an SSID nothing changes and nothing is saved.
  const Case cases[] = {
      {"other ssid and passphrase", {"Wohnhaus", "neu-geheim-456", "Wohnhaus"}, "Wohnhaus", "neu-geheim-456", true},
      {"other passphrase only", {"Gartenhaus", "neu-geheim-456", "Gartenhaus"}, "Gartenhaus", "neu-geheim-456", true},
      {"no passphrase read", {"Wohnhaus", "", "Wohnhaus"}, "Wohnhaus", "alt-geheim-123", true},
      {"the same", {"Gartenhaus", "alt-geheim-123", "Gartenhaus"}, "Gartenhaus", "alt-geheim-123", false},
      {"nothing active", {"", "", ""}, "Gartenhaus", "alt-geheim-123", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // follow_live_wlan may have changed the settings in the case before, so each case starts from
    // the stored pair again.
    change_settings([](Settings& s) {
      s.wlan_ssid = "Gartenhaus";
      s.wlan_psk = "alt-geheim-123";
    });
    // Removed after the settings are set back, so that a file found below was written by the calls
    // of this case.
    delete_file(root.path("/var/www/html/damvex_config_json.dat"));
    log_wifi_credentials(c.live);
    follow_live_wlan(c.live);
    EXPECT_EQ(settings()->wlan_ssid, c.ssid_after);
    EXPECT_EQ(settings()->wlan_psk, c.psk_after);
    EXPECT_EQ(root.exists("/var/www/html/damvex_config_json.dat"), c.saved);
    EXPECT_TRUE(list_files(root.path("/var/www/html/email.*")).empty());
  }
  // Read once after the loop, so the texts of all five cases are searched together: the asterisks
  // need a case with a live passphrase, the other PSK line one without, and the last text the case
  // with nothing active.
  const std::string written = everything_written();
  // The stored passphrase and the live one both contain this word, so one search catches either of
  // them, even if only that part of it was written.
  EXPECT_EQ(written.find("geheim"), std::string::npos);
  EXPECT_NE(written.find("PSK:                                ********"), std::string::npos);
  EXPECT_NE(written.find("PSK:                                (nicht lesbar/gespeichert)"), std::string::npos);
  EXPECT_NE(written.find("aktive WLAN-Verbindung Wohnhaus"),
            std::string::npos);
  EXPECT_NE(written.find("keine aktive WLAN-Verbindung beim Start; gespeicherte SSID Gartenhaus bleibt erhalten"),
            std::string::npos);
}

}  // namespace
}  // namespace damvex::testing
