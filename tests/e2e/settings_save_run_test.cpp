// Settings saves while the whole program runs: a save rebuilds the switching table, but the relay
// and the plugs stay as they are until the next minute pass decides, and a pause that the save
// ended is no quick re-switch that would lengthen the on-run setting.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "support/checked.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

constexpr const char* start = "2026-06-10 09:59:50";
constexpr double start_trace_time = 1000.0;  // the trace's time stamp of the start

// The trace's time stamp of a time of day of the start day ("10:20:05").
double trace_time_of(const std::string& hh_mm_ss) {
  const int h = std::stoi(hh_mm_ss.substr(0, 2));
  const int m = std::stoi(hh_mm_ss.substr(3, 2));
  const int s = std::stoi(hh_mm_ss.substr(6, 2));
  return start_trace_time + 10.0 + (h - 10) * 3600.0 + m * 60.0 + s;
}

struct Settings {
  std::string on_run;  // the on-run length at the maximum humidity
  std::string pause;   // the pause after the minimum values
};

Settings stored_settings(const TempRoot& root) {
  const nlohmann::ordered_json stored = parse_json(root.read("/var/www/html/damvex_config_json.dat"));
  return {stored["config"][config_key(15)]["Wert"].get<std::string>(),
          stored["config"][config_key(17)]["Wert"].get<std::string>()};
}

// The relay's edges and the plugs' orders of a run, in order.
std::vector<std::string> switching(const SimRun& run) {
  std::vector<std::string> out;
  for (const std::string& line : run.trace) {
    const std::string event = trace_event(line);
    if (event.starts_with("gpio 8 ") || event.starts_with("plug ")) {
      out.push_back(line);
    }
  }
  return out;
}

// Each save: nothing switches from the save to the next full minute, where the next pass begins.
void expect_nothing_switched_until_the_next_pass(const SimRun& run, const std::vector<std::string>& saves) {
  for (const std::string& at : saves) {
    const double saved = trace_time_of(at);
    const double next_pass = saved - static_cast<double>(std::stoi(at.substr(6, 2))) + 60.0;
    for (const std::string& line : switching(run)) {
      EXPECT_FALSE(trace_time(line) >= saved && trace_time(line) < next_pass) << "save at " << at << ": " << line;
    }
  }
}

// The lines of the verbose log that report a lengthened on-run, with their time stamps.
std::vector<std::string> lengthened(const TempRoot& root) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(root.read("/var/www/html/verbose.log"))) {
    if (line.find("Einschaltdauer um 20 Minuten") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

SimRun seven_hours_at_75(const TempRoot& root, const std::vector<std::string>& saves) {
  std::vector<std::string> options{"--start", start, "--humidity", "75", "--minutes", "420"};
  for (const std::string& at : saves) {
    options.insert(options.end(), {"--action", at + " config_reload"});
  }
  options.insert(options.end(), {"--", "-verbose"});
  return run_simulator(root.dir(), options);
}

// Three saves over seven hours in a damp room: one during an on-run above the maximum humidity,
// two that end the pause after the minimum values. The settings end as in the same run without
// saves, and no save lengthens the on-run.
TEST(SettingsSaveRun, ThreeSavesOverSevenHoursLengthenNeitherTheRunNorThePause) {
  const std::vector<std::string> saves = {"10:20:05", "13:00:05", "15:40:05"};
  TempRoot control_root;
  const SimRun control = seven_hours_at_75(control_root, {});
  ASSERT_EQ(control.exit_code, 0) << control.out << control.err;
  TempRoot root;
  const SimRun run = seven_hours_at_75(root, saves);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const Settings expected = stored_settings(control_root);
  const Settings got = stored_settings(root);
  EXPECT_EQ(got.on_run, expected.on_run);
  EXPECT_EQ(got.pause, expected.pause);
  EXPECT_EQ(got.on_run, "120");
  EXPECT_TRUE(lengthened(control_root).empty());
  EXPECT_TRUE(lengthened(root).empty()) << first_of(lengthened(root));

  expect_nothing_switched_until_the_next_pass(run, saves);
  // Until the second save the two runs switch alike: the first save fell in an on-run.
  const auto until_second_save = [&](const SimRun& r) {
    std::vector<std::string> out;
    for (const std::string& line : switching(r)) {
      if (trace_time(line) < trace_time_of(saves[1])) {
        out.push_back(line);
      }
    }
    return out;
  };
  EXPECT_EQ(until_second_save(run), until_second_save(control));
  // The second save ended the pause: the next pass switches on, without lengthening the run.
  const std::vector<std::string> on = run.events("gpio 8 high");
  bool on_at_the_next_pass = false;
  for (const std::string& line : on) {
    on_at_the_next_pass = on_at_the_next_pass || std::abs(trace_time(line) - trace_time_of("13:01:00")) < 0.01;
  }
  EXPECT_TRUE(on_at_the_next_pass) << run.out;
  EXPECT_NE(root.read("/var/www/html/verbose.log")
                .find("13:01:00: [switching_rules_step] [pruefe automatisch Einschalten] : keine Anpassung nach "
                      "Neuaufbau der Schalttabelle"),
            std::string::npos);
}

// A save during an on-run whose humidity has fallen between the minimum and the maximum: the
// rebuilt plan is off from the next minute, so the next pass ends the run. That is the save's off:
// it lengthens no pause after the minimum values, and the switch-on ten minutes later (the mould
// rule) no on-run.
TEST(SettingsSaveRun, ASaveDuringAnOnRunBetweenTheLimitsEndsItWithoutLengtheningAnything) {
  TempRoot control_root;
  const SimRun control = seven_hours_at_75(control_root, {});
  ASSERT_EQ(control.exit_code, 0) << control.out << control.err;
  TempRoot root;
  const SimRun run = seven_hours_at_75(root, {"10:50:05"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::vector<std::string> at_the_save = run.events("minute 10:50 ");
  ASSERT_FALSE(at_the_save.empty()) << run.out;
  ASSERT_NE(first_of(at_the_save).find(" relay=on "), std::string::npos) << first_of(at_the_save);
  ASSERT_NE(first_of(at_the_save).find(" mean=5"), std::string::npos) << first_of(at_the_save);
  expect_nothing_switched_until_the_next_pass(run, {"10:50:05"});
  std::optional<double> off;
  for (const std::string& line : run.events("gpio 8 low")) {
    if (!off && trace_time(line) > trace_time_of("10:50:05")) {
      off = trace_time(line);
    }
  }
  ASSERT_TRUE(off) << run.out;
  EXPECT_NEAR(*off, trace_time_of("10:51:00"), 0.01);

  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("10:51:00: [relay_decision_step] der Entfeuchter wird nach dem Neuaufbau der Schalttabelle "
                     "ausgeschaltet; die Zwangspause bei Erreichen der Minimalwerte bleibt unveraendert"),
            std::string::npos);
  EXPECT_EQ(log.find("10:51:00: [relay_decision_step] die Zwangspause bei Erreichen der Minimalwerte wird um"),
            std::string::npos);
  EXPECT_NE(log.find("11:01:00: [switching_rules_step] [pruefe automatisch Einschalten] : keine Anpassung nach "
                     "Neuaufbau der Schalttabelle"),
            std::string::npos);
  EXPECT_TRUE(lengthened(root).empty()) << first_of(lengthened(root));
  EXPECT_EQ(stored_settings(root).on_run, stored_settings(control_root).on_run);
}

// Plug mode with the timetable on all day: saves give no plug order and no relay edge, and the
// device stays on.
TEST(SettingsSaveRun, ASaveInPlugModeWithTheTimetableOnSendsNoPlugOrder) {
  TempRoot root;
  std::string table = "var sheetData = [\n";
  for (int day = 0; day < 7; ++day) {
    table += "[1";
    for (int slot = 1; slot < 48; ++slot) {
      table += ", 1";
    }
    table += day < 6 ? "],\n" : "]\n";
  }
  root.write("/sim-input/schaltzeit.js", table + "];\n");
  const std::vector<std::string> saves = {"09:17:05", "09:19:05"};
  std::vector<std::string> options{"--plugs", "1", "--humidity", "50", "--minutes", "8",
                                   "--seed", "schaltzeit.js=" + root.path("/sim-input/schaltzeit.js")};
  for (const std::string& at : saves) {
    options.insert(options.end(), {"--action", at + " config_reload"});
  }
  const SimRun run = run_simulator(root.dir(), event_run(options));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  ASSERT_TRUE(run.has("action action_sim_0002.json config_reload")) << run.out;
  const std::optional<double> first_on = run.first("plug C0:5A:00:00:00:01 on");
  const std::optional<double> first_off = run.first("plug C0:5A:00:00:00:01 off");
  ASSERT_TRUE(first_on) << run.out;
  EXPECT_EQ(run.events("plug C0:5A:00:00:00:01 on").size(), 1U) << run.out;
  EXPECT_EQ(run.events("gpio 8 high").size(), 2U) << run.out;  // the lamp test, then the device
  // The only off is the program's end.
  EXPECT_TRUE(!first_off || *first_off > *run.first("minute 09:22 ")) << run.out;
  for (const std::string& line : run.events("minute ")) {
    if (minute_after_nine(line) >= 16) {
      EXPECT_NE(line.find(" relay=on "), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace damvex::testing
