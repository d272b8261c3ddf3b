/*
 * Checks the apt update, repair, upgrade and autoremove steps against scripted apt replies in a
 * temporary root. Each test scripts what apt prints and returns, runs one step and then compares
 * its result with the update log, the recorded calls and the source files left on disk. The output
 * text matters as much as the return code, since apt can report an unreachable source and still
 * return 0. A new root for each case keeps logs and call counts apart.
 */
#include "network/apt_maintenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "foundation/text/text.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::TempRoot;

// The texts of the update log, behind their stamp and tag.
std::vector<std::string> update_log(const TempRoot& root) {
  // A log that was not written counts as empty, and a line without the tag is kept whole, so
  // unexpected output shows up in a comparison instead of vanishing.
  std::vector<std::string> texts;
  if (!root.exists("/var/www/html/update.log")) {
    return texts;
  }
  constexpr std::string_view tag = "[Updatelog]: ";
  for (const std::string& line : split_lines(root.read("/var/www/html/update.log"))) {
    const std::size_t at = line.find(tag);
    texts.push_back(at == std::string::npos ? line : line.substr(at + tag.size()));
  }
  return texts;
}

// Successive calls of `apt <args...>` get the replies in turn; the last one stays.
void script_apt(TempRoot& root, std::vector<std::string> args, std::vector<FakeProcesses::Reply> replies) {
  // The counter lives behind a shared_ptr because the callback's call operator is const and the
  // callable may be copied; copies then go on counting together.
  auto next = std::make_shared<std::size_t>(0);
  root.runner().on_call([args = std::move(args), replies = std::move(replies),
                         next](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    // Arguments must match exactly, so a script for update leaves apt upgrade or autoremove to
    // other replies.
    if (call.program() != "apt" || call.args() != args) {
      return std::nullopt;
    }
    // With replies {gone, gone, clean}, calls 0, 1 and 2 take them in turn and call 3 gets clean
    // again. The list must hold at least one reply, since size() - 1 would wrap around for an
    // empty one.
    const std::size_t k = std::min(*next, replies.size() - 1);
    ++*next;
    return replies[k];
  });
}

// Counts calls whose whole argument list is equal, so a simulation and the real run of the same
// command are told apart.
std::size_t apt_calls(TempRoot& root, const std::vector<std::string>& args) {
  std::size_t n = 0;
  for (const FakeProcesses::Call& call : root.runner().calls_of("apt")) {
    n += call.args() == args ? 1 : 0;
  }
  return n;
}

// Return code 0 despite the Err line: failure has to be read from the text. The cause is name
// resolution and not a 404, so the source may well be fine and its file must stay.
const FakeProcesses::Reply offline{
    .out = "Err:1 http://deb.debian.org/debian bookworm InRelease\n"
           "  Temporary failure resolving 'deb.debian.org'\n"
           "Reading package lists...",
    .err = "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving "
           "'deb.debian.org'",
    .rc = 0};
// Here the Err line is followed by a 404, the pattern that marks a source as gone. The working
// source in the first line must not be blamed for it.
const FakeProcesses::Reply gone_source{
    .out = "Hit:1 http://deb.debian.org/debian bookworm InRelease\n"
           "Err:5 http://repo.example.org/debian bookworm Release\n"
           "  404  Not Found [IP: 203.0.113.5 80]\n"
           "Reading package lists...",
    .err = "E: The repository 'http://repo.example.org/debian bookworm Release' does not have a Release file.",
    .rc = 100};
const FakeProcesses::Reply clean{.out = "Hit:1 http://deb.debian.org/debian bookworm InRelease\nAll packages are up to date."};

class AptUpdate : public ::testing::Test {
 protected:
  AptUpdate() {
    // The standing files must survive every test of this fixture: raspi.list names a source that
    // is not gone, and notes.list names none at all.
    root.write("/etc/apt/sources.list.d/raspi.list", "deb http://deb.debian.org/debian bookworm main\n");
    // "Not" stands in it, the second word of a 404 line: no reason to remove it.
    root.write("/etc/apt/sources.list.d/notes.list", "# Not used any more\n");
  }
  const std::string d = "/etc/apt/sources.list.d/";
  TempRoot root;
};

// Both runs of apt update see the same network failure. The Err line is logged, no file is held to
// blame and the check returns false.
TEST_F(AptUpdate, OfflineRemovesNothingAndFails) {
  script_apt(root, {"update"}, {offline});
  EXPECT_FALSE(check_apt_update());
  EXPECT_TRUE(root.exists(d + "raspi.list"));
  EXPECT_TRUE(root.exists(d + "notes.list"));
  const std::vector<std::string> log = update_log(root);
  EXPECT_THAT(log, Contains("[apt update]: - Err:1 http://deb.debian.org/debian bookworm InRelease"));
  EXPECT_THAT(log, Contains("[apt update]: keine fehlerhaften Repository-Dateien erkannt"));
  EXPECT_EQ(testing::last_of(log), "[apt update]: Fehler konnten nicht automatisch behoben werden");
  EXPECT_EQ(apt_calls(root, {"update"}), 2u);
}

TEST_F(AptUpdate, AGoneSourceInTwoFilesRemovesBothAndUpdatesAgain) {
  // Both files name the gone URI, the second behind an option in square brackets, so the match
  // cannot rely on the URI following deb directly. The .txt file holds the same line but must
  // stay, as its name does not end in .list.
  root.write(d + "extra.list", "deb http://repo.example.org/debian bookworm main\n");
  root.write(d + "extra2.list", "deb [arch=arm64] http://repo.example.org/debian bookworm contrib\n");
  root.write(d + "extra.txt", "deb http://repo.example.org/debian bookworm main\n");
  // The first two runs still report the 404, and the third, made after the removal, comes back
  // clean and turns the result to true.
  script_apt(root, {"update"}, {gone_source, gone_source, clean});
  EXPECT_TRUE(check_apt_update());
  EXPECT_FALSE(root.exists(d + "extra.list"));
  EXPECT_FALSE(root.exists(d + "extra2.list"));
  EXPECT_TRUE(root.exists(d + "extra.txt"));
  EXPECT_TRUE(root.exists(d + "raspi.list"));
  EXPECT_TRUE(root.exists(d + "notes.list"));
  EXPECT_EQ(apt_calls(root, {"update"}), 3u);
  for (const FakeProcesses::Call& call : root.runner().calls_of("apt")) {
    EXPECT_EQ(call.timeout_s, 600.0);
  }
  const std::vector<std::string> log = update_log(root);
  EXPECT_THAT(log, Contains("[apt update]: -   404  Not Found [IP: 203.0.113.5 80]"));
  EXPECT_THAT(log, Contains("[apt update]: entferne: " + root.path(d + "extra.list")));
  EXPECT_THAT(log, Contains("[apt update]: entferne: " + root.path(d + "extra2.list")));
  EXPECT_THAT(log, Contains("[apt update]: fehlerhafte Repositories wurden entfernt. Fuehre <apt update> erneut aus"));
  EXPECT_EQ(testing::last_of(log), "[apt update]: erfolgreich");
}

// The gone URI stands in neither of the fixture's files, so there is nothing to remove. The step
// must then give up instead of deleting a file that matches just a word of the error text.
TEST_F(AptUpdate, AGoneSourceThatNoFileNamesGivesUp) {
  script_apt(root, {"update"}, {gone_source});
  EXPECT_FALSE(check_apt_update());
  EXPECT_TRUE(root.exists(d + "notes.list"));
  const std::vector<std::string> log = update_log(root);
  EXPECT_THAT(log, Contains("[apt update]: apt update meldete Returncode 100, analysiere Ausgabe weiter..."));
  EXPECT_EQ(testing::last_of(log), "[apt update]: Fehler konnten nicht automatisch behoben werden");
}

TEST_F(AptUpdate, AFailedRemovalIsLoggedAndCountsAsNoRepair) {
  root.write(d + "extra.list", "deb http://repo.example.org/debian bookworm main\n");
  // Removal goes through the rm program, so a scripted failure leaves the file in place. The
  // result must follow rm's return code, and its error text belongs in the log.
  root.runner().on("rm", {.err = "rm: cannot remove: Read-only file system", .rc = 1});
  script_apt(root, {"update"}, {gone_source});
  EXPECT_FALSE(check_apt_update());
  EXPECT_TRUE(root.exists(d + "extra.list"));
  EXPECT_THAT(update_log(root), Contains("[apt update]: Fehler beim Entfernen von " + root.path(d + "extra.list") +
                                         " (rc=1): rm: cannot remove: Read-only file system"));
}

TEST(AptUpdateFailures, WithoutErrorLinesOrSourceFolder) {
  {
    TempRoot root;
    // A lock error returns 100 but has no Err line, so no repair is tried. ElementsAre pins the
    // whole log: apt's standard output comes first and its error output behind it.
    script_apt(root, {"update"}, {{.out = "Reading package lists...", .err = "E: Could not get lock", .rc = 100}});
    EXPECT_FALSE(check_apt_update());
    EXPECT_THAT(update_log(root),
                ElementsAre("[apt update]: fuehre <apt update> aus",
                            "[apt update]: apt update fehlgeschlagen (rc=100), aber keine fehlerhaften Repositories "
                            "erkannt",
                            "[apt update]: Reading package lists...", "[apt update]: E: Could not get lock"));
  }
  {
    TempRoot root;
    script_apt(root, {"update"}, {gone_source});
    // This root has no sources folder, since the AptUpdate fixture is not used. Calling the repair
    // directly shows that the missing folder is logged and reported as no repair.
    EXPECT_FALSE(fix_broken_repos());
    EXPECT_EQ(testing::last_of(update_log(root)), "[apt update]: Verzeichnis /etc/apt/sources.list.d/ existiert nicht");
  }
}

TEST(AptOutput, BrokenSourcesAreErrLinesFollowedByA404) {
  // The URI ends at the first blank, so the suite and "Release" behind it are not part of the
  // result.
  EXPECT_THAT(broken_source_uris(split_lines(gone_source.out)), ElementsAre("http://repo.example.org/debian"));
  EXPECT_TRUE(broken_source_uris(split_lines(offline.out)).empty());
  // The 404 of one source after another's unreachable line names only its own.
  EXPECT_THAT(broken_source_uris({"Err:1 http://a.example/x bookworm InRelease", "Err:2 https://b.example/y Release",
                                  "  404  Not Found", "Err:3 no-uri-here", "  404  Not Found"}),
              ElementsAre("https://b.example/y"));
}

// The numbers in apt's summary line decide: 3 upgraded and 1 new mean pending updates, while
// zeros, a missing summary or a count that is no number mean none. A failed simulation also
// returns false, but logs the return code and apt's error text.
TEST(AptUpgrade, TheSummaryDecides) {
  struct Case {
    FakeProcesses::Reply reply;
    bool pending;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {{.out = "Reading package lists...\n3 upgraded, 1 newly installed, 0 to remove and 2 not upgraded."},
       true,
       {"[apt upgrade]: ueberpruefe <apt upgrade>", "[apt upgrade]: - 3 Pakete werden aktualisiert",
        "[apt upgrade]: - 1 neue Pakete werden installiert", "[apt upgrade]: - 0 Pakete werden entfernt"}},
      {{.out = "0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded."},
       false,
       {"[apt upgrade]: ueberpruefe <apt upgrade>", "[apt upgrade]: keine Updates verfuegbar"}},
      {{.out = "Calculating upgrade... Done"},
       false,
       {"[apt upgrade]: ueberpruefe <apt upgrade>", "[apt upgrade]: keine Updates verfuegbar"}},
      {{.out = "x upgraded, 1 newly installed, 0 to remove"},
       false,
       {"[apt upgrade]: ueberpruefe <apt upgrade>", "[apt upgrade]: keine Updates verfuegbar"}},
      {{.err = "E: dpkg was interrupted", .rc = 100},
       false,
       {"[apt upgrade]: ueberpruefe <apt upgrade>", "[apt upgrade]: Fehler, Returncode 100",
        "[apt upgrade]: E: dpkg was interrupted"}},
  };
  for (const Case& c : cases) {
    TempRoot root;
    // Scripted for the simulating call, so checking for updates must not need a real upgrade run.
    root.runner().on("apt", {"upgrade", "--simulate"}, c.reply);
    EXPECT_EQ(check_apt_upgrade(), c.pending) << c.reply.out;
    EXPECT_EQ(update_log(root), c.log) << c.reply.out;
    EXPECT_EQ(root.runner().calls_of("apt").at(0).timeout_s, 600.0);
  }
}

TEST(AptUpgrade, TheUpgradeReportsItsResult) {
  for (const int rc : {0, 100}) {
    TempRoot root;
    root.runner().on("apt", {"upgrade", "-y"}, {.out = "Setting up x ...", .rc = rc});
    EXPECT_EQ(run_apt_upgrade(), rc == 0);
    // The real upgrade may take two hours, against ten minutes for the simulation.
    EXPECT_EQ(root.runner().calls_of("apt").at(0).timeout_s, 7200.0);
    const std::vector<std::string> log = update_log(root);
    if (rc == 0) {
      EXPECT_THAT(log, ElementsAre("[apt upgrade]: aktualisiere System", "[apt upgrade]: Systemaktualisierung beendet"));
    } else {
      // Apt's own output is logged on failure alone; after a success the log holds just the start
      // and end lines.
      EXPECT_THAT(log, ElementsAre("[apt upgrade]: aktualisiere System",
                                   "[apt upgrade]: Systemaktualisierung FEHLGESCHLAGEN (rc=100)",
                                   "[apt upgrade]: Setting up x ..."));
    }
  }
}

// The simulation comes first, and the real removal follows if its output announces packages to be
// REMOVED. A summary with 0 to remove or a failed simulation ends the step before that.
TEST(AptAutoremove, RemovesOnlyWhatTheSimulationNames) {
  struct Case {
    FakeProcesses::Reply simulated;
    // Separates a removal that must not run from one that runs and succeeds, for which an empty
    // Reply with its default return code stands.
    std::optional<FakeProcesses::Reply> removal;  // none: no removal runs
    std::string last;
  };
  const Case cases[] = {
      {{.out = "The following packages will be REMOVED:\n  libold1"}, FakeProcesses::Reply{},
       "[apt autoremove]: veraltete Pakete erfolgreich entfernt"},
      {{.out = "The following packages will be REMOVED:\n  libold1"},
       FakeProcesses::Reply{.err = "E: locked", .rc = 100},
       "[apt autoremove]: E: locked"},
      {{.out = "0 upgraded, 0 newly installed, 0 to remove"}, std::nullopt,
       "[apt autoremove]: keine veralteten Pakete gefunden"},
      {{.err = "E: broken", .rc = 1}, std::nullopt, "[apt autoremove]: E: broken"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.runner().on("apt", {"autoremove", "--simulate"}, c.simulated);
    // Without an expected removal no reply is scripted for it, and the call count below must then
    // be 0.
    if (c.removal) {
      root.runner().on("apt", {"autoremove", "-y"}, *c.removal);
    }
    remove_old_packages();
    EXPECT_EQ(apt_calls(root, {"autoremove", "-y"}), c.removal ? 1u : 0u);
    const std::vector<std::string> log = update_log(root);
    EXPECT_EQ(testing::last_of(log), c.last);
    if (c.removal && c.removal->rc != 0) {
      EXPECT_THAT(log, Contains("[apt autoremove]: Fehler beim Entfernen veralteter Pakete (rc=100)"));
    }
    if (c.simulated.rc != 0) {
      EXPECT_THAT(log, Contains("[apt autoremove]: Fehler bei der Simulation (rc=1)"));
    }
    for (const FakeProcesses::Call& call : root.runner().calls_of("apt")) {
      // The last argument tells the two calls apart: -y marks the real removal with its 30
      // minutes, --simulate the dry run with ten.
      EXPECT_EQ(call.timeout_s, testing::last_of(call.args()) == "-y" ? 1800.0 : 600.0);
    }
  }
}

}  // namespace
}  // namespace damvex
