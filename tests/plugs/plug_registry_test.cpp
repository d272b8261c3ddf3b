/*
 * Exercises the plug registry end to end against a temporary file root: reading the device file
 * and the web configuration, writing the device file, converting the legacy list, and acting on a
 * set of plugs. Most cases follow one path: put bytes at a path, call the reader or writer, then
 * compare lists, file bytes and the log text. Role lists are the shared currency, since what the
 * reader returns is what the writer and the key helpers work on. The last group drives
 * process-wide state instead, the two detect flags and the power setting, so the order of calls
 * inside those tests matters. PINs recur as test data because many checks search the logs to show
 * that they do not appear there.
 */
#include "plugs/plug_registry.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logs/verbose_lines.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/errors.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_switching.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These are paths as the program names them. The root's read, write and exists take them as they
// stand, but stat, std::filesystem and the failure hooks need root.path() around them, or they
// would reach for the real directory.
constexpr const char* device_file = "/var/www/html/damvex_sem6000_json.dat";
constexpr const char* webconfig = "/var/www/html/damvex_sem6000_json_webconfig.dat";
// The reader puts its copy of an unreadable device file here; the device file itself stays where
// it is.
constexpr const char* defekt = "/var/www/html/damvex_sem6000_json.dat.defekt";
constexpr const char* legacy = "/var/www/html/sem6000.dev";
constexpr const char* legacy_bak = "/var/www/html/sem6000.dev.bak";

// Builds a plug with no signal values, comment or action. The default PIN 8642 doubles as a
// marker: the log checks search for that number, so changing it here alone would leave them
// looking for a PIN that no plug has.
BleDeviceInfo plug(const std::string& address, const std::string& pin = "8642") {
  BleDeviceInfo p;
  p.address = address;
  p.name = "Voltcraft";
  p.pin = pin;
  return p;
}

// Gives each test a fresh file root and the same starting state, with helpers that read the three
// logs from that root.
class PlugRegistry : public testing::RootTest {
 protected:
  // Both detect flags are globals that outlive a test, and _handle_sem6000_config_result changes
  // them. Clearing them here keeps one test's plugs from deciding the next one's result.
  PlugRegistry() {
    ble_sensor_detect = false;
    ble_sensor_tp_detect = false;
    // As a start with -verbose: the setting's derivation keeps the verbose log on.
    change_settings([](Settings& s) { s.verbose_log_flag_override = true; });
  }
  std::string bootlog() const { return read_or_empty("/var/www/html/bootlog.log"); }
  std::string verbose() const { return read_or_empty("/var/www/html/verbose.log"); }
  std::string error_log() const { return read_or_empty("/var/www/html/damvex_err.log"); }
  // A log that has not been written yet reads as empty text, so a test can take its size as a
  // starting offset before the first line exists.
  std::string read_or_empty(const char* path) const { return root.exists(path) ? root.read(path) : ""; }
  // Counts occurrences of the text, not lines: two hits in one line count twice. The search
  // resumes one character after each hit, so overlapping hits count too.
  static int count_lines(const std::string& log, const std::string& needle) {
    int n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
};

// ---- reading

TEST_F(PlugRegistry, EntriesReadAsTheRegistryReadsThem) {
  // The passive list carries the edge cases. Of its nine elements three go: the bare 7, the object
  // without an address and the one whose address is only blanks. The other six keep their file
  // order.
  root.write(device_file, R"({
    "active_tp": [{"address": " aa:bb:cc:dd:ee:01 ", "pin": "", "name": "TP", "rssi": "-70", "distance_m": "2.5"}],
    "active": {"address": "AA:BB:CC:DD:EE:02"},
    "passive": [7, {"pin": "1111"}, {"address": "  "},
                {"address": "aa:bb:cc:dd:ee:03", "pin": " 4321 ", "rssi": -70.9, "distance_m": 3, "comment": null},
                {"address": "aa:bb:cc:dd:ee:04", "rssi": "x", "distance_m": "weit"},
                {"address": "aa:bb:cc:dd:ee:05", "rssi": true, "distance_m": false},
                {"address": "aa:bb:cc:dd:ee:06", "rssi": 1e300, "distance_m": "1e999"},
                {"address": "aa:bb:cc:dd:ee:08", "rssi": " -71 ", "distance_m": "nan"},
                {"address": "aa:bb:cc:dd:ee:09", "rssi": false, "distance_m": "inf"}],
    "nocommunication": [{"address": "aa:bb:cc:dd:ee:07", "action": "PIN reset", "comment": "Keller"}]
  })");
  const Sem6000RoleLists lists = readfile_sem6000();

  ASSERT_EQ(lists.active_tp.size(), 1u);
  EXPECT_EQ(lists.active_tp[0].address, "AA:BB:CC:DD:EE:01");
  // An empty PIN in the file becomes the factory PIN, just as a missing one does, so the record
  // still has a PIN to use.
  EXPECT_EQ(lists.active_tp[0].pin, SEM6000_FACTORY_PIN());
  EXPECT_EQ(lists.active_tp[0].rssi, -70);
  EXPECT_EQ(lists.active_tp[0].distance_m, 2.5);
  // Only the role with the wrong shape is lost; the lists before and after it in the same document
  // are still read.
  EXPECT_TRUE(lists.active.empty()) << "an object where an array belongs";

  struct Row {
    std::string address;
    std::string pin;
    std::optional<int> rssi;
    std::optional<double> distance;
  };
  // Numbers may come as text with blanks around them, so " -71 " gives -71, and a fraction is cut
  // towards zero, so -70.9 gives -70. Booleans are no numbers. 1e300 does not fit an int, and
  // "1e999", "nan" and "inf" give no finite distance, so these fields stay empty instead of taking
  // a made-up value.
  const std::vector<Row> expected = {
      {"AA:BB:CC:DD:EE:03", "4321", -70, 3.0},
      {"AA:BB:CC:DD:EE:04", SEM6000_FACTORY_PIN(), std::nullopt, std::nullopt},
      {"AA:BB:CC:DD:EE:05", SEM6000_FACTORY_PIN(), std::nullopt, std::nullopt},
      {"AA:BB:CC:DD:EE:06", SEM6000_FACTORY_PIN(), std::nullopt, std::nullopt},
      {"AA:BB:CC:DD:EE:08", SEM6000_FACTORY_PIN(), -71, std::nullopt},
      {"AA:BB:CC:DD:EE:09", SEM6000_FACTORY_PIN(), std::nullopt, std::nullopt},
  };
  ASSERT_EQ(lists.passive.size(), expected.size()) << "non-objects and entries without address are skipped";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].address);
    EXPECT_EQ(lists.passive[i].address, expected[i].address);
    EXPECT_EQ(lists.passive[i].pin, expected[i].pin);
    EXPECT_EQ(lists.passive[i].rssi, expected[i].rssi);
    EXPECT_EQ(lists.passive[i].distance_m, expected[i].distance);
    // Holds for the explicit null of the first row and for the absent member of the others: both
    // read as empty text.
    EXPECT_EQ(lists.passive[i].comment, "");
  }
  ASSERT_EQ(lists.nocommunication.size(), 1u);
  EXPECT_EQ(lists.nocommunication[0].action, "PIN reset");
  EXPECT_EQ(lists.nocommunication[0].comment, "Keller");
}

// A missing file gives empty lists and leaves no copy. A file that is there but is no JSON object
// also gives empty lists, but its bytes are copied first, so the caller can go on without plugs
// and the content is not lost.
TEST_F(PlugRegistry, ADamagedOrForeignDeviceFileReadsAsNoPlugAndIsKept) {
  EXPECT_EQ(readfile_sem6000(), Sem6000RoleLists{}) << "missing";
  EXPECT_FALSE(root.exists(defekt));
  // Nested deeper than any reader takes: a parse error before anything is built.
  const std::string deep = "{\"active\": " + std::string(100, '[') + std::string(100, ']') + "}";
  // Broken syntax is only part of the table: the array of plugs and the bare text are valid JSON
  // whose top level is not an object, and they are treated the same way.
  for (const std::string& text : {std::string("{broken"), std::string("{\"active\": ["),
                                  std::string("[{\"address\": \"AA:BB:CC:DD:EE:01\", \"pin\": \"8642\"}]"),
                                  std::string("\"text\""), std::string(), deep}) {
    SCOPED_TRACE(text.substr(0, 40));
    root.write(device_file, text);
    // The logs grow over the rounds, so each round remembers where they ended and counts only what
    // its own read added.
    const std::size_t verbose_from = verbose().size();
    const std::size_t errors_from = error_log().size();
    EXPECT_EQ(readfile_sem6000(), Sem6000RoleLists{});
    // Every round uses the same name for the copy, so this also shows that a later copy replaces
    // the earlier one.
    EXPECT_EQ(root.read(defekt), text) << "the copy holds the old bytes";
    EXPECT_EQ(root.read(device_file), text);
    struct stat st {};
    ASSERT_EQ(::stat(root.path(defekt).c_str(), &st), 0);
    // The copy can hold PINs like the device file, so it gets the same mode, with no access for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const std::string line = "Geraetedatei /var/www/html/damvex_sem6000_json.dat ist kein JSON-Objekt";
    EXPECT_EQ(count_lines(verbose().substr(verbose_from), line), 1);
    EXPECT_EQ(count_lines(error_log().substr(errors_from), line), 1);
    EXPECT_THAT(verbose() + error_log(), Not(HasSubstr("8642"))) << "the lines never quote the file";
  }
}

// Wrong types are handled member by member. A bad member reads as missing and the entry survives,
// except for the address, without which there is no entry. Each case leaves one line that names
// the member and the expected type but not the value.
TEST_F(PlugRegistry, AMemberOfAnotherTypeReadsAsMissingWithOneLineNamingFileAndMember) {
  root.write(device_file, R"({
    "active_tp": [{"address": 42, "pin": "1111"}],
    "active": [{"address": "AA:BB:CC:DD:EE:01", "pin": 1234, "name": ["Voltcraft"], "comment": {"x": 1},
                "action": false, "rssi": {"dBm": -70}, "distance_m": [2.5]}],
    "passive": {"address": "AA:BB:CC:DD:EE:02"},
    "nocommunication": [{"address": "AA:BB:CC:DD:EE:03", "name": null, "rssi": null}]
  })");
  const Sem6000RoleLists lists = readfile_sem6000();

  EXPECT_TRUE(lists.active_tp.empty()) << "an address that is no text is none";
  ASSERT_EQ(lists.active.size(), 1u);
  EXPECT_EQ(lists.active[0].address, "AA:BB:CC:DD:EE:01");
  // The number 1234 is not turned into the text "1234"; the PIN counts as missing and the factory
  // PIN takes its place.
  EXPECT_EQ(lists.active[0].pin, SEM6000_FACTORY_PIN());
  EXPECT_EQ(lists.active[0].name, "");
  EXPECT_EQ(lists.active[0].comment, "");
  EXPECT_EQ(lists.active[0].action, "");
  EXPECT_EQ(lists.active[0].rssi, std::nullopt);
  EXPECT_EQ(lists.active[0].distance_m, std::nullopt);
  EXPECT_TRUE(lists.passive.empty());
  ASSERT_EQ(lists.nocommunication.size(), 1u);
  EXPECT_FALSE(root.exists(defekt)) << "a readable document is no damaged file";

  const std::string log = verbose();
  for (const auto& [member, type] : std::vector<std::pair<std::string, std::string>>{
           {"address", "Text"}, {"pin", "Text"}, {"name", "Text"}, {"comment", "Text"}, {"action", "Text"},
           {"rssi", "ganze Zahl"}, {"distance_m", "Zahl"}, {"passive", "Liste"}}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(count_lines(log, "damvex_sem6000_json.dat: Element \"" + member + "\" hat nicht den Typ " + type), 1);
  }
  // Eight is the seven entry members plus the passive list from the table above. The last entry
  // has null for name and rssi, and a line for either would raise the count.
  EXPECT_EQ(count_lines(log, "hat nicht den Typ"), 8) << "a null is missing without a word";
  EXPECT_THAT(log, Not(HasSubstr("1234"))) << "no line shows a PIN";
}

// The address check serves both sources of plugs, the web configuration and the legacy list. It
// wants six pairs of hex digits joined by colons, after blanks are trimmed and letters raised to
// upper case.
TEST_F(PlugRegistry, OnlyBluetoothAddressesAreTakenFromThePlugFiles) {
  // Six of the seven entries fail, each in its own way: free text, five pairs, a G as a digit,
  // dashes, seven pairs, and five colons around groups of uneven length. The last one passes once
  // it is trimmed.
  root.write(webconfig, R"({"active": [
    {"address": "<?php echo 6*7; ?>", "action": "PIN reset"},
    {"address": "AA:BB:CC:DD:EE"},
    {"address": "AA:BB:CC:DD:EE:0G"},
    {"address": "AA-BB-CC-DD-EE-01"},
    {"address": "AA:BB:CC:DD:EE:01:02"},
    {"address": "AABB:CC:DD:EE:01:0"},
    {"address": " aa:bb:cc:dd:ee:0f "}
  ]})");
  std::string reason;
  const std::optional<Sem6000RoleLists> order = read_sem6000_webconfig_order(reason);
  ASSERT_TRUE(order);
  ASSERT_EQ(order->active.size(), 1u);
  EXPECT_EQ(order->active[0].address, "AA:BB:CC:DD:EE:0F") << "either case is an address";
  EXPECT_EQ(count_lines(verbose(), "Eintrag ohne gueltige MAC-Adresse"), 6);
  EXPECT_THAT(verbose(), Not(HasSubstr("<"))) << "the verbose log lies in the web root";
  // The refused text appears in upper case because the address is normalised before it is checked,
  // and without its angle brackets, so a browser showing the log finds no tag in it.
  EXPECT_THAT(verbose(), HasSubstr("?PHP ECHO 6*7; ?")) << "the line names what was refused";

  // Reading the order above created no device file, so the conversion is free to run. Its first
  // line has a valid tag but no address and is dropped, while the second is converted.
  root.write(legacy, "2,<?php echo 1; ?>@1111\n2,aa:bb:cc:dd:ee:01@2222\n");
  convert_sem6000_legacy_to_json();
  const Sem6000RoleLists converted = readfile_sem6000();
  ASSERT_EQ(converted.active.size(), 1u);
  EXPECT_EQ(converted.active[0].address, "AA:BB:CC:DD:EE:01");
  EXPECT_THAT(verbose(), Not(HasSubstr("<")));
}

// Separates "no order" from "an order for no plugs". At least one role must hold an array;
// otherwise the result is nullopt and the reason is filled. Mixing the two up would turn a damaged
// file into a command to remove every plug.
TEST_F(PlugRegistry, TheWebConfigurationIsAnOrderOnlyWhenAListStandsInIt) {
  std::string reason;
  EXPECT_FALSE(read_sem6000_webconfig_order(reason)) << "missing";
  for (const std::string& text :
       {std::string("[]"), std::string("{}"), std::string("{\"active\": {}}"), std::string("{\"active\": ["),
        std::string("\xff{}"), std::string("null"),
        "{\"active\": [" + std::string(100, '[') + std::string(100, ']') + "]}"}) {
    SCOPED_TRACE(text.substr(0, 40));
    root.write(webconfig, text);
    EXPECT_FALSE(read_sem6000_webconfig_order(reason));
    EXPECT_THAT(reason, Not(HasSubstr("active"))) << "the reason never quotes the file";
    // This variant returns plain lists, so a refused file and an order without plugs look the same
    // to its caller. Code that has to tell them apart needs read_sem6000_webconfig_order.
    EXPECT_EQ(readfile_sem6000_webconfig(), Sem6000RoleLists{});
  }
  // One role is enough to make it an order, and the three roles not named read as empty.
  root.write(webconfig, R"({"passive": []})");
  const std::optional<Sem6000RoleLists> empty_order = read_sem6000_webconfig_order(reason);
  ASSERT_TRUE(empty_order) << "empty arrays order every plug removed";
  EXPECT_EQ(*empty_order, Sem6000RoleLists{});
  EXPECT_TRUE(root.exists(webconfig)) << "the reader leaves the file to the command";

  // A link is refused even when it leads to a good order inside the web root.
  root.write("/var/www/html/good.dat", R"({"active": [{"address": "AA:BB:CC:DD:EE:01"}]})");
  // The old file must go first, since create_symlink fails when the name is already taken.
  std::filesystem::remove(root.path(webconfig));
  std::filesystem::create_symlink(root.path("/var/www/html/good.dat"), root.path(webconfig));
  EXPECT_FALSE(read_sem6000_webconfig_order(reason));
}

// ---- writing

TEST_F(PlugRegistry, TheDeviceFileHasItsLayoutAndOnlyItsOwnerAndGroupReadIt) {
  // The values are untidy on purpose: blanks around address, PIN and name, a byte that is not
  // UTF-8 in a comment, and an empty PIN. The expected text shows them trimmed, dropped and
  // replaced by the factory PIN.
  BleDeviceInfo tp = plug("AA:BB:CC:DD:EE:00", "1357");
  tp.rssi = -81;
  tp.distance_m = 10.0;
  BleDeviceInfo standard = plug(" aa:bb:cc:dd:ee:01 ", " 0815 ");
  standard.name = " Voltcraft ";
  standard.rssi = -70;
  standard.distance_m = 2.8;
  standard.comment = "16.12.2026 12:00:00";
  // An action is an instruction and not part of the record: the expected text below has no such
  // member, so it does not survive a write.
  standard.action = "PIN reset";
  BleDeviceInfo passive = plug("AA:BB:CC:DD:EE:03", "2468");
  passive.comment = "Küche \xff";
  BleDeviceInfo lost = plug("AA:BB:CC:DD:EE:02", "");
  lost.name = "Kühlraum";
  // Recording has to start before the write, or the rename to be checked would already be over.
  root.fs().record_renames_to(root.path(device_file));
  writefile_sem6000({tp}, {standard}, {passive}, {lost});

  // The comparison is byte for byte, so it fixes the indent, the member order, null for a missing
  // signal value, 10.0 with its fraction, umlauts unescaped and no newline at the end.
  const std::string expected = R"({
  "active_tp": [
    {
      "address": "AA:BB:CC:DD:EE:00",
      "pin": "1357",
      "name": "Voltcraft",
      "rssi": -81,
      "distance_m": 10.0,
      "comment": ""
    }
  ],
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
  "passive": [
    {
      "address": "AA:BB:CC:DD:EE:03",
      "pin": "2468",
      "name": "Voltcraft",
      "rssi": null,
      "distance_m": null,
      "comment": "Küche "
    }
  ],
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
})";
  EXPECT_EQ(root.read(device_file), expected);
  EXPECT_THAT(root.fs().renamed_onto(root.path(device_file)), ::testing::ElementsAre(expected))
      << "one rename put the whole file in place";
  EXPECT_TRUE(root.temporaries().empty());
  struct stat st {};
  ASSERT_EQ(::stat(root.path(device_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::vector<testing::TempRoot::OwnerChange> changes = root.owner_changes();
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].owner, "www-data");
  EXPECT_THAT(changes[0].path, ::testing::StartsWith(root.path("/var/www/html/.damvex_sem6000_json.dat.")))
      << "the owner is set on the temporary, before the file is in place";
  // Syncing the directory is what makes the rename itself last through a power cut; syncing the
  // file alone covers only its content.
  EXPECT_GE(root.fs().directory_syncs(root.path("/var/www/html/")), 1u);

  const std::string log = verbose();
  EXPECT_THAT(log, HasSubstr("active_tp=1, active=1, passive=1, nocommunication=1, gesamt=4"));
  EXPECT_THAT(log, HasSubstr("JSON-Datei /var/www/html/damvex_sem6000_json.dat erfolgreich aktualisiert."));
  for (const char* pin : {"0815", "1357", "2468"}) {
    EXPECT_THAT(log, Not(HasSubstr(pin)));
  }

  // What the reader takes the writer writes back the same.
  const Sem6000RoleLists read_back = readfile_sem6000();
  // Works because the writer has already normalised everything: a second pass through reader and
  // writer finds nothing left to change.
  EXPECT_EQ(_sem6000_device_file_text(read_back), root.read(device_file));

  // Four empty lists delete the file instead of writing empty arrays, and a missing file reads
  // back as the same empty lists.
  writefile_sem6000({}, {}, {}, {});
  EXPECT_FALSE(root.exists(device_file)) << "no plug: no file";
  EXPECT_THAT(verbose(), HasSubstr(fold_verbose("keine Geräte")));
}

// The new text goes to a temporary and replaces the old file only by the rename. When the rename
// fails, the old bytes stand, the temporary is removed and the error is thrown to the caller, with
// no success line in the log.
TEST_F(PlugRegistry, AFailedReplaceKeepsTheOldFileAndReachesTheCaller) {
  writefile_sem6000({}, {plug("AA:BB:CC:DD:EE:01")}, {}, {});
  const std::string before = root.read(device_file);
  // The first write logged its own success, so the search below has to start after it.
  const std::size_t from = verbose().size();
  root.fs().fail_rename_to(root.path(device_file), EIO);

  EXPECT_THROW(writefile_sem6000({}, {plug("AA:BB:CC:DD:EE:02")}, {}, {}), Error);

  EXPECT_EQ(root.read(device_file), before);
  EXPECT_TRUE(root.temporaries().empty());
  EXPECT_THAT(verbose().substr(from), Not(HasSubstr("erfolgreich aktualisiert")));
}

// ---- the legacy list

TEST_F(PlugRegistry, TheLegacyListIsConvertedOnceAndMovedAside) {
  // One legacy file with the lists it should give. The lines must appear in the log in the order
  // given here.
  struct Case {
    const char* name;
    const char* text;
    const char* device_before;  // none: no device file
    std::vector<std::string> tp, standard, passive, lost;  // "<address>/<pin>"
    bool converted;
    std::vector<std::string> lines;
  };
  const std::string f = SEM6000_FACTORY_PIN();
  const std::vector<Case> cases = {
      {"every tag",
       "2, aa:bb:cc:dd:ee:01 @ 8642 \n\n7,AA:BB:CC:DD:EE:02\n3,AA:BB:CC:DD:EE:03@\n1,AA:BB:CC:DD:EE:04@1@2\r\n"
       "0,AA:BB:CC:DD:EE:05\nohne Komma@8642\n",
       nullptr,
       {"AA:BB:CC:DD:EE:03/" + f},
       {"AA:BB:CC:DD:EE:01/8642"},
       {"AA:BB:CC:DD:EE:04/1@2"},
       {"AA:BB:CC:DD:EE:02/" + f, "AA:BB:CC:DD:EE:05/" + f},
       true,
       {"[convert_sem6000_legacy_to_json] : konvertiere /var/www/html/sem6000.dev -> "
        "/var/www/html/damvex_sem6000_json.dat",
        "ungültige Zeile 7 in /var/www/html/sem6000.dev: 'ohne Komma@…'",
        "JSON-Datei /var/www/html/damvex_sem6000_json.dat mit 5 Datensaetzen erstellt.",
        "/var/www/html/sem6000.dev -> /var/www/html/sem6000.dev.bak verschoben."}},
      {"only invalid lines", "kaputt\n\n", nullptr, {}, {}, {}, {}, true,
       {"ungültige Zeile 1 in /var/www/html/sem6000.dev: 'kaputt'",
        "keine Datensaetze in /var/www/html/sem6000.dev gefunden – JSON-Datei wird nicht erstellt.",
        "sem6000.dev -> /var/www/html/sem6000.dev.bak verschoben."}},
      {"a device file stands", "2,AA:BB:CC:DD:EE:09", R"({"active": [{"address": "AA:BB:CC:DD:EE:01"}]})", {},
       {"AA:BB:CC:DD:EE:01/" + f}, {}, {}, false,
       {"JSON-Datei /var/www/html/damvex_sem6000_json.dat existiert bereits – Konvertierung wird uebersprungen."}},
  };
  // Reduces a list to address and PIN so that a mismatch prints readable text.
  const auto shown = [](const std::vector<BleDeviceInfo>& plugs) {
    std::vector<std::string> out;
    for (const BleDeviceInfo& p : plugs) {
      out.push_back(p.address + "/" + p.pin);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device file of the round before would make the conversion skip this one, and an old copy
    // would spoil the check on legacy_bak.
    std::filesystem::remove(root.path(device_file));
    std::filesystem::remove(root.path(legacy_bak));
    root.write(legacy, c.text);
    if (c.device_before != nullptr) {
      root.write(device_file, c.device_before);
    }
    const std::size_t from = verbose().size();

    convert_sem6000_legacy_to_json();

    // The old list is moved even when no line in it was valid, so it is not parsed again. It stays
    // only when a device file already stands.
    EXPECT_EQ(root.exists(legacy), !c.converted);
    EXPECT_EQ(root.exists(legacy_bak), c.converted);
    const Sem6000RoleLists lists = readfile_sem6000();
    EXPECT_EQ(shown(lists.active_tp), c.tp);
    EXPECT_EQ(shown(lists.active), c.standard);
    EXPECT_EQ(shown(lists.passive), c.passive);
    EXPECT_EQ(shown(lists.nocommunication), c.lost);
    for (const auto* list : {&lists.active_tp, &lists.active, &lists.passive, &lists.nocommunication}) {
      for (const BleDeviceInfo& p : *list) {
        // Name and comment are filled in by the conversion. In the case with a device file in
        // place the plugs come from that file and carry neither.
        if (c.device_before == nullptr) {
          EXPECT_EQ(p.name, "Voltcraft");
          EXPECT_EQ(p.comment, "konvertiert");
          EXPECT_EQ(p.rssi, std::nullopt);
        }
      }
    }
    const std::string log = verbose().substr(from);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      const std::size_t found = log.find(fold_verbose(line), at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << log;
      // Searching on from the last hit enforces the order of the lines. After a miss the position
      // stays, so one missing line does not make the later ones fail too.
      at = found == std::string::npos ? at : found;
    }
    EXPECT_THAT(log, Not(HasSubstr("8642")));
  }
  for (const char* file : {legacy, legacy_bak, device_file}) {
    std::filesystem::remove(root.path(file));
  }
  convert_sem6000_legacy_to_json();
  EXPECT_FALSE(root.exists(device_file)) << "no old list: nothing happens";
}

// The web server's user can put a folder at the copy's name: `mv` would move the old list into it.
TEST_F(PlugRegistry, AFolderAtTheOldListsCopyGoesAsideAndTheListTakesItsName) {
  root.write(legacy, "2,AA:BB:CC:DD:EE:01@8642\n");
  // Writing a file below the copy's name turns that name into a folder that is not empty.
  root.write(std::string(legacy_bak) + "/inhalt", "x");
  convert_sem6000_legacy_to_json();
  EXPECT_FALSE(root.exists(legacy));
  ASSERT_TRUE(std::filesystem::is_regular_file(root.path(legacy_bak)));
  EXPECT_EQ(root.read(legacy_bak), "2,AA:BB:CC:DD:EE:01@8642\n");
  EXPECT_NE(root.read("/var/www/html/bootlog.log")
                .find("/var/www/html/sem6000.dev.bak war keine Datei (Verzeichnis), beiseitegelegt als sem6000.dev_corrupt_"),
            std::string::npos)
      << root.read("/var/www/html/bootlog.log");
  // The runner records the commands that were started; none here means the move is done in the
  // process itself.
  EXPECT_TRUE(root.runner().calls_of("mv").empty());
}

// Unlike writefile_sem6000, the conversion does not throw when the write fails; it logs the error
// and returns. The old list is moved only after the device file is in place, so both conditions
// for another attempt still hold.
TEST_F(PlugRegistry, AConversionThatCannotWriteLeavesTheOldList) {
  root.write(legacy, "2,AA:BB:CC:DD:EE:01@8642\n");
  root.fs().fail_rename_to(root.path(device_file), EIO);
  convert_sem6000_legacy_to_json();
  EXPECT_TRUE(root.exists(legacy));
  EXPECT_FALSE(root.exists(legacy_bak));
  EXPECT_FALSE(root.exists(device_file));
  EXPECT_TRUE(root.temporaries().empty());
  EXPECT_THAT(verbose(), HasSubstr("Dateifehler beim Schreiben von /var/www/html/damvex_sem6000_json.dat: "));
}

// ---- keys and signal values

TEST_F(PlugRegistry, KeysCompareAddressAndPinAndNoRecordIsNoChange) {
  // A key is the normalised address together with the PIN. The same address in lower case with
  // blanks is a duplicate, while the same address with another PIN is a second entry, so the list
  // grows to two.
  std::vector<BleDeviceInfo> list = {plug("AA:BB:CC:DD:EE:01", "1111")};
  const BleDeviceInfo same = plug(" aa:bb:cc:dd:ee:01 ", "1111");
  const BleDeviceInfo other_pin = plug("AA:BB:CC:DD:EE:01", "2222");
  EXPECT_FALSE(_append_unique_device(list, &same));
  EXPECT_FALSE(_append_unique_device(list, nullptr));
  EXPECT_TRUE(_append_unique_device(list, &other_pin));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(_remove_device_by_key(list, nullptr));
  BleDeviceInfo copy_with_other_name = same;
  copy_with_other_name.name = "anders";
  // Only the key counts, so a record with another name still removes the entry with PIN 1111 and
  // leaves the one with 2222. Removing it again finds nothing and returns false.
  EXPECT_TRUE(_remove_device_by_key(list, &copy_with_other_name)) << "by key, not by identity";
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pin, "2222");
  EXPECT_FALSE(_remove_device_by_key(list, &same));
}

TEST_F(PlugRegistry, ScanValuesAndRssiMaps) {
  BleDeviceInfo known = plug("AA:BB:CC:DD:EE:01", "1111");
  // These starting values differ from the scanned -70, so each row shows whether the old pair or
  // the new one was kept.
  known.rssi = -50;
  known.distance_m = 1.0;
  known.comment = "Keller";
  struct Case {
    std::string known_name;
    std::string scanned_name;
    std::optional<int> scanned_rssi;
    std::string name;
    std::optional<int> rssi;
    std::optional<double> distance;
  };
  const std::optional<double> at_70 = estimate_distance_from_rssi(-70.0);
  // A scanned name counts only when the known one is "(unknown)" and the scan brings a real name,
  // which is then trimmed. Signal and distance move as a pair: without a scanned RSSI both old
  // values stay, and with one the distance is worked out anew.
  const std::vector<Case> cases = {
      {"Voltcraft", "Anders", -70, "Voltcraft", -70, at_70},
      {"(unknown)", " Voltcraft ", std::nullopt, "Voltcraft", -50, 1.0},
      {"", "(unknown)", std::nullopt, "", -50, 1.0},
      {"(unknown)", "", -70, "(unknown)", -70, at_70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known_name + "/" + c.scanned_name);
    known.name = c.known_name;
    // The scanned record carries the factory PIN because a scan does not learn the real one. The
    // checks below make sure it does not overwrite the stored 1111.
    BleDeviceInfo scanned = plug("AA:BB:CC:DD:EE:01", SEM6000_FACTORY_PIN());
    scanned.name = c.scanned_name;
    scanned.rssi = c.scanned_rssi;
    const BleDeviceInfo updated = _updated_device_from_scan(known, scanned);
    EXPECT_EQ(updated.name, c.name);
    EXPECT_EQ(updated.rssi, c.rssi);
    EXPECT_EQ(updated.distance_m, c.distance);
    EXPECT_EQ(updated.pin, "1111");
    EXPECT_EQ(updated.comment, "Keller");
  }

  known.name = "Voltcraft";
  const BleDeviceInfo unheard = plug("AA:BB:CC:DD:EE:02");
  // The map is keyed by address. A plug that is not in it comes back unchanged and in its old
  // place, so the result has as many entries as the input.
  const auto [list, changed] = _apply_rssi_map_to_list({known, unheard}, {{"AA:BB:CC:DD:EE:01", -70}});
  EXPECT_TRUE(changed);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].rssi, -70);
  EXPECT_EQ(list[0].distance_m, at_70);
  EXPECT_EQ(list[1], unheard);
  // The flag reports a difference in the values, not a hit in the map.
  EXPECT_FALSE(_apply_rssi_map_to_list(list, {{"AA:BB:CC:DD:EE:01", -70}}).second) << "the same values again";
}

// ---- texts

TEST_F(PlugRegistry, DescriptionsNameAPlugByItsAddressNeverByItsPin) {
  BleDeviceInfo near = plug("AA:BB:CC:DD:EE:01", "8642");
  // Distances are shown with one decimal, so 2.84 appears as 2.8. A missing distance prints as n/a
  // in front of the same unit, which gives "n/am".
  near.distance_m = 2.84;
  near.comment = "Keller";
  const BleDeviceInfo unknown = plug("AA:BB:CC:DD:EE:02", "8642");
  EXPECT_EQ(_format_sem6000_device(near, "Standard"), "[MAC:AA:BB:CC:DD:EE:01, Entfernung:2.8m, 'Keller'] {Standard}");
  EXPECT_EQ(_format_sem6000_device(unknown), "[MAC:AA:BB:CC:DD:EE:02, Entfernung:n/am, '']");
  EXPECT_EQ(_format_device_list({near, unknown}, "passiv"),
            "[MAC:AA:BB:CC:DD:EE:01, Entfernung:2.8m, 'Keller'] {passiv}, [MAC:AA:BB:CC:DD:EE:02, Entfernung:n/am, ''] "
            "{passiv}");
  EXPECT_EQ(_format_device_list({}), "keine");
  BleDeviceInfo forged = plug("AA:BB:CC:DD:EE:03");
  // The newline and the escape character each come out as one blank, so the comment stays on its
  // line.
  forged.comment = "Keller\n01.01.2026 00:00:00: Fremde Zeile\x1b[2J";
  EXPECT_EQ(_format_sem6000_device(forged), "[MAC:AA:BB:CC:DD:EE:03, Entfernung:n/am, 'Keller 01.01.2026 00:00:00: Fremde Zeile [2J']")
      << "a comment cannot forge a log line";
}

// ---- new PINs

TEST_F(PlugRegistry, NewPinsAreUniformOverOneTo9999) {
  // The script of 16-bit numbers the random source hands out, and the PIN they must lead to.
  struct Case {
    std::vector<std::uint16_t> drawn;
    std::optional<std::string> pin;
  };
  // A draw n gives n % 9999 + 1 in four digits: 9998 gives 9999, and 9999 wraps to 0001. Six full
  // ranges end at 6 * 9999 = 59994, so 59993 is the last number used. From 59994 on a new number
  // is drawn, because the 5542 left over would make the low PINs more likely. In the last row two
  // draws are rejected and 5 gives 0006.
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
  // The caller has to handle the empty result; no fixed or weaker PIN takes its place.
  EXPECT_EQ(_new_random_pin(), std::nullopt) << "a failing source gives no PIN";
}

// ---- the role state

TEST_F(PlugRegistry, AConfiguredPlugSetSetsTheFlagsAndThePowerInMemory) {
  BleDeviceInfo tp = plug("AA:BB:CC:DD:EE:01");
  BleDeviceInfo standard = plug("AA:BB:CC:DD:EE:02");
  standard.distance_m = 1.0;
  // 6000 is the setting's value for plug mode, in which the power comes from the plug. The calls
  // below start from there, so the first one has nothing to change.
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 6000; });

  // The first list is the active_tp role, the second the active one. Each sets its own flag, and
  // this call leaves the first flag off.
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
  EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json.dat")) << "plug mode stood before: nothing is saved";
  EXPECT_THAT(bootlog(), Not(HasSubstr("8642")));

  // The 175 holds in memory only: a save by anyone keeps plug mode in the file, also a second one.
  const auto saved_watt = [this] {
    return parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"]["config_variable_011"]["Wert"];
  };
  // The second round shows that a save does not use up the hold: the file gets 6000 again while
  // 175 stays in force.
  for (int save = 1; save <= 2; ++save) {
    SCOPED_TRACE(save);
    write_json_config("nomail");
    EXPECT_EQ(saved_watt(), "6000");
    EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 175);
  }
  _handle_sem6000_config_result({}, {});
  write_json_config("nomail");
  EXPECT_EQ(saved_watt(), "6000") << "a second plug set without plugs";
  // A value that another sets in force ends the hold; so does a plug in a role again.
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 250; });
  write_json_config("nomail");
  EXPECT_EQ(saved_watt(), "250");
  // The same 175 as before now reaches the file, so the number alone does not mark a held value;
  // the hold is kept as a state of its own.
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 175; });
  write_json_config("nomail");
  EXPECT_EQ(saved_watt(), "175") << "the hold ended with the other value";
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 6000; });
  _handle_sem6000_config_result({}, {standard});
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 175; });
  write_json_config("nomail");
  EXPECT_EQ(saved_watt(), "175") << "a plug in a role ended the hold";
}

// A plug set that puts plug mode in force saves it, so that neither the next settings read nor the
// next start ends it; one that finds plug mode in force, in the file (also under the 175 held in
// memory), writes nothing.
TEST_F(PlugRegistry, APlugSetThatPutsPlugModeInForceSavesIt) {
  constexpr const char* settings_file = "/var/www/html/damvex_config_json.dat";
  // One starting state and one plug set, with the power in force afterwards and what the file
  // holds.
  struct Case {
    const char* name;
    int before;
    bool held;  // the plugs' 175 held in memory while the file keeps 6000
    bool plugs;
    int after;
    bool saved;             // the plug set wrote the settings file, with 6000
    const char* next_save;  // what a later save writes for setting 11
  };
  // With a plug, any power becomes 6000, and the file is written only if it did not already hold
  // 6000. Without one, only 6000 gives way to 175, and a later save still writes 6000. In the held
  // row 175 is what stands in memory before the call.
  const std::vector<Case> cases = {
      {"a fixed power", 175, false, true, 6000, true, "6000"},
      {"another fixed power", 350, false, true, 6000, true, "6000"},
      {"a room monitor", 0, false, true, 6000, true, "6000"},
      {"plug mode already", 6000, false, true, 6000, false, "6000"},
      {"the 175 held after the last plug left", 175, true, true, 6000, false, "6000"},
      {"no plug in plug mode", 6000, false, false, 175, false, "6000"},
      {"no plug at a fixed power", 175, false, false, 175, false, "175"},
      {"no plug as a room monitor", 0, false, false, 0, false, "0"},
  };
  const auto saved_watt = [this] {
    return parse_json(root.read(settings_file))["config"]["config_variable_011"]["Wert"].get<std::string>();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hold is global and would carry over from the row before, so each row starts by ending
    // it.
    hold_power_setting_in_memory(std::nullopt);
    change_settings([&](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = c.held ? 6000 : c.before; });
    write_json_config("nomail");
    if (c.held) {
      // Builds the held state the way the program does: plug mode is saved first, then a set
      // without plugs brings the 175 into memory only.
      _handle_sem6000_config_result({}, {});
      ASSERT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 175);
    }
    const std::string file_before = root.read(settings_file);

    _handle_sem6000_config_result({}, c.plugs ? std::vector<BleDeviceInfo>{plug("AA:BB:CC:DD:EE:03")}
                                              : std::vector<BleDeviceInfo>{});

    EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, c.after);
    if (c.saved) {
      EXPECT_EQ(saved_watt(), "6000");
    } else {
      EXPECT_EQ(root.read(settings_file), file_before);
    }
    // Shows what the plug set left behind. After "no plug in plug mode" memory says 175, yet this
    // save must still write 6000.
    write_json_config("nomail");
    EXPECT_EQ(saved_watt(), c.next_save);
  }
}

// Only plug mode gives way to the 175 of no plug: a search that finds nothing on a device with a
// fixed power or on a room monitor leaves that power in force and in the file.
TEST_F(PlugRegistry, APlugSetWithoutPlugsLeavesAPowerOutsidePlugMode) {
  const auto saved_watt = [this] {
    return parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"]["config_variable_011"]["Wert"];
  };
  // A fixed power, a room monitor's 0, and the fixed 175 that equals the fallback. The last is the
  // delicate one: if the call started a hold here, the save would write plug mode instead of 175.
  for (const int before : {350, 0, 175}) {
    SCOPED_TRACE(before);
    hold_power_setting_in_memory(std::nullopt);
    change_settings([before](Settings& s) {
      s.leistungsaufnahme_entfeuchter_watt = before;
      // Runs in the same change as the new power, so the values derived from it belong to that
      // power before the plug set is handled.
      derive_config_values(s);
    });
    _handle_sem6000_config_result({}, {});
    EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, before);
    write_json_config("nomail");
    EXPECT_EQ(saved_watt(), std::to_string(before));
  }
}

}  // namespace
}  // namespace damvex
