/*
 * Checks how the settings file is read, repaired, migrated and saved again. Nearly all tests write
 * input files below a temporary root, call get_config for the start-up path or read_json_config
 * for the run-time path, and compare the settings in memory with the file, its previous copy, the
 * logs and the queued mails. config_error_level links these results: 0 goes with a file left as it
 * was, 1 with a repair saved without mail, 2 with new content. Settings, flags and the held power
 * are program-wide state, so loops with several cases reset what an earlier pass could leave
 * behind.
 */
#include "app/config_read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "app/minute_scheduler.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "foundation/device/version.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/settings/config_sources.hpp"
#include "foundation/settings/public_address.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/settings/web_manifest.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "network/network_status.hpp"
#include "network/ntp_configuration.hpp"
#include "support/config_fixture.hpp"
#include "support/custom_settings.hpp"
#include "support/checked.hpp"

namespace damvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ConfigRead = ConfigTest;

// Collects the keys whose Position differs from their own number, so an empty result means default
// order and a failure names the culprits. The comparison is with text: a Position stored as the
// JSON number 3 counts as wrong for entry 3. The document must hold an entry for each number up to
// setting_count, because operator[] on a const JSON object does not add a missing key.
std::string default_positions_of(const nlohmann::ordered_json& d) {
  std::string wrong;
  for (int n = 1; n <= setting_count; ++n) {
    if (d["config"][config_key(n)]["Position"] != std::to_string(n)) {
      wrong += " " + config_key(n);
    }
  }
  return wrong;
}

// Counts occurrences that do not overlap: after a hit the search goes on behind it, so "aa" is
// found twice in "aaaa". The part must not be empty, or the position would not advance and the
// loop would not end.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// With no file at all the start-up writes the defaults, and only entries 8 and 9 may differ, taken
// from the start-up location. The same location values are set in both cases, so the first one
// also shows that they are ignored while ip2location_abfrage is false.
TEST_F(ConfigRead, FirstStartWithoutAnyFileSavesTheDefaults) {
  struct Case {
    const char* name;
    bool located;
    const char* wert_008;
    const char* wert_009;
  };
  const Case cases[] = {
      {"without a location", false, "DE", "10115"},
      {"with the start-up location", true, "AT", "Graz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root of its own for each case: the settings file saved by the first pass would otherwise
    // be found by the second, which would then be no first start.
    TempRoot fresh;
    fresh.write("/etc/hostname", "quarnivo\n");
    fresh.runner().on("hostnamectl", {"--static"}, {.out = "quarnivo\n"});
    change_settings([](Settings& s) { s = Settings{}; });
    ip2location_abfrage = c.located;
    ip2location_countrycode.set("at");
    // The zip "-" carries no place, so the city stands in for it. Country and city are given in
    // lower case and expected as "AT" and "Graz", which shows that the spelling is put right on
    // the way.
    ip2location_zip.set("-");
    ip2location_cityname.set("graz");

    get_config();

    EXPECT_THAT(fresh.read("/var/www/html/bootlog.log"), HasSubstr("Config-Datei neu erstellt"));
    const nlohmann::ordered_json d = parse_json(fresh.read(dat_path));
    EXPECT_EQ(d["_meta"]["schema_version"], 2);
    // The expected entries are the complete defaults with two values exchanged, so the comparison
    // below also catches a deviation in an entry that this test does not name.
    nlohmann::ordered_json expected = config_document(Settings{}, "")["config"];
    expected["config_variable_008"]["Wert"] = c.wert_008;
    expected["config_variable_009"]["Wert"] = c.wert_009;
    EXPECT_EQ(d["config"], expected);
    EXPECT_FALSE(fresh.exists("/var/www/html/damvex_config_json_v0.bak"));
    EXPECT_FALSE(fresh.exists(bak_path));
    EXPECT_EQ(config_error_level.load(), 2);
    // Level 2 goes with a mail when a web edit is saved, but here there is no earlier file to
    // compare with. rfind with position 0 can match only at the start of the name, which makes it
    // a test for the prefix.
    for (const auto& e : std::filesystem::directory_iterator(fresh.path("/var/www/html"))) {
      EXPECT_NE(e.path().filename().string().rfind("email.", 0), 0u) << "no mail without a previous file";
    }
  }
}

// Follows one legacy file through both stages: the CSV becomes a JSON document without _meta,
// still in the older order, and that one is brought into the current order with schema 2. The v0
// copy preserves the result of the first stage, so each stage can be checked separately.
TEST_F(ConfigRead, LegacyCsvIsConvertedAndMigrated) {
  // 59 rows in the older order, the third one empty; quoted fields with a comma and quotes.
  std::string csv;
  for (int k = 1; k <= 59; ++k) {
    std::string value;
    switch (k) {
      case 1: value = "Keller"; break;
      // Quoted CSV for: Haus, "unten". The conversion turns the double quotes into single ones,
      // giving "Haus, 'unten'" in the v0 copy, and the final file lacks the comma too: "Haus
      // 'unten'".
      case 2: value = "\"Haus, \"\"unten\"\"\""; break;
      case 7: value = "pool.example.org"; break;
      case 12: value = "60"; break;   // 014
      case 14: value = "45"; break;   // 016
      case 47: value = "MeinWLAN"; break;  // 005
      case 48: value = "geheim"; break;    // 006
      case 57: value = "5"; break;         // 035
      default: break;
    }
    // Row 3 is a bare line end. It still uses up its number, so the rows behind it keep theirs; if
    // it were dropped, row 12 would be taken for row 11 and values would land in the wrong
    // settings.
    csv += k == 3 ? std::string("\r\n") : "Label " + std::to_string(k) + "," + value + "\r\n";
  }
  root.write("/var/www/html/damvex_config.csv", csv);

  get_config();

  EXPECT_THAT(boot(), HasSubstr("Config-Datei konvertiert"));
  EXPECT_THAT(boot(), HasSubstr("Config-Datei nach Logikpruefung neu geschrieben"));
  EXPECT_TRUE(root.exists("/var/www/html/damvex_config.csv"));
  const std::string converted = root.read("/var/www/html/damvex_config_json_v0.bak");
  EXPECT_EQ(testing::last_of(converted), '\n');
  const nlohmann::ordered_json v0 = parse_json(converted);
  EXPECT_FALSE(v0.contains("_meta"));
  // 59 rows less the empty third one. Setting 3 is therefore missing here and gets its default
  // address in the migrated file.
  EXPECT_EQ(v0.size(), 58u);
  EXPECT_FALSE(v0.contains("config_variable_003"));
  EXPECT_EQ(v0["config_variable_002"], (nlohmann::ordered_json{
                                           {"Beschreibung", "Label 2"}, {"Wert", "Haus, 'unten'"}, {"Position", "2"}}));

  const nlohmann::ordered_json d = file(dat_path);
  EXPECT_EQ(d["_meta"]["schema_version"], 2);
  EXPECT_EQ(d["config"].size(), 56u);
  EXPECT_EQ(default_positions_of(d), "");
  // The numbers are those of the current order: the 60 from row 12 is looked for at 14, the 5 from
  // row 57 at 35, while the low numbers 1, 2, 3 and 7 are the same in both orders.
  const std::pair<int, const char*> values[] = {
      {1, "Keller"}, {2, "Haus 'unten'"}, {3, self_url_root_default}, {5, "MeinWLAN"}, {6, "geheim"},
      {7, "pool.example.org"}, {14, "60"}, {16, "45"}, {35, "5"}};
  for (const auto& [nummer, expected] : values) {
    EXPECT_EQ(wert(dat_path, nummer), expected) << nummer;
  }
  EXPECT_EQ(config_error_level.load(), 1);
  EXPECT_TRUE(mails().empty());
}

// Three reads in a row: the migration moves entry 57 to 35 and leaves its 5 untouched, the next
// read raises it to 10 and saves, and the third finds nothing to do. A migration or a clamp that
// did not settle would rewrite the file on each read.
TEST_F(ConfigRead, SchemaOneIsMigratedOnceAndItsClampedValueSavedOnce) {
  nlohmann::ordered_json d;
  d["_meta"] = {{"schema_version", 1}, {"schema_version_name", "6.2"}, {"created_at", "2021-02-03T04:05:06Z"}};
  for (int k = 1; k <= 59; ++k) {
    d["config"][config_key(k)] = {{"Beschreibung", "x"}, {"Wert", k == 57 ? "5" : ""}, {"Position", std::to_string(k)}};
  }
  const std::string original = json_text(d);
  root.write(dat_path, original);

  get_config();
  // The copy is compared as text, not as parsed JSON: it must be the old file byte for byte, so
  // that nothing of it is lost if the migration has to be undone by hand.
  EXPECT_EQ(root.read("/var/www/html/damvex_config_json_v1.bak"), original);
  EXPECT_EQ(settings()->schwellwert_langsames_sinken_referenzentfeuchtung, 5);
  EXPECT_EQ(wert(dat_path, 35), "5");
  EXPECT_EQ(file(dat_path)["_meta"]["created_at"], "2021-02-03T04:05:06Z");

  // The next read clamps it to 10, the least of its range: what runs is what the file shows.
  read_json_config();
  EXPECT_EQ(settings()->schwellwert_langsames_sinken_referenzentfeuchtung, 10);
  EXPECT_EQ(config_error_level.load(), 1);
  EXPECT_EQ(wert(dat_path, 35), "10");
  EXPECT_TRUE(mails().empty());

  const std::string saved = root.read(dat_path);
  // The previous file is compared as well, because another save would replace it with the current
  // one even if the settings file itself came out with the same content.
  const std::string previous = root.read(bak_path);
  read_json_config();
  EXPECT_EQ(config_error_level.load(), 0);
  EXPECT_EQ(root.read(dat_path), saved);
  EXPECT_EQ(root.read(bak_path), previous);
}

// The pair is kept at least 10 apart and above lower limits. 60/60 has no gap, so the minimum
// drops to 50; 35/20 is lifted to 40/30; 55/35 already fits and must cause no save.
TEST_F(ConfigRead, HumidityPairIsRepairedAndSaved) {
  struct Case {
    int maximum, minimum, expected_maximum, expected_minimum;
  };
  for (const Case& c : {Case{60, 60, 60, 50}, Case{35, 20, 40, 30}, Case{55, 35, 55, 35}}) {
    SCOPED_TRACE(std::to_string(c.maximum) + "/" + std::to_string(c.minimum));
    // Without this the copy made by an earlier pass would still be there, and its existence would
    // not tell whether the read of this pass saved anything.
    std::filesystem::remove(root.path(bak_path));
    root.write(dat_path, stored([&](Settings& s) {
      s.maximale_luftfeuchtigkeit = c.maximum;
      s.minimale_luftfeuchtigkeit = c.minimum;
    }));
    read_json_config();
    EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, c.expected_maximum);
    EXPECT_EQ(settings()->minimale_luftfeuchtigkeit, c.expected_minimum);
    // Looking at the minimum is enough here: both cases that need a repair change it, also the one
    // in which the maximum moves too.
    const bool repaired = c.minimum != c.expected_minimum;
    EXPECT_EQ(config_error_level.load(), repaired ? 1 : 0);
    EXPECT_EQ(root.exists(bak_path), repaired);
    EXPECT_EQ(wert(dat_path, 16), std::to_string(c.expected_minimum));
  }
  EXPECT_THAT(boot(), HasSubstr("korrigiere Config-Datei nach Pruefung"));
  EXPECT_THAT(boot(), HasSubstr("Config-Datei eingelesen"));
  EXPECT_TRUE(mails().empty());
}

// Positions must form a complete set from 1 to the number of settings. A gap or a value outside
// sets the whole order back to the default, whereas a mere exchange of two entries is a valid
// order and stays.
TEST_F(ConfigRead, PositionsAreCheckedAndReset) {
  struct Case {
    const char* name;
    int nummer;
    nlohmann::ordered_json position;
    const char* verbose_line;
  };
  // Moving entry 2 to position 1 leaves position 2 unoccupied, and it is the gap that gets
  // reported. The 57 lies one past the 56 entries. The " -3 " is text with blanks around it, and
  // the line looked for is the gap it leaves at 9.
  const Case cases[] = {
      {"two entries at one position", 2, "1", "Logikpruefung der Positionen: Fehler - Positoin 2 fehlt"},
      {"beyond the last position", 9, "57", "Logikpruefung der Positionen: Fehler - Position 57 out of range"},
      {"below the first position", 9, " -3 ", "Logikpruefung der Positionen: Fehler - Positoin 9 fehlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(dat_path, with_field(stored(), c.nummer, "Position", c.position));
    read_json_config();
    EXPECT_THAT(verbose(), HasSubstr(c.verbose_line));
    EXPECT_EQ(config_error_level.load(), 1);
    EXPECT_EQ(default_positions_of(file(dat_path)), "");
  }
  // Swapped positions pass and are kept.
  std::string swapped = with_field(stored(), 1, "Position", "2");
  // The exchange is given once as the text "2" and once as the JSON number 1, so both forms of
  // Position have to be understood.
  root.write(dat_path, with_field(swapped, 2, "Position", 1));
  read_json_config();
  EXPECT_THAT(verbose(), HasSubstr("Logikpruefung der Positionen: erfolgreich"));
  EXPECT_EQ(settings()->position(1), 2);
  EXPECT_EQ(settings()->position(2), 1);
  EXPECT_EQ(config_error_level.load(), 0);
}

// An entry whose Position cannot be read is passed over as a whole: its "neu" is not taken, the
// value in memory stays and so does position 5. The values in memory and in the file must differ,
// or the test could not tell which one won.
TEST_F(ConfigRead, EntryWithAPositionThatIsNoNumberKeepsItsSetting) {
  change_settings([](Settings& s) { s.wlan_ssid = "bisher"; });
  const std::string d = with_field(stored([](Settings& s) { s.wlan_ssid = "neu"; }), 5, "Position", "x");
  root.write(dat_path, d);
  read_json_config();
  EXPECT_THAT(errors(), HasSubstr("Position von Konfigurationseintrag config_variable_005 ist keine Ganzzahl"));
  // One damaged entry gives one line in the error log, not one for each step that meets it.
  EXPECT_EQ(count_of(errors(), "config_variable_005"), 1);
  EXPECT_EQ(settings()->wlan_ssid, "bisher");
  EXPECT_EQ(settings()->position(5), 5);
}

// Wert may be text, a number or a boolean in JSON. Null and empty text are not values but leave
// the running setting alone, and an unknown sensor type falls to 22.
TEST_F(ConfigRead, ValueForms) {
  struct Case {
    const char* name;
    int nummer;
    nlohmann::ordered_json wert;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"a JSON number", 14, 60, [](const Settings& s) { EXPECT_EQ(s.maximale_luftfeuchtigkeit, 60); }},
      {"a JSON decimal", 18, 5.25, [](const Settings& s) { EXPECT_EQ(s.minimaler_taupunkt, 5.25); }},
      {"a JSON yes", 45, true, [](const Settings& s) { EXPECT_TRUE(s.email_smtp_ssl_flag); }},
      {"null keeps the value", 10, nullptr, [](const Settings& s) { EXPECT_EQ(s.messdaten_dateianzahl_max, 17); }},
      {"empty keeps the value", 10, "", [](const Settings& s) { EXPECT_EQ(s.messdaten_dateianzahl_max, 17); }},
      {"sensor type outside the list", 12, "25", [](const Settings& s) { EXPECT_EQ(s.dhtSensorTyp, 22); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 17 has to be in memory before the read: for null and empty the file offers no number, so
    // finding 17 afterwards proves that the running value survived.
    change_settings([](Settings& s) { s.messdaten_dateianzahl_max = 17; });
    root.write(dat_path, with_field(stored([](Settings& s) { s.messdaten_dateianzahl_max = 17; }), c.nummer, "Wert",
                                    c.wert));
    read_json_config();
    c.check(*settings());
  }
  // This test does not clear programmstart, and the unknown type 25 leaves the flag down. In the
  // run-time test further below the same type raises it.
  EXPECT_FALSE(dhtSensorTyp_change.load());
}

// Entries 8 and 9 are read as a pair and feed several settings. An address in 9 makes 8 the port;
// otherwise 8 is a country and 9 a zip or a city.
TEST_F(ConfigRead, OutdoorSourceThroughReadAndSave) {
  struct Case {
    const char* wert_008;
    const char* wert_009;
    int port;
    const char* country;
    const char* zip;
    const char* city;
    const char* url;
    const char* saved_008;
    const char* saved_009;
  };
  // In the third case 4001 has no address beside it, so it is not used as a port: the country
  // becomes DE, the port 1, and "Kiel" is taken as the city with zip 00001. The save then writes
  // "DE" where 4001 stood.
  const Case cases[] = {
      {"DE", "12345", 1, "DE", "12345", "", "", "DE", "12345"},
      {"4001", "http://192.168.0.20/", 4001, "", "10115", "Berlin", "http://192.168.0.20/", "4001",
       "http://192.168.0.20/"},
      {"4001", "Kiel", 1, "DE", "00001", "Kiel", "", "DE", "Kiel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wert_008) + " " + c.wert_009);
    // Settings of an earlier case must not shine through: the second case expects zip 10115 and
    // Berlin, although the first has just read 12345 and an empty city.
    change_settings([](Settings& s) { s = Settings{}; s.verbose_log_flag_override = true; });
    root.write(dat_path, with_field(with_field(stored(), 8, "Wert", c.wert_008), 9, "Wert", c.wert_009));
    read_json_config();
    const auto s = settings();
    EXPECT_EQ(s->messdaten_tcp_port, c.port);
    EXPECT_EQ(s->openweather_countrycode, c.country);
    EXPECT_EQ(s->openweather_zip, c.zip);
    EXPECT_EQ(s->openweather_cityname, c.city);
    EXPECT_EQ(s->webserver_outdoor, c.url);
    // The file name is appended directly, so the address has to bring its own closing slash.
    // Without an address just the bare file name is left.
    EXPECT_EQ(s->url_outdoor, std::string(c.url) + "aktualwerte_outdoor.dat");
    write_json_config("nomail");
    EXPECT_EQ(wert(dat_path, 8), c.saved_008);
    EXPECT_EQ(wert(dat_path, 9), c.saved_009);
  }
}

// Empty text means "no statement" and keeps the address, so a single blank is the form in which it
// can be cleared.
TEST_F(ConfigRead, NeighbourUrlEmptyKeepsOneBlankClears) {
  change_settings([](Settings& s) { s.remote_luftentfeuchter_hostname = "http://nachbar.local/"; });
  // The read of the empty text comes first, since the address it must preserve is what the second
  // read then has to remove.
  root.write(dat_path, with_field(stored(), 31, "Wert", ""));
  read_json_config();
  EXPECT_EQ(settings()->remote_luftentfeuchter_hostname, "http://nachbar.local/");
  root.write(dat_path, with_field(stored(), 31, "Wert", " "));
  read_json_config();
  EXPECT_EQ(settings()->remote_luftentfeuchter_hostname, "");
}

// Puts the program into the state after its start: a settings file exists and programmstart is
// false. Only then does a changed value lead to the run-time effects tested below, such as the
// change mail, the renaming of the host and the restart link.
class RunTimeRead : public ConfigTest {
 protected:
  RunTimeRead() {
    root.write(dat_path, stored());
    programmstart = false;
  }
  // The settings page writes its edit and asks for `config_reload`.
  template <class Edit>
  void web_edit(Edit edit) {
    // The edit travels as a complete document, not as a difference. The reader prefers this file
    // to the settings file, and the save that follows moves its content there.
    root.write(tmp_path, stored(edit));
    read_json_config();
  }
};

// The full path of an edit: the page's file is read and removed, the old settings file becomes the
// previous file unchanged, the new values are saved, and one mail names the change.
TEST_F(RunTimeRead, WebEditIsSavedWithAChangeMail) {
  const std::string previous = root.read(dat_path);
  web_edit([](Settings& s) { s.standort_html = "Dachboden"; });

  EXPECT_THAT(verbose(), HasSubstr("neue Konfig-Werte wurden ueber Webseite empfangen"));
  EXPECT_EQ(config_error_level.load(), 2);
  EXPECT_TRUE(config_gelesen_ueber_web_tmp.load());
  EXPECT_FALSE(root.exists(tmp_path));
  EXPECT_EQ(settings()->standort_html, "Dachboden");
  EXPECT_EQ(wert(dat_path, 2), "Dachboden");
  EXPECT_EQ(root.read(bak_path), previous);
  const std::vector<MimeMessage> queued = mails();
  // Stops here if the number is wrong, because front() on an empty list is undefined.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_THAT(html(queued.front()), HasSubstr("Dachboden"));
}

// An edit with a gap in its _meta must not be normalised straight into the settings file. The
// blocked rename separates the two writers: if the reader had written there, that would show
// before the save has had any effect.
TEST_F(RunTimeRead, WebEditWithoutCompleteMetaLeavesTheSettingsFileToTheSave) {
  const std::string previous = root.read(dat_path);
  nlohmann::ordered_json edit = parse_json(stored([](Settings& s) { s.standort_html = "Dachboden"; }));
  edit["_meta"].erase("created_at");
  root.write(tmp_path, json_text(edit));
  root.fs().fail_rename_to(root.path(dat_path), EIO);  // the save's replace fails: what stands is the reader's

  read_json_config();
  EXPECT_THAT(verbose(), HasSubstr("Schema vorhanden, aber _meta unvollstaendig"));
  // The settings file still has its old bytes, and the previous file already holds the same ones:
  // the copy is made before the replacement, so a failure between the two loses nothing.
  EXPECT_EQ(root.read(dat_path), previous);
  EXPECT_EQ(root.read(bak_path), previous);
  // A save that fails must also clean up the temporary it has written.
  EXPECT_TRUE(root.temporaries().empty());

  // Without the fault the save puts the edit in place and keeps the previous file's creation.
  root.fs().fail_rename_to(root.path(dat_path), 0);
  // Written afresh, because the read above was already handed this edit and the settings file
  // shows nothing of it.
  root.write(tmp_path, json_text(edit));
  read_json_config();
  EXPECT_EQ(wert(dat_path, 2), "Dachboden");
  EXPECT_EQ(root.read(bak_path), previous);
  // The edit had its created_at erased, so this time can only come from the settings file it
  // replaces.
  EXPECT_EQ(file(dat_path)["_meta"]["created_at"], "2025-01-01T00:00:00Z");
}

TEST_F(RunTimeRead, UnreadableWebEditIsDeletedAndTheSettingsFileRead) {
  // Three ways to be unreadable: JSON cut off in the middle, valid JSON that is a list instead of
  // an object, and a string holding the byte 0xff, which cannot occur in UTF-8.
  for (const char* broken : {"{\"config\": ", "[1, 2]", "{\"a\": \"\xff\"}"}) {
    SCOPED_TRACE(broken);
    root.write(tmp_path, broken);
    read_json_config();
    EXPECT_FALSE(root.exists(tmp_path));
    EXPECT_THAT(boot(), HasSubstr("unlesbare Konfigurationsdatei " + root.path(tmp_path) + " erkannt und geloescht"));
    EXPECT_FALSE(config_gelesen_ueber_web_tmp.load());
    // Level 0 shows that the intact settings file was used in its place and needed no save.
    EXPECT_EQ(config_error_level.load(), 0);
  }
}

// 6000 selects plug mode. Entering it and leaving it each ask for a restart, while 175 to 300
// stays outside plug mode on both sides and asks for nothing.
TEST_F(RunTimeRead, PlugModeChangeAsksForOneRestart) {
  web_edit([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 6000; });
  EXPECT_THAT(boot(), HasSubstr("die Bluetoothkonfiguration wurde aktiviert - bitte System neu starten"));
  EXPECT_TRUE(device_update_flag.load());
  EXPECT_EQ(copyright_html().get(), copyright_default_html() + std::string(config_reboot_link_html));

  web_edit([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 175; });
  EXPECT_THAT(boot(), HasSubstr("die Bluetoothkonfiguration wurde deaktiviert - bitte System neu starten"));
  // Compared as a whole and not by substring: the second switch must not add a second link to the
  // footer.
  EXPECT_EQ(copyright_html().get(), copyright_default_html() + std::string(config_reboot_link_html));

  // A change between two other powers needs no restart.
  web_edit([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 300; });
  // The log covers the whole test, so the two lines are those of the switches above and the change
  // to 300 has added none.
  EXPECT_EQ(count_of(boot(), "Bluetoothkonfiguration"), 2);
}

// While the plugs' 175 holds in memory for a device whose last plug left its role, the file keeps
// plug mode; the owner who types 175 on the settings page means 175, and it stays so.
TEST_F(RunTimeRead, AWebEditOfTheHeldPowerIsSavedAsTyped) {
  root.write(dat_path, stored([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 6000; }));
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 175; });
  // The first number is the power in force in memory, the second the one that the file goes on
  // showing.
  hold_power_setting_in_memory(PowerSettingHeld{175, 6000});

  root.write(tmp_path, with_field(stored(), 11, "Wert", "175"));
  read_json_config();
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 175);
  EXPECT_EQ(wert(dat_path, 11), "175");
  // The second save is the real proof. If the hold were still standing, it would put 6000 back
  // into the file in place of the 175 in memory.
  write_json_config("nomail");
  EXPECT_EQ(wert(dat_path, 11), "175") << "the hold ended with the page's edit";
  // The hold does not belong to the fixture and would outlast this test, so it is lifted by hand.
  hold_power_setting_in_memory(std::nullopt);
}

// The plugs' 175 held in memory over a settings file that keeps plug mode's 6000. The documents
// are written before the hold stands: a save of another power in force would end it.
class HeldPowerRead : public RunTimeRead {
 protected:
  HeldPowerRead() {
    root.write(dat_path, stored([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 6000; }));
    change_settings([](Settings& s) {
      s.leistungsaufnahme_entfeuchter_watt = 175;
      // Derived fields have to agree with the 175 as well: a test below takes the _html text from
      // memory as the value that must survive a read.
      derive_config_values(s);
    });
    hold_power_setting_in_memory(PowerSettingHeld{175, 6000});
  }
  // Lifts the hold also when a test has failed, so that the next one does not start with a power
  // that its own file does not show.
  ~HeldPowerRead() override { hold_power_setting_in_memory(std::nullopt); }

  // A change of mode leaves three traces: a boot log line, the update flag and the link in the
  // footer. None may be present. The log is searched from the start of the test, so this can be
  // called only before a wanted change of mode.
  void expect_no_mode_change() {
    EXPECT_EQ(count_of(boot(), "Bluetoothkonfiguration"), 0) << boot();
    EXPECT_FALSE(device_update_flag.load());
    EXPECT_EQ(copyright_html().get(), copyright_default_html());
  }
};

// The page sends back the file's 6000 with the owner's other change, or a reload reads the file
// alone: 175 stays in force and held, and no restart is asked for.
TEST_F(HeldPowerRead, TheFilesPlugModeReadBackKeepsTheHeldPower) {
  struct Case {
    const char* name;
    bool page_edit;
  };
  // The order matters: the second case writes no page file and expects "Dachboden" in the settings
  // file, where the save of the first case has put it.
  const std::vector<Case> cases = {{"the page's edit of the location", true}, {"a reload of the file alone", false}};
  const std::string edit = with_field(with_field(stored(), 2, "Wert", "Dachboden"), 11, "Wert", "6000");
  const std::string html_held = settings()->leistungsaufnahme_entfeuchter_watt_html;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.page_edit) {
      root.write(tmp_path, edit);
    }
    read_json_config();
    EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 175);
    EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt_html, html_held);
    // Memory and file differ on purpose here, 175 against 6000. A reader that took the file's
    // number would switch to plug mode, and a save that wrote the one in memory would lose it from
    // the file.
    EXPECT_EQ(wert(dat_path, 11), "6000");
    EXPECT_EQ(settings()->standort_html, "Dachboden");
    EXPECT_EQ(wert(dat_path, 2), "Dachboden");
    EXPECT_TRUE(power_setting_held(175).has_value());
    write_json_config("nomail");
    EXPECT_EQ(wert(dat_path, 11), "6000") << "the hold stands for the next save";
    expect_no_mode_change();
  }
}

// A value the owner types, the held 175 too, is in force and in the file from then on; the page's
// 6000 after that is the change into plug mode, with its restart asked for once.
TEST_F(HeldPowerRead, AnotherValueFromThePageEndsTheHold) {
  // 175 equals the held power, so it cannot be recognised as a change by comparing with memory;
  // what counts is that it differs from the 6000 in the file. 350 differs from both.
  for (const int typed : {175, 350}) {
    SCOPED_TRACE(typed);
    // The pass before has ended the hold and saved its own number, so file, memory and hold are
    // set up again, with the hold last.
    root.write(dat_path, stored([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 6000; }));
    change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 175; });
    hold_power_setting_in_memory(PowerSettingHeld{175, 6000});

    root.write(tmp_path, with_field(stored(), 11, "Wert", std::to_string(typed)));
    read_json_config();
    EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, typed);
    EXPECT_EQ(wert(dat_path, 11), std::to_string(typed));
    EXPECT_FALSE(power_setting_held(175).has_value());
    // No page file is left, so this reads the settings file alone. It now carries the typed
    // number, and the old 6000 must not come back from anywhere.
    read_json_config();
    EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, typed) << "the file's value, read again";
    expect_no_mode_change();
  }

  web_edit([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 6000; });
  // 6000 again, this time with another location: the page sends the full document each time, and
  // an unchanged 6000 must not count as entering plug mode a second time.
  web_edit([](Settings& s) {
    s.leistungsaufnahme_entfeuchter_watt = 6000;
    s.standort_html = "Dachboden";
  });
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 6000);
  EXPECT_EQ(count_of(boot(), "die Bluetoothkonfiguration wurde aktiviert - bitte System neu starten"), 1);
  EXPECT_TRUE(device_update_flag.load());
  EXPECT_EQ(copyright_html().get(), copyright_default_html() + std::string(config_reboot_link_html));
}

// The flag goes up when the page asks for another type, even if the type in force does not change
// in the end.
TEST_F(RunTimeRead, SensorTypeChangeTellsTheSensorThreads) {
  web_edit([](Settings& s) { s.dhtSensorTyp = 22; });
  EXPECT_FALSE(dhtSensorTyp_change.load());
  // An unknown type stays the default type, but the threads still look again.
  web_edit([](Settings& s) { s.dhtSensorTyp = 25; });
  EXPECT_TRUE(dhtSensorTyp_change.load());
  EXPECT_EQ(settings()->dhtSensorTyp, 22);
  // Nothing in this test lowers the flag otherwise, and the check after the change to 31 would
  // pass on the value left by the 25.
  dhtSensorTyp_change = false;
  web_edit([](Settings& s) { s.dhtSensorTyp = 31; });
  EXPECT_TRUE(dhtSensorTyp_change.load());
  EXPECT_EQ(settings()->dhtSensorTyp, 31);
}

TEST_F(RunTimeRead, HostNameChangeIsAppliedAndAsksForARestart) {
  root.write("/var/www/html/images/icon-192x192.png", "png");
  root.write("/var/www/html/images/icon-512x512.png", "png");
  root.runner().on("hostnamectl", {"set-hostname"}, {});
  web_edit([](Settings& s) { s.self_url_root = "http://keller.local/"; });

  EXPECT_THAT(boot(), HasSubstr("pruefe Hostnamensaenderung auf 'keller'"));
  EXPECT_THAT(boot(), HasSubstr("der Hostname wird in keller geaendert"));
  EXPECT_THAT(boot(), HasSubstr("bitte System neu starten"));
  EXPECT_EQ(root.read("/etc/hostname"), "keller\n");
  // Two calls are required before the second one is looked at by its index.
  ASSERT_EQ(root.runner().calls_of("hostnamectl").size(), 2u);
  EXPECT_EQ(root.runner().calls_of("hostnamectl")[1].args(), (std::vector<std::string>{"set-hostname", "keller"}));
  EXPECT_TRUE(hostname_update_flag.load());
  EXPECT_EQ(copyright_html().get(), copyright_default_html() + std::string(config_reboot_link_html));
  // The manifest names the new host and links to the new root.
  const nlohmann::ordered_json manifest = parse_json(root.read("/var/www/html/manifest.json"));
  EXPECT_EQ(manifest["name"], "keller");
  EXPECT_EQ(manifest["id"], "http://keller.local/damvexkern.php");

  // The same name again: nothing to change, no second link.
  root.runner().on("hostnamectl", {"--static"}, {.out = "keller\n"});
  web_edit([](Settings& s) { s.self_url_root = "http://keller.local/"; });
  // The total is still two, so the repeated edit did not lead to another call of hostnamectl.
  EXPECT_EQ(root.runner().calls_of("hostnamectl").size(), 2u);
  EXPECT_EQ(count_of(copyright_html().get(), "Neustart"), 1);
}

// A new time server is tried first, then the one used before, then the gateway; if none answers,
// the internal clock serves while the wanted server stays configured. Each case lets a different
// part of this chain answer.
TEST_F(RunTimeRead, TimeServerChangeFollowsTheFallbackChain) {
  struct Case {
    const char* name;
    const char* before;
    const char* wanted;
    std::vector<std::string> answering;
    const char* stored;
    // 0 where the file already names the server that ends up configured, 1 where it has to be
    // rewritten with the old server or the gateway.
    int level;
    const char* boot_line;
    // True only when the clock steps in for servers that do not answer, not when the owner has
    // chosen localhost.
    bool internal_clock_stands_in;
  };
  const Case cases[] = {
      {"the new server answers", "de.pool.ntp.org", "ntp.example.org", {"ntp.example.org"}, "ntp.example.org", 0,
       "die NTP-Zeitserverkonfiguration ist erfolgreich von 'de.pool.ntp.org' auf 'ntp.example.org' geaendert worden",
       false},
      // The file then shows the server that stays in use, not the one asked for.
      {"only the old one answers", "de.pool.ntp.org", "ntp.example.org", {"de.pool.ntp.org"}, "de.pool.ntp.org", 1,
       "die NTP-Zeitserverkonfiguration konnte NICHT auf 'ntp.example.org' geaendert werden. Unveraenderter "
       "Zeitserver: 'de.pool.ntp.org'",
       false},
      {"only the gateway answers", "de.pool.ntp.org", "ntp.example.org", {"192.168.0.1"}, "192.168.0.1", 1,
       "der alte Zeitserver 'de.pool.ntp.org' ist auf Zeitserver '192.168.0.1' geaendert worden.", false},
      // The internal clock serves this run only: the owner's choice stays, for the hourly check and
      // the next start.
      {"none answers", "de.pool.ntp.org", "ntp.example.org", {}, "ntp.example.org", 0,
       "kein Zeitserver erreichbar: der Zeitserver 'ntp.example.org' bleibt eingestellt; bis er antwortet, dient "
       "die interne Uhr als Zeitquelle",
       true},
      {"none answers after the internal clock", "localhost", "ntp.example.org", {}, "ntp.example.org", 0,
       "kein Zeitserver erreichbar: der Zeitserver 'ntp.example.org' bleibt eingestellt", true},
      // The owner's own "localhost" is the internal clock by choice: nothing is asked.
      {"the owner's own localhost", "de.pool.ntp.org", "localhost", {}, "localhost", 0,
       "die NTP-Zeitserverkonfiguration ist erfolgreich von 'de.pool.ntp.org' auf 'localhost' geaendert worden", false},
  };
  // The same address is among the hosts of the fake below; without it the gateway step would have
  // nobody to ask.
  gateway_ip.set("192.168.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change_settings([&](Settings& s) { s.ntp_server_ip = c.before; });
    ntp_internal_clock_fallback = false;
    // The log is searched for this pass alone. A line from an earlier case could otherwise satisfy
    // a check or spoil the one for text that must be absent.
    root.write("/var/www/html/bootlog.log", "");
    root.runner().clear_calls();
    // Starts as true and is lowered by the first request sent while no watchdog block for the time
    // server set-up is declared. Waiting for silent servers takes time, so the block must stand
    // before the first request. With localhost no request is made and it simply stays true.
    bool block_declared = true;
    // Drops the handlers of the pass before, which refer to variables that no longer exist.
    root.fake().datagram.reset();
    for (const char* host : {"ntp.example.org", "de.pool.ntp.org", "192.168.0.1"}) {
      const bool answers = std::find(c.answering.begin(), c.answering.end(), host) != c.answering.end();
      root.fake().datagram.on(host, [&, answers](const FakeDatagram::Request&) {
        const MainWatchdogBlock block = main_watchdog_block.get();
        block_declared = block_declared && block.ok && block.reason == "NTP Einrichtung";
        // An answering server returns 48 bytes, the length of an NTP header; an empty reply plays
        // the server that stays silent.
        return answers ? FakeDatagram::Reply{.bytes = std::string(48, '\x1c')} : FakeDatagram::Reply{};
      });
    }
    // No timesyncd: the ntpd path, whose offset ntpdate reads.
    root.runner().on("systemctl", {.rc = 1});
    root.runner().on("timedatectl", {});
    root.runner().on("ntpdate", {.out = "server x, stratum 2, offset 0.100000, delay 0.01\n"});
    root.write(dat_path, with_field(stored(), 7, "Wert", c.wanted));

    read_json_config();

    EXPECT_THAT(boot(), HasSubstr(std::string("pruefe Zeitserveraenderung von '") + c.before + "' auf '" + c.wanted + "'"));
    EXPECT_THAT(boot(), HasSubstr(c.boot_line));
    EXPECT_THAT(boot(), Not(HasSubstr("auf Zeitserver 'localhost'")));
    EXPECT_EQ(settings()->ntp_server_ip, c.stored);
    EXPECT_EQ(wert(dat_path, 7), c.stored);
    EXPECT_EQ(config_error_level.load(), c.level);
    EXPECT_EQ(ntp_internal_clock_fallback.load(), c.internal_clock_stands_in);
    // Both sides are yes or no: ntpdate runs exactly in the cases in which some server has
    // answered.
    EXPECT_EQ(root.runner().calls_of("ntpdate").empty(), c.answering.empty());
    EXPECT_TRUE(block_declared);
    // The block must be withdrawn afterwards, or the watchdog would go on excusing the main
    // thread.
    EXPECT_FALSE(main_watchdog_block.get().ok);
  }
  // Server and fallback flag are program-wide, so the last case must not be left standing for
  // later tests.
  ntp_internal_clock_fallback = false;
  change_settings([](Settings& s) { s.ntp_server_ip = ntp_server_ip_default; });
}

// The start-up takes the server from the file without testing it, although no answering server has
// been set up. The chain of fallbacks belongs to changes at run time.
TEST_F(ConfigRead, AtStartUpTheTimeServerIsTakenAsItStands) {
  root.write(dat_path, with_field(stored(), 7, "Wert", "ntp.example.org"));
  get_config();
  EXPECT_EQ(settings()->ntp_server_ip, "ntp.example.org");
  EXPECT_TRUE(root.runner().calls_of("ntpdate").empty());
  EXPECT_EQ(startup_previous_program_version.get(), version);
}

TEST_F(ConfigRead, StartUpProbeNamesTheFileTheReaderTakes) {
  // The web page's file is no settings document: the reader deletes it and takes the settings
  // file, so the start-up reads that one in its own layout and copies nothing.
  root.write(tmp_path, "[]");
  root.write(dat_path, stored([](Settings& s) { s.standort_html = "Keller"; }));
  get_config();
  EXPECT_THAT(verbose(), HasSubstr("[check_json_config_schema] JSON defekt: " + root.path(tmp_path)));
  EXPECT_THAT(verbose(), HasSubstr("source=" + root.path(dat_path) + " schema_version=2"));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json_v0.bak"));
  EXPECT_EQ(settings()->standort_html, "Keller");
  EXPECT_EQ(config_error_level.load(), 0);
}

// The layout is told by the entries: a `_meta` that a damaged byte took away or spoilt does not
// make a document of the current 56 entries one of the older order.
TEST_F(ConfigRead, ACurrentDocumentWithADamagedMetaKeepsEveryValue) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> damage;
  };
  const Case cases[] = {
      {"no _meta", [](nlohmann::ordered_json& d) { d.erase("_meta"); }},
      {"no schema_version", [](nlohmann::ordered_json& d) { d["_meta"].erase("schema_version"); }},
      {"schema 2.0", [](nlohmann::ordered_json& d) { d["_meta"]["schema_version"] = 2.0; }},
      {"schema as a text", [](nlohmann::ordered_json& d) { d["_meta"]["schema_version"] = "2"; }},
      {"_meta a list", [](nlohmann::ordered_json& d) { d["_meta"] = nlohmann::ordered_json::array(); }},
      {"_meta null", [](nlohmann::ordered_json& d) { d["_meta"] = nullptr; }},
      {"_meta a text", [](nlohmann::ordered_json& d) { d["_meta"] = "kaputt"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Memory goes back to the defaults, so the custom values found after the read can only have
    // come from the damaged file.
    change_settings([](Settings& s) {
      s = Settings{};
      s.verbose_log_flag_override = true;
    });
    // Copies from an earlier pass would make the checks at the end of the loop meaningless, since
    // they expect that no migration copy exists.
    for (const char* old :
         {bak_path, "/var/www/html/damvex_config_json_v0.bak", "/var/www/html/damvex_config_json_v1.bak"}) {
      std::filesystem::remove(root.path(old));
    }
    nlohmann::ordered_json d = custom_settings_document();
    c.damage(d);
    root.write(dat_path, json_text(d));

    get_config();

    // Each entry is compared in memory and in the file. A wrong guess at the older order would
    // shift values to other numbers, and this would show at the first entry affected.
    for (int n = 1; n <= setting_count; ++n) {
      const std::string expected(custom_werte[static_cast<std::size_t>(n - 1)]);
      EXPECT_EQ(wert_text(*settings(), n), expected) << config_key(n);
      EXPECT_EQ(wert(dat_path, n), expected) << config_key(n);
    }
    const nlohmann::ordered_json meta = file(dat_path)["_meta"];
    // The type is checked separately: nlohmann compares numbers by value, so a 2.0 left in the
    // file would pass the comparison with 2.
    EXPECT_TRUE(meta["schema_version"].is_number_integer());
    EXPECT_EQ(meta["schema_version"], 2);
    EXPECT_EQ(config_error_level.load(), 1);
    EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json_v0.bak"));
    EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json_v1.bak"));
  }
  EXPECT_TRUE(mails().empty());
}

// The copies that the start-up keeps of an older settings file, and the legacy file itself, hold
// the passphrase and the passwords like the settings file: readable by the web server only.
TEST_F(ConfigRead, CopiesOfAnOlderSettingsFileAreReadableByTheWebServerOnly) {
  // The mask keeps the permission bits, including setuid, setgid and sticky, and drops the file
  // type that st_mode carries too.
  const auto mode_of = [this](const char* device_path) {
    struct stat st {};
    EXPECT_EQ(::stat(root.path(device_path).c_str(), &st), 0) << device_path;
    return st.st_mode & 07777;
  };
  const auto mtime_of = [this](const char* device_path) {
    struct stat st {};
    ::stat(root.path(device_path).c_str(), &st);
    return st.st_mtim.tv_sec;
  };
  // Searches the recorded changes of owner. ":www-data" with nothing before the colon hands over
  // the group and leaves the user as it is.
  const auto given_to_web_group = [this](const std::string& device_path) {
    for (const auto& change : root.owner_changes()) {
      if (change == testing::TempRoot::OwnerChange{":www-data", root.path(device_path)}) {
        return true;
      }
    }
    return false;
  };
  // The copy's temporary, under its name of letters nobody knows beforehand, beside the copy.
  const auto given_to_web_group_as_temporary_of = [this](const std::string& device_path) {
    const std::string name = std::filesystem::path(device_path).filename().string();
    const std::string folder = root.path(std::filesystem::path(device_path).parent_path().string());
    for (const auto& change : root.owner_changes()) {
      const std::filesystem::path changed(change.path);
      const std::string leaf = changed.filename().string();
      if (change.owner == ":www-data" && changed.parent_path() == folder && temporary_name_form(leaf) &&
          leaf.starts_with("." + name + ".")) {
        return true;
      }
    }
    return false;
  };
  constexpr time_t written_long_ago = 1'600'000'000;
  // A time far in the past tells a preserved time stamp from one set at the moment of copying.
  const utimbuf long_ago{written_long_ago, written_long_ago};

  nlohmann::ordered_json schema_one;
  schema_one["_meta"] = {{"schema_version", 1}};
  for (int k = 1; k <= 59; ++k) {
    // Entry 48 of the older order is the passphrase, so the copy really contains a secret worth
    // restricting.
    schema_one["config"][config_key(k)] = {{"Beschreibung", "x"}, {"Wert", k == 48 ? "geheim" : ""}};
  }
  root.write(dat_path, json_text(schema_one));
  ::chmod(root.path(dat_path).c_str(), 0644);
  ::utime(root.path(dat_path).c_str(), &long_ago);
  get_config();
  EXPECT_EQ(mode_of("/var/www/html/damvex_config_json_v1.bak"), 0640U);
  EXPECT_EQ(mtime_of("/var/www/html/damvex_config_json_v1.bak"), written_long_ago);
  // The group is given while the copy still has its temporary name. By the time the final name
  // appears, the rights are already in place and no moment is left in which others could read it.
  EXPECT_TRUE(given_to_web_group_as_temporary_of("/var/www/html/damvex_config_json_v1.bak"));
  EXPECT_TRUE(root.temporaries().empty());
  EXPECT_EQ(parse_json(root.read("/var/www/html/damvex_config_json_v1.bak")), schema_one);

  // The CSV is converted only when there is no settings file, so the one from the first half has
  // to go.
  std::filesystem::remove(root.path(dat_path));
  std::string csv;
  for (int k = 1; k <= 59; ++k) {
    csv += "Label " + std::to_string(k) + "," + (k == 48 ? "geheim" : "") + "\n";
  }
  root.write("/var/www/html/damvex_config.csv", csv);
  ::chmod(root.path("/var/www/html/damvex_config.csv").c_str(), 0644);
  get_config();
  // The legacy file is not copied but restricted where it lies, from 0644 to 0640, so the group
  // change is recorded under its own name.
  EXPECT_EQ(mode_of("/var/www/html/damvex_config.csv"), 0640U);
  EXPECT_TRUE(given_to_web_group("/var/www/html/damvex_config.csv"));
  EXPECT_EQ(mode_of("/var/www/html/damvex_config_json_v0.bak"), 0640U);
  EXPECT_EQ(mode_of(dat_path), 0640U);
}

// A legacy settings file that is no file of its own: a hard link to a root file (one the web
// server's user could read as well as one sealed to root), a link, a FIFO. The conversion takes
// nothing of it, changes neither the linked file's mode nor its owner, and says so once.
TEST_F(ConfigRead, ALegacySettingsFileThatIsNoFileOfItsOwnIsNeitherConvertedNorHandedOver) {
  struct Case {
    const char* what;
    mode_t target_mode;
    bool hard;
    // The part of the log line that says why the file was refused. A hard link is recognised by
    // its number of names, two here: the target and the CSV.
    const char* reason;
  };
  const Case cases[] = {
      {"hard link to a readable file", 0644, true, "harter Link (2 Namen)"},
      {"hard link to a sealed file", 0600, true, "harter Link (2 Namen)"},
      {"link", 0644, false, "Link wird nicht verfolgt"},
  };
  const std::string csv = "/var/www/html/damvex_config.csv";
  const std::string target = "/root/fremd.csv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The settings file and the link of the pass before are removed: the first would keep the
    // conversion from being tried, the second would make creating the new link fail.
    std::filesystem::remove(root.path(dat_path));
    std::filesystem::remove(root.path(csv));
    std::string text;
    for (int k = 1; k <= 59; ++k) {
      text += "Label " + std::to_string(k) + "," + (k == 48 ? "FREMD-geheim" : "") + "\n";
    }
    root.write(target, text);
    ASSERT_EQ(::chmod(root.path(target).c_str(), c.target_mode), 0);
    if (c.hard) {
      ASSERT_EQ(::link(root.path(target).c_str(), root.path(csv).c_str()), 0);
    } else {
      std::filesystem::create_symlink(root.path(target), root.path(csv));
    }
    // Taken from the target after the link exists, so that a difference afterwards comes from the
    // start-up and not from the set-up.
    struct stat before {};
    ASSERT_EQ(::stat(root.path(target).c_str(), &before), 0);
    // Only changes of owner made by the start-up below may be on record.
    root.fs().clear_owner_changes();
    get_config();
    struct stat after {};
    ASSERT_EQ(::stat(root.path(target).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(root.read(target), text);
    // Neither name may appear: changing the owner through the link would reach the same foreign
    // file.
    for (const auto& change : root.owner_changes()) {
      EXPECT_NE(change.path, root.path(csv));
      EXPECT_NE(change.path, root.path(target));
    }
    // The start-up may well write settings files of its own here. None of them, nor a copy, may
    // contain the passphrase of the foreign file.
    for (const auto& e : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
      if (e.path().filename().string().starts_with("damvex_config_json") && e.is_regular_file()) {
        EXPECT_EQ(root.read("/var/www/html/" + e.path().filename().string()).find("FREMD-geheim"), std::string::npos)
            << e.path();
      }
    }
    EXPECT_EQ(count_of(boot(), std::string("Config-Datei damvex_config.csv nicht konvertiert: ") + c.reason), 1)
        << boot();
    // The next pass counts its own refusal, and two cases share the same text, so the log must
    // start empty.
    root.write("/var/www/html/bootlog.log", "");
  }
}

// If the settings file is cut off, the previous file supplies the values and is saved back as the
// settings file. The missing file is thus healed at the first read, quietly, with level 1 and no
// mail.
TEST_F(ConfigRead, SettingsTakenFromThePreviousFileAreSavedAsTheSettingsFileAgain) {
  root.write(dat_path, "{\"config\": ");
  root.write(bak_path, stored([](Settings& s) { s.standort_html = "Keller"; }));
  programmstart = false;
  read_json_config();
  EXPECT_EQ(settings()->standort_html, "Keller");
  EXPECT_EQ(config_error_level.load(), 1);
  ASSERT_TRUE(root.exists(dat_path));
  EXPECT_EQ(wert(dat_path, 2), "Keller");
  EXPECT_TRUE(mails().empty());
}

// What runs is what the settings page shows: a value that the read clamped or cut is saved once,
// without mail; the next read finds nothing to save.
TEST_F(ConfigRead, AValueRepairedOnReadingIsSavedOnceWithoutMail) {
  struct Case {
    const char* name;
    int nummer;
    std::string stored_wert;
    std::string read_wert;
  };
  // Not each repair goes to the nearest limit: 55 becomes 10.0, but port 70000 becomes 1. The long
  // text is cut to its first 64 characters, and the empty entry is filled with the value in force.
  const Case cases[] = {
      {"a correction beyond its range", 13, "55", "10.0"},
      {"an SMTP port beyond its range", 44, "70000", "1"},
      // Long, yet below the cap of a settings file, past which the whole file counts as unreadable.
      {"a text beyond 64 characters", 2, std::string(500'000, 'x'), std::string(64, 'x')},
      {"an empty entry", 10, "", "10"},
  };
  programmstart = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(dat_path, with_field(stored(), c.nummer, "Wert", c.stored_wert));
    read_json_config();
    EXPECT_EQ(config_error_level.load(), 1);
    EXPECT_EQ(wert_text(*settings(), c.nummer), c.read_wert);
    EXPECT_EQ(wert(dat_path, c.nummer), c.read_wert);

    const std::string saved = root.read(dat_path);
    // Reads its own result: a repaired value that did not pass its own check would cause a save on
    // each read.
    read_json_config();
    EXPECT_EQ(config_error_level.load(), 0);
    EXPECT_EQ(root.read(dat_path), saved);
  }
  EXPECT_TRUE(mails().empty());
}

TEST(ConfigCsv, RowsAndQuoting) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* text;
    Rows rows;
  };
  // A comma at the end of a line yields one more empty field, and an empty line yields a row
  // without fields, which keeps the numbering of later rows. Line ends inside quotes belong to the
  // field, a quote left open runs to the end of the text, and a final line end starts no further
  // row.
  const Case cases[] = {
      {"a,b\nc", {{"a", "b"}, {"c"}}},
      {"a,\r\n\r\nb,\n", {{"a", ""}, {}, {"b", ""}}},
      {"\"x, \"\"y\"\"\",z\n", {{"x, \"y\"", "z"}}},
      {"\"zwei\nZeilen\",w\n", {{"zwei\nZeilen", "w"}}},
      {"\"offen,bis zum Ende", {{"offen,bis zum Ende"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_csv_rows(c.text), c.rows) << c.text;
  }
}

// Swapped positions are a valid order and survive a normal read. Here the recorded program version
// differs from the running one, and that alone makes the start-up put the default order back.
TEST_F(ConfigRead, DocumentOfAnotherProgramVersionGetsDefaultPositions) {
  nlohmann::ordered_json d = parse_json(with_field(with_field(stored(), 1, "Position", "2"), 2, "Position", "1"));
  d["_meta"]["program_version"] = "v6.1 (01.01.2024)";
  root.write(dat_path, json_text(d));
  get_config();
  EXPECT_THAT(boot(), HasSubstr("Konfiguration stammt aus Programmversion \"v6.1 (01.01.2024)\", aktuell ist \"" +
                                version + "\" -> Konfig wird mit den aktuellen Programmvorgaben synchronisiert"));
  EXPECT_EQ(startup_previous_program_version.get(), "v6.1 (01.01.2024)");
  EXPECT_EQ(default_positions_of(file(dat_path)), "");
  EXPECT_EQ(file(dat_path)["_meta"]["program_version"], version);
}

// The entries stand at the top level, without the "config" object around them and without _meta.
// At run time such a document is wrapped and given its _meta, but its entries are not renumbered
// as those of an older file would be.
TEST_F(ConfigRead, BareDocumentAtRunTimeIsTakenInTheCurrentOrder) {
  nlohmann::ordered_json bare = parse_json(stored([](Settings& s) { s.standort_html = "Keller"; }))["config"];
  root.write(dat_path, json_text(bare));
  programmstart = false;
  read_json_config();
  EXPECT_THAT(verbose(), HasSubstr("Kein _meta gefunden -\u203a migriere Konfig auf JSON Versionierung"));
  EXPECT_THAT(verbose(), Not(HasSubstr("Migration der Konfigurationsdatei auf neues Schema")));
  EXPECT_EQ(settings()->standort_html, "Keller");
  EXPECT_EQ(config_error_level.load(), 1);
  EXPECT_EQ(file(dat_path)["_meta"]["schema_version"], 2);
  EXPECT_EQ(file(dat_path)["_meta"]["program_version"], version);
  // The normalised document was written before the save, which kept it as the previous file.
  EXPECT_EQ(file(bak_path)["_meta"]["schema_version"], 2);
  // The program version is added by the save, not by the normalising step, so its absence here
  // shows which of the two wrote this document.
  EXPECT_FALSE(file(bak_path)["_meta"].contains("program_version"));
}

}  // namespace
}  // namespace damvex::testing
