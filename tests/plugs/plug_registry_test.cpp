#include "plugs/plug_registry.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/settings/settings.hpp"
#include "plugs/plug_switching.hpp"
#include "foundation/logs/verbose_lines.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* device_file = "/var/www/html/damvex_sem6000_json.dat";
constexpr const char* webconfig = "/var/www/html/damvex_sem6000_json_webconfig.dat";

BleDeviceInfo plug(const std::string& address, const std::string& pin = "8642") {
  BleDeviceInfo p;
  p.address = address;
  p.name = "Voltcraft";
  p.pin = pin;
  return p;
}

class PlugRegistry : public testing::RootTest {
 protected:
  PlugRegistry() {
    ble_sensor_detect = false;
    ble_sensor_tp_detect = false;
    // As a start with -verbose: the setting's derivation keeps the verbose log on.
    change_settings([](Settings& s) { s.verbose_log_flag_override = true; });
  }
  std::string bootlog() const {
    return root.exists("/var/www/html/bootlog.log") ? root.read("/var/www/html/bootlog.log") : "";
  }
};

// ---- reading

TEST_F(PlugRegistry, EntriesReadAsTheRegistryReadsThem) {
  root.write(device_file, R"({
    "active_tp": [{"address": " aa:bb:cc:dd:ee:01 ", "pin": "", "name": "TP", "rssi": "-70", "distance_m": "2.5"}],
    "active": {"address": "AA:BB:CC:DD:EE:02"},
    "passive": [7, {"pin": "1111"}, {"address": "  "},
                {"address": "aa:bb:cc:dd:ee:03", "pin": " 4321 ", "rssi": -70.9, "distance_m": 3, "comment": null},
                {"address": "aa:bb:cc:dd:ee:04", "rssi": "x", "distance_m": "weit"},
                {"address": "aa:bb:cc:dd:ee:05", "rssi": true, "distance_m": false},
                {"address": "aa:bb:cc:dd:ee:06", "rssi": 1e300, "distance_m": "1e999"}],
    "nocommunication": [{"address": "aa:bb:cc:dd:ee:07", "action": "PIN reset", "comment": "Keller"}]
  })");
  const Sem6000RoleLists lists = readfile_sem6000();

  ASSERT_EQ(lists.active_tp.size(), 1u);
  EXPECT_EQ(lists.active_tp[0].address, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(lists.active_tp[0].pin, SEM6000_FACTORY_PIN());
  EXPECT_EQ(lists.active_tp[0].rssi, -70);
  EXPECT_EQ(lists.active_tp[0].distance_m, 2.5);
  EXPECT_TRUE(lists.active.empty()) << "an object where an array belongs";

  struct Row {
    std::string address;
    std::string pin;
    std::optional<int> rssi;
    std::optional<double> distance;
  };
  const std::vector<Row> expected = {
      {"AA:BB:CC:DD:EE:03", "4321", -70, 3.0},
      {"AA:BB:CC:DD:EE:04", SEM6000_FACTORY_PIN(), std::nullopt, std::nullopt},
      {"AA:BB:CC:DD:EE:05", SEM6000_FACTORY_PIN(), std::nullopt, std::nullopt},
      {"AA:BB:CC:DD:EE:06", SEM6000_FACTORY_PIN(), std::nullopt, std::nullopt},
  };
  ASSERT_EQ(lists.passive.size(), expected.size()) << "non-objects and entries without address are skipped";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].address);
    EXPECT_EQ(lists.passive[i].address, expected[i].address);
    EXPECT_EQ(lists.passive[i].pin, expected[i].pin);
    EXPECT_EQ(lists.passive[i].rssi, expected[i].rssi);
    EXPECT_EQ(lists.passive[i].distance_m, expected[i].distance);
    EXPECT_EQ(lists.passive[i].comment, "");
  }
  ASSERT_EQ(lists.nocommunication.size(), 1u);
  EXPECT_EQ(lists.nocommunication[0].action, "PIN reset");
  EXPECT_EQ(lists.nocommunication[0].comment, "Keller");
}

TEST_F(PlugRegistry, ADamagedOrForeignDeviceFileReadsAsNoPlug) {
  EXPECT_EQ(readfile_sem6000(), Sem6000RoleLists{}) << "missing";
  for (const char* text : {"{\"active\": [", "[{\"address\": \"AA:BB:CC:DD:EE:01\"}]", "\"text\"", ""}) {
    SCOPED_TRACE(text);
    root.write(device_file, text);
    EXPECT_EQ(readfile_sem6000(), Sem6000RoleLists{});
  }
}

TEST_F(PlugRegistry, TheWebConfigurationIsAnOrderOnlyWhenAListStandsInIt) {
  std::string reason;
  EXPECT_FALSE(read_sem6000_webconfig_order(reason)) << "missing";
  for (const char* text : {"[]", "{}", "{\"active\": {}}", "{\"active\": [", "\xff{}", "null"}) {
    SCOPED_TRACE(text);
    root.write(webconfig, text);
    EXPECT_FALSE(read_sem6000_webconfig_order(reason));
    EXPECT_THAT(reason, Not(HasSubstr("active"))) << "the reason never quotes the file";
    EXPECT_EQ(readfile_sem6000_webconfig(), Sem6000RoleLists{});
  }
  root.write(webconfig, R"({"passive": []})");
  const std::optional<Sem6000RoleLists> empty_order = read_sem6000_webconfig_order(reason);
  ASSERT_TRUE(empty_order) << "empty arrays order every plug removed";
  EXPECT_EQ(*empty_order, Sem6000RoleLists{});
  EXPECT_TRUE(root.exists(webconfig)) << "the reader leaves the file to the command";

  // A link is refused even when it leads to a good order inside the web root.
  root.write("/var/www/html/good.dat", R"({"active": [{"address": "AA:BB:CC:DD:EE:01"}]})");
  std::filesystem::remove(root.path(webconfig));
  std::filesystem::create_symlink(root.path("/var/www/html/good.dat"), root.path(webconfig));
  EXPECT_FALSE(read_sem6000_webconfig_order(reason));
}

// ---- writing

TEST_F(PlugRegistry, TheDeviceFileHasItsLayoutAndOnlyItsOwnerAndGroupReadIt) {
  BleDeviceInfo standard = plug(" aa:bb:cc:dd:ee:01 ", " 0815 ");
  standard.name = " Voltcraft ";
  standard.rssi = -70;
  standard.distance_m = 2.8;
  standard.comment = "16.12.2026 12:00:00";
  standard.action = "PIN reset";
  BleDeviceInfo lost = plug("AA:BB:CC:DD:EE:02", "");
  lost.name = "Kühlraum";
  writefile_sem6000({}, {standard}, {}, {lost});

  EXPECT_EQ(root.read(device_file), R"({
  "active_tp": [],
  "active": [
    {
      "address": "AA:BB:CC:DD:EE:01",
      "pin": "0815",
      "name": "Voltcraft",
      "rssi": -70,
      "distance_m": 2.8,
      "comment": "16.12.2026 12:00:00"
    }
  ],
  "passive": [],
  "nocommunication": [
    {
      "address": "AA:BB:CC:DD:EE:02",
      "pin": ")" + SEM6000_FACTORY_PIN() + R"(",
      "name": "Kühlraum",
      "rssi": null,
      "distance_m": null,
      "comment": ""
    }
  ]
})");
  struct stat st {};
  ASSERT_EQ(::stat(root.path(device_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const auto chowns = root.runner().calls_of("chown");
  ASSERT_FALSE(chowns.empty());
  EXPECT_THAT(chowns.back().args(), ::testing::ElementsAre("-h", "www-data", "--", root.path(device_file)));

  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_THAT(log, HasSubstr("active_tp=0, active=1, passive=0, nocommunication=1, gesamt=2"));
  EXPECT_THAT(log, Not(HasSubstr("0815")));

  // What the reader takes the writer writes back the same.
  const Sem6000RoleLists read_back = readfile_sem6000();
  EXPECT_EQ(_sem6000_device_file_text(read_back), root.read(device_file));

  writefile_sem6000({}, {}, {}, {});
  EXPECT_FALSE(root.exists(device_file)) << "no plug: no file";
  EXPECT_THAT(root.read("/var/www/html/verbose.log"), HasSubstr(fold_verbose("keine Geräte")));
}

// ---- texts

TEST_F(PlugRegistry, DescriptionsNameAPlugByItsAddressNeverByItsPin) {
  BleDeviceInfo near = plug("AA:BB:CC:DD:EE:01", "8642");
  near.distance_m = 2.84;
  near.comment = "Keller";
  const BleDeviceInfo unknown = plug("AA:BB:CC:DD:EE:02", "8642");
  EXPECT_EQ(_format_sem6000_device(near, "Standard"), "[MAC:AA:BB:CC:DD:EE:01, Entfernung:2.8m, 'Keller'] {Standard}");
  EXPECT_EQ(_format_sem6000_device(unknown), "[MAC:AA:BB:CC:DD:EE:02, Entfernung:n/am, '']");
  EXPECT_EQ(_format_device_list({near, unknown}, "passiv"),
            "[MAC:AA:BB:CC:DD:EE:01, Entfernung:2.8m, 'Keller'] {passiv}, [MAC:AA:BB:CC:DD:EE:02, Entfernung:n/am, ''] "
            "{passiv}");
  EXPECT_EQ(_format_device_list({}), "keine");
}

// ---- new PINs

TEST_F(PlugRegistry, NewPinsAreUniformOverOneTo9999) {
  struct Case {
    std::vector<std::uint16_t> drawn;
    std::optional<std::string> pin;
  };
  const std::vector<Case> cases = {
      {{0}, "0001"},         {{9998}, "9999"}, {{9999}, "0001"},
      {{59993}, "9999"},     {{59994, 41}, "0042"},  // the last partial range is drawn again
      {{65535, 59994, 5}, "0006"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drawn.front());
    root.fake().random_source.script_u16(c.drawn);
    EXPECT_EQ(_new_random_pin(), c.pin);
  }
  root.fake().random_source.fail_next();
  EXPECT_EQ(_new_random_pin(), std::nullopt) << "a failing source gives no PIN";
}

// ---- the role state

TEST_F(PlugRegistry, AConfiguredPlugSetSetsTheFlagsAndThePowerInMemory) {
  BleDeviceInfo tp = plug("AA:BB:CC:DD:EE:01");
  BleDeviceInfo standard = plug("AA:BB:CC:DD:EE:02");
  standard.distance_m = 1.0;

  _handle_sem6000_config_result({}, {standard});
  EXPECT_TRUE(ble_sensor_detect);
  EXPECT_FALSE(ble_sensor_tp_detect);
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 6000);
  EXPECT_THAT(bootlog(), HasSubstr("benutze externen Bluetooth Sensor [MAC:AA:BB:CC:DD:EE:02, Entfernung:1.0m, ''] "
                                   "{Standard} zur Ueberwachung und Leistungsmessung"));

  _handle_sem6000_config_result({tp}, {standard});
  EXPECT_TRUE(ble_sensor_tp_detect);
  EXPECT_THAT(bootlog(), HasSubstr("benutze externe Bluetooth Sensoren [MAC:AA:BB:CC:DD:EE:01, Entfernung:n/am, ''] "
                                   "{Taupunktzusatz}, [MAC:AA:BB:CC:DD:EE:02"));

  _handle_sem6000_config_result({}, {});
  EXPECT_FALSE(ble_sensor_detect);
  EXPECT_FALSE(ble_sensor_tp_detect);
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 175);
  EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json.dat")) << "nothing is saved";
  EXPECT_THAT(bootlog(), Not(HasSubstr("8642")));
}

TEST_F(PlugRegistry, TheLeastSearchFindsNoPlugAndKeepsEveryKnownOneAsLost) {
  writefile_sem6000({plug("AA:BB:CC:DD:EE:01")}, {plug("AA:BB:CC:DD:EE:02")}, {plug("AA:BB:CC:DD:EE:03")},
                    {plug("AA:BB:CC:DD:EE:04")});
  const auto [tp, standard] = detect_sem6000(true);
  EXPECT_TRUE(tp.empty());
  EXPECT_TRUE(standard.empty());
  const Sem6000RoleLists after = readfile_sem6000();
  std::vector<std::string> lost;
  for (const BleDeviceInfo& p : after.nocommunication) {
    lost.push_back(p.address);
    EXPECT_EQ(p.pin, "8642") << "a lost plug keeps its PIN";
  }
  EXPECT_THAT(lost, ::testing::ElementsAre("AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03",
                                           "AA:BB:CC:DD:EE:04"));
  EXPECT_TRUE(after.active.empty() && after.active_tp.empty() && after.passive.empty());
  EXPECT_THAT(root.read("/var/www/html/verbose.log"), HasSubstr("[detect_sem6000] : starte Scan (force_pin_reset=true)"));
}

}  // namespace
}  // namespace damvex
