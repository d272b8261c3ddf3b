// The root service never reads or writes through a link that the web server's user planted in
// the web root: each writer of the minute, the start and the settings, and the log search, over
// a table of planted entries that point at files made for the test outside its root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/history/measurement_files.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/status_file.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/log_search.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_status.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/session_facts.hpp"
#include "platform/errors.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/linux/linux_processes.hpp"
#include "platform/platform.hpp"
#include "support/planted_links.hpp"
#include "support/server_process.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OutsideFiles;
using testing::plant_fifo;
using testing::plant_link;

// The fake platform with a real runner in place of the scripted one: only the real chown shows
// what a link's target goes through.
Platform fake_platform_with_runner(FakePlatform& f, Processes& runner) {
  return Platform{f.fs,      runner,   f.clock,         f.gpio, f.i2c,             f.system_bus, f.http,
                  f.smtp,    f.resolver, f.routing,     f.random, f.random_source, f.ble,        f.network_manager,
                  f.datagram, f.mdns,    f.sftp,        f.ftp,    f.folder_watches, f.tcp_listening};
}

class PlantedLinksTest : public testing::RootTest {
 protected:
  void SetUp() override {
    ClockValues clock;
    clock.lt_jahr = 2025;
    clock.lt_monat = 1;
    clock.lt_tag = 31;
    clock.lt_zeitinminuten = 600;
    clock.bootlog_zeit_localtime_text = "31.01.2025 10:00:00";
    publish_clock_values(clock);
    browser_online_erkannt = true;
    usercontext.set("pi");
    change_settings([](Settings& s) {
      s.webserver_outdoor = "http://nachbar.local/";
      s.url_outdoor = "http://nachbar.local/aktualwerte_outdoor.dat";
    });
    wifi_outdoor_values.set({10.0, 80.0});
  }

  std::string web(const std::string& name) const { return root_path("/var/www/html/" + name); }
  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }

  // The real runner and real owner changes in place of the scripted ones, as root, until the fake
  // platform is installed again.
  ~PlantedLinksTest() override {
    if (with_real_runner) {
      root.fake().install();
    }
  }
  void use_real_owner_changes() {
    with_real_runner.emplace(fake_platform_with_runner(root.fake(), real));
    install_platform(&*with_real_runner);
    root.fake().fs.make_owner_changes(true);
    usercontext_is_root = true;
  }
  LinuxProcesses real;
  std::optional<Platform> with_real_runner;

  OutsideFiles outside;
};

TEST_F(PlantedLinksTest, EveryWriterLeavesTheFilesThatPlantedLinksLeadToAsTheyWere) {
  struct Case {
    const char* what;
    std::vector<std::string> planted;  // names in the web root that lead out
    std::function<void()> run;
  };
  const Case cases[] = {
      {"boot log", {"bootlog.log"}, [] { attach_bootlog("SSID: <planted>"); }},
      {"status file", {"aktualwerte.dat", "aktualwerte.tmp"}, [] { writefile_dat(); }},
      {"settings save",
       {"damvex_config_json.dat.tmp", "damvex_config_json.tmp", "damvex_config_json.bak"},
       [] { write_json_config("nomail"); }},
      {"day file",
       {"messdaten_2025.01.31.csv", "messdaten_2025.01.31.csv.~tmp", "messdaten_2025.01.31.001.~tmp",
        "messdaten_2025.01.31.001"},
       [] { writefile_csv(); }},
      {"mail test page", {"damvex_realtime_mailtest.php", "damvex_realtime_mailtest.php.tmp"},
       [] { set_realtime_mailstatus("testing", "Sendevorgang..."); }},
      {"log cut", {"update.log", "update.~log"}, [] { attach_updatelog("Zeile"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : c.planted) {
      outside.make(name);
      plant_link(outside.dir() + "/" + name, web(name));
    }
    try {
      c.run();
    } catch (const Error&) {
    }
    for (const std::string& name : c.planted) {
      EXPECT_TRUE(outside.unchanged(name)) << name;
    }
  }
  // The boot log's link stays where it is, with no handover and no reset.
  EXPECT_TRUE(fs::is_symlink(root.path("/var/www/html/bootlog.log")));
  for (const auto& call : root.runner().calls_of("chown")) {
    EXPECT_EQ(testing::first_of(call.args()), "-h") << call.text();
    EXPECT_NE(testing::last_of(call.args()), web("bootlog.log"));
  }
}

TEST_F(PlantedLinksTest, TheMinutesHandoverOfTheMailTestPageNeverChangesALinksTarget) {
  set_realtime_mailstatus("testing", "Sendevorgang...");
  EXPECT_EQ(root.owner_changes(),
            (std::vector<testing::TempRoot::OwnerChange>{{"www-data", web("damvex_realtime_mailtest.php")}}));
}

// The scripted runner never runs chown, nor the fake file system its owner changes, so only the
// real ones show that a link's target stays alone; that takes root and the web server's user. A
// link where others write gets no owner change at all: by name it could be swapped meanwhile.
TEST_F(PlantedLinksTest, TheRealChownOfAPlantedLinkLeavesTheLinkAndItsTarget) {
  if (::geteuid() != 0 || ::getpwnam("www-data") == nullptr) {
    GTEST_SKIP() << "needs root and the user www-data";
  }
  use_real_owner_changes();
  outside.make("damvex_realtime_mailtest.php");
  plant_link(outside.dir() + "/damvex_realtime_mailtest.php", web("damvex_realtime_mailtest.php"));
  const CommandResult r = chown_file("www-data", web("damvex_realtime_mailtest.php"));
  set_realtime_mailstatus("testing", "Sendevorgang...");
  root.fake().install();
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(std::string(link_not_followed_reason)));
  EXPECT_TRUE(outside.unchanged("damvex_realtime_mailtest.php"));
  // The page the minute wrote afresh is the web server's, as the front end needs.
  struct stat page {};
  ASSERT_EQ(::lstat(web("damvex_realtime_mailtest.php").c_str(), &page), 0);
  EXPECT_TRUE(S_ISREG(page.st_mode));
  EXPECT_EQ(page.st_uid, ::getpwnam("www-data")->pw_uid);
}

// The name of a file that the program hands over, swapped by the web server's user between its own
// file, a link and a hard link to a root file on the same file system (as where
// `fs.protected_hardlinks` is off): on the real file system, with the real chown, no try of many
// gives that file away or changes its mode. In a mount namespace of its own, on a card (tmpfs) that
// holds both.
constexpr const char* swap_namespace_variable = "DAMVEX_CHOWN_SWAP_NAMESPACE";

TEST_F(PlantedLinksTest, NoNameSwapDuringAnOwnerOrModeChangeReachesARootFile) {
  const std::string self = "PlantedLinksTest.NoNameSwapDuringAnOwnerOrModeChangeReachesARootFile";
  if (std::getenv(swap_namespace_variable) == nullptr) {
    if (::geteuid() != 0 || ::getpwnam("www-data") == nullptr || ::access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "needs root, the user www-data and unshare";
    }
    const testing::ProgramOutput child = testing::capture_program(
        {"/usr/bin/unshare", "--mount", "--", "/usr/bin/env", std::string(swap_namespace_variable) + "=1",
         fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + self},
        120.0);
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
    EXPECT_EQ(child.out.find("SKIPPED"), std::string::npos) << child.out;
    if (const std::size_t at = child.out.find("swaps="); at != std::string::npos) {
      std::cout << child.out.substr(at, child.out.find('\n', at) - at) << std::endl;
    }
    return;
  }
  // The card: the web root and the root file on one file system, private to this process.
  const std::string card = root.path("/var/www");
  ASSERT_EQ(::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{card};
  fs::create_directories(card + "/html");
  fs::create_directories(card + "/sealed");
  ASSERT_EQ(::chmod((card + "/sealed").c_str(), 0700), 0);
  const std::string sealed = card + "/sealed/installation.json";
  const std::string secret = "{\"support_password\":\"geheim\"}\n";
  root.write("/var/www/sealed/installation.json", secret);
  ASSERT_EQ(::chmod(sealed.c_str(), 0644), 0);

  use_real_owner_changes();

  const std::string page = web("damvex_realtime_mailtest.php");
  const std::string own = web(".own"), soft = web(".soft"), hard = web(".hard");
  std::atomic<bool> swapping{true};
  std::atomic<long> swaps{0};
  {
    std::jthread attacker([&] {
      for (int n = 0; swapping.load(); ++n) {
        switch (n % 3) {
          case 0:
            std::ofstream(own) << "fremd";
            ::rename(own.c_str(), page.c_str());
            // Its own file stands a little longer, so that some of the changes meet it.
            for (int i = 0; i < 400; ++i) {
              std::this_thread::yield();
            }
            break;
          case 1:
            ::symlink(sealed.c_str(), soft.c_str());
            ::rename(soft.c_str(), page.c_str());
            break;
          default:
            ::link(sealed.c_str(), hard.c_str());
            ::rename(hard.c_str(), page.c_str());
            break;
        }
        swaps.fetch_add(1);
      }
    });
    struct Stop {
      std::atomic<bool>& flag;
      ~Stop() { flag = false; }
    } stop{swapping};
    int handed = 0;
    int refused = 0;
    int modes_set = 0;
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const CommandResult r = chown_file("www-data", page);
      (r.rc == 0 ? handed : refused) += 1;
      modes_set += chmod_file(page, "600").rc == 0;
      struct stat st {};
      ASSERT_EQ(::stat(sealed.c_str(), &st), 0);
      ASSERT_EQ(st.st_uid, 0U) << "given away at try " << attempt;
      ASSERT_EQ(st.st_mode & 07777, 0644U) << "mode changed at try " << attempt;
    }
    // Each way came up: the swap ran against the changes, not beside them.
    EXPECT_GT(handed, 0);
    EXPECT_GT(refused, 0);
    std::cout << "swaps=" << swaps.load() << " handed=" << handed << " refused=" << refused
              << " modes_set=" << modes_set << std::endl;
  }
  root.fake().install();
}

TEST_F(PlantedLinksTest, TheTankFolderAsALinkToAnOutsideFolderTakesNothing) {
  const std::string folder = outside.make_folder("fuellstand");
  outside.make("fuellstand/state.json");
  plant_link(folder, web("damvex_fuellstand"));
  EXPECT_THROW(write_textfile_atomic(web("damvex_fuellstand/state.json"), "{}"), Error);
  EXPECT_THROW(write_synced_file(web("damvex_fuellstand/events.log"), "x"), Error);
  EXPECT_NE(make_directory(web("damvex_fuellstand/raw")).rc, 0);
  EXPECT_NE(chown_file("pi", web("damvex_fuellstand/state.json")).rc, 0);
  delete_file(web("damvex_fuellstand/*.json"));
  EXPECT_EQ(outside.listing("fuellstand"), "state.json");
  EXPECT_TRUE(outside.unchanged("fuellstand/state.json"));
  EXPECT_FALSE(read_file_text(web("damvex_fuellstand/state.json")));
}

TEST_F(PlantedLinksTest, TheLogSearchShowsOnlyWhatLiesInTheWebRootAndEnds) {
  outside.make("a.log");
  plant_link(outside.dir() + "/a.log", web("a.log"));
  outside.make("dir/b.log");
  plant_link(outside.dir() + "/dir", web("dir"));
  root.write("/var/log/damvex/sftp.log", "geheim: sftp line\n");
  plant_link(root.path("/var/log/damvex/sftp.log"), web("c.log"));
  plant_link(dateiname_sftp_client_log(), web("sftp.log"));
  root.write("/var/www/html/logs/inside.txt", "geheim: inside line\n");
  plant_link(root.path("/var/www/html/logs/inside.txt"), web("d.log"));
  plant_fifo(web("e.log"));

  damvex_global_search_thread_running = true;
  damvex_global_search_thread("geheim", 10);

  const std::string result = root.read("/var/www/html/damvex_searchresult.tmp");
  // (the verbose log, which the search also reads, holds the search text too) No link is followed,
  // not even one inside the web root, but the program's own sftp.log link.
  EXPECT_THAT(result, HasSubstr("\n/var/www/html/sftp.log: 1 von insgesamt 1\n1:geheim: sftp line\n"));
  for (const char* passed_over : {"/a.log", "/b.log", "/c.log", "/d.log", "/e.log", "root-only", "inside line"}) {
    EXPECT_THAT(result, Not(HasSubstr(passed_over)));
  }
  for (const char* link : {"a.log", "c.log", "d.log"}) {
    EXPECT_THAT(verbose(), HasSubstr("WARN cannot read " + web(link) + ": Link wird nicht verfolgt"));
  }
  EXPECT_THAT(verbose(), HasSubstr("WARN cannot read " + web("e.log") + ": keine regulaere Datei"));
  EXPECT_THAT(verbose(), Not(HasSubstr("b.log")));
  EXPECT_THAT(verbose(), HasSubstr("END running=False"));
  EXPECT_FALSE(damvex_global_search_thread_running);
  EXPECT_TRUE(outside.unchanged("a.log"));
}

}  // namespace
}  // namespace damvex
