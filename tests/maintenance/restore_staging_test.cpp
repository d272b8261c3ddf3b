// Staging a backup archive for the next start: hostile and broken archives refused with their texts
// and without a trace, the settings check, and what a good archive leaves (files, plan, marker).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "controller/panel/clock_thread.hpp"
#include "foundation/files/digests.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/json_writer.hpp"
#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/restore_staging.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"
#include "support/zip_forge.hpp"

namespace damvex {
namespace {

using testing::ForgedMember;
using testing::forge_zip;
using ::testing::ElementsAre;
namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

// Smallest settings content that these tests stage successfully. The expected plan hashes and
// measures this same constant, so its text can change without editing digests or sizes by hand.
const std::string settings_json = R"({"config": {"config_variable_x": 1}})";

// Sets just name and content; mode, CRC, declared size and deflating keep the forge's defaults
// until a test overrides them. The default content is 4 bytes long, for cases where it does not
// matter.
ForgedMember member(std::string name, std::string content = "1;2\n") {
  ForgedMember m;
  m.name = std::move(name);
  m.content = std::move(content);
  return m;
}

ForgedMember settings() { return member("damvex_config_json.dat", settings_json); }

// The manifest that a backup would write for these members (by their names as given).
ForgedMember manifest_for(const std::vector<ForgedMember>& members, int format = 2) {
  BackupManifest m;
  m.backup_format = format;
  for (const ForgedMember& f : members) {
    // Size and digest are taken over the content exactly as it stands in the member. That fits
    // members holding plain data, not one whose content is already deflated.
    m.files.push_back({f.name, f.content.size(), sha256_hex(f.content)});
  }
  return member(std::string(backup_manifest_name), backup_manifest_text(m));
}

std::vector<ForgedMember> with_manifest(std::vector<ForgedMember> members) {
  // The manifest is computed before it is appended, so it does not list itself. It ends up last:
  // {settings, A.dat} becomes three members with the manifest at index 2, and the cases that
  // insert further members count on that position.
  members.push_back(manifest_for(members));
  return members;
}

// A manifest text edited by hand: `files` replaced.
ForgedMember manifest_text(const std::string& text) { return member(std::string(backup_manifest_name), text); }

// Path and content digest are pasted into the JSON text without escaping, so a path with a quote
// or backslash would make the manifest unparsable.
std::string manifest_item(const std::string& path, const std::string& content) {
  return R"({"path": ")" + path + R"(", "size": )" + std::to_string(content.size()) + R"(, "sha256": ")" +
         sha256_hex(content) + R"("})";
}

// Gives each test its own temporary device tree with a fixed clock and fixed random bytes, so
// restore ids are predictable. Calls to refusal() within one test share that tree, and each call
// checks that it is clean again for the next.
class RestoreStaging : public ::testing::Test {
 protected:
  RestoreStaging() {
    root.clock().set_local("2026-03-30 12:34:56");
    // Has to follow set_local, because it takes over the wall time just set. The date and time
    // part of the restore id, 20260330-123456, comes from this clock.
    update_localtime_pass(platform().clock.wall());
    // These four bytes return as the hex suffix "deadbeef" of the restore id.
    root.fake().random_source.script({0xde, 0xad, 0xbe, 0xef});
    // Stands for live data: refusal() reads it back to show that a refused archive did not touch
    // it.
    root.write("/var/www/html/damvex_status.dat", "laeuft");
  }

  // Takes a device path for writing but returns the real path below the temporary root, which is
  // what restore_backup is given. The default name is reused by each call, so a later archive
  // takes the place of the earlier one, and the expected log lines can spell the name out.
  std::string put_archive(const std::string& bytes, const std::string& name = "backup_2026_03_29-23_59_00_d.zip") {
    const std::string device = "/var/www/html/backup/repository/" + name;
    root.write(device, bytes);
    return root.path(device);
  }

  std::vector<std::string> staging_entries() const {
    std::vector<std::string> names;
    // A staging folder that was never created counts as empty; directory_iterator would throw on
    // it.
    if (stdfs::exists(verzeichnis_backup_restore())) {
      for (const auto& e : stdfs::directory_iterator(verzeichnis_backup_restore())) {
        names.push_back(e.path().filename().string());
      }
    }
    return names;
  }

  // Returns the message of the newest log entry without its prefix, or an empty string when there
  // is no log yet.
  std::string last_backup_log_line() const {
    if (!root.exists("/var/www/html/backup.log")) {
      return "";
    }
    std::string text = root.read("/var/www/html/backup.log");
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    // With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken as
    // the line.
    const std::string line = text.substr(text.rfind('\n') + 1);
    // Cuts after the first "]: ", so "[...]: Restore abgelehnt" yields "Restore abgelehnt". A line
    // without that mark is returned whole and then shows up in the failed comparison.
    const std::size_t tag = line.find("]: ");
    return tag == std::string::npos ? line : line.substr(tag + 3);
  }

  // The refusal's text, after checking that it left nothing behind.
  std::string refusal(const std::vector<ForgedMember>& members) {
    const std::string archive = put_archive(forge_zip(members));
    std::string text;
    try {
      // Just RestoreContentError is caught; another exception type leaves the helper and fails the
      // test. ADD_FAILURE does not stop the function, so after a wrongly accepted archive the
      // checks below still report what it left.
      restore_backup(archive);
      ADD_FAILURE() << "accepted";
    } catch (const RestoreContentError& e) {
      text = e.what();
    }
    EXPECT_THAT(staging_entries(), ::testing::IsEmpty()) << text;
    EXPECT_FALSE(restore_pending_marker_exists()) << text;
    // The marker's temporary neighbour is checked too, as a half-finished marker write would leave
    // that name rather than the marker itself.
    EXPECT_FALSE(stdfs::exists(dateiname_backup_restore_marker() + ".tmp"));
    EXPECT_EQ(root.read("/var/www/html/damvex_status.dat"), "laeuft");
    EXPECT_EQ(last_backup_log_line(),
              "Restore abgelehnt: backup_2026_03_29-23_59_00_d.zip: damvex::RestoreContentError: " + text);
    // The watchdog block taken for the preparation must also be released when the restore ends by
    // an exception.
    EXPECT_FALSE(main_watchdog_block.get().ok);
    return text;
  }

  testing::TempRoot root;
};

// The label only names the case in a failure trace. The message is compared in full, so a refusal
// by a different check than the intended one fails the case.
struct HostileCase {
  const char* label;
  std::vector<ForgedMember> members;
  std::string message;
};

// The mode is a Unix mode including the file type bits: 0120777 is a symbolic link, 0020644 a
// character device.
ForgedMember typed(std::string name, std::uint32_t mode) {
  ForgedMember m = member(std::move(name));
  m.mode = mode;
  return m;
}

// Lets the archive claim a size that its content does not have. "abc" with size 5 promises two
// bytes too many, "abcdef" with size 2 four too few.
ForgedMember declared(std::string name, std::string content, std::uint32_t size) {
  ForgedMember m = member(std::move(name), std::move(content));
  m.declared_size = size;
  return m;
}

// The members are empty and include no settings file. The expected refusal by count therefore also
// shows that the count is checked before the settings.
std::vector<ForgedMember> many_files(int n) {
  std::vector<ForgedMember> members;
  for (int i = 0; i < n; ++i) {
    members.push_back(member("f" + std::to_string(i) + ".dat", ""));
  }
  return members;
}

// The manifest lists eight files and the ZIP holds just the settings, so seven are absent. The
// message names five of them, a to e. In plain byte order "G.dat" would come first, so its absence
// from the text shows that the list is sorted without regard to case before it is cut.
std::vector<ForgedMember> missing_from_zip() {
  std::string items = manifest_item("damvex_config_json.dat", settings_json);
  for (const char* name : {"G.dat", "b.dat", "f.dat", "a.dat", "e.dat", "c.dat", "d.dat"}) {
    items += ", " + manifest_item(name, "x");
  }
  return {settings(), manifest_text(R"({"backup_format": 2, "files": [)" + items + "]}")};
}

// Both arguments are raw JSON, so a case can pass a number, a quoted text or a broken item. The
// ZIP itself holds just valid settings, which leaves the manifest as the sole reason for a
// refusal.
std::vector<ForgedMember> manifest_field(const std::string& format, const std::string& item) {
  return {settings(), manifest_text(R"({"backup_format": )" + format + R"(, "files": [)" + item + "]}")};
}

TEST_F(RestoreStaging, RefusesEveryHostileOrBrokenArchiveWithItsTextAndWithoutATrace) {
  // Declared at 201 times its 8192 bytes in the "ratio" case, 1646592 in all. The size check would
  // refuse it as well, so the expected text shows that the ratio is judged earlier.
  const std::string ratio_content(8192, 'x');
  ForgedMember bad_crc = member("x.dat");
  // Content and length stay right, which leaves the checksum as the only thing wrong.
  bad_crc.crc = 12345;
  const std::string good_item = manifest_item("damvex_config_json.dat", settings_json);
  // Several cases would break more than one rule, so their texts also pin the order of the checks.
  // In "total" two members without content claim 300 MiB each; the sum of 600 MiB is refused from
  // the declared sizes alone. "Maß.dat" and "MASS.dat" collide only under full case folding, where
  // ß becomes ss; plain lower-casing would keep them apart.
  const std::vector<HostileCase> cases = {
      {"parent", {settings(), member("../x.dat")}, "Unsicherer ZIP-Pfad: '../x.dat'"},
      {"absolute", {settings(), member("/etc/x.dat")}, "Unsicherer ZIP-Pfad: '/etc/x.dat'"},
      {"drive", {settings(), member("C:x.dat")}, "Unsicherer ZIP-Pfad: 'C:x.dat'"},
      {"case", [] {
         std::vector<ForgedMember> m = with_manifest({settings(), member("A.dat")});
         // Index 2 lies just before the manifest, which knows only the settings and "A.dat". The
         // collision has to be reported before "a.dat" could be called absent from the manifest,
         // and the later of the two names is the one shown.
         m.insert(m.begin() + 2, member("a.dat"));
         return m;
       }(),
       "Doppelter oder kollidierender ZIP-Pfad: a.dat"},
      {"case legacy", {settings(), member("A.dat"), member("a.dat")}, "Doppelter oder kollidierender ZIP-Pfad: a.dat"},
      {"full folding", {settings(), member("Maß.dat"), member("MASS.dat")},
       "Doppelter oder kollidierender ZIP-Pfad: MASS.dat"},
      {"link", {settings(), typed("x.dat", 0120777)}, "Symbolischer Link im Backup nicht erlaubt: x.dat"},
      {"device", {settings(), typed("x.dat", 0020644)}, "Nicht regulaerer Dateityp im Backup: x.dat"},
      {"other file", with_manifest({settings(), member("notes.txt")}),
       "Nicht erlaubte Datei in manifestbasiertem Backup: notes.txt"},
      {"reserved", with_manifest({settings(), member("backup/repository/x.zip")}),
       "Reservierter Backup-Pfad im Manifest: backup/repository/x.zip"},
      {"count", many_files(5002), "Backup enthaelt zu viele Dateien: 5002"},
      {"total", {settings(), declared("a.dat", "", 300U << 20), declared("b.dat", "", 300U << 20)},
       "Maximale entpackte Backup-Groesse ueberschritten"},
      {"ratio", {settings(), declared("big.dat", ratio_content, 8192 * 201)},
       "Verdaechtiges Kompressionsverhaeltnis: big.dat"},
      {"declared larger", {settings(), declared("x.dat", "abc", 5)}, "Groesse nach Entpacken falsch: x.dat"},
      {"declared smaller", {settings(), declared("x.dat", "abcdef", 2)}, "Groesse nach Entpacken falsch: x.dat"},
      {"crc", {settings(), bad_crc}, "ZIP-CRC-Pruefung fehlgeschlagen: x.dat"},
      {"missing", missing_from_zip(), "Manifestdateien fehlen im ZIP: ['a.dat', 'b.dat', 'c.dat', 'd.dat', 'e.dat']"},
      {"extra", [] {
         std::vector<ForgedMember> m = with_manifest({settings()});
         // Added after the manifest was made, so the ZIP holds a file that the manifest does not
         // list, the reverse of the "missing" case.
         m.insert(m.begin(), member("extra.dat"));
         return m;
       }(),
       "Datei fehlt im Manifest oder Schreibweise weicht ab: extra.dat"},
      {"spelling", {settings(), member("X.dat", "x"), manifest_text(R"({"backup_format": 2, "files": [)" + good_item +
                                                                        ", " + manifest_item("x.dat", "x") + "]}")},
       "Datei fehlt im Manifest oder Schreibweise weicht ab: X.dat"},
      {"digest", {settings(), member("x.dat", "neu"), manifest_text(R"({"backup_format": 2, "files": [)" + good_item +
                                                                         ", " + manifest_item("x.dat", "alt") + "]}")},
       "Manifestpruefung fehlgeschlagen: x.dat"},
      {"two manifests", [] {
         std::vector<ForgedMember> m = with_manifest({settings()});
         m.push_back(m.back());
         // The copy gets another spelling of the same path. Comparing raw names would see one
         // manifest and one foreign file, so the count has to work on the cleaned path.
         m.back().name = "./" + m.back().name;
         return m;
       }(),
       "Backup enthaelt das Manifest mehrfach"},
      {"format 3", manifest_field("3", good_item), "Nicht unterstuetztes Backup-Manifestformat: 3"},
      {"format text", manifest_field(R"("zwei")", good_item), R"(Nicht unterstuetztes Backup-Manifestformat: "zwei")"},
      {"digest text", manifest_field("2", R"({"path": "damvex_config_json.dat", "size": 1, "sha256": "xyz"})"),
       "Ungueltige SHA-256-Pruefsumme fuer damvex_config_json.dat"},
      {"size", manifest_field("2", R"({"path": "damvex_config_json.dat", "size": -1, "sha256": ")" +
                                       sha256_hex("") + R"("})"),
       "Ungueltige Manifestgroesse fuer damvex_config_json.dat: -1"},
      {"manifest not an object", {settings(), manifest_text("[1]")}, "Backup-Manifest ist kein JSON-Objekt"},
      {"nothing to restore", {member("notes.txt")}, "Backup enthaelt keine wiederherstellbaren Dateien"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(refusal(c.members), c.message);
  }
}

// libzip refuses such archives with English texts of its own; the owner reads the restore's.
TEST_F(RestoreStaging, ADuplicateEntryOrADamagedArchiveIsRefusedInGerman) {
  EXPECT_EQ(refusal({settings(), member("a.dat"), member("sub/b.dat"), member("sub/b.dat")}),
            "Doppelter oder kollidierender ZIP-Pfad: sub/b.dat");
  const std::string whole = forge_zip({settings(), member("a.dat", std::string(4000, 'a'))});
  // The cuts give an empty file, a piece of the first header, half an archive, and one that lacks
  // its last 10 bytes. Since a ZIP ends with the record that locates its directory, even the last
  // and mildest cut makes it unreadable.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, whole.size() / 2, whole.size() - 10}) {
    SCOPED_TRACE(cut);
    const std::string archive = put_archive(whole.substr(0, cut));
    try {
      restore_backup(archive);
      ADD_FAILURE() << "accepted";
    } catch (const RestoreContentError& e) {
      EXPECT_STREQ(e.what(), "Backup-Datei ist beschaedigt oder kein ZIP-Archiv: backup_2026_03_29-23_59_00_d.zip");
    }
    EXPECT_THAT(staging_entries(), ::testing::IsEmpty());
  }
}

TEST_F(RestoreStaging, ABombIsStoppedAtItsDeclaredSize) {
  // The data inflates to 600 MiB while the archive declares 1 MiB.
  const std::uint64_t inflated = 600ULL << 20;
  const std::string archive =
      put_archive(forge_zip({settings(), testing::forged_zero_bomb("bombe.dat", inflated, 1U << 20)}));
  // Read after the archive is in place, so the difference below covers the restore alone.
  const std::uint64_t written_before = root.fs().bytes_written();
  try {
    restore_backup(archive);
    ADD_FAILURE() << "accepted";
  } catch (const RestoreContentError& e) {
    EXPECT_STREQ(e.what(), "Groesse nach Entpacken falsch: bombe.dat");
  }
  // The amount written is what proves the early stop. Unpacking all 600 MiB and deleting them
  // afterwards would give the same text and the same empty staging folder. The bound is 2162688
  // bytes.
  EXPECT_LE(root.fs().bytes_written() - written_before, (2U << 20) + 65536);  // 1 MiB, one chunk, the log
  EXPECT_THAT(staging_entries(), ::testing::IsEmpty());
}

// How zlib itself reads deflated data with a flipped byte, against the `size` it had.
enum class Flipped { unchanged, inflate_error, shorter, same_length, longer };

Flipped read_flipped(const std::string& deflated, const std::string& original) {
  z_stream z{};
  // Negative window bits select raw deflate data without a zlib header or checksum, the form a ZIP
  // member holds. The zeroed z_stream makes zlib use its own allocator.
  if (inflateInit2(&z, -15) != Z_OK) {
    throw std::runtime_error("inflateInit2");
  }
  // Four times the original length leaves room to see output that runs too long. If even that
  // fills up, inflate stops without a data error and the result still counts as longer.
  std::string out(original.size() * 4, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  z.avail_in = static_cast<uInt>(deflated.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // total_out has to be read before inflateEnd, and it cuts the buffer down to the bytes really
  // produced.
  out.resize(z.total_out);
  inflateEnd(&z);
  // Only corrupt data counts as an inflate error. Input that ends before the stream is complete
  // gives a different code and is sorted by its output length instead.
  if (rc == Z_DATA_ERROR) {
    return Flipped::inflate_error;
  }
  if (out.size() > original.size()) {
    return Flipped::longer;
  }
  if (out.size() < original.size()) {
    return Flipped::shorter;
  }
  return out == original ? Flipped::unchanged : Flipped::same_length;
}

// One flipped byte in a deflated member, as a damaged card or a download gives: whether the
// inflate fails on it or the data ends early, at its length or late, its CRC check fails first.
TEST_F(RestoreStaging, AFlippedByteInADeflatedMemberFailsItsCrcCheck) {
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  // Texts of 1 to 56 letters and differing numbers make the deflated data varied enough for single
  // flips to produce each kind of damage the test needs.
  for (int i = 1; i <= 56; ++i) {
    config[fmt::format("config_variable_{:03d}", i)] = {{"Beschreibung", std::string(static_cast<std::size_t>(i), 'b')},
                                                       {"Wert", std::to_string(i * 7)}};
  }
  const std::string text = nlohmann::ordered_json{{"config", config}}.dump(4);
  const std::string deflated = testing::deflate_raw(text);
  std::map<Flipped, std::string> first_of_kind;
  for (std::size_t at = 0; at < deflated.size(); ++at) {
    std::string damaged = deflated;
    // Flips one bit of the byte; the deflated length stays the same.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    // Keeps the first damaged copy of each kind. Passing std::move(damaged) beside a call that
    // reads damaged is fine here: the move itself happens inside try_emplace, after both arguments
    // are evaluated.
    first_of_kind.try_emplace(read_flipped(damaged, text), std::move(damaged));
  }
  // "unchanged" is left out, since such data still inflates to the original text and its CRC would
  // match.
  for (const Flipped kind : {Flipped::inflate_error, Flipped::shorter, Flipped::same_length, Flipped::longer}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Stops the test if no flip gave this kind, which would otherwise go untested and make at()
    // throw.
    ASSERT_TRUE(first_of_kind.contains(kind));
    ForgedMember m = member("damvex_config_json.dat", first_of_kind.at(kind));
    m.deflate = true;
    m.content_deflated = true;
    // CRC and size are those of the undamaged text, as in an archive that was written correctly
    // and damaged later. Taking them from the damaged data would hide the fault this test is
    // about.
    m.crc = testing::crc_of(text);
    m.declared_size = static_cast<std::uint32_t>(text.size());
    EXPECT_EQ(refusal({m}), "ZIP-CRC-Pruefung fehlgeschlagen: damvex_config_json.dat");
  }
}

TEST_F(RestoreStaging, TheSettingsCheckRefusesAnArchiveWithoutUsableSettings) {
  // None of these archives has a manifest. An empty CSV is found but refused, and "a.dat" alone
  // offers no settings at all. The .bak in a subfolder is examined as settings too and fails
  // because its "config" is an array, not an object; the last one is not JSON.
  const struct {
    std::vector<ForgedMember> members;
    std::string message;
  } cases[] = {
      {{member("damvex_config.csv", ""), member("a.dat")}, "Legacy-Konfiguration ist leer: damvex_config.csv"},
      {{member("a.dat")}, "Backup enthaelt keine erwartete Hauptkonfiguration"},
      {{member("sub/damvex_config_json.bak", R"({"config": [1], "andere": 2})")},
       "Konfigurationsstruktur ungueltig: sub/damvex_config_json.bak"},
      {{member("damvex_config_json.dat", "kein json")}, "Konfigurationsstruktur ungueltig: damvex_config_json.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(refusal(c.members), c.message);
  }
}

TEST_F(RestoreStaging, ALegacyArchiveIsStagedWithItsPlanAndMarker) {
  ForgedMember untyped = member("c.dat", "ohne Typ");
  // A mode of 0 carries no file type at all. Such a member must pass as a regular file, unlike the
  // device and the link among the hostile cases.
  untyped.mode = 0;
  // The backslash is read as a folder separator, so this lands in dir/b.dat, just as "dir/./a.dat"
  // becomes dir/a.dat.
  ForgedMember deflated = member("dir\\b.dat", std::string(5000, 'b'));
  deflated.deflate = true;
  const std::string archive = put_archive(forge_zip({settings(), member("dir/./a.dat", "aa"), deflated, untyped,
                                                     member("notes.txt"), member("backup/repository/x.zip")}));
  std::vector<MainWatchdogBlock> blocks_at_plan;
  // The block exists only while restore_backup runs, so it is sampled from inside, at the moment
  // the plan is renamed to its final name.
  root.fs().on_rename([&](const std::string&, const std::string& to) {
    if (to.ends_with("/restore_plan.json")) {
      blocks_at_plan.push_back(main_watchdog_block.get());
    }
  });

  const RestoreMarker marker = restore_backup(archive);

  // Local time of the fixture's clock followed by its scripted random bytes.
  const std::string id = "20260330-123456-deadbeef";
  const std::string staging = verzeichnis_backup_restore() + "/" + id;
  EXPECT_EQ(marker.restore_id, id);
  EXPECT_EQ(marker.staging_path, staging);
  EXPECT_TRUE(marker.legacy_without_manifest);
  EXPECT_EQ(root.read("/home/pi/files_to_restore/" + id + "/files/dir/a.dat"), "aa");
  EXPECT_EQ(root.read("/home/pi/files_to_restore/" + id + "/files/dir/b.dat"), std::string(5000, 'b'));
  EXPECT_EQ(root.read("/home/pi/files_to_restore/" + id + "/files/c.dat"), "ohne Typ");
  // Without a manifest, files outside the allowed set are skipped silently. The same two names in
  // an archive with a manifest are a reason to refuse it.
  EXPECT_FALSE(stdfs::exists(staging + "/files/notes.txt"));
  EXPECT_FALSE(stdfs::exists(staging + "/files/backup"));

  const std::string plan = root.read("/home/pi/files_to_restore/" + id + "/restore_plan.json");
  // Taken from the marker instead of being spelled out, which also checks that plan and marker
  // carry the same time.
  const std::string created = marker.created_at;
  // Compared as exact text because the marker stores a digest of these bytes. Keys are in
  // alphabetical order and files are sorted by path: "c.dat" comes first although it was the
  // fourth member of the archive.
  EXPECT_EQ(plan, "{\n"
                  "  \"created_at\": \"" + created + "\",\n"
                  "  \"files\": [\n"
                  "    {\n      \"path\": \"c.dat\",\n      \"sha256\": \"" + sha256_hex("ohne Typ") +
                      "\",\n      \"size\": 8\n    },\n"
                  "    {\n      \"path\": \"damvex_config_json.dat\",\n      \"sha256\": \"" + sha256_hex(settings_json) +
                      "\",\n      \"size\": " + std::to_string(settings_json.size()) + "\n    },\n"
                  "    {\n      \"path\": \"dir/a.dat\",\n      \"sha256\": \"" + sha256_hex("aa") +
                      "\",\n      \"size\": 2\n    },\n"
                  "    {\n      \"path\": \"dir/b.dat\",\n      \"sha256\": \"" + sha256_hex(std::string(5000, 'b')) +
                      "\",\n      \"size\": 5000\n    }\n"
                  "  ],\n"
                  "  \"legacy_without_manifest\": true,\n"
                  "  \"restore_id\": \"" + id + "\",\n"
                  "  \"restore_scope\": \"managed_overlay\",\n"
                  "  \"schema_version\": 1,\n"
                  "  \"source_backup\": \"backup_2026_03_29-23_59_00_d.zip\"\n"
                  "}\n");
  // The marker is compared as parsed JSON, so its layout is free. Its plan_sha256 must match the
  // plan file read above, which ties the two files together.
  const Json written = parse_json(root.read("/home/pi/damvex_restore_pending.json"));
  EXPECT_EQ(written, Json::parse(R"({"created_at": ")" + created + R"(", "legacy_without_manifest": true,
      "plan_sha256": ")" + sha256_hex(plan) + R"(", "restore_id": ")" + id + R"(", "schema_version": 1,
      "source_backup": "backup_2026_03_29-23_59_00_d.zip", "staging_path": ")" + staging + R"(", "state": "prepared"})"));
  EXPECT_EQ(last_backup_log_line(),
            "Restore vorbereitet: backup_2026_03_29-23_59_00_d.zip, restore_id=" + id + ", legacy=True");
  // Exactly one rename to the plan's name is expected. The assertion ends the test here, because
  // the next lines index the first entry.
  ASSERT_EQ(blocks_at_plan.size(), 1U);
  EXPECT_TRUE(blocks_at_plan[0].ok);
  EXPECT_EQ(blocks_at_plan[0].reason, "Restore Vorbereitung");
  EXPECT_FALSE(main_watchdog_block.get().ok);

  // The archive is still good, so only the pending marker can stop it. The refusal has a type of
  // its own, and refusal() cannot be used because the first staging has to survive.
  try {
    restore_backup(archive);
    ADD_FAILURE() << "a second restore was prepared";
  } catch (const RestoreStateRefused& e) {
    EXPECT_STREQ(e.what(), "Es ist bereits ein Restore vorbereitet oder in Bearbeitung");
  }
  EXPECT_THAT(staging_entries(), ElementsAre(id));
  EXPECT_EQ(last_backup_log_line(),
            "Restore abgelehnt: backup_2026_03_29-23_59_00_d.zip: damvex::RestoreStateRefused: Es ist bereits ein "
            "Restore vorbereitet oder in Bearbeitung");
  // The hook refers to a local vector of this test, while root lives on in the fixture until after
  // the body has ended.
  root.fs().on_rename(nullptr);
}

TEST_F(RestoreStaging, AManifestArchiveIsCheckedAndStaged) {
  // The number 2, the text "2" and 2.5 are all accepted as format 2. A boolean is refused and
  // shows up in the message as 1.
  for (const std::string format : {"2", R"("2")", "2.5", " true"}) {
    SCOPED_TRACE(format);
    std::error_code ec;
    // A marker left from the previous round would make the next restore refuse as already pending.
    // The error_code forms keep the first round from throwing when there is nothing to remove.
    stdfs::remove_all(verzeichnis_backup_restore(), ec);
    stdfs::remove(dateiname_backup_restore_marker(), ec);
    root.fake().random_source.script({0x01, 0x02, 0x03, 0x04});
    const std::string items = manifest_item("damvex_config_json.dat", settings_json) + ", " + manifest_item("Sub/x.dat", "x");
    const std::vector<ForgedMember> members = {
        settings(), member("Sub/x.dat", "x"),
        manifest_text(R"({"backup_format": )" + format + R"(, "files": [)" + items + "]}")};
    if (format == " true") {
      // The refused round goes through refusal(), whose checks need the staging folder and marker
      // already cleared above.
      EXPECT_EQ(refusal(members), "Nicht unterstuetztes Backup-Manifestformat: 1");
      continue;
    }
    const RestoreMarker marker = restore_backup(put_archive(forge_zip(members)));
    EXPECT_FALSE(marker.legacy_without_manifest);
    // The folder keeps the capital letter it has in archive and manifest; folding serves
    // comparison, not the stored path.
    EXPECT_EQ(root.read("/home/pi/files_to_restore/" + marker.restore_id + "/files/Sub/x.dat"), "x");
    EXPECT_EQ(last_backup_log_line(), "Restore vorbereitet: backup_2026_03_29-23_59_00_d.zip, restore_id=" +
                                          marker.restore_id + ", legacy=False");
  }
}

// libzip reads a NUL in a stored name as a blank, so the name never reaches the checks with it and
// the file lands under the blank form, inside the staging folder.
TEST_F(RestoreStaging, ANulInANameArrivesAsABlank) {
  const RestoreMarker marker =
      restore_backup(put_archive(forge_zip({settings(), member(std::string("..\0/x.dat", 9), "n"),
                                            member(std::string("a\0b.dat", 7), "n")})));
  EXPECT_EQ(root.read("/home/pi/files_to_restore/" + marker.restore_id + "/files/a b.dat"), "n");
  // With the blank, ".. " is an ordinary folder name and no longer the parent folder, so the file
  // stays below files/.
  EXPECT_EQ(root.read("/home/pi/files_to_restore/" + marker.restore_id + "/files/.. /x.dat"), "n");
}

TEST_F(RestoreStaging, AMissingArchiveIsAMissingFile) {
  // An absent archive has its own exception type, apart from the one for bad content, and fails
  // before a staging folder appears.
  EXPECT_THROW(restore_backup(verzeichnis_backup_repository() + "/backup_fehlt.zip"), RestoreFileMissing);
  EXPECT_THAT(staging_entries(), ::testing::IsEmpty());
}

TEST(MainWatchdogBlockNesting, TheOutermostScopeDecides) {
  testing::TempRoot root;
  {
    const MainWatchdogBlockScope outer("Restore Vorbereitung");
    {
      // A backup scope opened during a restore must neither replace the reason shown nor, when it
      // closes, lift the block that the restore still needs. Only the end of the outer scope
      // clears it.
      const MainWatchdogBlockScope inner("Backup");
      EXPECT_EQ(main_watchdog_block.get().reason, "Restore Vorbereitung");
    }
    EXPECT_TRUE(main_watchdog_block.get().ok);
    EXPECT_EQ(main_watchdog_block.get().reason, "Restore Vorbereitung");
  }
  EXPECT_FALSE(main_watchdog_block.get().ok);
}

}  // namespace
}  // namespace damvex
