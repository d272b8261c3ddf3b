#include "plugs/plug_record.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/event.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

class PlugRecord : public testing::RootTest {};

// The factory PIN is the installation's four digits; anything else keeps the delivery PIN and
// names the member, never the value, once until a read finds it good again.
TEST_F(PlugRecord, TheFactoryPinComesFromTheInstallation) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string pin;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"no installation file", std::nullopt, "7391", false},
      {"four digits", R"({"sem6000_factory_pin": "4826"})", "4826", false},
      {"not four digits", R"({"sem6000_factory_pin": "12a"})", "7391", true},
      {"still bad: warned already", R"({"sem6000_factory_pin": "48261"})", "7391", false},
      {"good again", R"({"sem6000_factory_pin": "4826"})", "4826", false},
      {"a number", R"({"sem6000_factory_pin": 4826})", "7391", true},
      {"other values only", R"({"ipinfo_api_key": "k"})", "7391", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      root.write("/etc/damvex/installation.json", *c.file);
    } else {
      std::remove(root.path("/etc/damvex/installation.json").c_str());
    }
    ::testing::internal::CaptureStdout();
    const std::string pin = SEM6000_FACTORY_PIN();
    const BleDeviceInfo plug{.address = "AA:BB:CC:DD:EE:FF", .name = "Voltcraft"};
    const std::string journal = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(pin, c.pin);
    EXPECT_EQ(plug.pin, c.pin);  // a record made without a PIN carries it
    // One warning, however many reads see the bad value.
    EXPECT_EQ(journal.find("sem6000_factory_pin") != std::string::npos, c.warned) << journal;
    EXPECT_EQ(journal.find("sem6000_factory_pin"), journal.rfind("sem6000_factory_pin")) << journal;
    for (const char* value : {"4826", "12a"}) {
      EXPECT_EQ(journal.find(value), std::string::npos) << journal;
    }
  }
  EXPECT_EQ(root.read("/var/www/html/verbose.log").find("4826"), std::string::npos);
}

// Each role's list is the one its file key names.
TEST_F(PlugRecord, EachRoleHasTheListOfItsFileKey) {
  Sem6000RoleLists lists;
  for (const Sem6000RoleEntry& entry : SEM6000_ROLES) {
    lists.of(entry.role).push_back(BleDeviceInfo{.address = std::string(entry.file_key), .name = "x", .pin = "0001"});
  }
  EXPECT_EQ(lists.active_tp.at(0).address, "active_tp");
  EXPECT_EQ(lists.active.at(0).address, "active");
  EXPECT_EQ(lists.passive.at(0).address, "passive");
  EXPECT_EQ(lists.nocommunication.at(0).address, "nocommunication");
}

// A thread that took a role list keeps iterating that list while another publishes a new one.
TEST_F(PlugRecord, AListTakenStaysWhileANewOneIsPublished) {
  const auto plugs = [](const char* prefix, int n) {
    std::vector<BleDeviceInfo> list;
    for (int i = 0; i < n; ++i) {
      list.push_back(BleDeviceInfo{.address = prefix + std::to_string(i), .name = "SEM", .pin = "0000"});
    }
    return list;
  };
  EXPECT_TRUE(liste_sem6000_devices.get()->empty());
  liste_sem6000_devices.set(plugs("alt", 50));
  Event taken;
  Event published;
  std::vector<std::string> seen;
  std::jthread reader([&] {
    const Sem6000PlugList::Snapshot list = liste_sem6000_devices.get();
    taken.set();
    published.wait(Clock::forever);
    for (const BleDeviceInfo& plug : *list) {
      seen.push_back(plug.address);
    }
  });
  taken.wait(Clock::forever);
  liste_sem6000_devices.set(plugs("neu", 3));
  published.set();
  reader.join();
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.front(), "alt0");
  EXPECT_EQ(liste_sem6000_devices.get()->size(), 3u);
  EXPECT_TRUE(liste_sem6000_tp_devices.get()->empty());
}

}  // namespace
}  // namespace damvex
