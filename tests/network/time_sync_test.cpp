/*
 * Runs the hourly clock check against a fake SNTP server whose lead over the fake clock is chosen
 * by the test. The check asks the configured server, compares its answer with the internal clock
 * and calls timedatectl set-time when they are too far apart; results are read from the recorded
 * calls and from the boot and verbose logs. The fake set-time does not move the clock, so a test
 * sets the time itself. One test follows the way back from the internal-clock fallback to the
 * owner's server.
 */
#include "network/time_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "controller/panel/operator_panel.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "network/ntp_configuration.hpp"
#include "support/sntp_test_server.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempRoot;
using testing::sntp_answer;

// A server `ahead_s` ahead of the fake clock; the check runs on the test's thread.
class HourlyCheck : public ::testing::Test {
 protected:
  // Settings and the fallback flag are globals, so the server name set here and the flag are put
  // back in the destructor.
  HourlyCheck() {
    root.gpio().setup_output(wlanactivity_gpio, Level::low);
    change_settings([](Settings& s) { s.ntp_server_ip = "ntp.example.org"; });
    root.runner().on("timedatectl", {"set-time"}, {});
    root.clock().set_local("2024-03-05 12:00:00");
  }
  ~HourlyCheck() override {
    ntp_internal_clock_fallback = false;
    change_settings([](Settings& s) { s.ntp_server_ip = ntp_server_ip_default; });
  }

  // The first failures_first requests get an error: with 9, requests 1 to 9 fail and the tenth is
  // answered. The counter is not reset by a further call, which matters only when failures are
  // asked for.
  void server_ahead(double ahead_s, int failures_first = 0) {
    root.fake().datagram.on("ntp.example.org", [this, ahead_s, failures_first](const FakeDatagram::Request&) {
      if (asked++ < failures_first) {
        return FakeDatagram::Reply{.error = "Network is unreachable"};
      }
      // Read when the request comes, not when the server is set up. The lead thus stays the same
      // although the pauses between attempts move the clock on.
      const double now = std::chrono::duration<double>(root.clock().wall().time_since_epoch()).count();
      return FakeDatagram::Reply{.bytes = sntp_answer(now + ahead_s, now + ahead_s)};
    });
  }
  std::vector<std::vector<std::string>> set_time_calls() {
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : root.runner().calls_of("timedatectl")) {
      calls.push_back(call.args());
    }
    return calls;
  }
  std::string boot() { return root.read("/var/www/html/bootlog.log"); }
  std::string verbose() { return root.read("/var/www/html/verbose.log"); }

  TempRoot root;
  int asked = 0;
};

// One second is within the tolerance: the check reports the clock as synchronous, calls no
// timedatectl and leaves the activity output low.
TEST_F(HourlyCheck, SmallDeviationIsLeftAlone) {
  server_ahead(1.0);
  ntp_checksync_thread();
  EXPECT_THAT(verbose(), HasSubstr("interne Uhr ist mit NTP-Zeit synchron"));
  EXPECT_TRUE(set_time_calls().empty());
  EXPECT_EQ(root.gpio().level(wlanactivity_gpio), Level::low);
}

TEST_F(HourlyCheck, LargerDeviationSetsTheServerTime) {
  struct Case {
    const char* name;
    const char* now;
    double ahead_s;
    const char* value;
    const char* deviation;
  };
  // Month and day are passed without leading zeros, and the deviation is logged without its sign,
  // so -3 seconds also reads 3. The last row crosses the end of a month: 30 November plus 86400
  // seconds is 1 December.
  const Case cases[] = {
      {"3 s", "2024-03-05 12:00:00", 3.0, "2024-3-5 12:00:03", "3"},
      {"3 s behind", "2024-03-05 12:00:00", -3.0, "2024-3-5 11:59:57", "3"},
      {"one day", "2024-11-30 23:00:00", 86400.0, "2024-12-1 23:00:00", "86400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls of the row before would otherwise count against the single set-time expected here.
    root.runner().clear_calls();
    root.clock().set_local(c.now);
    server_ahead(c.ahead_s);
    ntp_checksync_thread();
    EXPECT_THAT(set_time_calls(), ElementsAre(ElementsAre("set-time", c.value)));
    EXPECT_THAT(boot(), HasSubstr(std::string("interne Uhr mit NTP-Zeit synchronisiert (Abweichung: ") + c.deviation +
                                  " Sekunden)"));
  }
}

// The deviation is taken in Unix seconds: neither the change to summer time between the two
// readings nor the autumn hour that the local clock shows twice is a deviation.
TEST_F(HourlyCheck, ChangesOfSummerTimeAreNoDeviation) {
  struct Case {
    const char* name;
    WallTime now;
    double ahead_s;
  };
  // In the first row the local readings are 01:59:59 and 03:00:00, which looks like 3601 seconds
  // but is one. In the last row the reading falls from 02:59:59 to 02:00:00, again one second
  // apart. The two rows at 02:30 are the same local time, 3600 seconds apart.
  const Case cases[] = {
      {"01:59:59 before summer time", WallTime{std::chrono::seconds{1711846799}}, 1.0},  // server at 03:00:00
      {"first 02:30 of the autumn night", WallTime{std::chrono::seconds{1729989000}}, 0.0},
      {"second 02:30 of the autumn night", WallTime{std::chrono::seconds{1729992600}}, 0.0},
      {"02:59:59 summer time, server at the second 02:00:00", WallTime{std::chrono::seconds{1729990799}}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied so that the line found below was written by this row.
    root.write("/var/www/html/verbose.log", "");
    root.clock().set_wall(c.now);
    server_ahead(c.ahead_s);
    ntp_checksync_thread();
    EXPECT_THAT(verbose(), HasSubstr("interne Uhr ist mit NTP-Zeit synchron"));
    EXPECT_TRUE(set_time_calls().empty());
    EXPECT_THAT(boot(), Not(HasSubstr("Abweichung")));
  }
}

// When timedatectl refuses, its exit code and error text go to the boot log, and the line that
// claims a synchronised clock must not appear.
TEST_F(HourlyCheck, RefusedSetTimeIsReported) {
  root.runner().on("timedatectl", {"set-time"}, {.err = "Failed to set time: Automatic time synchronization is enabled", .rc = 1});
  server_ahead(10.0);
  ntp_checksync_thread();
  EXPECT_THAT(boot(), HasSubstr("Zeit konnte nicht gesetzt werden (rc=1): Failed to set time: Automatic time "
                                "synchronization is enabled"));
  EXPECT_THAT(boot(), Not(HasSubstr("Abweichung")));
}

// Ten attempts have nine pauses between them, and 45 seconds in all makes 5 seconds each. The
// answer to the last attempt is still used: the 5 seconds of lead lead to one set-time.
TEST_F(HourlyCheck, TenthAttemptAfterNinePauses) {
  server_ahead(5.0, 9);
  const double start = root.clock().monotonic();
  ntp_checksync_thread();
  EXPECT_EQ(asked, 10);
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, 45.0);
  EXPECT_EQ(set_time_calls().size(), 1u);
}

TEST_F(HourlyCheck, NoValidAnswer) {
  // An SNTP message has 48 bytes; with 47 the answer is rejected and counts like none, so the
  // check uses up its ten attempts.
  root.fake().datagram.answer("ntp.example.org", sntp_answer(0, 1.7e9).substr(0, 47));
  ntp_checksync_thread();
  EXPECT_EQ(root.fake().datagram.requests().size(), 10u);
  EXPECT_THAT(verbose(), HasSubstr("vom NTP-Server konnten keine gueltigen Zeitdaten empfangen werden"));
  EXPECT_TRUE(set_time_calls().empty());
}

// A start without any answering server kept the owner's setting and runs on the internal clock:
// the check asks that server, and once it answers network time is set up for it again, with the
// settings saved and a boot-log line.
TEST_F(HourlyCheck, AfterARunOnTheInternalClockTheOwnersServerIsBackOnceItAnswers) {
  ntp_internal_clock_fallback = true;
  // No reply is set up for the server yet. The flag has to survive this, or later checks would no
  // longer know that the owner's server is to be brought back.
  ntp_checksync_thread();  // still no answer
  EXPECT_THAT(verbose(), HasSubstr("vom NTP-Server konnten keine gueltigen Zeitdaten empfangen werden"));
  EXPECT_THAT(boot(), Not(HasSubstr("pruefe NTP-Server")));
  EXPECT_TRUE(ntp_internal_clock_fallback.load());

  // The set-up for it: no timesyncd, ntpd without a unit, ntpdate without an answer.
  root.runner().on("systemctl", {.err = "No files found", .rc = 1});
  root.runner().on("timedatectl", {"set-ntp"}, {});
  root.runner().on("ntpdate", {.rc = 1});
  server_ahead(0.0);
  ntp_checksync_thread();
  EXPECT_FALSE(ntp_internal_clock_fallback.load());
  EXPECT_THAT(boot(), HasSubstr("aktiver NTP-Server: ntp.example.org"));
  EXPECT_THAT(boot(), HasSubstr("Zeitserver wieder erreichbar: die interne Uhr wird durch den Zeitserver "
                                "'ntp.example.org' abgeloest"));
  EXPECT_EQ(settings()->ntp_server_ip, "ntp.example.org");
  const nlohmann::ordered_json saved = parse_json(root.read("/var/www/html/damvex_config_json.dat"));
  // Read from the file instead of from memory, since the owner's server has to outlast a restart.
  EXPECT_EQ(saved["config"][config_key(7)]["Wert"], "ntp.example.org");
  // The server does not deviate, so the clock must not be set by hand. Other timedatectl calls,
  // such as set-ntp, are allowed.
  for (const std::vector<std::string>& call : set_time_calls()) {
    EXPECT_NE(testing::first_of(call), "set-time");
  }
}

// The name localhost selects the internal clock: the check returns before it sends a request or
// starts a command.
TEST_F(HourlyCheck, InternalClockIsLeftAlone) {
  change_settings([](Settings& s) { s.ntp_server_ip = "localhost"; });
  ntp_checksync_thread();
  EXPECT_TRUE(root.fake().datagram.requests().empty());
  EXPECT_TRUE(root.runner().calls().empty());
}

}  // namespace
}  // namespace damvex
