// Applying a staged restore at the next start: the published files keep what the device gave the
// old ones, a power cut at any rename is rolled back at the start after it, a check that fails
// keeps the old data, and only a rollback that fails refuses the start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller/panel/clock_thread.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/restore_apply.hpp"
#include "maintenance/restore_staging.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "support/temp_root.hpp"
#include "support/text_count.hpp"
#include "support/zip_forge.hpp"

namespace damvex {
namespace {

using testing::ForgedMember;
using testing::forge_zip;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* web = "/var/www/html/";
constexpr const char* old_settings = R"({"config": {"config_variable_1": {"Wert": "40"}}})";
constexpr const char* new_settings = R"({"config": {"config_variable_1": {"Wert": "55"}}})";
// Changing an owner needs root, so this id is put on a file only when the tests run as root.
// Otherwise the file keeps the test user's ids.
constexpr uid_t old_owner = 1234;  // the owner an overwritten file had, where the tests run as root

// What a reader of the device sees at one file of the web root.
struct FileState {
  std::string content;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // All four members take part in the comparison, so a rollback that brings back the text but not
  // the mode or the owner fails like one that lost the text.
  bool operator==(const FileState&) const = default;
};

// GoogleTest finds this printer by argument-dependent lookup when a comparison fails. The mode is
// written in octal to read like a chmod argument, and the stream is set back to decimal before the
// ids.
void PrintTo(const FileState& f, std::ostream* os) {
  *os << "{'" << f.content << "' " << std::oct << f.mode << std::dec << " " << f.uid << ":" << f.gid << "}";
}

using DeviceFiles = std::map<std::string, std::optional<FileState>>;

// A device with a few files in its web root, and a restore of an archive that overwrites two of
// them (one with a foreign owner), adds one and leaves one alone.
class RestoreDevice {
 public:
  // The clock is set before the local time pass, because the pass is given the wall time read from
  // it. Clock and scripted random bytes are fixed on every new device, so each one yields the same
  // restore id and a cut can be replayed on a second device.
  RestoreDevice() {
    root.clock().set_local("2026-03-30 12:34:56");
    update_localtime_pass(platform().clock.wall());
    root.fake().random_source.script({0xde, 0xad, 0xbe, 0xef});
    put("damvex_config_json.dat", old_settings, 0640, true);
    put("daten/a.dat", "alt\n", 0600, false);
    // This edit file and browser.dat below are in no archive, yet a successful apply removes both
    // and a rollback has to bring them back. They are therefore part of files().
    put("damvex_config_json.tmp", R"({"config": {"edit": 1}})", 0644, false);
    put("browser.dat", "1", 0644, false);
    put("unverwaltet.txt", "bleibt", 0644, false);
  }

  static bool as_root() { return ::geteuid() == 0; }

  // The mode is set by an explicit chmod after the write, so the umask of the test run has no say
  // in it. Only then does the owner change, and that only for a caller who asks for it and runs as
  // root.
  void put(const std::string& name, const std::string& content, mode_t mode, bool foreign_owner) {
    root.write(web + name, content);
    ::chmod(web_path(name).c_str(), mode);
    if (foreign_owner && as_root()) {
      EXPECT_EQ(::chown(web_path(name).c_str(), old_owner, old_owner), 0);
    }
  }

  // Gives the path on the test machine below the temporary root, for system calls and
  // std::filesystem. The read and write calls of the root take the device path instead, so the two
  // kinds must not be mixed.
  std::string web_path(const std::string& name) const { return root.path(web + name); }

  std::optional<FileState> state_of(const std::string& name) const {
    // lstat describes the name itself: for a link the mode and the ids are the link's own. A
    // regular file left where a link stood thus shows up in a comparison even when both read the
    // same text.
    struct stat st {};
    if (::lstat(web_path(name).c_str(), &st) != 0) {
      return std::nullopt;
    }
    // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
    // sticky, so a regular file with st_mode 0100640 compares as 0640.
    return FileState{root.read(web + name), st.st_mode & 07777, st.st_uid, st.st_gid};
  }

  // The files a restore touches, as they stand.
  DeviceFiles files() const {
    DeviceFiles files;
    // The list is fixed and not read from the folder, so neu.csv has an entry before it exists,
    // with no state. A rollback that left the new file behind would then differ from the earlier
    // picture.
    for (const char* name : {"damvex_config_json.dat", "daten/a.dat", "neu.csv", "damvex_config_json.tmp",
                             "browser.dat", "unverwaltet.txt"}) {
      files[name] = state_of(name);
    }
    return files;
  }

  // Only stages the restore: the archive is unpacked beside the web root and a marker in state
  // "prepared" is written, while the web root's managed files stay as they are. The publishing is
  // left to start(). The order of the members matters to the tests that let the third file,
  // neu.csv, fail.
  void prepare() {
    const std::string device_path = std::string(web) + "backup/repository/backup_2026_03_29-23_59_00_d.zip";
    root.write(device_path, forge_zip({{.name = "damvex_config_json.dat", .content = new_settings},
                                       {.name = "daten/a.dat", .content = "neu\n"},
                                       {.name = "neu.csv", .content = "x;y\n"}}));
    restore_backup(root.path(device_path));
  }

  // The next start's call, with the journal lines it printed.
  bool start(std::string& journal) {
    ::testing::internal::CaptureStdout();
    // The capture has to end on both ways out. GoogleTest allows one stdout capture at a time, so
    // one left open by an exception would abort the next start. Fetching the text before
    // rethrowing also lets a test read the journal of a refused start.
    try {
      const bool restored = apply_pending_restore_early();
      journal = ::testing::internal::GetCapturedStdout();
      return restored;
    } catch (...) {
      journal = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
  bool start() {
    std::string journal;
    return start(journal);
  }

  bool has_marker() const { return root.exists("/home/pi/damvex_restore_pending.json"); }
  Json marker() const { return parse_json(root.read("/home/pi/damvex_restore_pending.json")); }
  // Reads the marker, lets the caller change it and stores it with the program's own writer, so a
  // changed marker has the form the next start expects. A marker must exist, so prepare() comes
  // first.
  void edit_marker(const std::function<void(Json&)>& edit) {
    Json m = marker();
    edit(m);
    write_restore_marker(m);
  }
  // The folder functions already return paths below the temporary root. A test that hands the
  // result to root.write() must first cut off the root's prefix, as the cases with
  // substr(d.root.dir().size()) do.
  std::string staged(const std::string& path) const {
    return verzeichnis_backup_restore() + "/" + id + "/files/" + path;
  }
  std::string rollback_copy(const std::string& path) const {
    return verzeichnis_backup_restore_rollback() + "/" + id + "/files/" + path;
  }

  // Returns just the part after the fixed prefix, which is the restore id or what replaces it. The
  // directory order is unspecified, so comparing the list with a literal holds as long as at most
  // one marker was archived.
  std::vector<std::string> failed_markers() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(root.path("/home/pi"))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("damvex_restore_pending.json.failed.")) {
        names.push_back(name.substr(std::string("damvex_restore_pending.json.failed.").size()));
      }
    }
    return names;
  }
  Json failed_marker(const std::string& suffix) const {
    return parse_json(root.read("/home/pi/damvex_restore_pending.json.failed." + suffix));
  }

  // A folder that was removed and one that was merely emptied both count as cleaned up, so the
  // tests do not depend on which of the two the program does.
  static bool folder_empty(const std::string& dir) { return !stdfs::exists(dir) || stdfs::is_empty(dir); }

  // After a start that kept the old data: the files as before, the marker archived with `reason`.
  void expect_old_data_kept(const DeviceFiles& before, const std::string& reason, const std::string& label = "") const {
    EXPECT_EQ(files(), before) << label;
    EXPECT_FALSE(has_marker()) << label;
    // This one is an ASSERT because the lines after it open the archived marker by that id. It
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(failed_markers(), std::vector<std::string>{id}) << label;
    const Json failed = failed_marker(id);
    EXPECT_EQ(failed["state"], "failed") << label;
    EXPECT_EQ(failed["error"], reason) << label;
    EXPECT_EQ(failed["restore_id"], id) << label;
    EXPECT_TRUE(failed.contains("failed_at")) << label;
  }

  testing::TempRoot root;
  // The id is local date, local time and the four scripted random bytes in hex: 2026-03-30
  // 12:34:56 with de ad be ef gives 20260330-123456-deadbeef. It has to change together with the
  // constructor's clock and script.
  const std::string id = "20260330-123456-deadbeef";
};

TEST(RestoreApply, APreparedRestoreIsPublishedWithTheOldModesAndOwners) {
  RestoreDevice d;
  d.prepare();
  std::string journal;
  EXPECT_TRUE(d.start(journal));

  const std::optional<FileState> settings = d.state_of("damvex_config_json.dat");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->content, new_settings);
  // The forged archive states only names and contents, so 0640 and the foreign owner can only come
  // from the file that was overwritten.
  EXPECT_EQ(settings->mode, 0640U);
  if (RestoreDevice::as_root()) {
    EXPECT_EQ(settings->uid, old_owner);
    EXPECT_EQ(settings->gid, old_owner);
  } else {
    GTEST_LOG_(INFO) << "owner not checked: the tests do not run as root, so no file can have a foreign owner";
  }
  EXPECT_EQ(d.state_of("daten/a.dat"), (FileState{"neu\n", 0600, ::geteuid(), ::getegid()}));
  // There was no neu.csv to take anything from, so it gets the default 0644 and the ids of the
  // running process.
  EXPECT_EQ(d.state_of("neu.csv"), (FileState{"x;y\n", 0644, ::geteuid(), ::getegid()}));
  EXPECT_FALSE(d.state_of("damvex_config_json.tmp"));
  EXPECT_FALSE(d.state_of("browser.dat"));
  EXPECT_EQ(d.state_of("unverwaltet.txt")->content, "bleibt");
  EXPECT_FALSE(d.state_of("neu.csv.restore_tmp"));

  EXPECT_FALSE(d.has_marker());
  EXPECT_TRUE(RestoreDevice::folder_empty(verzeichnis_backup_restore()));
  EXPECT_TRUE(RestoreDevice::folder_empty(verzeichnis_backup_restore_rollback()));
  EXPECT_TRUE(d.failed_markers().empty());
  EXPECT_THAT(journal, HasSubstr("[Restore] Restore " + d.id +
                                 " erfolgreich angewendet; produktiver Start mit restaurierten Daten"));
  // The result tells whether restored data is being started. Without a marker the second start has
  // nothing to apply and answers false, although the restored files are still in place.
  EXPECT_FALSE(d.start()) << "nothing is left for the start after it";
}

// A cut at the `n`-th rename from now on; false once the call ran through without reaching it.
bool cut_power_at(testing::TempRoot& root, int n, const std::function<void()>& call) {
  // Renames count from zero, so n = 0 cuts at the first rename and n = 2 at the third, with two
  // completed before it.
  int renames = 0;
  root.fs().on_rename([&renames, n](const std::string&, const std::string&) {
    if (renames++ == n) {
      // The exception stands for the end of the process but unwinds within the test, so the test
      // can go on to run the next start on the disk as the cut left it.
      throw ProcessEnded{137};
    }
  });
  bool cut = false;
  try {
    call();
  } catch (const ProcessEnded&) {
    cut = true;
  }
  // The hook refers to the local counter and must not outlive this call. Its removal also lets the
  // following start rename without being cut again.
  root.fs().on_rename(nullptr);
  return cut;
}

// The start after a cut: an apply not yet begun is applied, anything later rolled back.
void expect_next_start_recovers(RestoreDevice& d, const DeviceFiles& before, const std::string& label) {
  // The marker decides which outcome is right, and it is read before the start because the start
  // clears it away. "prepared" means that the cut came before the marker was switched, so no
  // target had been touched and the restore may still be applied in full.
  const std::string state = d.marker()["state"];
  std::string journal;
  if (state == "prepared") {
    EXPECT_TRUE(d.start(journal)) << label;
    EXPECT_EQ(d.state_of("daten/a.dat")->content, "neu\n") << label;
    return;
  }
  EXPECT_THAT(state, ::testing::AnyOf("applying", "rolling_back")) << label;
  EXPECT_FALSE(d.start(journal)) << label;
  d.expect_old_data_kept(before, "unterbrochener Restore beim Boot zurueckgerollt", label);
  EXPECT_THAT(journal, HasSubstr("[Restore] Unterbrochener Restore erfolgreich zurueckgerollt; alter Datenbestand "
                                 "wird gestartet"))
      << label;
  // The rollback must also clear the work files beside the targets. files() does not list these
  // names, so they are checked on their own.
  for (const char* name : {"damvex_config_json.dat", "daten/a.dat", "neu.csv"}) {
    EXPECT_FALSE(d.state_of(std::string(name) + ".restore_tmp")) << label << " " << name;
  }
}

TEST(RestorePowerCut, ACutAtAnyRenameOfTheApplyOrOfItsRollbackEndsInTheOldData) {
  int rolled_back = 0;
  // The loop has no bound of its own: it ends at the first n that no rename reaches, and that n
  // equals the number of renames. With six renames, the values 0 to 5 each cut one and n = 6 runs
  // through, which is what the check below counts.
  for (int n = 0;; ++n) {
    const std::string label = "cut at rename " + std::to_string(n);
    bool interrupted = false;
    {
      RestoreDevice d;  // every cut on a device of its own; one root at a time
      const DeviceFiles before = d.files();
      d.prepare();
      if (!cut_power_at(d.root, n, [&] { d.start(); })) {
        EXPECT_GE(n, 6) << "the apply renames its rollback plan, the marker twice and three files";
        break;
      }
      // Read before the recovery, which removes the marker. A cut that left "prepared" has started
      // no publishing, so there is no rollback to cut a second time and the inner loop is skipped.
      interrupted = d.marker()["state"] != "prepared";
      expect_next_start_recovers(d, before, label);
    }
    if (!interrupted) {
      continue;
    }
    ++rolled_back;
    // The rollback at the next start may be cut too: each such cut leaves it to the start after.
    for (int m = 0;; ++m) {
      RestoreDevice d;
      const DeviceFiles before = d.files();
      d.prepare();
      // Brings a fresh device to the same state by repeating the first cut, which works because
      // clock, random bytes and files are the same each time. The result is not looked at, since
      // the outer pass has shown that rename n is reached.
      cut_power_at(d.root, n, [&] { d.start(); });
      if (!cut_power_at(d.root, m, [&] { d.start(); })) {
        break;
      }
      const std::string again = label + ", then at " + std::to_string(m);
      // After a cut rollback the marker must still be there in one of the two states that call for
      // a rollback. Were it gone, or back at "prepared", the next start would keep half-restored
      // data or publish again.
      EXPECT_THAT(std::string(d.marker()["state"]), ::testing::AnyOf("applying", "rolling_back")) << again;
      expect_next_start_recovers(d, before, again);
    }
  }
  // Guards against loops that pass without testing a rollback. Of the six renames named above, the
  // first two are the rollback plan and the switch of the marker; the cuts at the other four fall
  // into the apply.
  EXPECT_GE(rolled_back, 4);
}

struct PlanCheckCase {
  const char* label;
  // Runs between the preparation and the start, so it changes what the preparation has already
  // recorded.
  std::function<void(RestoreDevice&)> spoil;
  // The complete error text as the archived marker holds it: the qualified exception type, a colon
  // and the message. Renaming an exception class therefore changes these expectations too.
  std::string reason;
};

TEST(RestoreApply, APlanOrStagingChangedAfterPreparationKeepsTheOldDataAndStartsNormally) {
  // The two staged files are chosen to hit different checks. "NEU\n" has the same four bytes in
  // length as "neu\n", so only the checksum can tell them apart, while "x;y;z\n" has six bytes
  // instead of four and is reported by its size.
  const std::vector<PlanCheckCase> cases = {
      {"one byte of the plan",
       [](RestoreDevice& d) {
         const std::string plan = verzeichnis_backup_restore() + "/" + d.id + "/restore_plan.json";
         std::string text = d.root.read(plan.substr(d.root.dir().size()));
         // Swaps one letter for another of the same length, so the plan's size stays as it was and
         // only its content differs. The plan has to contain the name, since the position found is
         // used unchecked.
         text[text.find("neu.csv")] = 'N';
         d.root.write(plan.substr(d.root.dir().size()), text);
       },
       "damvex::RestoreContentError: Restore-Plan wurde nach Vorbereitung veraendert"},
      {"a staged file",
       [](RestoreDevice& d) { d.root.write(d.staged("daten/a.dat").substr(d.root.dir().size()), "NEU\n"); },
       "damvex::RestoreContentError: Staging-Pruefsumme veraendert: daten/a.dat"},
      {"a staged file's size",
       [](RestoreDevice& d) { d.root.write(d.staged("neu.csv").substr(d.root.dir().size()), "x;y;z\n"); },
       "damvex::RestoreContentError: Staging-Dateigroesse veraendert: neu.csv"},
      {"a staging path outside the staging folder",
       [](RestoreDevice& d) {
         // The complete staging folder is moved, plan included, and the marker follows it. Nothing
         // is absent then, and the refusal can only come from where the path leads.
         const std::string moved = d.root.path("/home/pi/anderswo");
         stdfs::rename(verzeichnis_backup_restore() + "/" + d.id, moved);
         d.edit_marker([&](Json& m) { m["staging_path"] = moved; });
       },
       "damvex::RestoreContentError: Restore-Marker enthaelt ungueltigen Staging-Pfad"},
      {"the staging folder itself",
       [](RestoreDevice& d) { d.edit_marker([](Json& m) { m["staging_path"] = verzeichnis_backup_restore() + "/"; }); },
       "damvex::RestoreContentError: Restore-Marker enthaelt ungueltigen Staging-Pfad"},
      {"a staging folder gone, as after a data reset",
       [](RestoreDevice&) { stdfs::remove_all(verzeichnis_backup_restore()); },
       "damvex::RestoreFileMissing: Restore-Plan fehlt"},
      {"a marker whose id is not the plan's",
       [](RestoreDevice& d) { d.edit_marker([](Json& m) { m["restore_id"] = 7; }); },
       "damvex::RestoreContentError: Restore-ID in Marker und Plan stimmt nicht ueberein"},
  };
  for (const PlanCheckCase& c : cases) {
    RestoreDevice d;
    const DeviceFiles before = d.files();
    d.prepare();
    c.spoil(d);
    std::string journal;
    EXPECT_FALSE(d.start(journal)) << c.label;
    // The label is compared as a std::string, because two char pointers would be compared by
    // address. In this case the id is a number and not text, so the archived marker takes the time
    // instead: 12:34:56 summer time is 10:34:56 UTC, or 1774866896.
    if (c.label == std::string("a marker whose id is not the plan's")) {
      EXPECT_EQ(d.failed_markers(), std::vector<std::string>{"1774866896"}) << "no id: the Unix seconds";
      continue;
    }
    d.expect_old_data_kept(before, c.reason, c.label);
    EXPECT_THAT(journal, HasSubstr("[Restore] Restore fehlgeschlagen: " + c.reason)) << c.label;
    EXPECT_THAT(journal, HasSubstr("[Restore] Vorheriger Datenbestand wurde wiederhergestellt; normaler Start wird "
                                   "fortgesetzt"))
        << c.label;
    EXPECT_TRUE(RestoreDevice::folder_empty(verzeichnis_backup_restore_rollback())) << c.label;
    // The archived marker no longer counts as pending, so a restore that was turned down is not
    // tried again at each start.
    EXPECT_FALSE(d.start()) << c.label;
  }
}

TEST(RestoreApply, AFailedPublishIsRolledBack) {
  RestoreDevice d;
  const DeviceFiles before = d.files();
  d.prepare();
  // The third target is chosen so that the settings and daten/a.dat have already been replaced
  // when the error comes. The rollback then has two real files to bring back.
  d.root.fs().fail_rename_to(d.web_path("neu.csv"), EIO);  // the third file in plan order
  std::string journal;
  EXPECT_FALSE(d.start(journal));
  d.root.fs().fail_rename_to(d.web_path("neu.csv"), 0);

  const std::string reason = "damvex::RestoreSystemError: Restore-Ziel nicht ersetzt: Input/output error: " +
                             d.web_path("neu.csv.restore_tmp") + " -> " + d.web_path("neu.csv");
  d.expect_old_data_kept(before, reason);
  EXPECT_THAT(journal, HasSubstr("[Restore] Restore fehlgeschlagen: " + reason));
  EXPECT_THAT(journal,
              HasSubstr("[Restore] Vorheriger Datenbestand wurde wiederhergestellt; normaler Start wird fortgesetzt"));
}

TEST(RestoreApply, AFailingRollbackRefusesTheStartUntilItSucceeds) {
  RestoreDevice d;
  const DeviceFiles before = d.files();
  d.prepare();
  // The copy is spoilt once the set is taken, when the marker enters "applying".
  d.root.fs().on_rename([&](const std::string&, const std::string& to) {
    // The marker is renamed more than once, so the hook also asks whether the copy exists.
    // Damaging it at this moment, after it was taken and before it is needed, makes the later
    // rollback fail its check.
    if (to == dateiname_backup_restore_marker() && stdfs::exists(d.rollback_copy("daten/a.dat"))) {
      std::ofstream(d.rollback_copy("daten/a.dat")) << "kaputt";
    }
  });
  // The damaged copy alone would go unnoticed, since a successful apply does not need it. This
  // failing rename forces the rollback that reads it.
  d.root.fs().fail_rename_to(d.web_path("neu.csv"), EIO);
  std::string journal;
  // The inner handler checks the message and throws again, so that the outer macro still sees the
  // exception and can check its type.
  EXPECT_THROW(
      {
        try {
          d.start(journal);
        } catch (const RestoreStateRefused& e) {
          EXPECT_STREQ(e.what(), "Produktivstart wegen fehlgeschlagenem Restore-Rollback gesperrt");
          throw;
        }
      },
      RestoreStateRefused);
  // The hook must go before the next starts: they rename the marker as well, and it would damage
  // the repaired copy again.
  d.root.fs().on_rename(nullptr);
  d.root.fs().fail_rename_to(d.web_path("neu.csv"), 0);
  EXPECT_THAT(journal, HasSubstr("[Restore] KRITISCH: Restore-Rollback fehlgeschlagen: damvex::RestoreContentError: "
                                 "Rollback-Datei fehlt oder ist beschaedigt: daten/a.dat"));
  // The state stays on disk, and that is what keeps the start blocked: each further start finds it
  // and tries the rollback again before anything else may run.
  EXPECT_EQ(d.marker()["state"], "rolling_back");

  EXPECT_THROW(d.start(journal), RestoreStateRefused) << "the copy is still damaged";
  EXPECT_THAT(journal, HasSubstr("[Restore] KRITISCH: Rollback des unterbrochenen Restore fehlgeschlagen: "
                                 "damvex::RestoreContentError: Rollback-Datei fehlt oder ist beschaedigt: daten/a.dat"));

  // Writing the original text again makes the copy match what the set recorded. The existing file
  // is truncated and not recreated, so its mode stays, and the comparison with the earlier files
  // covers that mode.
  std::ofstream(d.rollback_copy("daten/a.dat")) << "alt\n";
  EXPECT_FALSE(d.start(journal));
  d.expect_old_data_kept(before, "unterbrochener Restore beim Boot zurueckgerollt");
}

TEST(RestoreApply, AMarkerInAnotherStateIsCleanedUpOrArchived) {
  {
    RestoreDevice d;
    d.prepare();
    // Stands for the leftovers of an apply that was cut after its marker had become "completed"
    // but before the clean-up. The start has only to remove both sets, and it answers true because
    // the data in place counts as restored.
    stdfs::create_directories(verzeichnis_backup_restore_rollback() + "/" + d.id + "/files");
    d.edit_marker([&](Json& m) {
      m["state"] = "completed";
      m["rollback_path"] = verzeichnis_backup_restore_rollback() + "/" + d.id;
    });
    std::string journal;
    EXPECT_TRUE(d.start(journal));
    EXPECT_FALSE(d.has_marker());
    EXPECT_TRUE(RestoreDevice::folder_empty(verzeichnis_backup_restore()));
    EXPECT_TRUE(RestoreDevice::folder_empty(verzeichnis_backup_restore_rollback()));
    EXPECT_THAT(journal, HasSubstr("[Restore] Abgeschlossenen Restore bereinigt; normaler Start wird fortgesetzt"));
  }
  {
    RestoreDevice d;
    const DeviceFiles before = d.files();
    d.prepare();
    d.edit_marker([](Json& m) { m["state"] = "failed"; });
    std::string journal;
    EXPECT_FALSE(d.start(journal));
    d.expect_old_data_kept(before, "unbekannter Markerzustand 'failed'");
    EXPECT_THAT(journal, HasSubstr("[Restore] Ungueltiger Restore-Markerzustand 'failed'; Restore verworfen"));
  }
  {
    RestoreDevice d;
    // Takes every path below the root before a start without a marker. Walking the tree again
    // afterwards shows that such a start creates no folder or file at all.
    const std::map<std::string, std::string> before = [&] {
      std::map<std::string, std::string> all;
      for (const auto& e : stdfs::recursive_directory_iterator(d.root.dir())) {
        all[e.path().string()] = e.is_regular_file() ? d.root.read(e.path().string().substr(d.root.dir().size())) : "";
      }
      return all;
    }();
    EXPECT_FALSE(d.start());
    for (const auto& e : stdfs::recursive_directory_iterator(d.root.dir())) {
      EXPECT_TRUE(before.contains(e.path().string())) << "no marker, yet made: " << e.path();
    }
    // A successful restore removes this edit file. Here it must survive, so the removal may not be
    // part of every start.
    EXPECT_EQ(d.files()["damvex_config_json.tmp"]->content, R"({"config": {"edit": 1}})");
  }
}

TEST(RestoreApply, AFailedMarkerIsNamedByItsIdAndKeepsItsErrorShort) {
  // A run of characters outside the permitted ones becomes a single underscore, while dots and
  // hyphens stay: in "a//\t b" four characters turn into one, and the four bytes of two umlauts
  // also give one. At most 80 characters are kept, so an id cannot lead into another folder or
  // make the name too long.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"20260330-123456-deadbeef", "20260330-123456-deadbeef"},
      {"../../etc/x y", ".._.._etc_x_y"},
      {"a//\t b", "a_b"},
      {"\xc3\xa4\xc3\xb6-1", "_-1"},
      {std::string(90, 'x'), std::string(80, 'x')},
  };
  for (const auto& [id, suffix] : names) {
    EXPECT_EQ(failed_marker_suffix(id), suffix) << id;
  }

  RestoreDevice d;
  d.prepare();
  std::string state;
  // The state has 1200 characters of two bytes each. The error is limited to 1000 characters, not
  // bytes, and a limit in bytes would show up as a smaller utf8_length.
  for (int i = 0; i < 1200; ++i) {
    state += "\xc3\xa4";
  }
  d.edit_marker([&](Json& m) {
    m["state"] = state;
    m["restore_id"] = "../x";
  });
  EXPECT_FALSE(d.start());
  ASSERT_EQ(d.failed_markers(), std::vector<std::string>{".._x"});
  const std::string error = d.failed_marker(".._x")["error"];
  EXPECT_EQ(utf8_length(error), 1000U);
  EXPECT_TRUE(error.starts_with("unbekannter Markerzustand '\xc3\xa4"));
}

// A restore onto a device without the files, as after a data reset, gives each the mode and group
// that its writer gives it: the settings and the plugs' PINs never become readable by every
// local account.
TEST(RestoreApply, ANewTargetTakesTheModeAndGroupItsWriterGivesIt) {
  RestoreDevice d;
  constexpr gid_t web_group = 33;
  // The group is looked up in the device's own file, so the expected id does not depend on the
  // machine that runs the tests.
  d.root.write("/etc/group", "root:x:0:\nwww-data:x:" + std::to_string(web_group) + ":\n");
  stdfs::remove(d.web_path("damvex_config_json.dat"));
  // The narrow mode hangs on the whole relative path. The same file name below unter/ gets the
  // default 0644, and so does a settings backup whose version is not a number, as in _vx.bak.
  const struct {
    const char* name;
    mode_t mode;
    bool web_group;
  } targets[] = {
      {"damvex_config_json.dat", 0640, true},   {"damvex_config_json.bak", 0640, true},
      {"damvex_config_json_v1.bak", 0640, true}, {"damvex_sem6000_json.dat", 0640, true},
      {"damvex_wlan_scan.json", 0640, true},    {"unter/damvex_sem6000_json.dat", 0644, false},
      {"damvex_config_json_vx.bak", 0644, false}, {"neu.csv", 0644, false},
      {"damvex_config.csv", 0640, true},        {"damvex_config.bak", 0640, true},
      {"unter/damvex_config.csv", 0644, false},
  };
  std::vector<ForgedMember> members;
  for (const auto& t : targets) {
    members.push_back({.name = t.name, .content = std::string(t.name).starts_with("damvex_config_json") ? new_settings : "{}"});
  }
  const std::string device_path = std::string(web) + "backup/repository/backup_2026_03_29-23_59_00_d.zip";
  d.root.write(device_path, forge_zip(members));
  restore_backup(d.root.path(device_path));
  ASSERT_TRUE(d.start());
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    const std::optional<FileState> state = d.state_of(t.name);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->mode, t.mode);
    if (RestoreDevice::as_root()) {
      // Only root can give a file to a group it does not belong to, so the group is compared there
      // only. The mode above is checked for every user.
      EXPECT_EQ(state->gid, t.web_group ? web_group : ::getegid());
    }
  }
}

// Staged files and rollback copies hold the settings with every secret.
TEST(RestoreApply, StagingAndRollbackSetsAreForRootAndTheWebGroupOnly) {
  RestoreDevice d;
  d.prepare();
  const auto mode_of = [](const std::string& path) { return stdfs::symlink_status(path).permissions(); };
  EXPECT_EQ(mode_of(verzeichnis_backup_restore()), static_cast<stdfs::perms>(0750));
  EXPECT_EQ(mode_of(verzeichnis_backup_restore() + "/" + d.id), static_cast<stdfs::perms>(0750));
  EXPECT_EQ(mode_of(d.staged("daten")), static_cast<stdfs::perms>(0750));
  EXPECT_EQ(mode_of(d.staged("damvex_config_json.dat")), static_cast<stdfs::perms>(0640));
  // Cut once the marker says "applying": the set stands as the apply made it.
  ASSERT_TRUE(cut_power_at(d.root, 2, [&] { d.start(); }));
  ASSERT_EQ(d.marker()["state"], "applying");
  EXPECT_EQ(mode_of(verzeichnis_backup_restore_rollback()), static_cast<stdfs::perms>(0750));
  EXPECT_EQ(mode_of(verzeichnis_backup_restore_rollback() + "/" + d.id), static_cast<stdfs::perms>(0750));
  EXPECT_EQ(mode_of(d.rollback_copy("daten")), static_cast<stdfs::perms>(0750));
  EXPECT_EQ(mode_of(d.rollback_copy("damvex_config_json.dat")), static_cast<stdfs::perms>(0640));
  EXPECT_EQ(mode_of(d.rollback_copy("daten/a.dat")), static_cast<stdfs::perms>(0600)) << "narrowed, never widened";
}

// The front end may keep a managed file as a link; the backup took what it led to.
TEST(RestoreApply, ALinkAtATargetIsReplacedByTheArchivedFileAndEveryRollbackPutsTheLinkBack) {
  // The link is relative and resolved from daten/, so it leads to unverwaltet.txt in the web root,
  // a file that the restore must leave alone.
  const auto plant_link = [](RestoreDevice& d) {
    stdfs::remove(d.web_path("daten/a.dat"));
    stdfs::create_symlink("../unverwaltet.txt", d.web_path("daten/a.dat"));
  };
  {
    RestoreDevice d;
    plant_link(d);
    d.prepare();
    EXPECT_TRUE(d.start());
    EXPECT_FALSE(stdfs::is_symlink(d.web_path("daten/a.dat")));
    EXPECT_EQ(d.state_of("daten/a.dat")->content, "neu\n");
    EXPECT_EQ(d.state_of("unverwaltet.txt")->content, "bleibt") << "what the link led to is never written";
  }
  int rolled_back = 0;
  for (int n = 0;; ++n) {
    const std::string label = "cut at rename " + std::to_string(n);
    RestoreDevice d;
    plant_link(d);
    const DeviceFiles before = d.files();
    d.prepare();
    if (!cut_power_at(d.root, n, [&] { d.start(); })) {
      break;
    }
    const bool interrupted = d.marker()["state"] != "prepared";
    expect_next_start_recovers(d, before, label);
    if (interrupted) {
      ++rolled_back;
      // Comparing contents could not prove this, because a plain file with the text "bleibt" reads
      // the same as the link. The name itself has to be a link again, with its original relative
      // target.
      EXPECT_TRUE(stdfs::is_symlink(d.web_path("daten/a.dat"))) << label;
      EXPECT_EQ(stdfs::read_symlink(d.web_path("daten/a.dat")), "../unverwaltet.txt") << label;
      EXPECT_EQ(d.state_of("unverwaltet.txt")->content, "bleibt") << label;
    }
  }
  EXPECT_GE(rolled_back, 3);
}

// The rollback's work names are fixed (`<target>.restore_tmp`, which the next start also clears):
// a folder planted at one, before the start and while the publish runs, goes aside with its line,
// and the rollback still puts every file and the link back.
TEST(RestoreApply, FoldersPlantedAtTheWorkNamesHoldOffNeitherThePublishNorTheRollback) {
  RestoreDevice d;
  stdfs::remove(d.web_path("daten/a.dat"));
  stdfs::create_symlink("../unverwaltet.txt", d.web_path("daten/a.dat"));
  const DeviceFiles before = d.files();
  d.prepare();
  const auto plant = [&d](const std::string& name) {
    // The folder is given a subfolder, so it can be neither unlinked nor removed as an empty
    // directory nor replaced by renaming a file over it.
    stdfs::create_directories(d.web_path(name + ".restore_tmp/inhalt"));
  };
  plant("daten/a.dat");
  plant("neu.csv");
  // The third file fails; meanwhile the first one's work name is taken again.
  d.root.fs().on_rename([&](const std::string&, const std::string& to) {
    // By the time the third target is renamed, the work file of daten/a.dat has moved to its
    // target and the name is free again. The folder planted now meets the rollback, while the one
    // from before the start met the publish.
    if (to == d.web_path("neu.csv") && !stdfs::exists(d.web_path("daten/a.dat.restore_tmp"))) {
      plant("daten/a.dat");
    }
  });
  d.root.fs().fail_rename_to(d.web_path("neu.csv"), EIO);
  std::string journal;
  EXPECT_FALSE(d.start(journal));
  d.root.fs().fail_rename_to(d.web_path("neu.csv"), 0);
  d.root.fs().on_rename(nullptr);
  EXPECT_THAT(journal, HasSubstr("[Restore] Vorheriger Datenbestand wurde wiederhergestellt"));
  EXPECT_TRUE(stdfs::is_symlink(d.web_path("daten/a.dat")));
  EXPECT_EQ(stdfs::read_symlink(d.web_path("daten/a.dat")), "../unverwaltet.txt");
  EXPECT_EQ(d.state_of("unverwaltet.txt")->content, "bleibt");
  const std::string boot = d.root.read("/var/www/html/bootlog.log");
  EXPECT_EQ(testing::count_of(boot, "/var/www/html/neu.csv.restore_tmp war keine Datei (Verzeichnis)"), 1U) << boot;
  // Two lines for daten/a.dat, one for the folder planted before the start and one for the folder
  // planted during the publish. The name of neu.csv was taken once and is reported once.
  EXPECT_EQ(testing::count_of(boot, "/var/www/html/daten/a.dat.restore_tmp war keine Datei (Verzeichnis)"), 2U)
      << boot;
  for (const char* name : {"daten/a.dat.restore_tmp", "neu.csv.restore_tmp"}) {
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(d.web_path(name)))) << name;
  }
}

TEST(RestoreApply, AMarkerThatCannotBeReadRefusesTheStart) {
  RestoreDevice d;
  d.root.write("/home/pi/damvex_restore_pending.json", "{kaputt");
  // Without a readable marker the program cannot tell whether a publish was under way, so it must
  // not start on the data. The marker stays where it is, and the next start is refused as well.
  EXPECT_THROW(d.start(), RestoreContentError);
  EXPECT_TRUE(d.has_marker());
}

}  // namespace
}  // namespace damvex
