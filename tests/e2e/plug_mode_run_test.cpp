// Plug mode in the whole program: a simulated SEM6000 plug switches and measures the
// dehumidifier, from the start-up's plug check to the stop's switch-off.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

constexpr const char* sim_plug = "C0:5A:00:00:00:01";
constexpr const char* sim_plug_pin = "5938";

TEST(PlugModeRun, OnePlugSwitchesAndMeasuresTheDehumidifier) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--plugs", "1", "--minutes", "5", "--humidity", "65"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::optional<double> relay_high = run.first("gpio 8 high");
  const std::optional<double> plug_on = run.first(std::string("plug ") + sim_plug + " on");
  const std::optional<double> sigterm = run.first("sigterm");
  ASSERT_TRUE(relay_high && plug_on && sigterm) << run.out;
  EXPECT_GE(*plug_on, *relay_high);
  bool off_after_stop = false;
  for (const std::string& line : run.events(std::string("plug ") + sim_plug + " off")) {
    off_after_stop = off_after_stop || trace_time(line) >= *sigterm;
  }
  EXPECT_TRUE(off_after_stop) << "the stop did not switch the plug off";

  // The polled watts, and the same watts in the day file's power column.
  bool polled = false;
  bool recorded = false;
  for (const std::string& line : run.events("minute ")) {
    polled = polled || line.find(" plugW=192") != std::string::npos;
    recorded = recorded || line.find(" P=192 ") != std::string::npos;
  }
  EXPECT_TRUE(polled) << run.out;
  EXPECT_TRUE(recorded) << run.out;
  EXPECT_NE(root.read("/var/www/html/bootlog.log").find("BLE Startstatus: Standard 1/1 verfuegbar"), std::string::npos)
      << root.read("/var/www/html/bootlog.log");

  // The PIN stands in the device file only.
  for (const std::string& line : run.trace) {
    EXPECT_EQ(line.find(sim_plug_pin), std::string::npos) << line;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.dir())) {
    // A link leads out of what the controller wrote (the simulated process's exe is the simulator's binary).
    // The simulator keeps its plugs' PINs for the next run in a folder of its own.
    if (entry.is_symlink() || !entry.is_regular_file() || entry.path().filename() == "damvex_sem6000_json.dat" ||
        entry.path().parent_path().filename() == "sim-state") {
      continue;
    }
    const std::string text = root.read("/" + std::filesystem::relative(entry.path(), root.dir()).string());
    EXPECT_EQ(text.find(sim_plug_pin), std::string::npos) << entry.path();
  }
}

// The owner removes the last plug on the plug page and types 175 W on the settings page: that is
// the power from then on, and the next start switches the dehumidifier on the relay.
TEST(PlugModeRun, ThePowerTheOwnerSetsAfterTheLastPlugStaysForTheNextStart) {
  TempRoot root;
  root.write("/sim-input/webconfig.json", std::string(R"({"active_tp": [], "active": [{"address": ")") + sim_plug +
                                              R"(", "pin": "", "name": "Voltcraft", "action": "entfernen"}],
    "passive": [], "nocommunication": []})");
  const SimRun first = run_simulator(
      root.dir(), event_run({"--plugs", "1", "--minutes", "4", "--humidity", "50", "--web-file",
                             "09:16:20 damvex_sem6000_json_webconfig.dat=" + root.path("/sim-input/webconfig.json"),
                             "--action", "09:16:30 ble_config_apply", "--web-setting",
                             "leistungsaufnahme_entfeuchter_watt=175", "--action", "09:17:30 config_reload", "--",
                             "-verbose"}));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_FALSE(root.exists("/var/www/html/damvex_sem6000_json.dat"));
  const nlohmann::ordered_json stored = parse_json(root.read("/var/www/html/damvex_config_json.dat"));
  EXPECT_EQ(stored["config"][config_key(11)]["Wert"], "175");

  root.write("/var/www/html/bootlog.log", "");
  const SimRun second =
      run_simulator(root.dir(), event_run({"--minutes", "3", "--humidity", "75", "--power-meter", "fixed"}));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(root.read("/var/www/html/bootlog.log").find("Raummonitor"), std::string::npos)
      << root.read("/var/www/html/bootlog.log");
  // The lamp test, then the dehumidifier.
  EXPECT_GE(second.events("gpio 8 high").size(), 2U) << second.out;
}

// The owner removes the only plug; later a settings read takes the 6000 that the settings file
// keeps for plug mode, from the settings page (which sends back what the file holds, here with
// another change) or from the file alone. The device goes on at the plugs' 175 W without asking
// for a restart, and the file keeps plug mode for the next start.
TEST(PlugModeRun, ASettingsReadAfterTheLastPlugKeepsTheHeldPower) {
  struct Case {
    const char* name;
    std::vector<std::string> edit;
  };
  const std::vector<Case> cases = {
      {"the page's edit of the location", {"--web-setting", "standort_html=Dachboden"}},
      {"a reload of the file alone", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.write("/sim-input/webconfig.json", std::string(R"({"active_tp": [], "active": [{"address": ")") + sim_plug +
                                                R"(", "pin": "", "name": "Voltcraft", "action": "entfernen"}],
      "passive": [], "nocommunication": []})");
    std::vector<std::string> options{"--plugs", "1", "--minutes", "6", "--humidity", "70", "--web-file",
                                     "09:16:20 damvex_sem6000_json_webconfig.dat=" + root.path("/sim-input/webconfig.json"),
                                     "--action", "09:16:30 ble_config_apply", "--action", "09:18:05 config_reload"};
    options.insert(options.end(), c.edit.begin(), c.edit.end());
    const SimRun run = run_simulator(root.dir(), event_run(options));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    // The reload builds the day's switching table again; the next minute pass decides on the relay.
    int after_reload = 0;
    for (const std::string& line : run.events("minute ")) {
      if (minute_after_nine(line) >= 17 && line.find(" relay=on ") != std::string::npos) {
        EXPECT_NE(line.find(" P=175 "), std::string::npos) << line;
        after_reload += minute_after_nine(line) >= 19 ? 1 : 0;
      }
    }
    EXPECT_GE(after_reload, 2) << run.out;
    const std::string bootlog = root.read("/var/www/html/bootlog.log");
    EXPECT_EQ(bootlog.find("Bluetoothkonfiguration"), std::string::npos) << bootlog;
    EXPECT_EQ(root.read("/var/www/html/aktualwerte.dat").find("Neustart f&uuml;r Aktualisierung"),
              std::string::npos);
    const nlohmann::ordered_json stored = parse_json(root.read("/var/www/html/damvex_config_json.dat"));
    EXPECT_EQ(stored["config"][config_key(11)]["Wert"], "6000");
    if (!c.edit.empty()) {
      EXPECT_EQ(stored["config"][config_key(2)]["Wert"], "Dachboden");
    }
  }
}

// Two Standard plugs while the relay stays on: the plug page makes the second passive, and ten
// minutes later swaps the roles. The plug that takes the role is switched on at once, and its
// power counts only once it is on: no minute at 0 W, no fault, no emptied tank.
TEST(PlugModeRun, APlugThatTakesTheStandardRoleWhileTheRelayIsOnIsSwitchedOn) {
  constexpr const char* plug_b = "C0:5A:00:00:00:02";
  TempRoot root;
  const auto plug_page = [&](const char* standard, const char* passive) {
    const auto entry = [](const char* address) {
      return std::string(R"({"address": ")") + address + R"(", "pin": ")" + sim_plug_pin +
             R"(", "name": "Voltcraft", "action": ""})";
    };
    return std::string(R"({"active_tp": [], "active": [)") + entry(standard) + R"(], "passive": [)" +
           entry(passive) + R"(], "nocommunication": []})";
  };
  root.write("/sim-input/b-passive.json", plug_page(sim_plug, plug_b));
  root.write("/sim-input/swapped.json", plug_page(plug_b, sim_plug));
  std::vector<std::string> options{
      "--plugs", "2", "--minutes", "38", "--humidity", "70", "--web-file",
      "09:20 damvex_sem6000_json_webconfig.dat=" + root.path("/sim-input/b-passive.json"), "--action",
      "09:20:05 ble_config_apply", "--web-file",
      "09:33 damvex_sem6000_json_webconfig.dat=" + root.path("/sim-input/swapped.json"), "--action",
      "09:33:05 ble_config_apply"};
  // A mail account, so that the mail engine keeps the queue (offline, it sends nothing).
  for (const char* entry : {"email_empfaenger=owner@example.org", "email_sender=device@example.org",
                            "email_smtp_server=smtp.example.org", "email_sender_user=device",
                            "email_sender_password=geheim1"}) {
    options.push_back("--setting");
    options.push_back(entry);
  }
  options.insert(options.end(), {"--", "-verbose"});
  const SimRun run = run_simulator(root.dir(), event_run(options));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::optional<double> swap = run.first("action action_sim_0002.json ble_config_apply");
  ASSERT_TRUE(swap) << run.out;
  std::optional<double> b_on;
  for (const std::string& line : run.events(std::string("plug ") + plug_b + " on")) {
    if (trace_time(line) >= *swap && !b_on) {
      b_on = trace_time(line);
    }
  }
  EXPECT_TRUE(b_on && *b_on - *swap < 60.0) << "the new Standard plug came on "
                                             << (b_on ? std::to_string(*b_on - *swap) + " s after the swap" : "never");

  for (const std::string& line : run.events("minute ")) {
    EXPECT_NE(line.find(" relay=on "), std::string::npos) << line;
    EXPECT_EQ(line.find(" P=0 "), std::string::npos) << line;
    EXPECT_EQ(line.find(" led=fault"), std::string::npos) << line;
  }
  for (const std::string& name : root.queued_mails()) {
    EXPECT_EQ(root.read("/var/www/html/" + name).find("Subject: =?iso-8859-1?Q?Ger=E4test=F6rung?="),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(root.read("/var/www/html/verbose.log").find("geleerter Wassertank erkannt"), std::string::npos);
}

}  // namespace
}  // namespace damvex::testing
