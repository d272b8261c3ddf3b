// The self-update in a simulated run: the download server is https on loopback's closed port.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "e2e/sim_child.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

namespace fs = std::filesystem;

// Every file below the folders the self-update may change, with its modification time.
std::map<std::string, fs::file_time_type> files_below(const std::string& root) {
  // Keyed by full path, so two calls can be compared entry by entry. Both folders must exist, or
  // the iterator throws; a run before the first call sees to that.
  std::map<std::string, fs::file_time_type> files;
  for (const char* dir : {"/home/pi", "/var/www/html"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root + dir)) {
      const std::string name = entry.path().string();
      // The logs, status and data files of the run change in every minute.
      const bool served_by_update = name.ends_with(".php") || name.ends_with(".html") || name.ends_with(".js") ||
                                    name.ends_with(".png") || name.ends_with(".svg") || name.ends_with(".sh") ||
                                    name.find(".~update") != std::string::npos;
      // The start writes these two pages itself, in every run.
      const bool written_by_start = name.ends_with("/damvex_browser.php") || name.ends_with("/damvex_realtime_mailtest.php");
      // Left out are folders, files the run changes anyway and the two pages the start rewrites; a
      // new time stamp there would say nothing about the update.
      if (entry.is_regular_file() && served_by_update && !written_by_start) {
        files[name] = entry.last_write_time();
      }
    }
  }
  return files;
}

TEST(SelfUpdateRun, ARefusedServerLeavesEveryFileAsItWas) {
  TempRoot root;
  // The first run creates the files that a start makes, so they are in place when the second is
  // measured against them.
  SimRun seed = run_simulator(root.dir(), event_run({"--minutes", "1"}));
  ASSERT_EQ(seed.exit_code, 0) << seed.out << seed.err;
  // The seed run may have logged a search of its own; without the old log the lines checked below
  // come from the second run.
  fs::remove(root.path("/var/www/html/update.log"));
  const auto before = files_below(root.dir());

  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "2"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string log = root.read("/var/www/html/update.log");
  EXPECT_NE(log.find("pruefe auf Softwareaktualisierungen"), std::string::npos) << log;
  EXPECT_NE(log.find("Updateanweisungen von 127.0.0.1 nicht vertrauenswuerdig: "), std::string::npos) << log;
  // Six hours after the start at 09:14:50.
  EXPECT_NE(log.find("Updatesuche beendet. Naechste Suche am 10.06.2026 um 15:1"), std::string::npos) << log;
  EXPECT_EQ(log.find("online geladen"), std::string::npos);
  const auto after = files_below(root.dir());
  // Equal sizes plus the loop make both maps the same: the loop finds added or changed files, and
  // the size then rules out missing ones.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, time] : after) {
    const auto it = before.find(name);
    EXPECT_TRUE(it != before.end() && it->second == time) << name;
  }
}

TEST(SelfUpdateRun, AStagedProgramWaitsForTheRebootAndFragmentsGoAtTheStart) {
  TempRoot root;
  const std::string beta = "v6.7 beta 2 (01.09.2026)";
  // The literal is split because E is a hex digit and would be read as part of the escape before
  // it. The version inside the file is the one the reboot message must name later.
  const std::string staged = "\x7f" "ELF staged program " + beta + " end\n";
  root.write("/home/pi/damvexkern.sh.~update", staged);
  root.write("/home/pi/damvexkern.sh.~update.part.1.2", "half a download");

  const SimRun stop = run_simulator(root.dir(), event_run({"--minutes", "1", "--", "-verbose"}));
  ASSERT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_FALSE(root.exists("/home/pi/damvexkern.sh.~update.part.1.2"));
  const std::string verbose = root.read("/var/www/html/verbose.log");
  EXPECT_NE(verbose.find("[Update-Cleanup][cleanup_update_part_files] : 1 liegengebliebene Download-Fragmente entfernt"),
            std::string::npos)
      << verbose;
  // The orderly end after the stop signal installs nothing.
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh.~update"), staged);
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "#!/bin/sh\n# simulated program file\n");

  // The same root goes on with the staged file that the first run left. The reboot is asked for at
  // 09:15:40, 50 seconds after the start.
  const SimRun reboot = run_simulator(
      root.dir(), event_run({"--minutes", "3", "--action", "09:15:40 system_reboot {\"confirmed\": true}", "--", "-verbose"}));
  EXPECT_EQ(reboot.exit_code, 0) << reboot.out << reboot.err;
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), staged);
  EXPECT_FALSE(root.exists("/home/pi/damvexkern.sh.~update"));
  EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat"), "Neustart nach Programmaktualisierung auf " + beta + "\n");
  const std::optional<double> placed = reboot.first("action action_sim_0001.json system_reboot");
  const std::optional<double> timer = reboot.first("cmd /usr/bin/systemd-run");
  // Both must be there before they are dereferenced.
  ASSERT_TRUE(placed && timer) << reboot.out;
  // The command has to follow the request, so that it counts as the answer to it.
  EXPECT_GT(*timer, *placed);
  EXPECT_FALSE(reboot.has("sigterm"));
}

}  // namespace
}  // namespace damvex::testing
