/*
 * Runs the real netzwerk_watchdog_thread in virtual time against scripted nmcli, iw and systemctl
 * answers, and checks which repairs, log lines, marker files, mail and exit code come out. A test
 * hands run() a Scenario; the thread's commands arrive in answer(), which splits them into
 * numbered checks by the pauses between them, picks the scripted state and records the repairs.
 * Afterwards repairs(), start_of() and the log helpers read that record by check number, counted
 * from 1. Marker files and globals such as wlan_down outlive a run, so a test that calls run()
 * several times has to put them back itself.
 */
#include "network/network_watchdog.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller/panel/operator_panel.hpp"
#include "foundation/device/network_state.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "network/network_status.hpp"
#include "platform/fake/wlan_tool_outputs.hpp"
#include "support/event_time_fixture.hpp"
#include "support/mime_reader.hpp"

namespace damvex {
namespace {

namespace out = wlan_tool_outputs;
using out::ToolAnswer;
using out::WlanToolState;
using Call = FakeProcesses::Call;
using Reply = FakeProcesses::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// The general reboot lock. A watchdog reboot writes it, and while it is younger than
// NETWORK_WATCHDOG_REBOOT_MIN_INTERVAL_S the next reboot is suppressed.
constexpr const char* watchdog_marker = "/var/www/html/network_watchdog_reboot.dat";
// The one-shot for a missing interface, written together with the general lock. It goes away once
// the interface has stayed for 30 minutes; until then the same outage gets no second reboot.
constexpr const char* interface_marker = "/var/www/html/network_interface_reboot.dat";
constexpr const char* local_reason = "lokale WLAN-Verwaltung trotz Recovery nicht ansprechbar";
constexpr const char* interface_reason = "WLAN-Interface fehlt trotz NetworkManager-Neustart";

// The device show of a probe whose nmcli query ran into its time-out.
constexpr WlanToolState nmcli_timeout{.name = "nmcli time-out",
                                      .device_show = {.err = "", .rc = 124},
                                      .connectivity = {.rc = 124},
                                      .radio_wifi = {.rc = 124},
                                      .iw_link = out::iw_link_not_connected,
                                      .wifi_list = {.rc = 124}};

// What the runner's WLAN tools answer at each check of the watchdog thread, and what it recorded.
// A check begins with the first command after the 605 s pause; the thread body runs on a thread
// of its own in event time, and the run flag falls 600 s after the last scripted check began, in
// the pause after it.
class NetworkWatchdog : public testing::EventTimeTest {
 protected:
  // The callbacks get the number of the check, from 1, so that answers can change as an outage
  // goes on. `state` must be set, because answer() calls it without asking; the others may stay
  // unset. `checks` only tells run() when to stop the thread, and a reboot can end the run
  // earlier.
  struct Scenario {
    int checks = 1;
    std::function<WlanToolState(int check)> state;
    // The probe after a repair in the same check; none: as `state`.
    std::function<WlanToolState(int check)> confirmation;
    // `nmcli connection up`; none: the link comes up without an address.
    std::function<ToolAnswer(int check)> reconnect;
    // Runs on the watchdog's thread before the first command of a check is answered.
    std::function<void(int check)> at_check_start;
  };

  NetworkWatchdog() {
    root.gpio().setup_output(wlanactivity_gpio, Level::low);
    mail_device();
    // The own address stays the one in the settings, so that no check mails a new address.
    root.routing().set_source_address("192.168.1.20");
    wlan_interface.set("wlan0");
    wlan_down = false;
    // The passphrase is a recognisable word, so that a test can search the logs, the marker and
    // the mail for it.
    change_settings([](Settings& s) {
      s.wlan_ssid = std::string(out::expected_ssid);
      s.wlan_psk = "Geheimnis-4711";
    });
    root.runner().on_call([this](const Call& call) { return answer(call); });
  }
  // Both are globals of the program and not of the fixture; a value left behind would be the
  // starting state of the next test in the same process.
  ~NetworkWatchdog() override {
    wlan_down = false;
    wlan_interface.set("wlan0");
  }

  // Runs the thread through the scenario's checks; the exit code when it rebooted.
  std::optional<int> run(Scenario s) {
    // The record starts afresh for each run, whereas the logs and markers under the root stay. A
    // second run() in one test therefore plays a restart of the program on the same files.
    scenario_ = std::move(s);
    check_ = 0;
    last_call_.reset();
    repairs_.clear();
    starts_.clear();
    verbose_at_.clear();
    last_check_began_.clear();
    exit_code_.reset();
    ausfuehrung_hauptprogramm = true;
    run_started_ = now();
    auto body = in_background("netzwerk_watchdog_thread", [this] {
      set_current_thread_name("netzwerk_watchdog_thread");
      // A reboot leaves the thread body through an exit, which becomes a value here; a body that
      // simply returns yields nullopt.
      exit_code_ = exit_code_of(netzwerk_watchdog_thread);
      // Set once more after the body has ended, since a reboot before the last scripted check
      // would otherwise leave the wait below without an end.
      last_check_began_.set();
    });
    last_check_began_.wait(Clock::forever);
    // 600 s is less than the 605 s pause, so the flag falls before the thread can begin a further
    // check. After a reboot the time merely passes.
    sleep(600);
    ausfuehrung_hauptprogramm = false;
    finish(*body);
    // Without this line an exception in the thread would look like a run that did not reboot, as
    // exit_code_ stays unset in both cases.
    EXPECT_TRUE(body->error.empty()) << body->error << ": " << body->what;
    EXPECT_FALSE(netzwerk_watchdog_thread_running.load());
    return exit_code_;
  }

  // The repair commands of each check from the first: "up" (a reconnect), "off" and "on" (the
  // radio), "restart" (NetworkManager), "reboot" (the reboot timer), joined by blanks.
  std::vector<std::string> repairs() const {
    // A check without repairs still gets its entry, so element i belongs to check i + 1 and whole
    // tables can be compared.
    std::vector<std::string> table;
    for (int check = 1; check <= check_; ++check) {
      const auto it = repairs_.find(check);
      table.push_back(it == repairs_.end() ? "" : join(it->second, " "));
    }
    return table;
  }
  int checks_run() const { return check_; }
  // Virtual seconds from the thread's start to the first command of a check.
  double start_of(int check) const { return starts_.at(check) - run_started_; }
  // The verbose lines written from the first command of a check to that of the next.
  std::string verbose_of(int check) const {
    // The record holds offsets into the whole log, which cuts off the text of earlier runs on the
    // same root. The last check has no successor and reaches to the end of the log. Lines written
    // during a pause count for the check before it.
    const std::string log = verbose();
    const std::size_t from = verbose_at_.at(check);
    const auto next = verbose_at_.find(check + 1);
    return log.substr(from, next == verbose_at_.end() ? std::string::npos : next->second - from);
  }
  bool logged_at_check(int check, std::string_view text) const {
    return verbose_of(check).find(fold_verbose(text)) != std::string::npos;
  }
  // The checks whose verbose lines hold `text`.
  std::vector<int> checks_logging(std::string_view text) const {
    std::vector<int> found;
    for (int check = 1; check <= check_; ++check) {
      if (logged_at_check(check, text)) {
        found.push_back(check);
      }
    }
    return found;
  }

  // A negative age puts the file into the future.
  void set_age(const std::string& device_path, double age_s) { root.set_age(device_path, age_s); }
  static long wall_seconds(FakeClock& clock) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count());
  }

  static std::vector<std::string> repeat(int n, const std::string& entry) { return std::vector<std::string>(n, entry); }
  static std::function<WlanToolState(int)> always(const WlanToolState& s) {
    return [s](int) { return s; };
  }

 private:
  static Reply reply(const ToolAnswer& a) { return {.out = std::string(a.out), .err = std::string(a.err), .rc = a.rc}; }

  // Queries get the scripted state and repair commands are also written down. The order of the
  // patterns does not matter, because their leading arguments differ. A command that matches none
  // of them returns nullopt and is not answered by this handler.
  std::optional<Reply> answer(const Call& call) {
    const double t = root.clock().monotonic();
    // A gap of 600 s or more since the last command opens a new check; commands within a check
    // have to follow more closely than that. If check 1 runs commands at 605 s and 640 s, the next
    // one at 1245 s belongs to check 2, since 1245 - 640 = 605.
    if (!last_call_ || t - *last_call_ >= 600.0) {
      ++check_;
      probes_ = 0;
      starts_[check_] = t;
      verbose_at_[check_] = verbose().size();
      if (scenario_.at_check_start) {
        scenario_.at_check_start(check_);
      }
      if (check_ == scenario_.checks) {
        last_check_began_.set();
      }
    }
    // Each command moves the mark, so a long check with many repairs is not split in two.
    last_call_ = t;
    const std::vector<std::string> args = call.args();
    const std::string program = call.program();
    const auto begins = [&](std::vector<std::string> prefix) {
      return args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
    };
    // probes_ counts the device show queries of this check: up to the first one `state` applies,
    // from the second on `confirmation`, if there is one. The other queries follow the device show
    // before them, so a probe gets consistent answers only if it begins with that query.
    const WlanToolState state =
        probes_ > 1 && scenario_.confirmation ? scenario_.confirmation(check_) : scenario_.state(check_);
    if (program == "nmcli" && begins({"-t", "-f", "GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS", "device", "show"})) {
      // Counted before the state is chosen, because this query already belongs to the new probe,
      // whereas `state` above still rests on the old count.
      ++probes_;
      const WlanToolState now_state =
          probes_ > 1 && scenario_.confirmation ? scenario_.confirmation(check_) : scenario_.state(check_);
      return reply(now_state.device_show);
    }
    if (program == "nmcli" && begins({"-t", "networking", "connectivity"})) {
      return reply(state.connectivity);
    }
    if (program == "nmcli" && begins({"-t", "radio", "wifi"})) {
      return reply(state.radio_wifi);
    }
    if (program == "nmcli" && begins({"-t", "-f", "IN-USE,SSID,SIGNAL", "device", "wifi", "list"})) {
      return reply(state.wifi_list);
    }
    if (program == "iw" && begins({"dev", "wlan0", "link"})) {
      return reply(state.iw_link);
    }
    if (program == "nmcli" && begins({"device", "wifi", "rescan"})) {
      return Reply{};
    }
    if (program == "nmcli" && begins({"connection", "up"})) {
      repairs_[check_].push_back("up");
      return reply(scenario_.reconnect ? scenario_.reconnect(check_) : out::connection_up_no_address);
    }
    // Three arguments are the switch, and the third one, on or off, goes into the table. The query
    // of the radio starts with -t and does not come here.
    if (program == "nmcli" && begins({"radio", "wifi"}) && args.size() == 3) {
      repairs_[check_].push_back(args[2]);
      return Reply{};
    }
    if (program == "systemctl" && begins({"restart", "NetworkManager"})) {
      repairs_[check_].push_back("restart");
      return Reply{};
    }
    // Only written down; it then falls through to nullopt like a command this handler does not
    // know.
    if (program == "systemd-run") {
      repairs_[check_].push_back("reboot");
    }
    return std::nullopt;
  }

  Scenario scenario_;
  int check_ = 0;
  int probes_ = 0;
  // Unset until the first command of a run, which thereby opens check 1 whatever the clock says.
  std::optional<double> last_call_;
  std::map<int, std::vector<std::string>> repairs_;
  std::map<int, double> starts_;
  std::map<int, std::size_t> verbose_at_;
  Event last_check_began_;
  std::optional<int> exit_code_;
  double run_started_ = 0.0;
};

TEST_F(NetworkWatchdog, AUsableWlanOnlyLogsThatItIsOk) {
  EXPECT_EQ(run({.checks = 3, .state = always(out::usable)}), std::nullopt);
  EXPECT_EQ(repairs(), repeat(3, ""));
  EXPECT_EQ(count_logged("WLAN-Status ok"), 3);
  // Three good checks are no change, so the boot log stays silent while the verbose log gets its
  // line each time.
  EXPECT_THAT(bootlog(), Not(HasSubstr("WLAN")));
  EXPECT_FALSE(wlan_down.load());
  EXPECT_EQ(root.routing().queries(), 3);  // the own address once per usable check
  // The first check comes one interval after the start.
  EXPECT_DOUBLE_EQ(start_of(1), NETWORK_WATCHDOG_CHECK_INTERVAL_S);
}

TEST_F(NetworkWatchdog, TheFirstUsableCheckAfterAnOutageSaysSoOnceAndStartsTheCountersAgain) {
  // Away for four checks, back at the fifth, away again from the sixth: had the counter gone on
  // from 4, the reconnect would come at check 7 (counter 6); started again, it comes at check 8.
  const auto state = [](int check) { return check == 5 ? out::usable : out::network_away; };
  run({.checks = 9, .state = state});
  EXPECT_EQ(repairs(), (std::vector<std::string>{"", "", "up", "", "", "", "", "up", ""}));
  const std::string ok_line = "WLAN ok: Interface=wlan0, Verbindung=Zuhause, IP=192.168.1.20/24, Connectivity=full";
  EXPECT_EQ(count_logged(ok_line), 1);
  // Three changes in nine checks: lost at check 1, back at check 5, lost again at check 6. The
  // checks in between add nothing to the boot log.
  EXPECT_EQ(split_lines(bootlog()).size(), 3u) << bootlog();
  EXPECT_THAT(bootlog(), HasSubstr(ok_line));
  EXPECT_EQ(checks_logging("WLAN-Verbindung verloren auf wlan0").size(), 0u);  // the boot log only
  EXPECT_TRUE(wlan_down.load());
  // Twice in each of the eight failed checks, once in the usable one.
  EXPECT_EQ(root.routing().queries(), 8 * 2 + 1);
}

// With a healthy local stack there are reconnects and nothing harder: one at check 3, then one at
// each multiple of 6. The 24 checks cover four of those multiples.
TEST_F(NetworkWatchdog, AnAbsentNetworkOnAHealthyStackGetsOnlyAnOccasionalReconnect) {
  // A captive portal with an address is no usable WLAN either.
  for (const WlanToolState& state : {out::network_away, out::captive_portal}) {
    SCOPED_TRACE(std::string(state.name));
    run({.checks = 24, .state = always(state), .reconnect = [](int) { return out::connection_up_not_found; }});
    std::vector<std::string> expected = repeat(24, "");
    for (int check : {3, 6, 12, 18, 24}) {
      expected[check - 1] = "up";
    }
    EXPECT_EQ(repairs(), expected);
    EXPECT_TRUE(wlan_down.load());
    EXPECT_TRUE(logged_at_check(1, "noch kein Eingriff, Umgebung könnte extern offline sein (Interface=wlan0, "
                                   "ssid_not_visible_counter="));
    EXPECT_TRUE(logged_at_check(4, "WLAN seit 4 Prüfzyklen offline, lokaler Stack wirkt gesund -> keine harte "
                                   "Maßnahme und kein Reboot"));
    EXPECT_TRUE(logged_at_check(3, "Reconnect nicht erfolgreich (ap_not_found); Offlinebetrieb ohne harte Eskalation"));
    // The flag outlives the run; left up, the check of wlan_down above would hold in the next
    // round whatever the thread did.
    wlan_down = false;
  }
  EXPECT_EQ(count_logged("WLAN-Verbindung verloren auf wlan0"), 0);
  // One line for each of the two rounds: 24 failed checks in a row report the loss once.
  EXPECT_EQ(split_lines(bootlog()).size(), 2u) << bootlog();
}

// The reconnect comes at each check, the radio reset at checks 2, 5 and 8, the NetworkManager
// restart at 3 and 9. local_broken_counter grows by 2 per check: it is 6 at check 3, short of the
// 8 that a reboot needs, and 18 at check 9, where the confirmation probe then decides.
TEST_F(NetworkWatchdog, ALocalFaultClimbsReconnectRadioRestartAndRebootsOnlyWhenConfirmed) {
  struct Case {
    const char* name;
    WlanToolState confirmation;
    bool reboots;
  };
  const std::vector<std::string> ladder = {"up",      "up off on up", "up restart up", "up",           "up off on up",
                                           "up",      "up",           "up off on up",  "up restart up"};
  for (const Case& c : {Case{"the device is missing", out::device_missing, true},
                        Case{"nmcli runs into its time-out", nmcli_timeout, true},
                        Case{"still associated without an address", out::associated_without_address, false}}) {
    SCOPED_TRACE(c.name);
    // A round that rebooted leaves its marker behind. It would suppress the next round's reboot
    // through the six-hour lock and spoil the check for its absence in the last round.
    std::filesystem::remove(root.path(watchdog_marker));
    // Up to check 8 the probe after a repair sees the same fault, which keeps the ladder going;
    // check 9 alone gets the answer of the case.
    const auto confirmation = [&c](int check) { return check == 9 ? c.confirmation : out::associated_without_address; };
    const std::optional<int> code =
        run({.checks = 9, .state = always(out::associated_without_address), .confirmation = confirmation});
    std::vector<std::string> expected = ladder;
    if (c.reboots) {
      expected.back() += " reboot";
    }
    EXPECT_EQ(repairs(), expected);
    EXPECT_EQ(code, c.reboots ? std::optional<int>(0) : std::nullopt);
    EXPECT_TRUE(logged_at_check(3, "NetworkManager-Neustart ohne Wiederherstellung (activation_failed); "
                                   "Reboot-Schwelle noch nicht erreicht (local_broken_counter=6/8)"));
    // The counter has reached 4 x 2 = 8 here, but check 4 brings no restart and so no reboot
    // either.
    EXPECT_TRUE(logged_at_check(4, "Recovery weiterhin nicht erfolgreich (activation_failed); naechste harte Stufe "
                                   "wartet auf Fehlerschwelle oder Cooldown"));
    EXPECT_TRUE(logged_at_check(9, "lokaler Fehler erkannt -> sofortiger Eingriff (local_broken_counter=18)"));
    EXPECT_EQ(logged_at_check(9, "Reboot unterdrueckt – Reconnect fehlgeschlagen, aber kein bestaetigter lokaler "
                                 "Defekt"),
              !c.reboots);
    EXPECT_EQ(root.exists(watchdog_marker), c.reboots);
    // The outage began with an interface that was there, so its one-shot stays unused even where
    // the confirmation finds the device missing.
    EXPECT_FALSE(root.exists(interface_marker));
  }
}

// Check 1 does nothing yet and check 2 restarts NetworkManager. Checks 3 to 7 wait for the
// cooldown of that restart; check 8 restarts again, finds the interface still missing and reboots.
// No confirmation is scripted, so the probe after the repair also sees the missing device.
TEST_F(NetworkWatchdog, AMissingInterfaceRestartsNetworkManagerThenRebootsOncePerOutage) {
  const std::optional<int> code = run({.checks = 8, .state = always(out::device_missing)});
  EXPECT_EQ(repairs(), (std::vector<std::string>{"", "restart up", "", "", "", "", "", "restart up reboot"}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(checks_logging("Interface fehlt weiterhin; Reboot-Pruefung wartet, bis der "
                           "NetworkManager-Neustart-Cooldown abgelaufen ist"),
            (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_TRUE(logged_at_check(8, "WLAN-Schnittstelle wlan0 fehlt auch in der Bestaetigungspruefung -> Reboot wird "
                                 "ausgelöst"));
  // "<unix s>\n<reason>\n", stamped during the last check.
  const std::string content = root.read(watchdog_marker);
  EXPECT_EQ(root.read(interface_marker), content);
  const std::vector<std::string> lines = split_lines(content);
  ASSERT_EQ(lines.size(), 2u) << content;
  EXPECT_EQ(lines[1], interface_reason);
  EXPECT_LE(std::stol(lines[0]), wall_seconds(root.clock()));
  // run() lets 600 s pass after the last check began, so a stamp made during that check is at most
  // that old; the other 100 s are margin.
  EXPECT_GE(std::stol(lines[0]), wall_seconds(root.clock()) - 700);

  // The next start on the same root, the interface still missing, the general lock aged.
  set_age(watchdog_marker, NETWORK_WATCHDOG_REBOOT_MIN_INTERVAL_S);
  // The thread counts from zero again and takes the same steps. The general lock has run out by
  // its age, so what holds the reboot back is the one-shot left by the first run.
  EXPECT_EQ(run({.checks = 8, .state = always(out::device_missing)}), std::nullopt);
  EXPECT_EQ(repairs(), (std::vector<std::string>{"", "restart up", "", "", "", "", "", "restart up"}));
  EXPECT_TRUE(logged_at_check(8, std::string("Reboot unterdrueckt: Interface-One-Shot fuer aktuelle Stoerung bereits "
                                             "verbraucht, Grund=") +
                                     interface_reason));
}

// scan_stall_counter grows by 2 per check and reaches 6 at check 3, which opens the radio reset;
// the restart follows at check 4. Then both stages stay closed for 6 hours. At 605 s a check that
// is about 36 checks, so the release falls near check 40, and 42 checks still include the restart
// after it.
TEST_F(NetworkWatchdog, AScanStallResetsTheRadioAndRestartsOnceThenWaitsSixHours) {
  run({.checks = 42, .state = always(out::scan_stall), .reconnect = [](int) { return out::connection_up_not_found; }});
  const std::vector<std::string> table = repairs();
  ASSERT_EQ(table.size(), 42u);
  EXPECT_EQ(std::vector<std::string>(table.begin(), table.begin() + 4),
            (std::vector<std::string>{"up", "up", "up off on up", "up restart up"}));
  // The stage is released at the first failed check 6 hours after the restart.
  const auto again = std::find(table.begin() + 4, table.end(), "up off on up");
  ASSERT_NE(again, table.end());
  // Iterators count from 0, checks from 1. With a release at check 40, the checks 5 to 39 lie in
  // between, which are 40 - 5 = 35 plain reconnects.
  const int release = static_cast<int>(again - table.begin()) + 1;
  EXPECT_EQ(std::vector<std::string>(table.begin() + 4, again), repeat(release - 5, "up"));
  EXPECT_GE(start_of(release) - start_of(4), SCAN_RECOVERY_STAGE_EXPIRE_S);
  // The check before the release must still lie inside the 6 hours; with the line above this pins
  // the release to the first check that may make it.
  EXPECT_LT(start_of(release - 1) - start_of(4), SCAN_RECOVERY_STAGE_EXPIRE_S);
  EXPECT_TRUE(logged_at_check(release, "Scan-Recovery-Stufe nach 6 Stunden freigegeben"));
  EXPECT_EQ(table[release], "up restart up");
  // One interval has passed since the restart: 21600 - 605 = 20995 s, or 5.8 hours.
  EXPECT_TRUE(logged_at_check(5, "Scan-Stall besteht fort; Radio-Reset und NetworkManager-Neustart bereits "
                                 "ausgefuehrt, erneute Freigabe in ca. 5.8 Stunden"));
  EXPECT_TRUE(logged_at_check(2, "gezielter Reconnect scheiterte an AP/SSID-Nichtgefunden bzw. Association-Timeout "
                                 "(association_fail_counter=2)"));
  EXPECT_TRUE(logged_at_check(2, "Scan-Stall-Reconnect nicht erfolgreich (ap_not_found); harte Recovery-Schwelle "
                                 "noch nicht erreicht (scan_stall_counter=4/6)"));
  EXPECT_EQ(count_logged("System-Neustart wird ausgelöst"), 0);
}

TEST_F(NetworkWatchdog, AWatchdogRebootWithinSixHoursIsSuppressed) {
  root.write(watchdog_marker, "1\nfrueher\n");
  set_age(watchdog_marker, 3600);
  EXPECT_EQ(run({.checks = 9, .state = always(out::associated_without_address),
                 .confirmation = always(out::device_missing)}),
            std::nullopt);
  EXPECT_TRUE(logged_at_check(9, std::string("Reboot unterdrueckt: allgemeine 6-Stunden-Sperre aktiv, Grund=") +
                                     local_reason));
  // A suppressed reboot leaves the marker alone; rewriting it would push the end of the lock
  // further out with each try.
  EXPECT_EQ(root.read(watchdog_marker), "1\nfrueher\n");
}

TEST_F(NetworkWatchdog, AMarkerFromAfterTheClockCountsFromTheThreadsStart) {
  // Written before a restart whose clock has not been synchronised yet.
  root.write(watchdog_marker, "1\nfrueher\n");
  set_age(watchdog_marker, -86400);
  const std::optional<int> code = run({.checks = 45, .state = always(out::associated_without_address),
                                       .confirmation = always(out::device_missing)});
  EXPECT_EQ(code, 0);
  const std::vector<int> suppressed = checks_logging("Reboot unterdrueckt: allgemeine 6-Stunden-Sperre aktiv");
  ASSERT_FALSE(suppressed.empty());
  const std::vector<std::string> table = repairs();
  // The thread ends with its reboot, so the number of checks run is also the check that rebooted.
  // The 45 are an upper bound.
  const int rebooted = checks_run();
  EXPECT_THAT(table.back(), HasSubstr("reboot"));
  EXPECT_GE(start_of(rebooted), NETWORK_WATCHDOG_REBOOT_MIN_INTERVAL_S);
  EXPECT_LT(start_of(suppressed.back()), NETWORK_WATCHDOG_REBOOT_MIN_INTERVAL_S);
}

// A reboot without its marker would leave nothing to hold back the next one, so check 9 must stay
// up. The obstacle goes at check 10, and the next restart stage, at check 15, reboots.
TEST_F(NetworkWatchdog, AMarkerThatCannotBeWrittenKeepsTheDeviceUpUntilTheNextTry) {
  // A directory in the marker's place, from long ago, and the new marker's rename refused.
  std::filesystem::create_directories(root.path(watchdog_marker) + "/x");
  // Two days old, so that the six-hour lock has run out and cannot be the reason for staying up.
  set_age(watchdog_marker, 2 * 86400);
  root.fs().fail_rename_to(root.path(watchdog_marker), EIO);
  const auto clear_at_10 = [this](int check) {
    if (check == 10) {
      root.fs().fail_rename_to(root.path(watchdog_marker), 0);
      // remove_all, because the folder is not empty and a plain remove would fail on it.
      std::filesystem::remove_all(root.path(watchdog_marker));
    }
  };
  const std::optional<int> code = run({.checks = 15, .state = always(out::associated_without_address),
                                       .confirmation = always(out::device_missing), .at_check_start = clear_at_10});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(checks_run(), 15);
  EXPECT_TRUE(logged_at_check(9, "Reboot-Sperrmarker konnten nicht vollstaendig atomar geschrieben werden: "));
  EXPECT_TRUE(logged_at_check(9, "Reboot unterdrueckt: erforderliche persistente Sperrmarker konnten nicht "
                                 "vollstaendig gespeichert werden"));
  EXPECT_THAT(repairs()[8], Not(HasSubstr("reboot")));
  EXPECT_THAT(repairs()[14], HasSubstr("reboot"));
}

TEST_F(NetworkWatchdog, TheRebootRecordsItsReasonThenMailsTheOwnerWithoutThePassphrase) {
  EXPECT_EQ(run({.checks = 9, .state = always(out::associated_without_address),
                 .confirmation = always(out::device_missing)}),
            0);
  const std::string reason =
      std::string("Neustart zur Fehlerbehebung: lokaler WLAN-Defekt nicht wiederherstellbar (") + local_reason + ")";
  EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat"), reason + "\n");
  EXPECT_THAT(bootlog(), HasSubstr(reason));
  // Nine failed checks give wifi_problem_counter=9, while device_missing_counter stays 0 although
  // the confirmation probe finds the device missing.
  const std::string fault =
      std::string("WLAN-Verbindung auf wlan0 konnte trotz Eskalation nicht wiederhergestellt werden. Es wurde ein "
                  "lokaler WLAN-Defekt bestaetigt (Grund=") +
      local_reason +
      ") (SSID=\"Zuhause\", device_missing_counter=0, association_fail_counter=0, scan_stall_counter=0, "
      "wifi_problem_counter=9). Ein System-Neustart wird ausgelöst.";
  EXPECT_TRUE(logged_at_check(9, fault));
  EXPECT_LT(logged_at("letzte Eskalationsstufe erreicht -> System-Neustart wird ausgelöst"), logged_at(fault));

  // The own address matches the settings, so no mail about a new address joins this one. The
  // ASSERT also guards the index below.
  ASSERT_EQ(root.queued_mails().size(), 1u);
  const testing::MimeMessage mail = testing::parse_mime(root.read("/var/www/html/" + root.queued_mails()[0]));
  EXPECT_THAT(testing::decode_encoded_words(mail.header("Subject")), HasSubstr("Systemfehler - lokaler WLAN-Defekt"));
  std::string html;
  for (const testing::MimePart& part : mail.parts) {
    html += part.content;
  }
  EXPECT_THAT(html, HasSubstr("<B>Systemfehler - WLAN-Verbindung nicht wiederherstellbar</B><br><br>\n"
                              "<table border=\"0\" cellspacing=\"1\" cellpadding=\"1\">\n"
                              "<tr><td>Ger&auml;t:</td><td align=\"right\">Keller</td></tr>\n"
                              "<tr><td>Standort:</td><td align=\"right\">Haus</td></tr>\n"
                              "<tr><td>Schnittstelle:</td><td align=\"right\">wlan0</td></tr>\n"
                              "<tr><td>SSID:</td><td align=\"right\">Zuhause</td></tr>\n"));
  EXPECT_THAT(html, HasSubstr("<tr><td>Ma&szlig;nahme:</td><td align=\"right\">System-Neustart wurde "
                              "ausgel&ouml;st</td></tr>\n"));
  for (const std::string& text : {html, verbose(), bootlog(), root.read(watchdog_marker)}) {
    EXPECT_THAT(text, Not(HasSubstr("Geheimnis-4711")));
  }
}

TEST_F(NetworkWatchdog, AMailThatCannotBeQueuedStillReboots) {
  // A card that takes no new file where the queue's temporary file goes.
  root.fs().fail_opens_of(root.path("/var/www/html/email.0001.tmp"), ENOSPC, 100);
  EXPECT_EQ(run({.checks = 9, .state = always(out::associated_without_address),
                 .confirmation = always(out::device_missing)}),
            0);
  // No queue entry came about and the device reboots all the same: the mail is a report and not a
  // condition.
  EXPECT_FALSE(root.exists("/var/www/html/email.0001"));
  EXPECT_THAT(repairs()[8], HasSubstr("reboot"));
}

// Half an hour takes three intervals, 3 x 605 = 1815 s, so an interface seen from check 1 frees
// the marker at check 4. Gone at check 2, it counts from check 3 and frees it at check 6. A failed
// deletion is tried again one check later.
TEST_F(NetworkWatchdog, TheInterfaceMarkerGoesOnceTheInterfaceHasStayedForHalfAnHour) {
  struct Case {
    const char* name;
    std::vector<int> missing_at;
    std::vector<int> rm_fails_at;
    int deleted_at;
  };
  int current = 0;
  std::optional<int> deleted_at;
  for (const Case& c : {Case{"present from the first check", {}, {}, 4},
                        Case{"gone once in between", {2}, {}, 6},
                        Case{"the first deletion fails", {}, {4}, 5}}) {
    SCOPED_TRACE(c.name);
    root.write(interface_marker, "1\n" + std::string(interface_reason) + "\n");
    deleted_at.reset();
    const auto state = [&c](int check) {
      return std::count(c.missing_at.begin(), c.missing_at.end(), check) ? out::device_missing : out::usable;
    };
    // Returning nullopt leaves the call to the fixture's handler, which still has to count and
    // answer the checks. The `rm` of this marker fails in the checks that the case names.
    root.runner().on_call([&](const Call& call) -> std::optional<Reply> {
      const std::vector<std::string> args = call.args();
      const bool on_marker = call.program() == "rm" && !args.empty() && args.back() == root.path(interface_marker);
      if (on_marker && std::count(c.rm_fails_at.begin(), c.rm_fails_at.end(), current)) {
        // No error text comes with the exit code, hence the "unbekannter Fehler" in the log.
        return Reply{.rc = 1};
      }
      return std::nullopt;
    });
    run({.checks = 7, .state = state, .at_check_start = [&](int check) {
           current = check;
           // A marker found gone at the start of a check was deleted during the one before. That
           // is why 7 checks are run: a deletion at check 6 shows at the start of check 7.
           if (!deleted_at && !root.exists(interface_marker)) {
             deleted_at = check - 1;
           }
         }});
    EXPECT_EQ(deleted_at, c.deleted_at);
    EXPECT_TRUE(logged_at_check(c.deleted_at, "WLAN-Interface seit 30 Minuten stabil erkannt; Interface-One-Shot "
                                              "fuer eine spaetere neue Stoerung freigegeben"));
    for (int check : c.missing_at) {
      EXPECT_TRUE(logged_at_check(check, "WLAN-Interface waehrend der 30-Minuten-Stabilitaetspruefung erneut "
                                         "verschwunden; Stabilitaetszeit wird zurueckgesetzt"));
    }
    for (int check : c.rm_fails_at) {
      EXPECT_TRUE(logged_at_check(check, "Interface-One-Shot konnte nach stabiler Erholung nicht geloescht werden: "
                                         "unbekannter Fehler"));
    }
    wlan_down = false;
  }
}

TEST_F(NetworkWatchdog, ClearingTheRunFlagEndsThePauseAtOnce) {
  ausfuehrung_hauptprogramm = true;
  const double start = now();
  auto body = in_background("netzwerk_watchdog_thread", [] { netzwerk_watchdog_thread(); });
  sleep(100);
  ausfuehrung_hauptprogramm = false;
  finish(*body);
  // The flag falls well inside the first interval; the exact 100 s demand that the pause ends with
  // the flag and not with the interval.
  EXPECT_DOUBLE_EQ(body->returned_at - start, 100.0);
  EXPECT_TRUE(root.runner().calls().empty());
  EXPECT_FALSE(netzwerk_watchdog_thread_running.load());
}

TEST_F(NetworkWatchdog, WithoutAnInterfaceTheThreadEndsAtOnce) {
  wlan_interface.set("");
  // With the flag up, the thread has no other reason to end than the missing interface.
  ausfuehrung_hauptprogramm = true;
  netzwerk_watchdog_thread();
  EXPECT_TRUE(logged("keine WLAN-Schnittstelle gesetzt"));
  EXPECT_FALSE(netzwerk_watchdog_thread_running.load());
  ausfuehrung_hauptprogramm = false;
}

}  // namespace
}  // namespace damvex
