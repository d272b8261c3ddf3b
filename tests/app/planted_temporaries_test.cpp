// The writers of the web root and the tank folder over what the web server's user may plant at the
// names their temporaries once had, known beforehand: a folder, a FIFO, a link and a hard link to a
// root file. Each writer puts its file in place, leaves no temporary, and what was planted stays as
// it was; a full card on top of it leaves no temporary either, and the next write goes through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "controller/climate/slow_decrease.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/sensors/weather_station.hpp"
#include "controller/status_file.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/device_off.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/weekly_timetable.hpp"
#include "controller/web_command_handlers.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/files/log_search.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_status.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/text/session_facts.hpp"
#include "maintenance/support_request.hpp"
#include "network/quarnivo_identity.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "plugs/plug_registry.hpp"
#include "support/clock_minute.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/planted_links.hpp"
#include "support/temp_root.hpp"
#include "support/text_count.hpp"
#include "tank/class_library.hpp"
#include "tank/manual_measurements.hpp"
#include "tank/tank_session.hpp"
#include "tank/tank_store.hpp"

namespace damvex {
namespace {

namespace fs = std::filesystem;
using testing::OutsideFiles;
using Json = nlohmann::ordered_json;

enum class Plant { folder, fifo, link, hard_link };

const char* plant_name(Plant p) {
  switch (p) {
    case Plant::folder:
      return "folder";
    case Plant::fifo:
      return "fifo";
    case Plant::link:
      return "link";
    case Plant::hard_link:
      return "hard link";
  }
  return "?";
}

// Plants `kind` at the device path; a link or hard link leads to a root-only file of its own.
void plant_at(testing::TempRoot& root, OutsideFiles& outside, Plant kind, const std::string& device_path) {
  const std::string at = root.path(device_path);
  fs::remove_all(at);
  const std::string name = fs::path(device_path).filename().string();
  switch (kind) {
    case Plant::folder:
      fs::create_directory(at);
      root.write(device_path + "/inhalt", "fremd");
      break;
    case Plant::fifo:
      testing::plant_fifo(at);
      break;
    case Plant::link:
      testing::plant_link(outside.make(name), at);
      break;
    case Plant::hard_link:
      ASSERT_EQ(::link(outside.make(name).c_str(), at.c_str()), 0) << device_path;
      break;
  }
}

struct Writer {
  const char* what;
  std::string target;                    // device path of the file written
  std::vector<std::string> old_names;    // device paths its temporaries had, known beforehand
  std::function<void()> run;
};

std::vector<Writer> writers() {
  const std::string w = "/var/www/html/";
  const std::string tank = w + "damvex_fuellstand/";
  return {
      {"status file", w + "aktualwerte.dat", {w + "aktualwerte.tmp"}, [] { writefile_dat(); }},
      {"extremes", w + "min_max.csv", {w + "min_max.tmp"}, [] { writefile_min_max(50.0, 20.0); }},
      {"day file",
       w + "messdaten_2025.01.15.csv",
       {w + "messdaten_2025.01.15.csv.~tmp", w + "messdaten_2025.01.15.001.~tmp"},
       [] { writefile_csv(); }},
      {"counters", w + "damvex_verbrauch.dat", {w + "damvex_verbrauch.dat.tmp"}, [] { writefile_leistung(); }},
      {"weather station", w + "aktualwerte_outdoor.dat", {w + "aktualwerte_outdoor.dat.tmp"},
       [] { writefile_outdoor("2025-01-31 10:00:00", 80.0, 10.0); }},
      {"mail status", w + "damvex_realtime_mailtest.php", {w + "damvex_realtime_mailtest.php.tmp"},
       [] { set_realtime_mailstatus("testing", "Sendevorgang..."); }},
      {"browser page", w + "damvex_browser.php", {w + "damvex_browser.php.tmp"}, [] { create_damvex_browser(); }},
      {"reboot reason", w + "reboot_alive.dat", {w + "reboot_alive.dat.tmp"}, [] { writefile_reboot_alive("Test"); }},
      {"device off", w + "device_off.dat", {w + "device_off.dat.tmp"}, [] { save_device_off(); }},
      {"calibration", w + "leistungskalibrierung.dat", {w + "leistungskalibrierung.dat.tmp"},
       [] { writefile_leistungskalibrierung(); }},
      {"fault file", w + "geraetestoerung.dat", {w + "geraetestoerung.dat.tmp"}, [] { writefile_geraetestoerung(); }},
      {"timetable", w + "schaltzeit.js", {w + "schaltzeit.js.tmp"}, [] { check_schaltzeiten(); }},
      {"identity", w + "quarnivo_identity.json", {w + "quarnivo_identity.json.tmp"},
       [] { publish_quarnivo_identity(); }},
      {"slow-decrease reference", w + "damvex_referenz.dat", {w + "damvex_referenz.dat.tmp"},
       [] { calc_referenz_luftentfeuchtung(70.0, 67.0, false); }},
      {"plug device file", w + "damvex_sem6000_json.dat", {w + "damvex_sem6000_json.tmp"},
       [] {
         BleDeviceInfo plug;
         plug.address = "AA:BB:CC:DD:EE:01";
         writefile_sem6000({}, {plug}, {}, {});
       }},
      {"support progress",
       w + "damvex_support_status.json",
       {w + "damvex_support_status.json." + std::to_string(platform().processes.own_pid()) + ".tmp"},
       [] { write_support_progress("running", "collect", 10); }},
      {"tank state", tank + "damvex_fuellstand_status.json", {tank + "damvex_fuellstand_status.json.tmp"},
       [] { save_state(verzeichnis_tankberechnung(), initial_tank_state()); }},
      {"tank references",
       tank + "damvex_fuellstand_references.json",
       {tank + "damvex_fuellstand_references.json.tmp"},
       [] { tank_save_references(get_paths(verzeichnis_tankberechnung()), {{"empty_weight_g", 450}}, "web_reference"); }},
  };
}

class PlantedTemporariesTest : public testing::RootTest {
 protected:
  void SetUp() override {
    testing::at_minute(600);
    browser_online_erkannt = true;
    usercontext.set("pi");
    fs::create_directories(root.path("/var/www/html/damvex_fuellstand"));
  }

  void plant(Plant kind, const std::string& device_path) { plant_at(root, outside, kind, device_path); }

  void expect_planted(Plant kind, const std::string& device_path) {
    const std::string at = root.path(device_path);
    const std::string name = fs::path(device_path).filename().string();
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0) << device_path;
    switch (kind) {
      case Plant::folder:
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << device_path;
        EXPECT_EQ(root.read(device_path + "/inhalt"), "fremd") << device_path;
        break;
      case Plant::fifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << device_path;
        break;
      case Plant::link:
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << device_path;
        EXPECT_TRUE(outside.unchanged(name)) << device_path;
        break;
      case Plant::hard_link:
        EXPECT_EQ(st.st_nlink, 2U) << device_path;
        EXPECT_TRUE(outside.unchanged(name)) << device_path;
        break;
    }
  }

  void expect_written(const Writer& w) {
    struct stat st {};
    ASSERT_EQ(::lstat(root.path(w.target).c_str(), &st), 0) << w.target;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << w.target;
    EXPECT_EQ(st.st_nlink, 1U) << w.target;
    EXPECT_EQ(root.read(w.target).find("geheim"), std::string::npos) << w.target;
  }

  void expect_no_temporary() {
    EXPECT_THAT(root.temporaries(), ::testing::IsEmpty());
    EXPECT_THAT(root.temporaries("/var/www/html/damvex_fuellstand"), ::testing::IsEmpty());
  }

  OutsideFiles outside;
};

TEST_F(PlantedTemporariesTest, EveryWriterPutsItsFileInPlaceAndLeavesWhatWasPlantedAtItsOldTemporaries) {
  for (const Plant kind : {Plant::folder, Plant::fifo, Plant::link, Plant::hard_link}) {
    for (const Writer& w : writers()) {
      SCOPED_TRACE(std::string(w.what) + ", " + plant_name(kind));
      for (const std::string& name : w.old_names) {
        plant(kind, name);
      }
      fs::remove(root.path(w.target));
      EXPECT_NO_THROW(w.run());
      expect_written(w);
      expect_no_temporary();
      for (const std::string& name : w.old_names) {
        expect_planted(kind, name);
      }
    }
  }
}

TEST_F(PlantedTemporariesTest, AFullCardOverThePlantsLeavesNoTemporaryAndTheNextWriteGoesThrough) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.what);
    for (const std::string& name : w.old_names) {
      plant(Plant::folder, name);
    }
    root.fs().set_no_space(true);
    try {
      w.run();
    } catch (const Error&) {
      // A writer that tells its caller of the failure; the others have told the logs.
    }
    root.fs().set_no_space(false);
    expect_no_temporary();
    fs::remove(root.path(w.target));
    EXPECT_NO_THROW(w.run());
    expect_written(w);
    expect_no_temporary();
    for (const std::string& name : w.old_names) {
      expect_planted(Plant::folder, name);
    }
  }
}

// Two writers of one file at once, as the support worker and the main program write the progress
// record: neither takes the other's temporary, and the file holds one whole record at the end.
TEST_F(PlantedTemporariesTest, TwoWritersOfOneFileNeverShareATemporary) {
  {
    std::vector<std::jthread> writing;
    for (int t = 0; t < 2; ++t) {
      writing.emplace_back([t] {
        for (int i = 0; i < 50; ++i) {
          write_support_progress("running", t == 0 ? "collect" : "pack", i);
        }
      });
    }
  }
  const std::string text = root.read("/var/www/html/damvex_support_status.json");
  EXPECT_THAT(text, ::testing::StartsWith("{\"schema_version\":1,"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"percent\":49"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  expect_no_temporary();
}

// The work files whose names stay fixed, because a reader or a later step looks for them there:
// whatever stands at one is cleared first, a folder or FIFO aside with one boot-log line, a link
// or hard link removed as such, and the search, the cut, the mail and the support request go on.
class PlantedFixedNamesTest : public testing::LifecycleTest {
 protected:
  PlantedFixedNamesTest() { usercontext_is_root = true; }
  testing::OutsideFiles outside;
};

TEST_F(PlantedFixedNamesTest, TheSearchTheCutTheMailAndTheSupportRequestGoOnOverAnythingAtTheirWorkFiles) {
  const std::string separator(bootlog_trennstrich);
  const Json request = {{"id", "m-1"},     {"name", "A"},          {"email", "a@b"},   {"phone", ""},
                        {"sender", "web"}, {"message", "Hilfe"},   {"recipient", "s"}, {"seriennummer", "1"},
                        {"attach_config", false}, {"attach_tailscale_link", false}};
  struct Case {
    const char* name;
    std::function<void()> run;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"damvex_searchresult.tmp",
       [] {
         damvex_global_search_thread_running = true;
         damvex_global_search_thread("Pumpe", 10);
       },
       [this] {
         EXPECT_THAT(root.read("/var/www/html/damvex_searchresult.tmp"),
                     ::testing::HasSubstr("START search='Pumpe' max_results=10"));
         EXPECT_FALSE(damvex_global_search_thread_running);
       }},
      {"bootlog.~log",
       [this, separator] {
         root.write("/var/www/html/bootlog.log",
                    separator + "\nStart 1\n" + separator + "\nStart 2\n31.01.2025 10:00:00: y\n");
         truncate_blocklog(dateiname_bootlog(), bootlog_trennstrich);
       },
       [this, separator] {
         EXPECT_THAT(root.read("/var/www/html/bootlog.log"),
                     ::testing::StartsWith(separator + "\nStart 2\n31.01.2025 10:00:00: y\n"));
       }},
      {"email.0001.tmp", [] { sendmail("high", "Feuchtealarm", "<b>Alarm</b>", false); },
       [this] {
         bool alarm = false;
         for (const std::string& name : root.queued_mails()) {
           const std::string at = root.path("/var/www/html/" + name);
           if (fs::is_regular_file(fs::symlink_status(at))) {
             alarm = alarm || root.read("/var/www/html/" + name).find("Feuchtealarm") != std::string::npos;
             fs::remove(at);
           }
         }
         EXPECT_TRUE(alarm) << "the mail is queued";
       }},
      {"damvex_support_data.json.action_tmp", [&request] { action_support_request("r-1", request); },
       [this] {
         struct stat st {};
         ASSERT_EQ(::lstat(root.path("/var/www/html/damvex_support_data.json").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600U);
         const std::vector<FakeProcesses::Spawned> workers = root.fake().processes.spawns();
         ASSERT_FALSE(workers.empty());
         root.fake().processes.end_spawned(testing::last_of(workers).pid, 0);
         wait_for_supportrequest_process();
         std::filesystem::remove(root.path("/var/www/html/damvex_support_data.json"));
       }},
  };
  for (const Plant kind : {Plant::folder, Plant::fifo, Plant::link, Plant::hard_link}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + plant_name(kind));
      const std::string device_path = std::string("/var/www/html/") + c.name;
      plant_at(root, outside, kind, device_path);
      const std::size_t spawned = root.fake().processes.spawns().size();
      EXPECT_NO_THROW(c.run());
      c.check();
      if (std::string_view(c.name).ends_with("action_tmp")) {
        EXPECT_EQ(root.fake().processes.spawns().size(), spawned + 1) << "the request went out";
      }
      if (kind == Plant::link || kind == Plant::hard_link) {
        EXPECT_TRUE(outside.unchanged(c.name));
      } else {
        const std::string note =
            device_path + " war keine Datei (" + (kind == Plant::folder ? "Verzeichnis" : "FIFO") + "), beiseitegelegt als ";
        // (a FIFO that a removal by name takes first goes without a line)
        const std::size_t lines = testing::count_of(root.read("/var/www/html/bootlog.log"), note);
        EXPECT_TRUE(kind == Plant::folder ? lines == 1 : lines <= 1) << root.read("/var/www/html/bootlog.log");
      }
      for (const auto& e : fs::directory_iterator(root.path("/var/www/html"))) {
        if (e.path().filename().string().find("_corrupt_") != std::string::npos) {
          if (kind == Plant::folder) {
            EXPECT_EQ(root.read("/var/www/html/" + e.path().filename().string() + "/inhalt"), "fremd");
          }
          fs::remove_all(e.path());
        }
      }
    }
  }
}

// The readers whose copy goes where the web server's user reads it (the web root, the night's
// archive, a log line), over a link or a hard link at their file to a root file that holds what
// each would take: none takes it, and the root file stays as it was. A hard link to a file that
// www-data could read by its mode, in a folder it cannot enter, is stopped by its link count alone.
TEST_F(PlantedTemporariesTest, NoReaderForTheWebServersEyesTakesALinkedRootFile) {
  const std::string marker = "4242.42";
  const std::string tank = "/var/www/html/damvex_fuellstand/";
  const TankPaths paths = get_paths(verzeichnis_tankberechnung());
  struct Reader {
    const char* what;
    std::string device_path;
    std::string content;  // what the reader would take, holding the marker
    std::function<std::string()> taken;
  };
  const Reader readers[] = {
      {"slow-decrease reference", "/var/www/html/damvex_referenz.dat", "3\n12727.26\n",
       [] { return std::to_string(calc_referenz_luftentfeuchtung(0, 0, true)); }},
      {"tank state", tank + "damvex_fuellstand_status.json", "{\"score_accum_persisted\": " + marker + "}",
       [] { return load_state(verzeichnis_tankberechnung()).dump(); }},
      {"tank references", tank + "damvex_fuellstand_references.json",
       "{\"schema_version\": 1, \"empty_weight_g\": " + marker + "}",
       [&paths] { return tank_load_references(paths).dump(); }},
      {"tank measurements", tank + "damvex_fuellstand_measurements.jsonl",
       "{\"id\": \"m1\", \"volume_ml\": " + marker + "}\n",
       [&paths] {
         std::string out;
         try {
           for (const nlohmann::ordered_json& m : read_json_objects(paths.measurements).value_or(std::vector<nlohmann::ordered_json>{})) {
             out += m.dump();
           }
         } catch (const Error&) {
         }
         return out;
       }},
      {"tank session", "/var/www/html/damvex_tankmessung_status.json", "{\"state\": \"waiting_reinsert\"}",
       [] { return tank_session_to_resume() ? std::string("waiting_reinsert") : std::string(); }},
      {"tank event lines", paths.events.substr(root.dir().size()), "{\"class\": " + marker + "}\n",
       [&paths] {
         std::string out;
         try {
           for_each_file_line(paths.events, [&](std::string_view line) { out += line; });
         } catch (const Error&) {
         }
         return out;
       }},
  };
  // A file of its own last (its values go to the logs): each reader takes what it holds.
  enum class Link { soft, hard_readable, hard_sealed, none };
  for (const Link link : {Link::soft, Link::hard_readable, Link::hard_sealed, Link::none}) {
    for (const Reader& r : readers) {
      SCOPED_TRACE(std::string(r.what) + (link == Link::none            ? ", its own file"
                                          : link == Link::soft          ? ", link"
                                          : link == Link::hard_readable ? ", hard link"
                                                                        : ", hard link to a sealed file"));
      // In a folder the web server cannot enter; readable by its mode, or sealed.
      const std::string target = "/root/geheim/" + fs::path(r.device_path).filename().string();
      root.write(target, r.content);
      ASSERT_EQ(::chmod(root.path("/root/geheim").c_str(), 0700), 0);
      ASSERT_EQ(::chmod(root.path(target).c_str(), link == Link::hard_sealed ? 0600 : 0644), 0);
      struct stat before {};
      ASSERT_EQ(::stat(root.path(target).c_str(), &before), 0);
      const std::string at = root.path(r.device_path);
      fs::remove_all(at);
      if (link == Link::none) {
        root.write(r.device_path, r.content);
        const std::string taken = r.taken();
        EXPECT_TRUE(taken.find(marker) != std::string::npos || taken == "waiting_reinsert") << taken;
        fs::remove_all(at);
        continue;
      }
      if (link == Link::soft) {
        fs::create_symlink(root.path(target), at);
      } else {
        ASSERT_EQ(::link(root.path(target).c_str(), at.c_str()), 0);
      }
      const std::string taken = r.taken();
      EXPECT_EQ(taken.find(marker), std::string::npos) << taken;
      EXPECT_EQ(taken.find("waiting_reinsert"), std::string::npos) << taken;
      struct stat after {};
      ASSERT_EQ(::stat(root.path(target).c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(root.read(target), r.content);
      // No copy: what still holds the marker is a planted name of a root file (a damaged one kept aside
      // under a name of its own is one of them).
      for (const auto& e : fs::recursive_directory_iterator(root.path("/var/www/html"))) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
          EXPECT_EQ(root.read(e.path().string().substr(root.dir().size())).find(marker), std::string::npos)
              << e.path();
        }
      }
      fs::remove_all(at);
    }
  }
}

}  // namespace
}  // namespace damvex
