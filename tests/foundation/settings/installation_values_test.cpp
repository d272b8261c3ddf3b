/*
 * Checks how the installation file below the temporary root is read and how its access mode is
 * reported. Values come from the file where usable and from the defaults otherwise, and a damaged
 * file yields a message that does not show its content.
 */
#include "foundation/settings/installation_values.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::RootTest;

TEST_F(RootTest, InstallationValuesFromTheFileElseDefaults) {
  const InstallationValues defaults;
  EXPECT_EQ(installation_values().portal_url_damvexkern, defaults.portal_url_damvexkern);

  // The number given for the last key is no text, so that one value falls back to its default
  // while its neighbours are still taken.
  root.write("/etc/damvex/installation.json",
             R"({"ipinfo_api_key": "0123456789abcd", "ipinfo_url": "http://127.0.0.1:8080", "ip2location_url": 7})");
  const InstallationValues v = installation_values();
  EXPECT_EQ(v.ipinfo_api_key, "0123456789abcd");
  EXPECT_EQ(v.ipinfo_url, "http://127.0.0.1:8080");
  EXPECT_EQ(v.ip2location_url, defaults.ip2location_url);  // not a text
  EXPECT_EQ(v.public_ip_ipify_url, defaults.public_ip_ipify_url);
}

TEST_F(RootTest, BrokenInstallationFileIsNamedButNeverQuoted) {
  // The closing quote and brace are left out on purpose, so parsing fails in the middle of the
  // key's value.
  root.write("/etc/damvex/installation.json", R"({"ipgeolocation_api_key": "secretkey123)");
  ::testing::internal::CaptureStdout();
  const InstallationValues v = installation_values();
  const std::string journal = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(v.ipgeolocation_api_key, "");
  EXPECT_NE(journal.find("/etc/damvex/installation.json nicht lesbar"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("secretkey"), std::string::npos);
}

TEST_F(RootTest, AnInstallationFileOthersCanReadIsToldInTheBootLog) {
  struct Case {
    mode_t mode;
    bool told;
  };
  // Any bit for group or others counts: 0640 leaves 040 under the mask 077, while 0600 and 0400
  // leave nothing.
  for (const Case c : {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0644, true}}) {
    // Removed in each round, so a message from an earlier mode cannot satisfy the search.
    std::filesystem::remove(root.path("/var/www/html/bootlog.log"));
    root.write("/etc/damvex/installation.json", "{}");
    ASSERT_EQ(::chmod(root.path("/etc/damvex/installation.json").c_str(), c.mode), 0);
    check_installation_values_mode();
    const std::string boot = root.read("/var/www/html/bootlog.log");
    EXPECT_EQ(boot.find("/etc/damvex/installation.json ist fuer Gruppe oder andere zugaenglich (Modus " +
                        fmt::format("{:04o}", c.mode) + "), erwartet 0600") != std::string::npos,
              c.told)
        << std::oct << c.mode << ": " << boot;
  }
}

}  // namespace
}  // namespace damvex
