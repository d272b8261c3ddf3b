/*
 * Drives the Wi-Fi reconnect steps against scripted processes and checks their result, the
 * commands they issue, the pauses between them and the log. Targeted activation of candidate
 * profiles is the core. The soft reconnect, the radio reset and the NetworkManager restart all end
 * in it, so its results reappear in theirs. Commands and log lines pile up over a whole test, so a
 * test that runs several steps counts from a mark taken before, or looks at the last entry.
 */
#include "network/wlan_repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "network/wlan_fixture.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using testing::WlanTest;

const FakeProcesses::Reply succeeded{};
// Shares rc 4 with the refused reply below, so only the text can tell an absent network from any
// other failed activation.
const FakeProcesses::Reply not_found{
    .err = "Error: Connection activation failed: The Wi-Fi network could not be found.\n", .rc = 4};
// One second more than the 45 s allowed to an activation, so the runner ends the call and the step
// sees rc 124.
const FakeProcesses::Reply timed_out{.takes_s = 46};
const FakeProcesses::Reply refused{.err = "Error: Connection activation failed: Secrets were required.\n", .rc = 4};

class WlanRepair : public WlanTest {
 protected:
  // Only the candidate list is filled. The rest of the record keeps its defaults, so a step's
  // outcome here depends on these names and their order.
  static WifiStateRecord with_candidates(std::vector<std::string> names) {
    WifiStateRecord r;
    r.reconnect_candidates = std::move(names);
    return r;
  }

  // `nmcli connection up` answers its attempts in this order.
  void activations(std::vector<FakeProcesses::Reply> replies) {
    // The position sits behind a shared pointer because the lambda is not mutable; copies of the
    // callable also go on counting together.
    auto next = std::make_shared<std::size_t>(0);
    on_call([next, replies = std::move(replies)](const Call& call) -> std::optional<Reply> {
      const std::vector<std::string> args = call.args();
      // The size is checked before args[0] and args[1] are read. A call that doesn't match, or one
      // after the last reply, returns nullopt and leaves the position alone, so a spent script no
      // longer answers anything.
      if (call.program() != "nmcli" || args.size() < 2 || args[0] != "connection" || args[1] != "up" ||
          *next >= replies.size()) {
        return std::nullopt;
      }
      return replies[(*next)++];
    });
  }

  // Covers every activation since the test began, in call order, not just those of the latest
  // step.
  std::vector<std::string> activated() const {
    std::vector<std::string> out;
    for (const std::string& c : commands()) {
      if (c.starts_with("nmcli connection up")) {
        out.push_back(c);
      }
    }
    return out;
  }
};

TEST_F(WlanRepair, TheMostTellingFailureOfAllAttemptsIsReported) {
  struct Case {
    const char* name;
    std::vector<FakeProcesses::Reply> replies;
    ReconnectAttemptResult result;
    std::size_t attempts;
  };
  // The telling text arrives on stdout while stderr is empty, so a classification that reads
  // stderr alone would miss it.
  const FakeProcesses::Reply ap_in_output{.out = "Error: ssid-not-found\n", .rc = 10};
  // Here nmcli itself returns 124. The code alone would mean a time-out, but the text makes it an
  // absent network.
  const FakeProcesses::Reply slow_association{.err = "Error: Association took too long.\n", .rc = 124};
  // An absent network outranks a time-out, and a time-out outranks a plain failure, wherever in
  // the sequence they occur. The return code follows another rule: it is the last attempt's.
  // Time-out, failure, failure therefore gives association_timeout with rc 4, not 124. Each row
  // has as many replies as expected attempts, so no reply is left over for the next row.
  const Case cases[] = {
      {"not found, time-out, success",
       {not_found, timed_out, succeeded},
       {true, "", false, "Profil \"Gast\" aktiviert", 0},
       3},
      {"not found, time-out, failure",
       {not_found, timed_out, refused},
       {false, "ap_not_found", true, "kein Profil erfolgreich aktiviert", 4},
       3},
      {"time-out, failure, failure",
       {timed_out, refused, refused},
       {false, "association_timeout", false, "kein Profil erfolgreich aktiviert", 4},
       3},
      {"three failures",
       {refused, refused, refused},
       {false, "activation_failed", false, "kein Profil erfolgreich aktiviert", 4},
       3},
      {"failure, failure, time-out",
       {refused, refused, timed_out},
       {false, "association_timeout", false, "kein Profil erfolgreich aktiviert", 124},
       3},
      {"the network named in the output",
       {refused, refused, ap_in_output},
       {false, "ap_not_found", true, "kein Profil erfolgreich aktiviert", 10},
       3},
      {"a time-out whose text names an absent network",
       {refused, refused, slow_association},
       {false, "ap_not_found", true, "kein Profil erfolgreich aktiviert", 124},
       3},
      {"the first comes up", {succeeded}, {true, "", false, "Profil \"Zuhause\" aktiviert", 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    activations(c.replies);
    // Earlier rows have already left activations behind, so only the difference belongs to this
    // one.
    const std::size_t before = activated().size();
    // Candidates are tried in list order until one succeeds. The first row needs all three and
    // reports "Gast"; the last row stops at "Zuhause" after one.
    EXPECT_EQ(try_targeted_reconnect("wlan0", with_candidates({"Zuhause", "uuid", "Gast"})), c.result);
    EXPECT_EQ(activated().size() - before, c.attempts);
  }
  // The first three activations come from the first row, the one that runs through all candidates
  // with the last succeeding.
  const std::vector<std::string> all = activated();
  EXPECT_THAT(std::vector<std::string>(all.begin(), all.begin() + 3),
              ElementsAre("nmcli connection up id Zuhause ifname wlan0", "nmcli connection up id uuid ifname wlan0",
                          "nmcli connection up id Gast ifname wlan0"));
  // This is the limit that makes the 46 s reply count as a time-out.
  EXPECT_EQ(root.runner().calls_of("nmcli").back().timeout_s, 45.0);
  EXPECT_TRUE(logged("try_targeted_reconnect(): versuche nmcli connection up \"uuid\" ifname wlan0"));
  EXPECT_TRUE(
      logged("try_targeted_reconnect(): AP/SSID für Profil \"Zuhause\" aktuell nicht auffindbar oder "
             "Association-Timeout"));
  // The scripted stderr ends in a newline that the log line lacks: output is trimmed before it is
  // logged.
  EXPECT_TRUE(
      logged("try_targeted_reconnect(): nmcli connection up \"Zuhause\" ifname wlan0 fehlgeschlagen: rc=4, "
             "stderr=Error: Connection activation failed: The Wi-Fi network could not be found., stdout="));
  EXPECT_TRUE(logged("try_targeted_reconnect(): Profil \"Gast\" auf wlan0 erfolgreich aktiviert"));
}

TEST_F(WlanRepair, ARescanAndThreeSecondsComeBeforeTheFirstAttempt) {
  activations({succeeded});
  try_targeted_reconnect("wlan0", with_candidates({"Zuhause"}));
  EXPECT_THAT(commands(),
              ElementsAre("nmcli device wifi rescan ifname wlan0", "nmcli connection up id Zuhause ifname wlan0"));
  // Two commands have one gap: the 3 s that the rescan gets before the first profile is tried.
  EXPECT_THAT(gaps(), ElementsAre(3.0));

  activations({succeeded});
  // The false argument leaves out the rescan. Two commands ran before, so a total of three means
  // that only the activation was added.
  try_targeted_reconnect("wlan0", with_candidates({"Zuhause"}), false);
  EXPECT_EQ(commands().back(), "nmcli connection up id Zuhause ifname wlan0");
  EXPECT_EQ(commands().size(), 3U);

  // A failed rescan is logged and the attempts go on.
  answer({"device", "wifi", "rescan"}, {.err = "Error: Scanning not allowed while unavailable.\n", .rc = 1});
  activations({succeeded});
  EXPECT_TRUE(try_soft_reconnect("wlan0", with_candidates({"Zuhause"})).success);
  EXPECT_TRUE(logged("try_soft_reconnect(): beginne gezielten Reconnect auf wlan0"));
  EXPECT_TRUE(
      logged("trigger_wifi_rescan(): nmcli device wifi rescan ifname wlan0 fehlgeschlagen: rc=1, "
             "stderr=Error: Scanning not allowed while unavailable., stdout="));
}

TEST_F(WlanRepair, WithoutCandidatesNoProfileIsTried) {
  const ReconnectAttemptResult none{false, "no_candidates", false, "keine Profilkandidaten", 0};
  EXPECT_EQ(try_soft_reconnect("wlan0", WifiStateRecord{}), none);
  // The empty list is noticed before the rescan, so not even that command is sent.
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(logged("try_targeted_reconnect(): keine Profilkandidaten für wlan0 verfügbar"));

  // The radio reset and the restart still do their own part.
  answer({"radio"}, {});
  answer({"restart"}, {}, "systemctl");
  EXPECT_EQ(try_hard_reset("wlan0", WifiStateRecord{}), none);
  EXPECT_EQ(try_restart_networkmanager("wlan0", WifiStateRecord{}), none);
  // Three commands in total: neither step goes on to a rescan or an activation once it finds no
  // candidates.
  EXPECT_THAT(commands(),
              ElementsAre("nmcli radio wifi off", "nmcli radio wifi on", "systemctl restart NetworkManager"));
}

TEST_F(WlanRepair, TheRadioResetSwitchesOffAndOnThenReconnects) {
  answer({"radio"}, {});
  activations({succeeded});
  const ReconnectAttemptResult r = try_hard_reset("wlan0", with_candidates({"Zuhause"}));
  EXPECT_EQ(r, (ReconnectAttemptResult{true, "", false, "Profil \"Zuhause\" aktiviert", 0}));
  EXPECT_THAT(commands(),
              ElementsAre("nmcli radio wifi off", "nmcli radio wifi on", "nmcli device wifi rescan ifname wlan0",
                          "nmcli connection up id Zuhause ifname wlan0"));
  // 15 s after switching off, 8 s after switching on, then the usual 3 s after the rescan.
  EXPECT_THAT(gaps(), ElementsAre(15.0, 8.0, 3.0));
  EXPECT_EQ(root.runner().calls_of("nmcli")[0].timeout_s, 30.0);
  EXPECT_EQ(root.runner().calls_of("nmcli")[1].timeout_s, 30.0);
  EXPECT_TRUE(logged("try_hard_reset(): beginne radio off/on für wlan0"));
  EXPECT_TRUE(logged("try_hard_reset(): WLAN-Radio für wlan0 aus/ein geschaltet, prüfe nun Reconnect"));
  EXPECT_TRUE(logged("try_hard_reset(): Reconnect nach Radio-Reset erfolgreich"));

  // The radio commands still succeed, so the failure comes from the activation, and the reset
  // passes its kind on unchanged.
  activations({refused});
  EXPECT_EQ(try_hard_reset("wlan0", with_candidates({"Zuhause"})).failure_kind, "activation_failed");
  EXPECT_TRUE(logged("try_hard_reset(): Reconnect nach Radio-Reset nicht erfolgreich"));
}

TEST_F(WlanRepair, AFailedRadioOrRestartCommandEndsTheStep) {
  struct Case {
    const char* name;
    // Both steps share this signature, so one loop can run either.
    ReconnectAttemptResult (*step)(const std::string&, const WifiStateRecord&);
    std::vector<std::string> args;
    FakeProcesses::Reply reply;
    std::string program;
    std::vector<std::string> ran;
    ReconnectAttemptResult result;
    const char* line;
  };
  // The time-outs overrun their limits by one second, 31 s against 30 s and 61 s against 60 s.
  // Both give rc 124 and a kind of their own, while other failures keep the command's return code.
  const Case cases[] = {
      {"radio off fails",
       try_hard_reset,
       {"radio", "wifi", "off"},
       {.err = "Error: not authorized\n", .rc = 1},
       "nmcli",
       {"nmcli radio wifi off"},
       {false, "radio_command_failed", false, "radio off fehlgeschlagen", 1},
       "try_hard_reset(): nmcli radio wifi off fehlgeschlagen: rc=1, stderr=Error: not authorized, stdout="},
      {"radio on times out",
       try_hard_reset,
       {"radio", "wifi", "on"},
       {.takes_s = 31},
       "nmcli",
       {"nmcli radio wifi off", "nmcli radio wifi on"},
       {false, "radio_command_timeout", false, "radio on fehlgeschlagen", 124},
       "try_hard_reset(): nmcli radio wifi on fehlgeschlagen: rc=124, stderr=TIMEOUT after 30s, stdout="},
      {"restart fails",
       try_restart_networkmanager,
       {"restart", "NetworkManager"},
       {.out = "x\n", .err = "Failed to restart NetworkManager.service: Unit not found.\n", .rc = 5},
       "systemctl",
       {"systemctl restart NetworkManager"},
       {false, "nm_restart_failed", false, "NetworkManager-Neustart fehlgeschlagen", 5},
       "try_restart_networkmanager(): systemctl restart NetworkManager fehlgeschlagen: rc=5, "
       "stderr=Failed to restart NetworkManager.service: Unit not found., stdout=x"},
      {"restart times out",
       try_restart_networkmanager,
       {"restart", "NetworkManager"},
       {.takes_s = 61},
       "systemctl",
       {"systemctl restart NetworkManager"},
       {false, "nm_restart_timeout", false, "NetworkManager-Neustart fehlgeschlagen", 124},
       "try_restart_networkmanager(): systemctl restart NetworkManager fehlgeschlagen: rc=124, "
       "stderr=TIMEOUT after 60s, stdout="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Renewed in each pass because a later answer wins over an earlier one: it covers the failing
    // "radio off" of the first row, which the second row needs to succeed. The row's own answer
    // must therefore come after it.
    answer({"radio"}, {});
    answer(c.args, c.reply, c.program);
    const std::size_t before = commands().size();
    EXPECT_EQ(c.step("wlan0", with_candidates({"Zuhause"})), c.result);
    const std::vector<std::string> ran = commands();
    // Compares just the commands of this row. A candidate is on offer, so the missing rescan and
    // activation show that the step stopped at the failed command.
    EXPECT_EQ(std::vector<std::string>(ran.begin() + static_cast<long>(before), ran.end()), c.ran);
    EXPECT_TRUE(logged(c.line));
  }
}

TEST_F(WlanRepair, TheNetworkManagerRestartWaitsTwentySecondsThenReconnects) {
  answer({"restart", "NetworkManager"}, {}, "systemctl");
  activations({not_found});
  const ReconnectAttemptResult r = try_restart_networkmanager("wlan0", with_candidates({"Zuhause"}));
  EXPECT_EQ(r, (ReconnectAttemptResult{false, "ap_not_found", true, "kein Profil erfolgreich aktiviert", 4}));
  EXPECT_THAT(commands(), ElementsAre("systemctl restart NetworkManager", "nmcli device wifi rescan ifname wlan0",
                                      "nmcli connection up id Zuhause ifname wlan0"));
  // 20 s for the restarted service, then the 3 s that follow the rescan.
  EXPECT_THAT(gaps(), ElementsAre(20.0, 3.0));
  EXPECT_EQ(root.runner().calls_of("systemctl")[0].timeout_s, 60.0);
  EXPECT_TRUE(logged("try_restart_networkmanager(): beginne systemctl restart NetworkManager"));
  EXPECT_TRUE(logged("try_restart_networkmanager(): NetworkManager neu gestartet"));
  EXPECT_TRUE(logged("try_restart_networkmanager(): Reconnect nach NetworkManager-Neustart nicht erfolgreich"));

  activations({succeeded});
  EXPECT_TRUE(try_restart_networkmanager("wlan0", with_candidates({"Zuhause"})).success);
  EXPECT_TRUE(logged("try_restart_networkmanager(): Reconnect nach NetworkManager-Neustart erfolgreich"));
}

TEST_F(WlanRepair, AProbedNameReachesNmcliUnescaped) {
  expect_ssid("my:net");
  script(wlan_tool_outputs::scan_stall);
  device_show("GENERAL.STATE:30 (disconnected)\nGENERAL.CONNECTION:Gast\\:2\n");
  // nmcli's terse output separates fields by colons and escapes a colon inside a value. The row
  // therefore holds a blank, "my:net" and 70, not four fields.
  answer({"-t", "-f", "IN-USE,SSID,SIGNAL"}, {.out = " :my\\:net:70\n"});
  const WifiStateRecord r = get_nmcli_wifi_state("wlan0", "Gast:2", false);
  // Refusing the first candidate forces the second, so both the connection name and the scanned
  // SSID are seen on a command line.
  activations({refused, succeeded});
  EXPECT_TRUE(try_targeted_reconnect("wlan0", r, false).success);
  EXPECT_THAT(activated(),
              ElementsAre("nmcli connection up id Gast:2 ifname wlan0", "nmcli connection up id my:net ifname wlan0"));
}

TEST(WlanRepairTexts, TheAccessPointIsMissingByItsTexts) {
  struct Case {
    const char* error;
    const char* output;
    bool not_found;
  };
  // Case does not matter, and either text is enough. An association that took too long counts as
  // an absent network, but the runner's own time-out message does not, which keeps
  // association_timeout a separate kind.
  const Case cases[] = {
      {"Error: The WI-FI NETWORK could not be found.", "", true},
      {"", "activation failed: SSID-NOT-FOUND", true},
      {"Error: Connection activation failed: (7) Association took too long.", "", true},
      {"Error: Connection activation failed: Secrets were required.", "", false},
      {"TIMEOUT after 45s", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ap_not_found_error(c.error, c.output), c.not_found) << c.error << c.output;
  }
}

}  // namespace
}  // namespace damvex
