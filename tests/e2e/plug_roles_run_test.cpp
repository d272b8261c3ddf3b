// The plugs' groups in the whole program: at every change of the plug lists each plug takes its
// new group's wanted state at once (a dehumidifier plug follows the relay, a dew-point plug the
// dew-point alarm, a plug in no group is off), a plug off for its PIN reset comes back, and plug
// mode that a plug search puts in force outlasts a settings read and a power cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
// Named, not anonymous: the unity build joins this file with the other runs' files.
namespace plug_roles_run {

constexpr const char* plug_a = "C0:5A:00:00:00:01";
constexpr const char* plug_b = "C0:5A:00:00:00:02";
constexpr const char* sim_plug_pin = "5938";
// How long a plug may stand against its group's rule after a change of its group or of the relay.
constexpr double follow_limit_s = 60.0;

enum class Group { none, tp, standard };
using PlugSet = std::map<std::string, Group>;  // by address

// The plug page's configuration of `set`; `reset` gets the action "PIN reset".
std::string plug_page(const PlugSet& set, const std::string& reset = "") {
  const auto list = [&](Group group) {
    std::string out;
    for (const auto& [address, g] : set) {
      if (g != group) {
        continue;
      }
      out += std::string(out.empty() ? "" : ", ") + R"({"address": ")" + address + R"(", "pin": ")" + sim_plug_pin +
             R"(", "name": "Voltcraft", "action": ")" + (address == reset ? "PIN reset" : "") + R"("})";
    }
    return "[" + out + "]";
  };
  return R"({"active_tp": )" + list(Group::tp) + R"(, "active": )" + list(Group::standard) +
         R"(, "passive": )" + list(Group::none) + R"(, "nocommunication": []})";
}

// A plug page saved at `at` ("HH:MM", the command 5 s later).
struct RoleChange {
  std::string at;
  PlugSet set;
};

// The options that place each change's configuration and command; the files go below /sim-input/.
std::vector<std::string> change_options(const TempRoot& root, const std::vector<RoleChange>& changes) {
  std::vector<std::string> options;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string file = "/sim-input/plugs-" + std::to_string(i) + ".json";
    root.write(file, plug_page(changes[i].set));
    options.insert(options.end(), {"--web-file", changes[i].at + " damvex_sem6000_json_webconfig.dat=" + root.path(file),
                                   "--action", changes[i].at + ":05 ble_config_apply"});
  }
  return options;
}

// Walks the trace: whether each plug stood in its group's wanted state (a dehumidifier plug as the
// relay pin, a dew-point plug as `alarm`, a plug in no group off) from `from` to the stop. The
// groups are `groups` until the first configuration command, then each of `sets` from its command
// on. A plug may stand against its rule for `follow_limit_s` after a change of its wanted state or
// after a configuration command (a PIN reset switches its plug off). The longest such time is
// `worst_s`; every longer one is a line of `faults`.
struct FollowResult {
  double worst_s = 0.0;
  std::vector<std::string> faults;
};
FollowResult follow_of(const SimRun& run, PlugSet groups, bool alarm, double from,
                       const std::vector<PlugSet>& sets = {}) {
  struct Event {
    double t;
    enum { pin, plug, command } kind;
    std::string plug_address;
    bool on = false;
  };
  std::vector<Event> events;
  for (const std::string& line : run.events("gpio 8 ")) {
    events.push_back({trace_time(line), Event::pin, "", trace_event(line) == "gpio 8 high"});
  }
  for (const std::string& line : run.events("plug ")) {
    const std::string event = trace_event(line);
    events.push_back({trace_time(line), Event::plug, event.substr(5, 17), event.ends_with(" on")});
  }
  for (const std::string& line : run.events("action ")) {
    if (line.ends_with(" ble_config_apply") || line.ends_with(" ble_device_search")) {
      events.push_back({trace_time(line), Event::command, ""});
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
  const double end = run.first("sigterm").value_or(events.empty() ? from : events.back().t);

  bool pin = false;
  std::map<std::string, bool> actual;
  std::map<std::string, double> grace_from;  // the last change of the plug's wanted state, or command
  std::map<std::string, std::optional<double>> against_since;
  const auto wanted = [&](const std::string& plug) {
    const auto it = groups.find(plug);
    const Group g = it == groups.end() ? Group::none : it->second;
    return g == Group::standard ? pin : g == Group::tp && alarm;
  };
  FollowResult result;
  const auto judge = [&](const std::string& plug, double t) {
    const std::optional<double> since = against_since[plug];
    against_since[plug].reset();
    if (!since || t <= from) {
      return;
    }
    const double lasted = t - std::max({grace_from[plug], *since, from});
    const double after_change = t - std::max(grace_from[plug], from);
    result.worst_s = std::max(result.worst_s, after_change);
    if (after_change > follow_limit_s) {
      result.faults.push_back(plug + (actual[plug] ? " on" : " off") + " against its group's rule for " +
                              std::to_string(lasted) + " s, until t=" + std::to_string(t));
    }
  };
  std::size_t next_set = 0;
  for (const Event& e : events) {
    if (e.t > end) {
      break;
    }
    std::map<std::string, bool> before;
    for (const auto& entry : groups) {
      before[entry.first] = wanted(entry.first);
    }
    if (e.kind == Event::pin) {
      pin = e.on;
    } else if (e.kind == Event::plug) {
      actual[e.plug_address] = e.on;
      groups.try_emplace(e.plug_address, Group::none);
    } else if (next_set < sets.size()) {
      groups = sets[next_set++];
    }
    for (const auto& entry : groups) {
      const std::string& plug = entry.first;
      const bool against = actual[plug] != wanted(plug);
      if (!against) {
        judge(plug, e.t);
      }
      // The grace begins after the judgement of what stood before this moment.
      if (e.kind == Event::command || (before.contains(plug) && before[plug] != wanted(plug))) {
        grace_from[plug] = e.t;
      }
      if (against && !against_since[plug]) {
        against_since[plug] = e.t;
      }
    }
  }
  for (const auto& entry : groups) {
    judge(entry.first, end);
  }
  return result;
}

struct RoleRun {
  const char* name;
  std::vector<std::string> weather;  // the room, the timetable, the settings
  const char* start;
  int minutes;
  bool alarm;  // the dew-point alarm stands the whole run
  std::vector<RoleChange> changes;
  int restart_minutes = 4;
  const char* restart_start = nullptr;
};

const PlugSet both_standard{{plug_a, Group::standard}, {plug_b, Group::standard}};
const PlugSet b_tp{{plug_a, Group::standard}, {plug_b, Group::tp}};
const PlugSet a_tp{{plug_a, Group::tp}, {plug_b, Group::standard}};
const PlugSet b_standard_a_passive{{plug_a, Group::none}, {plug_b, Group::standard}};

// Two plugs, both dehumidifier plugs at the start, and the plug page's changes of their groups
// while the relay and the dew-point alarm stand as each run has them; then a restart on the same
// device, whose start keeps the groups of the last change.
TEST(PlugRolesRun, EveryRoleChangeLeavesEachPlugInItsGroupsWantedState) {
  std::string timetable = "var sheetData = [\n";
  for (int day = 0; day < 7; ++day) {
    std::string row;
    for (int slot = 0; slot < 48; ++slot) {
      row += std::string(slot == 0 ? "" : ", ") + (slot == 20 ? "1" : "0");  // 10:00 to 10:30
    }
    timetable += std::string(day == 0 ? "" : ",\n") + "[" + row + "]";
  }
  timetable += "\n];\n";
  const std::vector<std::string> cold_and_damp{"--humidity", "95", "--temperature", "5"};
  const std::vector<RoleRun> runs = {
      {"B to the dew-point group, relay on, no alarm", {"--humidity", "70"}, "2026-06-10 09:14:50", 12, false,
       {{"09:20", b_tp}}},
      {"the same at 10:22, the timetable ends at 10:30, and a swap in its off period",
       {"--humidity", "50", "--seed", "schaltzeit.js=<timetable>"}, "2026-06-10 10:15:50", 19, false,
       {{"10:22", b_tp}, {"10:31", a_tp}}, 4, "2026-06-10 10:40:50"},
      {"the same, then the minimum dew point's pause, and a swap inside it",
       {"--humidity", "70", "--setting", "minimaler_taupunkt=12.0"}, "2026-06-10 09:14:50", 14, false,
       {{"09:20", b_tp}, {"09:25", a_tp}}},
      {"B back to the dehumidifier plugs, A passive, relay off during an alarm", cold_and_damp, "2026-06-10 09:14:50",
       10, true, {{"09:16", b_tp}, {"09:20", b_standard_a_passive}}},
      {"B to the dew-point group during an alarm, relay off", cold_and_damp, "2026-06-10 09:14:50", 10, true,
       {{"09:20", b_tp}}},
      {"two plugs swap their groups, relay on, no alarm", {"--humidity", "70"}, "2026-06-10 09:14:50", 10, false,
       {{"09:16", b_tp}, {"09:20", a_tp}}},
      {"a swap during a device fault (full tank), and its end",
       {"--humidity", "70", "--tank-full-at", "09:18", "--tank-emptied-at", "09:36"}, "2026-06-10 09:14:50", 28, false,
       {{"09:16", b_tp}, {"09:30", a_tp}}},
  };
  for (const RoleRun& r : runs) {
    SCOPED_TRACE(r.name);
    TempRoot root;
    root.write("/sim-input/schaltzeit.js", timetable);
    std::vector<std::string> weather;
    for (std::string option : r.weather) {
      if (const std::size_t at = option.find("<timetable>"); at != std::string::npos) {
        option.replace(at, 11, root.path("/sim-input/schaltzeit.js"));
      }
      weather.push_back(option);
    }
    std::vector<std::string> options{"--start", r.start, "--plugs", "2", "--minutes", std::to_string(r.minutes)};
    options.insert(options.end(), weather.begin(), weather.end());
    const std::vector<std::string> placed = change_options(root, r.changes);
    options.insert(options.end(), placed.begin(), placed.end());
    const SimRun run = run_simulator(root.dir(), options);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    std::vector<PlugSet> sets;
    for (const RoleChange& change : r.changes) {
      sets.push_back(change.set);
    }
    const std::optional<double> first_change = run.first("action ");
    ASSERT_TRUE(first_change) << run.out;
    EXPECT_EQ(run.events("action ").size(), r.changes.size());
    const FollowResult follow = follow_of(run, both_standard, r.alarm, *first_change, sets);
    EXPECT_TRUE(follow.faults.empty()) << ::testing::PrintToString(follow.faults);
    EXPECT_LT(follow.worst_s, follow_limit_s);

    // The start keeps the groups, and each plug follows its group from the start on.
    const PlugSet& last = r.changes.back().set;
    const auto count = [&](Group g) {
      return std::count_if(last.begin(), last.end(), [g](const auto& entry) { return entry.second == g; });
    };
    root.write("/var/www/html/bootlog.log", "");
    std::vector<std::string> again{"--start", r.restart_start != nullptr ? r.restart_start : "2026-06-10 11:00:50",
                                   "--plugs", "2", "--minutes", std::to_string(r.restart_minutes)};
    again.insert(again.end(), weather.begin(), weather.end());
    const SimRun restart = run_simulator(root.dir(), again);
    ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
    const std::string status = "BLE Startstatus: Standard " + std::to_string(count(Group::standard)) + "/" +
                               std::to_string(count(Group::standard)) + " verfuegbar, Taupunktzusatz " +
                               std::to_string(count(Group::tp)) + "/" + std::to_string(count(Group::tp)) + " verfuegbar";
    EXPECT_NE(root.read("/var/www/html/bootlog.log").find(status), std::string::npos)
        << root.read("/var/www/html/bootlog.log");
    const std::vector<std::string> minutes = restart.events("minute ");
    ASSERT_FALSE(minutes.empty()) << restart.out;
    const FollowResult after_start = follow_of(restart, last, r.alarm, trace_time(minutes.front()));
    EXPECT_TRUE(after_start.faults.empty()) << ::testing::PrintToString(after_start.faults);
  }
}

// No minute while the relay is on counts 0 W, and nothing took the plug's 0 W for a fault or an
// emptied tank.
void expect_no_false_fault(const TempRoot& root, const SimRun& run) {
  for (const std::string& line : run.events("minute ")) {
    if (line.find(" relay=on ") != std::string::npos) {
      EXPECT_EQ(line.find(" P=0 "), std::string::npos) << line;
    }
    EXPECT_EQ(line.find(" led=fault"), std::string::npos) << line;
  }
  for (const std::string& name : root.queued_mails()) {
    EXPECT_EQ(root.read("/var/www/html/" + name).find("Subject: =?iso-8859-1?Q?Ger=E4test=F6rung?="),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(root.read("/var/www/html/verbose.log").find("geleerter Wassertank erkannt"), std::string::npos);
}

// A PIN reset from the plug page that fails, the plug refusing the new PIN or the reset itself:
// the plug was switched off for it and stays in its group, so it is back in its group's wanted
// state within a minute, and its 0 W while it was off counts nowhere. The next start keeps it in
// its group and measures it.
TEST(PlugRolesRun, APlugWhosePinResetFailsFollowsItsGroupAgain) {
  struct Case {
    const char* name;
    int plugs;
    const char* refuses;  // --plug-refuses
    PlugSet set;
    const char* reset;
    std::vector<std::string> weather;
    bool alarm;
    const char* line;  // the verbose line of the failure
  };
  const std::vector<Case> cases = {
      {"the Standard plug refuses the new PIN, relay on", 1, "1=pin", {{plug_a, Group::standard}}, plug_a,
       {"--humidity", "70"}, false, "Setzen neuer PIN fuer C0:5A:00:00:00:01 fehlgeschlagen"},
      {"the Standard plug refuses the reset, relay on", 1, "1=reset", {{plug_a, Group::standard}}, plug_a,
       {"--humidity", "70"}, false, "Reset auf Werks-PIN fuer C0:5A:00:00:00:01 fehlgeschlagen"},
      {"the dew-point plug refuses the reset during an alarm", 2, "2=reset", b_tp, plug_b,
       {"--humidity", "95", "--temperature", "5"}, true, "Reset auf Werks-PIN fuer C0:5A:00:00:00:02 fehlgeschlagen"},
      {"the dew-point plug refuses the new PIN during an alarm", 2, "2=pin", b_tp, plug_b,
       {"--humidity", "95", "--temperature", "5"}, true, "Setzen neuer PIN fuer C0:5A:00:00:00:02 fehlgeschlagen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.write("/sim-input/groups.json", plug_page(c.set));
    root.write("/sim-input/reset.json", plug_page(c.set, c.reset));
    std::vector<std::string> options{"--start", "2026-06-10 09:14:50", "--plugs", std::to_string(c.plugs),
                                     "--plug-refuses", c.refuses, "--minutes", "12"};
    options.insert(options.end(), c.weather.begin(), c.weather.end());
    options.insert(options.end(),
                   {"--web-file", "09:16 damvex_sem6000_json_webconfig.dat=" + root.path("/sim-input/groups.json"),
                    "--action", "09:16:05 ble_config_apply", "--web-file",
                    "09:20 damvex_sem6000_json_webconfig.dat=" + root.path("/sim-input/reset.json"), "--action",
                    "09:20:05 ble_config_apply"});
    options = with_mail_account(options);
    options.insert(options.end(), {"--", "-verbose"});
    const SimRun run = run_simulator(root.dir(), options);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(root.read("/var/www/html/verbose.log").find(c.line), std::string::npos);

    const std::vector<std::string> commands = run.events("action ");
    ASSERT_EQ(commands.size(), 2U) << run.out;
    const FollowResult follow = follow_of(run, c.set, c.alarm, trace_time(commands[1]), {c.set});
    EXPECT_TRUE(follow.faults.empty()) << ::testing::PrintToString(follow.faults);
    bool off_for_reset = false;
    for (const std::string& line : run.events(std::string("plug ") + c.reset + " off")) {
      off_for_reset = off_for_reset || trace_time(line) > trace_time(commands[1]);
    }
    EXPECT_TRUE(off_for_reset) << "the plug was not off for its reset";
    expect_no_false_fault(root, run);

    root.write("/var/www/html/bootlog.log", "");
    std::vector<std::string> again{"--start", "2026-06-10 10:00:50", "--plugs", std::to_string(c.plugs), "--minutes",
                                   "4"};
    again.insert(again.end(), c.weather.begin(), c.weather.end());
    const SimRun restart = run_simulator(root.dir(), again);
    ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
    EXPECT_NE(root.read("/var/www/html/bootlog.log").find(c.plugs == 1 ? "Standard 1/1 verfuegbar, Taupunktzusatz 0/0"
                                                                       : "Standard 1/1 verfuegbar, Taupunktzusatz 1/1"),
              std::string::npos)
        << root.read("/var/www/html/bootlog.log");
    const std::vector<std::string> minutes = restart.events("minute ");
    ASSERT_FALSE(minutes.empty()) << restart.out;
    const FollowResult after_start = follow_of(restart, c.set, c.alarm, trace_time(minutes.front()));
    EXPECT_TRUE(after_start.faults.empty()) << ::testing::PrintToString(after_start.faults);
  }
}

// A device on a fixed 175 W whose plug search makes a plug its Standard plug: plug mode is in
// force from then on and in the settings file, so a settings read ten minutes later (the settings
// page's save, which sends back what the file holds, or a reload of the file alone) keeps it
// without asking for a restart, and after a power cut the start is in plug mode again.
TEST(PlugRolesRun, PlugModeThatAPlugSearchPutsInForceOutlastsASettingsReadAndAPowerCut) {
  struct Case {
    const char* name;
    std::vector<std::string> edit;
  };
  const std::vector<Case> cases = {
      {"the settings page's save", {"--web-setting", "standort_html=Keller"}},
      {"a reload of the file alone", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.write("/sim-input/passive.json", plug_page({{plug_a, Group::none}}));
    std::vector<std::string> options{"--start", "2026-06-10 09:14:50", "--plugs", "1", "--setting",
                                     "leistungsaufnahme_entfeuchter_watt=175", "--seed",
                                     "damvex_sem6000_json.dat=" + root.path("/sim-input/passive.json"), "--humidity",
                                     "70", "--action", "09:20:05 ble_device_search", "--action",
                                     "09:30:05 config_reload", "--kill-at", "09:34:20"};
    options.insert(options.end(), c.edit.begin(), c.edit.end());
    options.insert(options.end(), {"--", "-verbose"});
    const SimRun run = run_simulator(root.dir(), options);
    ASSERT_EQ(run.exit_code, -9) << run.out << run.err;

    const std::optional<double> search = run.first("action action_sim_0001.json ble_device_search");
    const std::optional<double> reload = run.first("action action_sim_0002.json config_reload");
    ASSERT_TRUE(search && reload) << run.out;
    bool fixed_before = false;
    int plug_mode_after_reload = 0;
    for (const std::string& line : run.events("minute ")) {
      const double t = trace_time(line);
      fixed_before = fixed_before || (t < *search && line.find(" P=175 ") != std::string::npos);
      // The reload rebuilds the day's switching table, which switches the relay off for a minute;
      // the plug's first sample after it comes in the minute after.
      if (t > *reload + 120.0 && line.find(" relay=on ") != std::string::npos) {
        EXPECT_NE(line.find(" P=192 "), std::string::npos) << line;
        EXPECT_NE(line.find(" plugW=192"), std::string::npos) << line;
        ++plug_mode_after_reload;
      }
    }
    EXPECT_TRUE(fixed_before) << run.out;
    EXPECT_GE(plug_mode_after_reload, 2) << run.out;
    const std::string bootlog = root.read("/var/www/html/bootlog.log");
    EXPECT_EQ(bootlog.find("Bluetoothkonfiguration"), std::string::npos) << bootlog;
    EXPECT_EQ(root.read("/var/www/html/aktualwerte.dat").find("Neustart f&uuml;r Aktualisierung"), std::string::npos);
    const auto saved_watt = [&root] {
      return parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"][config_key(11)]["Wert"];
    };
    EXPECT_EQ(saved_watt(), "6000");
    if (!c.edit.empty()) {
      EXPECT_EQ(parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"][config_key(2)]["Wert"],
                "Keller");
    }

    root.write("/var/www/html/bootlog.log", "");
    const SimRun restart =
        run_simulator(root.dir(), {"--start", "2026-06-10 09:40:50", "--plugs", "1", "--humidity", "70", "--minutes", "4"});
    ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
    EXPECT_NE(root.read("/var/www/html/bootlog.log").find("BLE Startstatus: Standard 1/1 verfuegbar"), std::string::npos)
        << root.read("/var/www/html/bootlog.log");
    int polled = 0;
    for (const std::string& line : restart.events("minute ")) {
      polled += line.find(" P=192 ") != std::string::npos && line.find(" plugW=192") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(polled, 2) << restart.out;
    EXPECT_EQ(saved_watt(), "6000");
  }
}

}  // namespace plug_roles_run
}  // namespace damvex::testing
