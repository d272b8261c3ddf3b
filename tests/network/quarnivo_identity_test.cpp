#include "network/quarnivo_identity.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/version.hpp"
#include "network/neighbour_discovery.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::RootTest;

class QuarnivoIdentity : public RootTest {};

TEST_F(QuarnivoIdentity, TheDeviceIdComesFromTheSerialOrElseTheMacAddress) {
  struct Case {
    const char* serial;
    const char* mac;
    const char* id;
  };
  const Case cases[] = {
      {"00000000ABCDEF12", "b827eb001122", "qv-00000000abcdef12"},
      {"0000000000000000", "B827EB001122", "qv-b827eb001122"},
      {"", " b827eb001122\n", "qv-b827eb001122"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    sn_hex.set(c.serial);
    mac_hex.set(c.mac);
    EXPECT_EQ(get_quarnivo_device_id(), c.id);
  }
}

TEST_F(QuarnivoIdentity, TheDocumentIsOneCompactAsciiLineInItsKeyOrder) {
  sn_hex.set("00000000abcdef12");
  self_ip_hostname.set("küche.local");
  root.clock().set_wall(WallTime{std::chrono::seconds{1773151500}} + std::chrono::milliseconds{900});

  EXPECT_TRUE(publish_quarnivo_identity());

  const std::string expected_front = R"({"schema":1,"product":"Quarnivo","protocol":"1","device_id":"qv-00000000abcdef12",)"
                                     R"("hostname":"k\u00fcche.local","version":")" +
                                     version + R"(","boot_id":")";
  const std::string text = root.read("/var/www/html/quarnivo_identity.json");
  ASSERT_TRUE(text.starts_with(expected_front)) << text;
  EXPECT_TRUE(text.ends_with(R"(","heartbeat":1773151500})"
                             "\n"))
      << text;
  const std::string boot_id = text.substr(expected_front.size(), 36);
  // A version-4 UUID in its canonical form.
  for (std::size_t i = 0; i < boot_id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? boot_id[i] == '-' : std::string_view("0123456789abcdef").find(boot_id[i]) != std::string_view::npos)
        << boot_id;
  }
  EXPECT_EQ(boot_id[14], '4') << boot_id;
  EXPECT_NE(std::string_view("89ab").find(boot_id[19]), std::string_view::npos) << boot_id;
  EXPECT_EQ(boot_id, quarnivo_boot_id());

  // A given heartbeat replaces the clock's; the boot id stays for the life of the program.
  EXPECT_TRUE(publish_quarnivo_identity(1700000000.7));
  const std::string again = root.read("/var/www/html/quarnivo_identity.json");
  EXPECT_TRUE(again.ends_with(R"("heartbeat":1700000000})"
                              "\n"));
  EXPECT_NE(again.find(boot_id), std::string::npos);
}

TEST_F(QuarnivoIdentity, AFailedWriteIsLoggedAndKeepsTheLastDocument) {
  EXPECT_TRUE(publish_quarnivo_identity(1700000000));
  const std::string before = root.read("/var/www/html/quarnivo_identity.json");
  root.fs().fail_rename_to(root.path("/var/www/html/quarnivo_identity.json"), EIO);

  EXPECT_FALSE(publish_quarnivo_identity(1700000060));

  EXPECT_EQ(root.read("/var/www/html/quarnivo_identity.json"), before);
  const std::string verbose = root.read("/var/www/html/verbose.log");
  EXPECT_NE(verbose.find("[Quarnivo identity] : Schreiben fehlgeschlagen: damvex::Error: Atomisches Schreiben"),
            std::string::npos)
      << verbose;
}

}  // namespace
}  // namespace damvex
