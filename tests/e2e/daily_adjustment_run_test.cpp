// The daily work at 23:59 in the whole program: the backup is attempted, the day file seeded for
// today is judged, and the lowered limits are saved with their change mail, once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

// Today's file as the writer leaves it at 23:55: the measured minutes hold a room 5 °C above its
// dew point, the rest of the day 0.
std::string seeded_day_file() {
  std::string text =
      "zeitinminuten,schaltzustand,temperatur,taupunkt,luftfeuchtigkeit,mittelwert_luftfeuchtigkeit,"
      "leistungsaufnahme,wassergehalt\n";
  for (int m = 0; m < 1440; ++m) {
    const bool gemessen = m < 23 * 60 + 55;
    text += gemessen ? fmt::format("{:04d},1,20.0,15.00,73.0,73.00,175,12.60\n", m)
                     : fmt::format("{:04d},0,00.0,00.00,00.0,00.00,0,00.00\n", m);
  }
  return text;
}

TEST(DailyAdjustmentRun, TheDayBeforeMidnightLowersTheLimitsOnce) {
  TempRoot root;
  const std::string seed = root.path("/tmp/seed_messdaten.csv");
  std::filesystem::create_directories(std::filesystem::path(seed).parent_path());
  std::ofstream(seed) << seeded_day_file();
  std::vector<std::string> options = {"--start", "2026-06-10 23:55:50", "--minutes", "8",
                                      "--seed", "messdaten_2026.06.10.csv=" + seed};
  // A mail account, so that the mail engine keeps the queue (offline, it sends nothing).
  for (const char* entry : {"email_empfaenger=owner@example.org", "email_sender=device@example.org",
                            "email_smtp_server=smtp.example.org", "email_sender_user=device",
                            "email_sender_password=geheim1"}) {
    options.insert(options.end(), {"--setting", entry});
  }
  options.insert(options.end(), {"--", "-verbose"});
  const SimRun run = run_simulator(root.dir(), options);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_FALSE(run.events("minute 00:0").empty()) << run.out;

  const std::string verbose = root.read("/var/www/html/verbose.log");
  const std::string start = "Start - ueberpuefe Konfigurationsanpassungen und erstelle Backup";
  const std::size_t first = verbose.find(start);
  ASSERT_NE(first, std::string::npos) << verbose;
  EXPECT_EQ(verbose.find(start, first + 1), std::string::npos) << "a second run after midnight";
  EXPECT_THAT(verbose, ::testing::HasSubstr("erstelle Backup mit GFS-Bereinigung"));
  EXPECT_THAT(verbose, ::testing::HasSubstr("Enteisungen erkannt: 0, Grenzwert: 10"));

  const nlohmann::ordered_json config = parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"];
  EXPECT_LT(std::stoi(config[config_key(14)]["Wert"].get<std::string>()), 55);
  EXPECT_LT(std::stoi(config[config_key(16)]["Wert"].get<std::string>()), 35);

  bool change_mail = false;
  for (const std::string& name : root.queued_mails()) {
    change_mail = change_mail ||
                  root.read("/var/www/html/" + name).find("Subject: =?iso-8859-1?Q?Konfigurations=E4nderung?=") !=
                      std::string::npos;
  }
  EXPECT_TRUE(change_mail);
}

}  // namespace
}  // namespace damvex::testing
