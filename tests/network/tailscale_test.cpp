/*
 * Drives the Tailscale status check, the status-file parser, the codename choice, the install
 * thread and the stop thread against a temporary root with scripted commands and a settable clock.
 * The check turns the addresses printed by tailscale ip into a status file, a shared state and an
 * end-time file; the stop thread reads that end time and logs the client out. Flags, state and
 * settings are globals shared with those threads, so the fixtures set them before a test and clear
 * the Tailscale ones afterwards. Stop tests let event time run and measure when the logout came.
 */
#include "network/tailscale.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "foundation/device/environment_probes.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "support/event_time_fixture.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Reply = FakeProcesses::Reply;

// Paths as the program names them. root.path() maps them below the test's root, which direct calls
// such as unlink and the fault set on a rename need.
constexpr const char* daten = "/var/www/html/tailscale_daten.txt";
constexpr const char* lock = "/var/www/html/tailscale_lock.txt";
// After a logout both addresses read n/v and the text ends in a newline. A client that still needs
// a login gets a different text: one line, no newline.
const std::string logged_out = "Status: abgemeldet\nIPv4: n/v\nIPv6: n/v\n";

// These globals outlive a test. Whatever is left set would let the next check start with an active
// client, a pending stop or old addresses.
void reset_tailscale() {
  tailscale_status_active = false;
  tailscale_force_stop = false;
  tailscale_state.set({});
}

// Replaces the three parts together, so that no part of an earlier period lengthens the new one.
// They add up: 0, 1, 30 is a period of 90 minutes.
void set_period(int days, int hours, int minutes) {
  change_settings([&](Settings& s) {
    s.tailscale_remotedauer_tage = days;
    s.tailscale_remotedauer_stunden = hours;
    s.tailscale_remotedauer_minuten = minutes;
  });
}

// Searches on from one character after each hit, so overlapping hits count as well: "aa" is found
// twice in "aaa". It serves where a line must appear exactly once, which a substring match cannot
// tell.
int occurrences_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Starts with no client, the clock at 09:14:50 and a period of 90 minutes; a test overrides what
// it needs.
class TailscaleStatus : public testing::LifecycleTest {
 protected:
  TailscaleStatus() {
    reset_tailscale();
    root.clock().set_local("2026-06-10 09:14:50");
    set_period(0, 1, 30);
  }
  ~TailscaleStatus() override { reset_tailscale(); }
  // A further call replaces the earlier reply, so a test can change the answer between two checks.
  void answer_ip(Reply reply) { root.runner().on("tailscale", {"ip"}, std::move(reply)); }
};

TEST_F(TailscaleStatus, TheAddressesOfTailscaleIpDecide) {
  struct Case {
    const char* name;
    Reply reply;
    bool active;
    std::string ipv4;
    std::string ipv6;
    std::string status_file;
  };
  const std::string not_logged_in = "Status: nicht verbunden, Login erforderlich";
  const Case cases[] = {
      {"IPv4 only", {.out = "100.101.102.103"}, true, "100.101.102.103", "",
       "Status: verbunden\nIPv4: 100.101.102.103\n"},
      {"IPv6 only", {.out = "fd7a:115c:a1e0::1"}, true, "", "fd7a:115c:a1e0::1",
       "Status: verbunden\nIPv6: fd7a:115c:a1e0::1\n"},
      {"both", {.out = "100.101.102.103\nfd7a:115c:a1e0::1"}, true, "100.101.102.103", "fd7a:115c:a1e0::1",
       "Status: verbunden\nIPv4: 100.101.102.103\nIPv6: fd7a:115c:a1e0::1\n"},
      {"a later bad word empties its slot", {.out = "100.101.102.103 fd7a::1 300.1.1.1"}, true, "", "fd7a::1",
       "Status: verbunden\nIPv6: fd7a::1\n"},
      {"IPv4 and NeedsLogin", {.out = "100.101.102.103\nNeedsLogin"}, false, "", "", not_logged_in},
      {"no address", {.out = ""}, false, "", "", not_logged_in},
      {"failed", {.out = "100.101.102.103", .err = "daemon not running", .rc = 1}, false, "", "", not_logged_in},
      {"an option is no address", {.out = "--help"}, false, "", "", not_logged_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second row on, the status file of the row before is still on disk, so the check
    // also has to replace a text that no longer fits.
    reset_tailscale();
    ::unlink(root.path(lock).c_str());
    // A file from an earlier period: only an active client keeps its end time.
    root.write(lock, "2026-06-10 10:00:00");
    answer_ip(c.reply);
    EXPECT_EQ(check_tailscale_status(), c.active);
    EXPECT_EQ(root.read(daten), c.status_file);
    const TailscaleState state = tailscale_state.get();
    EXPECT_EQ(state.tailscale_ipv4, c.ipv4);
    EXPECT_EQ(state.tailscale_ipv6, c.ipv6);
    EXPECT_EQ(root.exists(lock), c.active);
    EXPECT_FALSE(state.tailscale_url);
    // Calls pile up over the rows, so the last one belongs to this row. Its limit of 10 seconds
    // bounds how long a hanging client can hold up the check.
    const FakeProcesses::Call call = testing::last_of(root.runner().calls_of("tailscale"));
    EXPECT_EQ(call.timeout_s, 10.0);
  }
  EXPECT_TRUE(logged("[Tailscale]: IP-Abfrage fehlgeschlagen (rc=1): daemon not running"));
  EXPECT_TRUE(logged("[Tailscale]: keine gueltige Adresse in der Ausgabe von tailscale ip: --help"));
  EXPECT_TRUE(logged("[Tailscale]: Status: nicht verbunden, Login erforderlich"));
}

// The file is compared with the fresh addresses before anything is written or logged: a match adds
// no log line, a difference rewrites the whole text.
TEST_F(TailscaleStatus, AMatchingStatusFileStaysAndGivesTheAddresses) {
  root.write(daten, "Status: verbunden\nIPv4: 100.101.102.103\n");
  answer_ip({.out = "100.101.102.103"});
  // Taken before the check as the baseline, because the rule is that the number of lines does not
  // grow.
  const int connected_lines = count_logged("[Tailscale]: Status: verbunden");
  EXPECT_TRUE(check_tailscale_status());
  EXPECT_EQ(count_logged("[Tailscale]: Status: verbunden"), connected_lines);
  // The fixture cleared the state, so this address shows that it is published even when the file
  // needs no new text.
  EXPECT_EQ(tailscale_state.get().tailscale_ipv4, "100.101.102.103");

  // An address the file lacks counts as a difference.
  answer_ip({.out = "100.101.102.103 fd7a::1"});
  EXPECT_TRUE(check_tailscale_status());
  EXPECT_EQ(root.read(daten), "Status: verbunden\nIPv4: 100.101.102.103\nIPv6: fd7a::1\n");
  EXPECT_TRUE(logged("[Tailscale]: IPv6: fd7a::1"));
}

// Order, a missing space after the colon and a carriage return do not matter, but the first
// unknown line ends the reading: "irgendwas" hides the IPv4 line below it, and a leading URL line
// hides even the status. An IPv4 line without a value gives no value instead of an empty string,
// whereas n/v is handed on as text.
TEST(TailscaleStatusFile, ReadsUntilTheFirstForeignLine) {
  struct Case {
    std::string text;
    bool connected;
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
  };
  const Case cases[] = {
      {"Status: verbunden\nIPv4: 1.2.3.4\nIPv6: ::1\n", true, "1.2.3.4", "::1"},
      {"Status: abgemeldet\nIPv4: n/v\nIPv6: n/v\n", false, "n/v", "n/v"},
      {"Status: nicht verbunden, Login erforderlich", false, std::nullopt, std::nullopt},
      {"URL: https://login.example/a/x\nStatus: verbunden\n", false, std::nullopt, std::nullopt},
      {"Status: verbunden\nirgendwas\nIPv4: 1.2.3.4\n", true, std::nullopt, std::nullopt},
      {"IPv4:\nStatus:verbunden\r\n", true, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const TailscaleStatusFile file = parse_tailscale_status_file(c.text);
    EXPECT_EQ(file.connected, c.connected) << c.text;
    EXPECT_EQ(file.ipv4, c.ipv4) << c.text;
    EXPECT_EQ(file.ipv6, c.ipv6) << c.text;
  }
}

// 09:14:50 plus 1 h 30 min is 10:44:50; the seconds are cut, which gives 10:44:00.
TEST_F(TailscaleStatus, TheEndTimeIsNowPlusThePeriodAndAStartKeepsIt) {
  answer_ip({.out = "100.101.102.103"});
  EXPECT_TRUE(check_tailscale_status());
  EXPECT_EQ(root.read(lock), "2026-06-10 10:44:00");
  EXPECT_EQ(tailscale_state.get().tailscale_stop_zeit, "2026-06-10 10:44:00");

  // A fresh computation at this time would give 11:30:00. With the state cleared, 10:44:00 has to
  // come from the end-time file, so a restart does not prolong the remote access.
  root.clock().set_local("2026-06-10 10:00:00");
  reset_tailscale();
  EXPECT_TRUE(check_tailscale_status());
  EXPECT_EQ(root.read(lock), "2026-06-10 10:44:00");
  EXPECT_EQ(tailscale_state.get().tailscale_stop_zeit, "2026-06-10 10:44:00");
}

TEST_F(TailscaleStatus, TheEndTimeIsBerlinWallTime) {
  answer_ip({.out = "100.101.102.103"});
  struct Case {
    const char* system_zone;
    std::string start;  // Berlin wall time
    int days;
    std::string end;
  };
  // The second row ends at 02:30 on 29 March, a time that Berlin's clocks skip that night. The
  // days are added to the wall time, so it is written all the same.
  const Case cases[] = {
      // Over the October change the period is 25 hours long: it ends at the same wall time.
      {"Europe/Berlin", "2026-10-24 12:00:20", 1, "2026-10-25 12:00:00"},
      {"Europe/Berlin", "2026-03-28 02:30:59", 1, "2026-03-29 02:30:00"},
      // A system in UTC still writes Berlin time.
      {"UTC", "2026-06-10 10:45:00", 0, "2026-06-10 12:15:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ::unlink(root.path(lock).c_str());
    // The start is Berlin wall time and must be set while the zone is Berlin. Changing the zone
    // afterwards keeps the instant and alters only its local reading: 10:45:00 in Berlin becomes
    // 08:45:00 in UTC.
    root.clock().set_zone("Europe/Berlin");
    root.clock().set_local(c.start);
    root.clock().set_zone(c.system_zone);
    // A row with one day gets exactly 24 hours on the calendar; a row with zero days gets 1 h 30
    // min, which takes 10:45:00 to 12:15:00.
    set_period(c.days, c.days == 0 ? 1 : 0, c.days == 0 ? 30 : 0);
    EXPECT_TRUE(check_tailscale_status());
    EXPECT_EQ(root.read(lock), c.end);
  }
}

// The match ignores case. A release without a match, such as bullseye, and an empty text fall back
// to bookworm, so a package address can still be formed.
TEST(TailscaleCodename, FollowsTheDistribution) {
  const std::pair<const char*, const char*> cases[] = {
      {"Debian GNU/Linux 13 (trixie)", "trixie"},
      {"Raspbian GNU/Linux 12 (bookworm)", "bookworm"},
      {"Debian GNU/Linux TRIXIE", "trixie"},
      {"Debian GNU/Linux 11 (bullseye)", "bookworm"},
      {"", "bookworm"},
  };
  for (const auto& [distribution, codename] : cases) {
    EXPECT_EQ(tailscale_codename(distribution), codename) << distribution;
  }
}

// ---- the install thread

class TailscaleInstall : public TailscaleStatus {
 protected:
  // Scripts a run that reaches the installation: the update works, nothing waits for upgrade or
  // removal, and the downloads and the install succeed. Tests replace single replies to make one
  // step fail.
  TailscaleInstall() {
    distribution_version.set("Debian GNU/Linux 13 (trixie)");
    root.write("/etc/damvex/installation.json", R"({"tailscale_package_url": "http://127.0.0.1:9/pkgs/"})");
    root.runner().on("apt", {"update"}, {.out = "Hit:1 http://deb.debian.org/debian trixie InRelease"});
    root.runner().on("apt", {"autoremove", "--simulate"}, {.out = "0 upgraded, 0 newly installed, 0 to remove"});
    root.runner().on("curl", {.out = "", .err = ""});
    root.runner().on("apt", {"install", "tailscale", "-y"}, {.out = "Setting up tailscale (1.80.0) ..."});
    no_upgrades();
  }
  // The counts in the summary line of the simulated upgrade decide whether the thread upgrades
  // first; zeros let it go on to the installation.
  void no_upgrades() {
    root.runner().on("apt", {"upgrade", "--simulate"}, {.out = "0 upgraded, 0 newly installed, 0 to remove"});
  }
  // Runs the thread as the start-up starts it and waits for its end.
  void run_install_thread() {
    start_thread("tailscale_install_thread", tailscale_install_thread);
    // A fatal assertion in a helper ends only the helper, so the caller's checks still run after a
    // thread that did not finish.
    ASSERT_TRUE(await_started_threads());
    EXPECT_FALSE(tailscale_install_thread_running.load());
  }
  std::string update_log() const { return root.read("/var/www/html/update.log"); }
};

// The codename in the distribution text, trixie, has to reach both download addresses, and the key
// and the package list must be in place before apt update reads them.
TEST_F(TailscaleInstall, InstallsFromThePackageServer) {
  // The old line must be gone afterwards: the log holds the output of one run and is not appended
  // to.
  root.write("/var/www/html/tailscale_install.log", "old run\n");
  ::testing::internal::CaptureStdout();
  run_install_thread();
  const std::string journal = ::testing::internal::GetCapturedStdout();

  struct Expected {
    std::vector<std::string> command;
    double timeout_s;
  };
  const std::vector<Expected> expected = {
      {{"mkdir", "-p", "--mode=0755", root.path("/usr/share/keyrings")}, 60},
      {{"curl", "-fsSL", "-o", root.path("/usr/share/keyrings/tailscale-archive-keyring.gpg"),
        "http://127.0.0.1:9/pkgs/stable/debian/trixie.noarmor.gpg"},
       60},
      {{"curl", "-fsSL", "-o", root.path("/etc/apt/sources.list.d/tailscale.list"),
        "http://127.0.0.1:9/pkgs/stable/debian/trixie.tailscale-keyring.list"},
       60},
      {{"apt", "update"}, 600},
      {{"apt", "install", "tailscale", "-y"}, 1800},
  };
  std::vector<FakeProcesses::Call> calls;
  for (const FakeProcesses::Call& call : root.runner().calls()) {
    if (call.program() == "mkdir" || call.program() == "curl" || call.program() == "apt") {
      calls.push_back(call);
    }
  }
  // The installation's five commands follow the updates' and the removal's checks.
  ASSERT_GE(calls.size(), expected.size());
  // Keeps the last five calls. The size check above has to come first, or the subtraction could
  // reach in front of the beginning.
  calls.erase(calls.begin(), calls.end() - static_cast<long>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::vector<std::string> command = calls[i].command();
    // The first word is replaced by the bare program name, so the comparison does not depend on
    // how the program was located.
    command.front() = calls[i].program();
    EXPECT_EQ(command, expected[i].command);
    EXPECT_EQ(calls[i].timeout_s, expected[i].timeout_s) << calls[i].text();
  }
  EXPECT_TRUE(root.exists("/usr/share/keyrings"));
  EXPECT_EQ(root.read("/var/www/html/tailscale_install.log"),
            "Hit:1 http://deb.debian.org/debian trixie InRelease\nSetting up tailscale (1.80.0) ...\n");
  EXPECT_THAT(update_log(), HasSubstr("[tailscale]: Tailscale wurde installiert. Log gespeichert unter: " +
                                      root.path("/var/www/html/tailscale_install.log")));
  EXPECT_THAT(journal, HasSubstr(formatiere_statuszeile("Tailscale:", "erfolgreich installiert")));
  EXPECT_THAT(bootlog(), HasSubstr("Tailscale wird nachinstalliert"));
  EXPECT_THAT(bootlog(), HasSubstr("Tailscale erfolgreich installiert"));
  EXPECT_TRUE(root.runner().exits().empty());
}

// Exit code 0 is not enough: the command must also exist afterwards. The second row therefore
// reports a failure with rc=0.
TEST_F(TailscaleInstall, AFailedInstallationIsNoSuccess) {
  struct Case {
    const char* name;
    int rc;
    bool missing_afterwards;
  };
  for (const Case& c : {Case{"apt install fails", 100, false}, Case{"the command is still missing", 0, true}}) {
    SCOPED_TRACE(c.name);
    root.runner().on("apt", {"install", "tailscale", "-y"}, {.err = "E: Unable to locate package", .rc = c.rc});
    root.runner().set_missing("tailscale", c.missing_afterwards);
    ::testing::internal::CaptureStdout();
    run_install_thread();
    const std::string journal = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(update_log(), HasSubstr("[tailscale]: Installation fehlgeschlagen (rc=" + std::to_string(c.rc) + ")"));
    EXPECT_THAT(journal, HasSubstr(formatiere_statuszeile("Tailscale:", "Installation fehlgeschlagen")));
    EXPECT_THAT(bootlog(), HasSubstr("Tailscale Installation fehlgeschlagen"));
    EXPECT_THAT(update_log(), ::testing::Not(HasSubstr("Tailscale wurde installiert")));
    EXPECT_THAT(bootlog(), ::testing::Not(HasSubstr("Tailscale erfolgreich installiert")));
  }
  EXPECT_THAT(bootlog(), HasSubstr(formatiere_statuszeile("Tailscale:", "Installationsstatus > wird nachinstalliert")));
}

// A failed upgrade must neither restart the device nor go on to the installation. After a
// successful one the thread restarts, and in that run nothing is downloaded either.
TEST_F(TailscaleInstall, PendingUpgradesRebootOnlyAfterASuccessfulUpgrade) {
  root.runner().on("apt", {"upgrade", "--simulate"}, {.out = "3 upgraded, 1 newly installed, 0 to remove"});
  root.runner().on("apt", {"upgrade", "-y"}, {.err = "E: No space left on device", .rc = 100});
  run_install_thread();
  EXPECT_TRUE(root.runner().exits().empty());
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
  EXPECT_TRUE(root.runner().calls_of("curl").empty());
  EXPECT_THAT(update_log(), HasSubstr("[apt upgrade]: Systemaktualisierung FEHLGESCHLAGEN (rc=100)"));

  // The recorded calls and exits of the first run are kept, so a single exit code 0 below also
  // confirms that the failed run added none.
  root.runner().on("apt", {"upgrade", "-y"}, {.out = "Setting up x ..."});
  run_install_thread();
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
  EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat"),
            "Neustart nach Systemaktualisierung durch <apt upgrade> zur Installation von Tailscale\n");
  EXPECT_THAT(bootlog(), HasSubstr("Neustart zur Systemaktualisierung nach <apt upgrade> zur Installation von Tailscale"));
  EXPECT_EQ(root.runner().calls_of("systemd-run").size(), 1u);
  EXPECT_TRUE(root.runner().calls_of("curl").empty());
}

// Without fresh package lists the thread stops before the first download.
TEST_F(TailscaleInstall, AFailedUpdateEndsTheThread) {
  root.runner().on("apt", {"update"}, {.err = "E: Could not get lock", .rc = 100});
  run_install_thread();
  EXPECT_THAT(bootlog(), HasSubstr("[FEHLER]: <apt update> konnte nicht erfolgreich ausgefuehrt werden"));
  EXPECT_TRUE(root.runner().calls_of("curl").empty());
}

// ---- the stop thread, on event time

class TailscaleStop : public testing::EventTimeTest {
 protected:
  // Begins with a connected client whose status file and state agree, and a period of one minute.
  // No end-time file is written here: a test supplies one, or leaves it out to see it created.
  TailscaleStop() {
    reset_tailscale();
    ausfuehrung_hauptprogramm = true;
    root.clock().set_local("2026-06-10 09:14:50");
    set_period(0, 0, 1);
    tailscale_status_active = true;
    root.write(daten, "Status: verbunden\nIPv4: 100.101.102.103\n");
    tailscale_state.set({"100.101.102.103", "", "", std::nullopt});
    start_ = now();
    // Notes the time of each tailscale logout and declines other commands by returning nullopt. It
    // runs on the stop threads while the test reads the list, hence the mutex.
    root.runner().on_call([this](const FakeProcesses::Call& call) -> std::optional<Reply> {
      if (call.program() != "tailscale" || call.args() != std::vector<std::string>{"logout"}) {
        return std::nullopt;
      }
      std::lock_guard guard(mutex_);
      logouts_.push_back(now() - start_);
      return Reply{};
    });
  }
  ~TailscaleStop() override {
    // Lowering this flag lets the stop threads leave their loops, so it must come before the wait.
    // The globals are cleared last, when no thread uses them any more, and the members used by the
    // callback are still alive until then.
    ausfuehrung_hauptprogramm = false;
    EXPECT_TRUE(await_started_threads());
    reset_tailscale();
  }
  void start_stop_thread() { start_thread("tailscale_stop_thread", tailscale_stop_thread); }
  // Seconds after the start at which the client was logged out.
  std::vector<double> logouts() {
    std::lock_guard guard(mutex_);
    return logouts_;
  }
  // A logout has to clear the files, both flags and the state together. The stop request is used
  // up by it, and the boot log tells of it exactly once even though the thread keeps running.
  void expect_logged_out() {
    EXPECT_EQ(root.read(daten), logged_out);
    EXPECT_FALSE(root.exists(lock));
    EXPECT_FALSE(tailscale_status_active.load());
    EXPECT_FALSE(tailscale_force_stop.load());
    EXPECT_EQ(tailscale_state.get(), TailscaleState{});
    EXPECT_EQ(occurrences_of(bootlog(), "Tailscale Fernwartung nach Zeitablauf gestoppt"), 1);
    EXPECT_TRUE(logged("[Tailscale]: abgemeldet"));
  }

  double start_ = 0;
  std::mutex mutex_;
  std::vector<double> logouts_;
};

// The thread looks at the end time every 25 seconds, so the logout may come up to one pass late:
// 70 + 25 = 95. The sleep runs well past that to show that no second logout follows.
TEST_F(TailscaleStop, APassedEndTimeLogsOutWithinOnePass) {
  root.write(lock, "2026-06-10 09:16:00");  // 70 s after the start
  start_stop_thread();
  sleep(200);
  const std::vector<double> at = logouts();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(at[0], 70.0);
  EXPECT_LE(at[0], 95.0);
  expect_logged_out();
  EXPECT_TRUE(logged("[Tailscale]: aktiv bis 2026-06-10 09:16:00"));
  EXPECT_TRUE(tailscale_stop_thread_running.load());  // it waits on after the logout
}

// The end time lies on the next day, so the logout can come only from the flag. It is raised after
// 30 seconds and must take effect by 55.
TEST_F(TailscaleStop, TheOwnersStopLogsOutWithinOnePass) {
  root.write(lock, "2026-06-11 09:00:00");
  start_stop_thread();
  sleep(30);
  EXPECT_TRUE(logouts().empty());
  tailscale_force_stop = true;
  sleep(30);
  const std::vector<double> at = logouts();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_LE(at[0], 30.0 + 25.0);
  expect_logged_out();
}

// An unreadable end time must not leave the remote access open without limit, so it ends at once.
// That covers plain words, an hour of 25 and an empty file.
TEST_F(TailscaleStop, AnEndTimeThatIsNoTimeCountsAsPassed) {
  for (const char* text : {"bald", "2026-06-10 25:00:00", ""}) {
    SCOPED_TRACE(text);
    root.write(lock, text);
    // The logout of the row before lowered this flag, and an inactive client is not logged out
    // again.
    tailscale_status_active = true;
    const std::size_t before = logouts().size();
    start_stop_thread();
    // One second is enough because a new thread makes its first pass at once, and too short for
    // the threads of earlier rows to reach their next one.
    sleep(1);
    EXPECT_EQ(logouts().size(), before + 1);
    EXPECT_EQ(root.read(daten), logged_out);
  }
}

// 09:00:00 has passed in Berlin, where it is 09:14:50. Compared with the UTC reading of 07:14:50
// it would still lie ahead and the client would stay connected.
TEST_F(TailscaleStop, TheEndTimeIsComparedInBerlinOnAUtcSystem) {
  root.clock().set_zone("UTC");  // the wall clock reads 07:14:50
  root.write(lock, "2026-06-10 09:00:00");
  start_stop_thread();
  sleep(1);
  EXPECT_EQ(logouts().size(), 1u);
}

TEST_F(TailscaleStop, AFailedPassIsLoggedAndAMissingEndTimeIsWrittenAnew) {
  // No end-time file while active: the first pass fails to write one.
  root.fs().fail_rename_to(root.path(lock), EIO);
  start_stop_thread();
  sleep(10);
  // Told as a write failure of the front end's file (the card may be full), and the loop goes on.
  EXPECT_NE(root.read("/var/www/html/damvex_err.log").find("Atomisches Schreiben fehlgeschlagen fuer " + root.path(lock)),
            std::string::npos);
  // The file gets its name by a rename, so a failed write leaves no half-written end time behind.
  EXPECT_FALSE(root.exists(lock));
  root.fs().fail_rename_to(root.path(lock), 0);
  // The next pass (at 25 s, 09:15:15) writes now plus the minute.
  sleep(20);
  // The minute counts from the pass that succeeds: 09:15:15 plus one minute is 09:16:15, cut to
  // 09:16:00. That is 70 seconds after the start, hence the bounds below.
  EXPECT_EQ(root.read(lock), "2026-06-10 09:16:00");
  EXPECT_TRUE(logouts().empty());
  sleep(100);
  const std::vector<double> at = logouts();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(at[0], 70.0);
  EXPECT_LE(at[0], 95.0);
  expect_logged_out();
}

// Both threads find the end time passed, 40 seconds after the start, yet one logout has to settle
// it for both, with a single line in the boot log.
TEST_F(TailscaleStop, TwoStopThreadsLogOutOnce) {
  root.write(lock, "2026-06-10 09:15:30");
  start_stop_thread();
  start_stop_thread();
  sleep(120);
  EXPECT_EQ(logouts().size(), 1u);
  expect_logged_out();
}

TEST_F(TailscaleStop, ARunningInstallationIsWaitedFor) {
  // This text counts as passed and would bring a logout in the first pass, so the quiet 90 seconds
  // are due to the installation flag alone.
  root.write(lock, "kaputt");
  tailscale_install_thread_running = true;
  start_stop_thread();
  sleep(90);
  EXPECT_TRUE(logouts().empty());
  tailscale_install_thread_running = false;
  sleep(60);
  EXPECT_EQ(logouts().size(), 1u);
}

}  // namespace
}  // namespace damvex
