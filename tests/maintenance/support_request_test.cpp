#include "maintenance/support_request.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

class SupportProgress : public testing::RootTest {
 protected:
  static constexpr const char* status = "/var/www/html/damvex_support_status.json";

  // Every file of the web root whose name begins with the status file's.
  std::vector<std::string> status_files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("damvex_support_status.json")) {
        names.push_back(name);
      }
    }
    return names;
  }
};

TEST_F(SupportProgress, TheRecordIsOneCompactLineInItsKeyOrderWithItsValuesLimited) {
  root.clock().set_wall(WallTime(std::chrono::milliseconds(1767225600500)));
  write_support_progress("archiving", "Dateien werden archiviert", 150, -1, 25, 7, -3, true, "20 von 25 Verbose-Logs ausgewählt");
  EXPECT_EQ(root.read(status),
            "{\"schema_version\":1,\"state\":\"archiving\",\"phase\":\"Dateien werden archiviert\",\"percent\":100,"
            "\"files_done\":0,\"files_total\":25,\"bytes_done\":7,\"bytes_total\":0,\"indeterminate\":true,"
            "\"detail\":\"20 von 25 Verbose-Logs ausgewählt\",\"updated_ts\":1767225600.5}\n");

  write_support_progress("queued", "Supportauftrag wartet auf Verarbeitung", -4);
  const nlohmann::ordered_json record = parse_json(root.read(status));
  EXPECT_EQ(record["percent"], 0);
  EXPECT_EQ(record["indeterminate"], false);
  EXPECT_EQ(record["detail"], "");
  EXPECT_EQ(status_files(), std::vector<std::string>{"damvex_support_status.json"});
}

TEST_F(SupportProgress, AWriteThatFailsKeepsThePreviousRecordAndNoTemporary) {
  write_support_progress("queued", "Supportauftrag wartet auf Verarbeitung", 1);
  const std::string before = root.read(status);
  root.fs().fail_rename_to(root.path(status), EIO);
  EXPECT_NO_THROW(write_support_progress("scanning", "Dateibestand wird ermittelt", 5, 0, 0, 0, 0, true));
  EXPECT_EQ(root.read(status), before);
  root.fs().set_no_space(true);
  EXPECT_NO_THROW(write_support_progress("scanning", "Dateibestand wird ermittelt", 5, 0, 0, 0, 0, true));
  EXPECT_EQ(root.read(status), before);
  EXPECT_EQ(status_files(), std::vector<std::string>{"damvex_support_status.json"});
}

}  // namespace
}  // namespace damvex
