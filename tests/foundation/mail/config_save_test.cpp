/*
 * Drives write_json_config through a temporary file tree and checks what a save leaves on disk, in
 * the mail queue and in the logs. A test plants files at dat_path, bak_path or tmp_path, changes
 * the settings in memory and saves. The save writes the whole document to tmp_path, copies the old
 * file to bak_path and then renames the temporary over dat_path. The change mail compares the new
 * settings with that previous file, so a test that expects a mail needs a readable file at
 * dat_path before it saves.
 */
#include "foundation/mail/config_save.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/config_read.hpp"
#include "app/minute_scheduler.hpp"
#include "foundation/device/version.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "support/config_fixture.hpp"

namespace damvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ConfigSave = ConfigTest;

constexpr const char* row_prefix = "<tr><td>";

// Builds a complete table row, so a match ties a value to its own label instead of finding the two
// somewhere in the body. The colon is added here, and both arguments must already be in the form
// the mail carries, with entities written out: label "Standort" and value "Keller" give a first
// cell "Standort:" and a right-aligned cell "Keller".
std::string row(std::string_view label, std::string_view value) {
  return std::string(row_prefix) + std::string(label) + ":</td><td align=\"right\">" + std::string(value) +
         "</td></tr>";
}

// With no file at dat_path there is nothing to back up or compare, so even a save called with
// "mail" and an explanation queues no mail.
TEST_F(ConfigSave, FirstSaveWritesTheDocumentAndNoMail) {
  change_settings([](Settings& s) { s.geraetename_html = "Keller"; });
  write_json_config("mail", "Test");

  const nlohmann::ordered_json d = file(dat_path);
  EXPECT_EQ(d["_meta"]["schema_version"], 2);
  EXPECT_EQ(d["_meta"]["program_version"], version);
  EXPECT_EQ(d["config"].size(), 56u);
  EXPECT_EQ(wert(dat_path, 1), "Keller");
  EXPECT_FALSE(root.exists(bak_path));
  EXPECT_FALSE(root.exists(tmp_path));
  EXPECT_TRUE(mails().empty());
  EXPECT_THAT(verbose(), HasSubstr("Konfiguration erfolgreich in " + root.path(dat_path) + " geschrieben"));
}

TEST_F(ConfigSave, FileIsForTheWebServersGroupOnly) {
  write_json_config("nomail");
  struct stat st {};
  ASSERT_EQ(::stat(root.path(dat_path).c_str(), &st), 0);
  // The mask 07777 also takes in the setuid, setgid and sticky bits, so a stray special bit fails
  // the test as well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  bool group_asked = false;
  for (const auto& change : root.owner_changes()) {
    // The group change must be recorded for the temporary path: it belongs before the rename, so
    // that the file already has its group when it appears under its final name. The leading colon
    // names a group only and leaves the owner alone.
    group_asked = group_asked || change == testing::TempRoot::OwnerChange{":www-data", root.path(tmp_path)};
  }
  EXPECT_TRUE(group_asked);

  // The copy of the previous file keeps the mode.
  write_json_config("nomail");
  ASSERT_EQ(::stat(root.path(bak_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConfigSave, TwoSavesKeepTheFirstAsBackupAndTheCreationTime) {
  // The planted creation time lies far in the past, so it can only reach the saved file by being
  // read from the previous one and carried over, here through two saves in a row.
  root.write(dat_path, document([](Settings&) {}, "2020-05-06T07:08:09Z"));
  change_settings([](Settings& s) { s.standort_html = "Keller"; });
  write_json_config("nomail");
  const std::string first = root.read(dat_path);
  change_settings([](Settings& s) { s.standort_html = "Dachboden"; });
  write_json_config("nomail");

  EXPECT_EQ(root.read(bak_path), first);
  EXPECT_EQ(file(dat_path)["_meta"]["created_at"], "2020-05-06T07:08:09Z");
  EXPECT_EQ(wert(dat_path, 2), "Dachboden");

  // A settings file that cannot be read gets a new creation time.
  root.write(dat_path, "{kaputt");
  write_json_config("nomail");
  EXPECT_NE(file(dat_path)["_meta"]["created_at"], "2020-05-06T07:08:09Z");
  // The backup is a plain copy of the bytes, so even a file that does not parse is kept as it was.
  EXPECT_EQ(root.read(bak_path), "{kaputt");
}

// The reader took the previous file after deleting an unreadable settings file: that copy stays
// until the new settings file stands, and then goes as if it had been deleted first.
TEST_F(ConfigSave, PreviousFileWithoutASettingsFileGoesOnlyOnceTheNewOneStands) {
  const std::string previous = document([](Settings& s) { s.standort_html = "Keller"; });
  root.write(bak_path, previous);
  // The failure stays set for this target until it is cleared with 0 below, so the first save
  // fails at its last step and the second one runs through.
  root.fs().fail_rename_to(root.path(dat_path), EIO);
  write_json_config("mail");
  EXPECT_FALSE(root.exists(dat_path));
  EXPECT_EQ(root.read(bak_path), previous);

  root.fs().fail_rename_to(root.path(dat_path), 0);
  write_json_config("mail");
  EXPECT_TRUE(root.exists(dat_path));
  EXPECT_FALSE(root.exists(bak_path));
  // The old copy says "Keller" and the new file does not, yet no mail is queued: without a
  // settings file at dat_path the save does not count as a change.
  EXPECT_TRUE(mails().empty());
}

TEST_F(ConfigSave, PendingWebEditIsDeletedUnread) {
  root.write(dat_path, document());
  root.write(tmp_path, document([](Settings& s) { s.standort_html = "von der Webseite"; }));
  write_json_config("nomail");
  // "Standort" is the default held in memory. The save writes what memory holds, and nothing of
  // the planted edit gets into the file.
  EXPECT_EQ(wert(dat_path, 2), "Standort");
  EXPECT_FALSE(root.exists(tmp_path));
  EXPECT_THAT(verbose(), HasSubstr("Daten von Webseite ueber " + root.path(tmp_path) + " verarbeitet"));
}

// Shows the order of the steps: when the rename fails, the temporary is already complete and the
// backup already taken, so old and new content both survive. A later read can pick up the
// temporary and finish the save.
TEST_F(ConfigSave, FailedReplaceLeavesTheFileAndTheCompleteTemporary) {
  const std::string before = document();
  root.write(dat_path, before);
  change_settings([](Settings& s) { s.standort_html = "Keller"; });
  root.fs().fail_rename_to(root.path(dat_path), EIO);
  write_json_config("mail");

  EXPECT_EQ(root.read(dat_path), before);
  EXPECT_EQ(root.read(bak_path), before);
  EXPECT_EQ(parse_json(root.read(tmp_path))["config"]["config_variable_002"]["Wert"], "Keller");
  // rc carries the errno of the failed rename; EIO is 5.
  EXPECT_THAT(verbose(), HasSubstr("[write_json_config] : Fehler bei Replace rc=5 err="));
  EXPECT_TRUE(mails().empty());
}

// A full card may not cost the previous file: the save writes its document before it touches it.
TEST_F(ConfigSave, OnAFullCardTheSettingsFileAndThePreviousOneStayWhole) {
  // The two planted files differ on purpose: had the save copied the current file over the backup
  // before running out of space, the backup would say "Keller".
  const std::string current = document([](Settings& s) { s.standort_html = "Keller"; });
  const std::string previous = document();
  root.write(dat_path, current);
  root.write(bak_path, previous);
  change_settings([](Settings& s) { s.standort_html = "Dachboden"; });
  root.fs().set_no_space(true);
  write_json_config("mail");

  EXPECT_EQ(root.read(dat_path), current);
  EXPECT_EQ(root.read(bak_path), previous);
  EXPECT_FALSE(root.exists(tmp_path));
  EXPECT_TRUE(root.queued_mails().empty());
}

TEST_F(ConfigSave, ChangeMailRowsAndWhenItIsSent) {
  struct Case {
    const char* name;
    std::string previous;  // the settings file before the save; empty: none
    std::function<void(Settings&)> change;
    std::string erklaerung;
    bool mail;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const auto same = [](Settings&) {};
  // A flat object of 59 entries without the _meta and config levels. The save cannot compare
  // against this layout, so it is expected to send no mail.
  nlohmann::ordered_json old_layout = nlohmann::ordered_json::object();
  for (int k = 1; k <= 59; ++k) {
    old_layout[config_key(k)] = {{"Beschreibung", "x"}, {"Wert", ""}, {"Position", std::to_string(k)}};
  }
  // A comparable previous file decides whether a mail goes out, not a difference: both "nothing
  // changed" cases expect one with the device and location rows. The tank row is missing when the
  // dehumidifier's wattage is 0. A changed passphrase is reported with both values masked, and
  // "geheimnis" as a forbidden text catches the old and the new one alike.
  const std::vector<Case> cases = {
      {"no previous file", "", same, "", false, {}, {}},
      {"previous file of 59 entries", json_text(old_layout), same, "", false, {}, {}},
      {"nothing changed, with explanation",
       document(),
       same,
       "Anpassung Sensortyp",
       true,
       {row("Ger&auml;t", "Quarnivo"), row("Standort", "Standort"), row("Erkl&auml;rung", "Anpassung Sensortyp"),
        row("F&uuml;llstand Wassertank", "n/v")},
       {"Beschreibung"}},
      {"nothing changed, room monitor",
       document([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 0; }),
       [](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 0; },
       "",
       true,
       {row("Ger&auml;t", "Quarnivo"), row("Standort", "Standort")},
       {"Erkl&auml;rung", "F&uuml;llstand Wassertank", "Beschreibung"}},
      {"a changed value",
       document(),
       [](Settings& s) { s.messdaten_dateianzahl_max = 12; },
       "",
       true,
       {row("Beschreibung", "maximale Anzahl der Messdateien"), row("Wert (alt)", "10"), row("Wert (neu)", "12")},
       {"Position (alt)"}},
      {"only a position changed",
       document(),
       [](Settings& s) {
         // Two entries trade places, so both are reported with their positions, while the value
         // rows stay out because no value changed.
         s.position(1) = 2;
         s.position(2) = 1;
       },
       "",
       true,
       {row("Beschreibung", "Ger&auml;tename"), row("Position (alt)", "1"), row("Position (neu)", "2"),
        row("Beschreibung", "Standort")},
       {"Wert (alt)"}},
      {"a changed passphrase",
       document([](Settings& s) { s.wlan_psk = "altes-geheimnis"; }),
       [](Settings& s) { s.wlan_psk = "neues-geheimnis"; },
       "",
       true,
       {row("Beschreibung", "WLAN Passwort"), row("Wert (alt)", "********"), row("Wert (neu)", "********")},
       {"geheimnis"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one file tree, so mails, settings files and the log of the case before must
    // go. A leftover mail would break the count, and a leftover settings file would give the "no
    // previous file" case something to compare with.
    for (const auto& e : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
      const std::string name = e.path().filename().string();
      if (name.rfind("email.", 0) == 0 || name.rfind("damvex_config_json", 0) == 0 || name == "verbose.log") {
        std::filesystem::remove(e.path());
      }
    }
    // The settings in memory outlive a case too, so each starts from the defaults.
    change_settings([](Settings& s) {
      s = Settings{};
      s.verbose_log_flag_override = true;
    });
    if (!c.previous.empty()) {
      root.write(dat_path, c.previous);
    }
    // The change comes after the previous file is planted and touches memory only; the difference
    // between the two is what the mail reports.
    change_settings(c.change);
    write_json_config("mail", c.erklaerung);

    const std::vector<MimeMessage> queued = mails();
    ASSERT_EQ(queued.size(), c.mail ? 1u : 0u);
    if (!c.mail) {
      continue;
    }
    const MimeMessage& m = queued.front();
    // The decoded subject is compared as Latin-1 bytes, where the umlaut is the single byte E4.
    EXPECT_EQ(decode_encoded_words(m.header("Subject")), "Konfigurations\xE4nderung");
    EXPECT_EQ(m.header("X-Priority"), "2");
    const std::string body = html(m);
    EXPECT_THAT(body, HasSubstr("<b>Anpassung der Konfiguration</b><br><br>\n"));
    for (const std::string& p : c.present) {
      EXPECT_THAT(body, HasSubstr(p));
    }
    for (const std::string& a : c.absent) {
      EXPECT_THAT(body, Not(HasSubstr(a)));
    }
    EXPECT_THAT(verbose(), Not(HasSubstr("geheimnis")));
  }
}

TEST_F(ConfigSave, MarkupInTheDeviceNameReachesTheChangeMailAsText) {
  root.write(dat_path, document());
  change_settings([](Settings& s) { s.geraetename_html = "<img src=x>"; });
  write_json_config("mail", "");
  const std::vector<MimeMessage> queued = mails();
  ASSERT_EQ(queued.size(), 1u);
  const std::string body = html(queued.front());
  EXPECT_THAT(body, HasSubstr(row("Ger&auml;t", "&lt;img src=x&gt;")));
  EXPECT_THAT(body, HasSubstr(row("Wert (alt)", "Quarnivo")));
  EXPECT_THAT(body, HasSubstr(row("Wert (neu)", "&lt;img src=x&gt;")));
  EXPECT_THAT(body, Not(HasSubstr("<img")));
}

// The labels are the catalogue's own HTML: their line breaks and entities reach the owner as
// markup, while the values beside them stay text.
TEST_F(ConfigSave, TheChangeMailShowsTheCataloguesLabelsAsMarkup) {
  root.write(dat_path, document());
  change_settings([](Settings& s) {
    s.dhtSensorTyp = 20;
    s.leistungsaufnahme_entfeuchter_watt = 350;
  });
  write_json_config("mail", "Anpassung Sensortyp");
  const std::vector<MimeMessage> queued = mails();
  ASSERT_EQ(queued.size(), 1u);
  const std::string body = html(queued.front());
  EXPECT_THAT(body, HasSubstr(row("Beschreibung", catalogue_entry(nr_dhtSensorTyp).beschreibung)));
  EXPECT_THAT(body, HasSubstr(row("Beschreibung", catalogue_entry(11).beschreibung)));
  // The rows above take their labels from the catalogue and would also match labels without
  // markup. This literal makes sure that a real line break and entity are among them.
  EXPECT_THAT(body, HasSubstr("Sensor Typ 20 (schwarz) - Typ 22 (wei&szlig;) - <br>Typ 29"));
  EXPECT_THAT(body, Not(HasSubstr("&lt;br&gt;")));
  EXPECT_THAT(body, HasSubstr(row("Wert (neu)", "20")));
}

TEST_F(ConfigSave, VerboseLinesOfTheChanges) {
  root.write(dat_path, document([](Settings& s) { s.wlan_psk = "alt"; }));
  change_settings([](Settings& s) {
    s.wlan_psk = "neu";
    s.messdaten_dateianzahl_max = 12;
    // Entry 10 changes both its value, from 10 to 12, and its position, from 10 to 11, so the log
    // must show a line for each.
    s.position(10) = 11;
    s.position(11) = 10;
  });
  write_json_config("mail");
  const std::string log = verbose();
  EXPECT_THAT(log, HasSubstr("neue Konfigurationsdatei geschrieben, untersuche auf Aenderungen"));
  EXPECT_THAT(log, HasSubstr("Konfigurationsvariable: [config_variable_006]"));
  EXPECT_THAT(log, HasSubstr("Beschreibung: [WLAN Passwort]"));
  EXPECT_THAT(log, HasSubstr("Wert:         [********] geaendert in: [********]"));
  EXPECT_THAT(log, HasSubstr("Wert:         [10] geaendert in: [12]"));
  EXPECT_THAT(log, HasSubstr("Position:     [10] geaendert in: [11]"));
  // Masking applies to the log only; the file keeps the real passphrase.
  EXPECT_EQ(wert(dat_path, 6), "neu");
}

// A previous file that breaks off inside the passphrase: no mail, and the error log names the
// file but not what the parser stopped at.
TEST_F(ConfigSave, BrokenPreviousFileGivesNoMailAndKeepsItsSecrets) {
  const std::string whole = document([](Settings& s) { s.wlan_psk = "streng-geheim"; });
  // Keeps six characters of the passphrase, "streng", and ends the file inside the string. A
  // parser message that quotes the text it stopped at would therefore carry that word.
  root.write(dat_path, whole.substr(0, whole.find("streng-geheim") + 6));
  change_settings([](Settings& s) { s.standort_html = "Keller"; });
  write_json_config("mail");

  EXPECT_EQ(wert(dat_path, 2), "Keller");
  EXPECT_TRUE(mails().empty());
  // The error names the backup path, because the comparison reads the previous file from its copy
  // there.
  EXPECT_THAT(errors(), HasSubstr(root.path(bak_path) + " ist kein gueltiges JSON"));
  EXPECT_THAT(errors(), Not(HasSubstr("streng")));
}

// A save cut short after its temporary file was written: the next read takes the file as the
// settings page's edit and completes the save, with the change mail.
TEST_F(ConfigSave, SaveStoppedBeforeItsReplaceIsCompletedByTheNextRead) {
  root.write(dat_path, document());
  root.write(tmp_path, document([](Settings& s) { s.standort_html = "Keller"; }));
  programmstart = false;
  read_json_config();

  EXPECT_FALSE(root.exists(tmp_path));
  EXPECT_EQ(wert(dat_path, 2), "Keller");
  const std::vector<MimeMessage> queued = mails();
  ASSERT_EQ(queued.size(), 1u);
  const std::string body = html(queued.front());
  // The test passes no explanation; this text comes from the read, which starts the save itself.
  EXPECT_THAT(body, HasSubstr(row("Erkl&auml;rung", "neue Konfig-Werte wurden über Webseite empfangen")));
  EXPECT_THAT(body, HasSubstr(row("Wert (alt)", "Standort")));
  EXPECT_THAT(body, HasSubstr(row("Wert (neu)", "Keller")));
}

TEST_F(ConfigSave, SavesFromTwoThreadsKeepBothChanges) {
  // Gives the first threaded save a previous file. Without it that save would queue no mail and
  // the total would be 9 instead of 10.
  write_json_config("nomail");
  const auto saver = [](int nummer) {
    for (int i = 1; i <= 5; ++i) {
      // Held over both the change and the save, so the other thread cannot change or save the
      // settings in between.
      std::lock_guard lock(settings_mutex());
      change_settings([&](Settings& s) {
        if (nummer == 10) {
          s.messdaten_dateianzahl_max = i;
        } else {
          s.sonderschaltung_plomvar = 100 + i;
        }
      });
      write_json_config("mail");
    }
  };
  std::jthread main_thread(saver, 10);
  std::jthread watchdog_thread(saver, 23);
  // Both threads must be done before the checks; left to their destructors, they would be joined
  // only after them.
  main_thread.join();
  watchdog_thread.join();

  // Each save writes all settings, so whichever thread comes last also writes the other's final
  // value: 5 for entry 10 and 100 + 5 for entry 23.
  EXPECT_EQ(wert(dat_path, 10), "5");
  EXPECT_EQ(wert(dat_path, 23), "105");
  EXPECT_EQ(file(bak_path)["config"].size(), 56u);
  EXPECT_FALSE(root.exists(tmp_path));
  EXPECT_EQ(mails().size(), 10u);
}

}  // namespace
}  // namespace damvex::testing
