// A start over a root whose web root holds what the web server's user planted: a link, or a folder
// where the program keeps a file of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "support/planted_links.hpp"
#include "support/temp_root.hpp"
#include "support/text_count.hpp"
#include "support/zip_inspect.hpp"

namespace damvex::testing {
namespace {

TEST(PlantedLinks, ABootLogLinkedToAnOutsideFileLeavesItAsItWasAndTheJournalSaysSoOnce) {
  TempRoot root;
  OutsideFiles outside;
  outside.make("authorized_keys");
  plant_link(outside.dir() + "/authorized_keys", root.path("/var/www/html/bootlog.log"));
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1"}));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(run.has("loop"));
  EXPECT_TRUE(outside.unchanged("authorized_keys"));
  EXPECT_TRUE(std::filesystem::is_symlink(root.path("/var/www/html/bootlog.log")));
  EXPECT_EQ(count_of(run.out, "/var/www/html/bootlog.log ist ein Link oder keine regulaere Datei: nicht beschrieben"),
            1U)
      << run.out;
}

// A folder at the access-point table and at the boot log before the start, and a FIFO at the
// table later: each goes aside once with its boot-log line, the files are made anew, and the hour
// passes without an exception.
TEST(PlantedFolders, TheTableAndTheBootLogGoAsideOnceEachAndTheHourPassesWithoutAnException) {
  TempRoot root;
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", "60", "--plant", "/var/www/html/ap_arp.dns=dir", "--plant",
                             "/var/www/html/bootlog.log=dir", "--plant", "09:45 /var/www/html/ap_arp.dns=fifo"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(run.events("plant failed").empty()) << run.events("plant failed").front();
  EXPECT_EQ(run.events("minute ").size(), 60U);
  const std::string boot = root.read("/var/www/html/bootlog.log");
  for (const char* note : {"/var/www/html/bootlog.log war keine Datei (Verzeichnis), beiseitegelegt als bootlog_corrupt_",
                           "/var/www/html/ap_arp.dns war keine Datei (Verzeichnis), beiseitegelegt als ap_arp_corrupt_",
                           "/var/www/html/ap_arp.dns war keine Datei (FIFO), beiseitegelegt als ap_arp_corrupt_"}) {
    EXPECT_EQ(count_of(boot, note), 1U) << note << "\n" << boot;
  }
  EXPECT_NE(boot.find(std::string(136, '-')), std::string::npos) << "the start block";
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root.path("/var/www/html/bootlog.log"))));
  EXPECT_EQ(root.read("/var/www/html/ap_arp.dns"), "dca632aabbcc*WLAN-if*127.0.0.1*AP-00a632aabbcc*AP-Standort\n");
  EXPECT_EQ(count_of(run.out, "Programm-Exception"), 0U) << run.out;
  EXPECT_FALSE(root.exists("/var/www/html/damvex_err.log"));
}


// The logs and the access-point table hard-linked, before the start, to a root file outside the web
// root on the same file system (where `fs.protected_hardlinks` is off, www-data can make such a
// link): an hour on, that file holds its bytes and mode, every name that was written went aside
// with one line, and the logs go on.
TEST(PlantedHardLinks, TheLinkedRootFileStaysAsItWasAndTheLogsGoOn) {
  TempRoot root;
  const std::string sealed = root.path("/root/installation.conf");
  root.write("/root/installation.conf", "update_url=https://example.invalid/\nsigning_key=geheim\n");
  ASSERT_EQ(::chmod(sealed.c_str(), 0600), 0);
  const char* const names[] = {"bootlog.log", "verbose.log", "damvex_err.log", "ap_arp.dns"};
  for (const char* name : names) {
    const std::string path = root.path(std::string("/var/www/html/") + name);
    std::filesystem::remove(path);
    ASSERT_EQ(::link(sealed.c_str(), path.c_str()), 0) << name;
  }
  struct stat before {};
  ASSERT_EQ(::stat(sealed.c_str(), &before), 0);
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "60", "--", "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.events("minute ").size(), 60U);
  struct stat after {};
  ASSERT_EQ(::stat(sealed.c_str(), &after), 0);
  EXPECT_EQ(root.read("/root/installation.conf"), "update_url=https://example.invalid/\nsigning_key=geheim\n");
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  const std::string boot = root.read("/var/www/html/bootlog.log");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string device_path = std::string("/var/www/html/") + name;
    struct stat st {};
    const bool present = ::lstat(root.path(device_path).c_str(), &st) == 0;
    if (!present || st.st_ino == before.st_ino) {
      // Never written in the hour (the error log without an error): the name still stands as it was.
      EXPECT_EQ(std::string(name), "damvex_err.log");
      continue;
    }
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1U);
    EXPECT_EQ(count_of(boot, device_path + " war ein harter Link ("), 1U) << boot;
  }
  // The logs go on in their new files.
  EXPECT_GT(count_of(boot, "\n"), 5U);
  EXPECT_NE(root.read("/var/www/html/verbose.log").find("[Main]"), std::string::npos);
  EXPECT_EQ(root.read("/var/www/html/ap_arp.dns"), "dca632aabbcc*WLAN-if*127.0.0.1*AP-00a632aabbcc*AP-Standort\n");
}

// The tank's files hard-linked, before the start, to a root file of secrets on the same file
// system: the minutes, a reference save from the web page and the night's archive take none of its
// bytes into a file of the web root, a member of the archive or a log.
TEST(PlantedHardLinks, TheTanksFilesLinkedToSecretsBringNoneOfThemToTheWebRootTheArchiveOrTheLogs) {
  TempRoot root;
  const std::string secrets = "/root/installation.json";
  const std::string marker = "MARKE-7f3a";
  root.write(secrets, "{\"support_password\":\"" + marker + "-pw\",\"api_key\":\"" + marker +
                          "-key\",\"empty_weight_g\":\"" + marker + "-w\"}\n");
  ASSERT_EQ(::chmod(root.path(secrets).c_str(), 0600), 0);
  const std::string tank = "/var/www/html/damvex_fuellstand/";
  std::filesystem::create_directories(root.path(tank));
  for (const char* name :
       {"damvex_fuellstand_status.json", "damvex_fuellstand_references.json", "damvex_fuellstand_measurements.jsonl"}) {
    ASSERT_EQ(::link(root.path(secrets).c_str(), root.path(tank + name).c_str()), 0) << name;
  }
  struct stat before {};
  ASSERT_EQ(::stat(root.path(secrets).c_str(), &before), 0);
  const SimRun run = run_simulator(
      root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "5", "--action",
                             "23:58:10 tank_reference_save {\"references\":{\"empty_weight_g\":450}}", "--",
                             "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find(marker), std::string::npos);
  EXPECT_EQ(run.err.find(marker), std::string::npos);
  struct stat after {};
  ASSERT_EQ(::stat(root.path(secrets).c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_NE(root.read("/var/www/html/verbose.log").find("[action_tank_reference_save] : Referenzen gespeichert {"), std::string::npos);

  std::size_t archives = 0;
  for (const char* top : {"/var/www/html", "/var/log", "/home/pi"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path(top))) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino == before.st_ino) {
        continue;  // (what still is the secrets' own inode, under another name, holds them of course)
      }
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str().find(marker), std::string::npos) << e.path();
      if (e.path().extension() == ".zip") {
        ++archives;
        const nlohmann::ordered_json inspected = inspect_zip(e.path().string());
        const nlohmann::ordered_json members = inspect_zip(e.path().string(), zip_entry_names(inspected));
        for (const auto& [name, member] : members["texts"].items()) {
          EXPECT_EQ(member.dump().find(marker), std::string::npos) << e.path() << ": " << name;
        }
      }
    }
  }
  EXPECT_GE(archives, 1U) << "the night's archive";
}

}  // namespace
}  // namespace damvex::testing
