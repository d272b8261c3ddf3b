#include "network/ntp_configuration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/minute_scheduler.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/panel/operator_panel.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempRoot;

TEST(NtpConfiguration, FirstAnsweringCandidateIsChosen) {
  struct Case {
    const char* name;
    std::string server, gateway, fallback;
    std::vector<std::string> answering;
    std::vector<std::string> asked;
    const char* chosen;
  };
  const Case cases[] = {
      {"the setting answers", "ntp.example.org", "192.168.0.1", "de.pool.ntp.org",
       {"ntp.example.org", "192.168.0.1"}, {"ntp.example.org"}, "ntp.example.org"},
      {"then the gateway", "ntp.example.org", "192.168.0.1", "de.pool.ntp.org",
       {"192.168.0.1", "de.pool.ntp.org"}, {"ntp.example.org", "192.168.0.1"}, "192.168.0.1"},
      {"then the default", "ntp.example.org", "192.168.0.1", "de.pool.ntp.org",
       {"de.pool.ntp.org"}, {"ntp.example.org", "192.168.0.1", "de.pool.ntp.org"}, "de.pool.ntp.org"},
      {"empty and unusable ones are skipped", "  ", "!!", "de.pool.ntp.org", {"de.pool.ntp.org"},
       {"de.pool.ntp.org"}, "de.pool.ntp.org"},
      {"a name is cleaned before it is asked", " NTP.Example.org:123 ", "", "", {"ntp.example.org"},
       {"ntp.example.org"}, "ntp.example.org"},
      {"none answers", "ntp.example.org", "192.168.0.1", "de.pool.ntp.org", {},
       {"ntp.example.org", "192.168.0.1", "de.pool.ntp.org"}, "localhost"},
      {"the internal clock", "localhost", "192.168.0.1", "de.pool.ntp.org", {"192.168.0.1"}, {}, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.runner().on_call([&](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
      if (call.program() != "ntpdate") {
        return std::nullopt;
      }
      const bool answers = std::find(c.answering.begin(), c.answering.end(), call.args().back()) != c.answering.end();
      return FakeProcesses::Reply{.rc = answers ? 0 : 1};
    });

    const NtpSyncResult r = configure_ntp_with_fallbacks(c.server, c.gateway, c.fallback);

    EXPECT_EQ(r.chosen_server, c.chosen);
    EXPECT_EQ(r.success, std::string(c.chosen) != "localhost");
    std::vector<std::string> asked;
    for (const auto& call : root.runner().calls_of("ntpdate")) {
      ASSERT_EQ(call.args().size(), 2u);
      EXPECT_EQ(call.args()[0], "-q");
      asked.push_back(call.args()[1]);
    }
    EXPECT_EQ(asked, c.asked);
    const std::string boot = root.read("/var/www/html/bootlog.log");
    if (r.success) {
      EXPECT_THAT(boot, HasSubstr(std::string("aktiver NTP-Server: ") + c.chosen));
    } else {
      EXPECT_EQ(r.reason, "Kein NTP-Server funktional, NTP deaktiviert (nur interne Uhr).");
    }
    // The system's time service stays as it is.
    EXPECT_TRUE(root.runner().calls_of("timedatectl").empty());
  }
}

TEST(NtpConfiguration, TimeQueryToolAndWarnings) {
  struct Case {
    const char* name;
    std::vector<std::string> missing;
    const char* tool;  // empty: none asked
  };
  const Case cases[] = {
      {"ntpdate first", {}, "ntpdate"},
      {"sntp without ntpdate", {"ntpdate"}, "sntp"},
      {"neither", {"ntpdate", "sntp"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    for (const std::string& program : c.missing) {
      root.runner().set_missing(program);
    }
    root.runner().on("ntpdate", {.rc = 1});
    root.runner().on("sntp", {.rc = 1});
    const NtpSyncResult r = configure_ntp_with_fallbacks("ntp.example.org", "", "");
    EXPECT_EQ(r.chosen_server, "localhost");
    const std::string tool = c.tool;
    EXPECT_EQ(root.runner().calls_of("ntpdate").size(), tool == "ntpdate" ? 1u : 0u);
    EXPECT_EQ(root.runner().calls_of("sntp").size(), tool == "sntp" ? 1u : 0u);
    const std::string boot = root.read("/var/www/html/bootlog.log");
    EXPECT_THAT(boot, HasSubstr("Abfrage NTP-Server als Zeitserver fehlgeschlagen."));
    EXPECT_THAT(boot, HasSubstr("Umstellung der Zeitquelle auf interne Uhr."));
  }

  TempRoot root;
  configure_ntp_with_fallbacks("localhost", "192.168.0.1", "de.pool.ntp.org");
  EXPECT_THAT(root.read("/var/www/html/bootlog.log"),
              HasSubstr("Es wird die interne Zeitquelle genutzt. Bitte manuell abgleichen."));
  EXPECT_THAT(root.read("/var/www/html/bootlog.log"), Not(HasSubstr("fehlgeschlagen")));
}

// The WLAN LED is lit while candidates are asked; during the start-up the status LED's boot flags
// say how far the time set-up came.
TEST(NtpConfiguration, LedsWhileItWorks) {
  struct Case {
    const char* name;
    bool starting;
    std::string server;
    bool answers;
    int flags;
  };
  const Case cases[] = {
      {"start-up, a server answers", true, "ntp.example.org", true, LED_STATUS_BOOT_WIFI | LED_STATUS_BOOT_NTP},
      {"start-up, none answers", true, "ntp.example.org", false, LED_STATUS_BOOT_WIFI},
      {"start-up, internal clock", true, "localhost", false, 0},
      {"run time", false, "ntp.example.org", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.gpio().setup_output(wlanactivity_gpio, Level::low);
    programmstart = c.starting;
    ledwatchdog_status = 0;
    std::vector<std::optional<Level>> led_while_asked;
    root.runner().on_call([&](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
      if (call.program() != "ntpdate") {
        return std::nullopt;
      }
      led_while_asked.push_back(root.gpio().level(wlanactivity_gpio));
      return FakeProcesses::Reply{.rc = c.answers ? 0 : 1};
    });

    configure_ntp_with_fallbacks(c.server, "", "");

    EXPECT_EQ(ledwatchdog_status.load(), c.flags);
    for (const std::optional<Level>& level : led_while_asked) {
      EXPECT_EQ(level, Level::high);
    }
    EXPECT_EQ(root.gpio().level(wlanactivity_gpio), Level::low);
  }
}

}  // namespace
}  // namespace damvex
