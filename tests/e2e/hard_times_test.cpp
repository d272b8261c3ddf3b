// What the owner's device must survive while nobody looks after it: a full card, a power cut at
// any moment and a settings file whose `_meta` a damaged byte spoilt. Each case runs the whole
// program in the simulator over a root of its own, in event time, so every run is the same run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "support/custom_settings.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

constexpr const char* any_systemd_run = "cmd /usr/bin/systemd-run";

std::vector<std::string> relay_edges(const SimRun& run) {
  std::vector<std::string> edges;
  for (const std::string& line : run.trace) {
    if (trace_event(line).rfind("gpio 8 ", 0) == 0) {
      edges.push_back(line);
    }
  }
  return edges;
}

// A boot-log line without its time stamp, which is empty before the clock thread's first pass:
// whether that pass came first is up to the threads that start together.
std::string without_stamp(const std::string& line) {
  if (line.rfind(": ", 0) == 0) {
    return line.substr(2);
  }
  if (line.size() > 21 && line[2] == '.' && line[5] == '.' && line.substr(19, 2) == ": ") {
    return line.substr(21);
  }
  return line;
}

// "HH:MM:SS" of a time of day in seconds.
std::string clock_text(int seconds) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
  return text;
}

// ---- a full card

// Seventy minute passes, an hourly merge among them, the card full from the tenth: the device
// neither restarts nor stops controlling, and no log is cut.
TEST(FullCard, SeventyPassesOnAFullCardNeitherRestartNorStopTheRelay) {
  const std::vector<std::string> options = {"--start", "2026-06-10 09:14:50", "--minutes", "70", "--humidity", "70"};
  TempRoot with_space;
  const SimRun normal = run_simulator(with_space.dir(), options);
  ASSERT_EQ(normal.exit_code, 0) << normal.out << normal.err;

  TempRoot full;
  std::vector<std::string> filling = options;
  filling.insert(filling.end(), {"--disk-full-at", "09:25"});
  const SimRun run = run_simulator(full.dir(), filling);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_TRUE(run.has("disk full"));
  EXPECT_EQ(run.events("minute ").size(), 70U);
  EXPECT_FALSE(run.has(any_systemd_run)) << run.out;
  EXPECT_FALSE(full.exists("/var/www/html/reboot_alive.dat"));

  // The relay switches as it does with space: the rules go on without their files.
  const std::vector<std::string> edges = relay_edges(run);
  EXPECT_GE(edges.size(), 3U);
  EXPECT_EQ(edges, relay_edges(normal));

  // The boot log holds what it held when the card filled, the start block first: every line that
  // the run with space wrote before 09:25, none cut away, none of a reset.
  const std::vector<std::string> lines = split_lines(full.read("/var/www/html/bootlog.log"));
  ASSERT_GE(lines.size(), 6U);
  EXPECT_EQ(lines[0], std::string(136, '-'));
  std::multiset<std::string> kept;
  for (const std::string& line : lines) {
    kept.insert(without_stamp(line));
  }
  for (const std::string& line : split_lines(with_space.read("/var/www/html/bootlog.log"))) {
    if (line.rfind("10.06.2026 ", 0) != 0 || line.substr(11, 8) < "09:25:00") {
      EXPECT_GE(kept.count(without_stamp(line)), 1U) << line;
    }
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("zurueckgesetzt"), std::string::npos) << line;
  }
  // The last whole files stay for the front end.
  EXPECT_EQ(split_lines(full.read("/var/www/html/messdaten_2026.06.10.csv")).size(), 1441U);
  EXPECT_EQ(split_lines(full.read("/var/www/html/aktualwerte.dat")).size(), 39U);
  EXPECT_EQ(parse_json(full.read("/var/www/html/damvex_config_json.dat"))["config"].size(), 56U);
}

TEST(FullCard, AStartOnAFullCardReachesTheLoop) {
  TempRoot root;
  const SimRun first = run_simulator(root.dir(), event_run({"--minutes", "2"}));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string boot = root.read("/var/www/html/bootlog.log");
  const std::string settings_file = root.read("/var/www/html/damvex_config_json.dat");

  const SimRun second = run_simulator(root.dir(), event_run({"--minutes", "3", "--disk-full-at", "09:14"}));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(second.has("loop"));
  EXPECT_EQ(second.events("minute ").size(), 3U);
  EXPECT_FALSE(second.has(any_systemd_run)) << second.out;
  EXPECT_EQ(root.read("/var/www/html/bootlog.log"), boot);
  EXPECT_EQ(root.read("/var/www/html/damvex_config_json.dat"), settings_file);
}

// A day on a full card with a tank that fills and is emptied: every writer tells each kind of
// failure once, not at every minute, and the device neither restarts nor stops.
TEST(DayRun, OnAFullCardEachWriterTellsItsFailureOnce) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), {"--start", "2026-06-10 06:00:00", "--minutes", "1440", "--humidity",
                                                "70", "--tank-capacity", "120", "--owner-empties-after", "20",
                                                "--disk-full-at", "10:00"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.has("disk full"));
  EXPECT_EQ(run.events("minute ").size(), 1440U);
  EXPECT_GE(run.events("tank emptied").size(), 2U) << "the tank's cycles went on";
  EXPECT_FALSE(run.has(any_systemd_run));
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
  // The journal's error lines by the file they name, its numbers left out (a tank cycle's raw
  // file, a day file's copy).
  std::map<std::string, int> by_file;
  for (const std::string& line : split_lines(run.out)) {
    if (line.find("[CRITICAL]") == std::string::npos) {
      continue;
    }
    std::string file;
    if (const std::size_t html = line.find("/var/www/html/"); html != std::string::npos) {
      file = line.substr(html, line.find_first_of(" :", html) - html);
    }
    std::erase_if(file, [](char c) { return c >= '0' && c <= '9'; });
    ++by_file[file];
  }
  int all = 0;
  for (const auto& [file, lines] : by_file) {
    EXPECT_LE(lines, 2) << file;
    all += lines;
  }
  EXPECT_LE(all, 25);
  // A file rewritten at every minute keeps the last whole form it had before the card filled.
  EXPECT_EQ(split_lines(root.read("/var/www/html/aktualwerte.dat")).size(), 39U);
}

// The same day with a mail account: the engine writes the mail status page at every round while
// mail waits, and a full card fails each write. Told once, and the page from before stays up.
TEST(DayRun, OnAFullCardTheMailStatusPageIsToldOnceAndStaysUp) {
  TempRoot root;
  std::vector<std::string> options = {"--start", "2026-06-10 06:00:00", "--minutes", "1440", "--humidity", "70",
                                      "--tank-capacity", "120", "--owner-empties-after", "20", "--disk-full-at",
                                      "10:00"};
  for (const char* entry : {"email_empfaenger=owner@example.org", "email_sender=device@example.org",
                            "email_smtp_server=smtp.example.org", "email_sender_user=device",
                            "email_sender_password=geheim1"}) {
    options.insert(options.end(), {"--setting", entry});
  }
  const SimRun run = run_simulator(root.dir(), options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.has("disk full"));
  int page_lines = 0;
  for (const std::string& line : split_lines(run.out)) {
    page_lines += line.find("[CRITICAL]") != std::string::npos &&
                  line.find("damvex_realtime_mailtest.php") != std::string::npos;
  }
  EXPECT_LE(page_lines, 1) << run.out;
  const std::string page = root.read("/var/www/html/damvex_realtime_mailtest.php");
  EXPECT_EQ(page.rfind("<p class=\"", 0), 0U) << page;
  EXPECT_TRUE(page.ends_with("</p>")) << page;
}

// A real file system that fills up during the run, in a mount namespace of its own: the fake's
// full card above stands for it, and this run shows that the two agree.
TEST(FullCard, ASmallRootFillsUpDuringTheRunWithoutARestart) {
  TempRoot root;
  TempRoot copy;
  const std::string probe = "/usr/bin/unshare -rm /bin/sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\"' " +
                            root.path("/tmp") + " >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) {
    GTEST_SKIP() << "no private tmpfs mount (unshare -rm) on this machine: "
                    "the full card is tested through the fake file system only";
  }
  // 300 kByte: the start fits, the third day-file copy does not.
  const std::vector<std::string> on_tmpfs = {
      "/usr/bin/unshare", "-rm", "/bin/sh", "-c",
      "root=$1; keep=$2; shift 2; mount -t tmpfs -o size=300k tmpfs \"$root\" || exit 97; \"$@\"; rc=$?; "
      "cp -a \"$root/var/www/html/.\" \"$keep/\"; exit $rc",
      "sh", root.dir(), copy.path("/kept")};
  std::filesystem::create_directories(copy.path("/kept"));
  const std::vector<std::string> options = event_run({"--minutes", "10", "--humidity", "70"});
  TempRoot with_space;
  const SimRun normal = run_simulator(with_space.dir(), options);
  ASSERT_EQ(normal.exit_code, 0) << normal.out << normal.err;
  const SimRun run = run_simulator(root.dir(), options, on_tmpfs);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_NE(run.out.find("No space left on device"), std::string::npos) << "the card never filled";
  EXPECT_EQ(run.events("minute ").size(), 10U);
  EXPECT_EQ(relay_edges(run), relay_edges(normal));
  EXPECT_FALSE(relay_edges(run).empty());
  EXPECT_FALSE(run.has(any_systemd_run)) << run.out;
  EXPECT_FALSE(copy.exists("/kept/reboot_alive.dat"));
  for (const auto& e : std::filesystem::directory_iterator(copy.path("/kept"))) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("~tmp"), std::string::npos) << name;
  }
  EXPECT_EQ(split_lines(copy.read("/kept/messdaten_2026.06.10.csv")).size(), 1441U);
  EXPECT_EQ(parse_json(copy.read("/kept/damvex_config_json.dat"))["config"].size(), 56U);
  const std::vector<std::string> boot = split_lines(copy.read("/kept/bootlog.log"));
  ASSERT_FALSE(boot.empty());
  EXPECT_EQ(boot.front(), std::string(136, '-'));
  for (const std::string& line : boot) {
    EXPECT_EQ(line.find("zurueckgesetzt"), std::string::npos) << line;
  }
}

// ---- a power cut

struct PowerCut {
  std::string kill_at;     // "HH:MM:SS" on the first day
  std::string restart_at;  // "YYYY-MM-DD HH:MM:SS"
  int minutes;             // passes after the restart, past 01:00
};

void PrintTo(const PowerCut& cut, std::ostream* out) { *out << "cut at " << cut.kill_at << ", back at " << cut.restart_at; }

// The first day's daily averages reach the yearly file whenever the cut comes, also between
// midnight and the first merge of the new day.
void expect_first_day_kept(const PowerCut& cut) {
  SCOPED_TRACE("killed at " + cut.kill_at + ", started again at " + cut.restart_at);
  TempRoot root;
  const SimRun killed = run_simulator(root.dir(), {"--start", "2026-06-10 23:45:00", "--kill-at", cut.kill_at});
  ASSERT_EQ(killed.exit_code, -9) << killed.out << killed.err;
  ASSERT_TRUE(killed.has("kill"));

  const SimRun again = run_simulator(root.dir(), {"--start", cut.restart_at, "--minutes", std::to_string(cut.minutes)});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const std::vector<std::string> yearly = split_lines(root.read("/var/www/html/messdaten_jahreswerte.dat"));
  ASSERT_FALSE(yearly.empty());
  EXPECT_EQ(yearly.front().rfind("2026.06.10,", 0), 0U) << yearly.front();
  EXPECT_EQ(split_lines(root.read("/var/www/html/messdaten_2026.06.10.csv")).size(), 1441U);
  EXPECT_EQ(parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"].size(), 56U);
}

TEST(PowerCutTest, ARestartBetweenMidnightAndTheFirstMergeKeepsYesterdaysAverages) {
  expect_first_day_kept({"23:59:30", "2026-06-11 00:00:30", 62});
}

// Ten cuts at seeded moments, so that every run cuts at the same ones: from 23:45:30 to 00:10:00.
// Each is a test of its own, so that the runs share the machine's cores.
std::vector<PowerCut> seeded_cuts() {
  std::mt19937 draw(20260610);
  std::uniform_int_distribution<int> offset(0, 24 * 60 + 30);
  constexpr int from = 23 * 3600 + 45 * 60 + 30;
  std::vector<PowerCut> cuts;
  for (int k = 0; k < 10; ++k) {
    const int cut = from + offset(draw);
    // Back a minute later; the second day's first merge comes at 01:00.
    const int back = (cut + 60) % 86400;
    const std::string day = cut + 60 >= 86400 ? "2026-06-11 " : "2026-06-10 ";
    const int minutes_to_past_one = ((86400 + 3600 + 180 - (cut + 60)) / 60);
    cuts.push_back({clock_text(cut), day + clock_text(back), minutes_to_past_one});
  }
  return cuts;
}

class SeededPowerCut : public ::testing::TestWithParam<PowerCut> {};

TEST_P(SeededPowerCut, AroundMidnightLosesNoDay) { expect_first_day_kept(GetParam()); }

INSTANTIATE_TEST_SUITE_P(PowerCutTest, SeededPowerCut, ::testing::ValuesIn(seeded_cuts()), [](const auto& info) {
  std::string name = "At" + info.param.kill_at;
  std::erase(name, ':');
  return name;
});

// ---- a damaged settings document

TEST(DamagedSettings, ADocumentOfSchema2Point0KeepsEveryCustomValue) {
  TempRoot root;
  nlohmann::ordered_json document = custom_settings_document();
  document["_meta"]["schema_version"] = 2.0;
  root.write("/var/www/html/damvex_config_json.dat", json_text(document));
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "2"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const nlohmann::ordered_json saved = parse_json(root.read("/var/www/html/damvex_config_json.dat"));
  EXPECT_EQ(saved["_meta"]["schema_version"], 2);
  for (int n = 1; n <= setting_count; ++n) {
    // SSID and passphrase follow the WLAN that NetworkManager has active at the start.
    if (n == 5 || n == 6) {
      continue;
    }
    EXPECT_EQ(saved["config"][config_key(n)]["Wert"], std::string(custom_werte[static_cast<std::size_t>(n - 1)]))
        << config_key(n);
  }
  EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json_v0.bak"));
}

}  // namespace
}  // namespace damvex::testing
