/*
 * Checks the JSON document made from the settings, the names of the configuration files and the
 * copy handed to the web group. The document is compared once as a whole text with a stored file
 * and then field by field after some settings were changed. The file tests work below a temporary
 * root, where modes and links can be set up freely.
 */
#include "foundation/settings/config_document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/device/version.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

// Passed in as a fixed text, so the document does not depend on when the test runs.
constexpr std::string_view created_at = "2026-01-02T03:04:05Z";

// Reads the bytes unchanged and puts the current version in place of the first marker, whose
// length is the 9 in the call. If the marker is not found, as with an unreadable file, `replace`
// throws and the test fails before anything is compared.
std::string golden(const std::string& name) {
  std::ifstream file(std::string(DAMVEX_SOURCE_DIR) + "/tests/foundation/settings/data/" + name, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  text.replace(text.find("@VERSION@"), 9, version);
  return text;
}

TEST(ConfigDocument, DefaultDocumentByteForByte) {
  EXPECT_EQ(config_document_text(Settings{}, created_at), golden("config_document_default.json"));
}

TEST(ConfigDocument, ValuesAndPositionsFromTheSettingsLabelsFromTheCatalogue) {
  Settings s;
  // A setting is stored by its type and not as the text given: "4" comes back as "4.0" here, while
  // "4001" for number 8 stays as it is.
  read_wert(s, 19, "4");
  read_wert(s, 8, "4001");
  read_wert(s, 9, "http://192.168.0.20/");
  // Positions 1 and 2 are swapped, so a document that simply numbered its entries would fail.
  s.position(1) = 2;
  s.position(2) = 1;
  nlohmann::ordered_json document = config_document(s, created_at);
  const auto& config = document["config"];
  EXPECT_EQ(config["config_variable_019"]["Wert"], "4.0");
  EXPECT_EQ(config["config_variable_008"]["Wert"], "4001");
  EXPECT_EQ(config["config_variable_009"]["Wert"], "http://192.168.0.20/");
  EXPECT_EQ(config["config_variable_001"]["Position"], "2");
  EXPECT_EQ(config["config_variable_002"]["Position"], "1");

  // The labels come from the catalogue, with their raw umlauts.
  const nlohmann::ordered_json written = parse_json(config_document_text(s, created_at));
  // Read from the written text and not from the document in memory, so the umlauts must also
  // survive the writing and parsing.
  EXPECT_EQ(written["config"]["config_variable_035"]["Beschreibung"].get<std::string>(),
            "Erkennung besonderer Feuchtigkeitseintrag:<br>Sinken der Luftfeuchtigkeit in xx% gegenüber der "
            "Durchschnittsentfeuchtung");
}

using ConfigFiles = testing::RootTest;

TEST_F(ConfigFiles, NamesBelowTheWebRoot) {
  EXPECT_EQ(webserver_dateipfad(), root.path("/var/www/html/"));
  EXPECT_EQ(ConfigFileNameJson(), root.path("/var/www/html/damvex_config_json.dat"));
  EXPECT_EQ(ConfigFileNameJson_bak(), root.path("/var/www/html/damvex_config_json.bak"));
  EXPECT_EQ(ConfigFileNameJson_tmp(), root.path("/var/www/html/damvex_config_json.tmp"));
  // The number passed in becomes the `_v` part of the name, so copies for different numbers do not
  // overwrite one another.
  EXPECT_EQ(ConfigFileNameJson_schema_bak(0), root.path("/var/www/html/damvex_config_json_v0.bak"));
  EXPECT_EQ(ConfigFileNameJson_schema_bak(1), root.path("/var/www/html/damvex_config_json_v1.bak"));
  EXPECT_EQ(ConfigFileNameCsv(), root.path("/var/www/html/damvex_config.csv"));
}

// The schema copy goes to the web server's group: it takes what its source shares already (0640)
// and refuses a source sealed to its owner, as a link planted at the settings' name makes it.
TEST_F(ConfigFiles, TheCopyForTheWebGroupRefusesASourceSealedToItsOwner) {
  root.write("/var/www/html/damvex_config_json.dat", "{\"geraetename\": \"Keller\"}");
  // The mode is set explicitly because it decides whether the copy is made.
  ASSERT_EQ(::chmod(ConfigFileNameJson().c_str(), 0640), 0);
  EXPECT_EQ(copy_config_file(ConfigFileNameJson(), ConfigFileNameJson_schema_bak(1)).rc, 0);
  EXPECT_EQ(root.read("/var/www/html/damvex_config_json_v1.bak"), "{\"geraetename\": \"Keller\"}");

  root.write("/var/www/html/damvex_support_data.json", "{\"name\": \"Eva\"}");
  ASSERT_EQ(::chmod(root.path("/var/www/html/damvex_support_data.json").c_str(), 0600), 0);
  // The old file must go first, since a link cannot be created at a name that exists. Opening the
  // settings' name then leads to the 0600 file.
  std::filesystem::remove(ConfigFileNameJson());
  std::filesystem::create_symlink(root.path("/var/www/html/damvex_support_data.json"), ConfigFileNameJson());
  // Number 0 is used here because the copy for number 1 exists from the first half, and the check
  // below needs a name not yet written.
  const CommandResult r = copy_config_file(ConfigFileNameJson(), ConfigFileNameJson_schema_bak(0));
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.err.find("nur fuer ihren Eigentuemer lesbar"), std::string::npos) << r.err;
  EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json_v0.bak"));
  // A refusal must not leave a half-made temporary file behind either.
  EXPECT_TRUE(root.temporaries().empty());
}

}  // namespace
}  // namespace damvex
