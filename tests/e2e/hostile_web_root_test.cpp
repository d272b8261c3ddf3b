// A hostile web root: each file the program reads at its start or in its minute passes is replaced
// in turn by deep JSON, wrong member types, a FIFO, a link that leads outside, a directory, an
// empty file and 2 MiB of garbage, and the neighbours answer likewise. The program must start,
// make five minute passes with the relay following the room and end in order on SIGTERM. Files
// whose cases cannot spoil each other share one run per kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "support/planted_links.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

namespace fs = std::filesystem;

enum class Kind { deep, mistyped, fifo, link, dir, empty, garbage };
constexpr Kind all_kinds[] = {Kind::deep, Kind::mistyped, Kind::fifo, Kind::link, Kind::dir, Kind::empty, Kind::garbage};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::deep:
      return "deep";
    case Kind::mistyped:
      return "mistyped";
    case Kind::fifo:
      return "fifo";
    case Kind::link:
      return "link";
    case Kind::dir:
      return "dir";
    case Kind::empty:
      return "empty";
    case Kind::garbage:
      return "garbage";
  }
  return "?";
}

// What a neighbour can send: no FIFO, link or directory comes over HTTP.
bool is_content(Kind kind) { return kind != Kind::fifo && kind != Kind::link && kind != Kind::dir; }

// Files whose cases would spoil each other's run in different groups: without its settings the
// program would forget the plug mode, a plug list without plugs has nothing to switch, a folder in
// the tank store's place hides its files.
enum class Group { files, settings_file, settings_edit, plug_device, plug_page, tank_folder, restore_marker };

struct GroupSetup {
  Group group;
  const char* name;
  std::vector<std::string> options;  // besides the room and the plants
  bool relay_follows;                // false: without a plug there is nothing the relay could switch
};

const std::vector<GroupSetup>& group_setups() {
  static const std::vector<GroupSetup> setups = {
      {Group::files,
       "files",
       {"--peers", "1", "--neighbour-outdoor", "5,80", "--action", "09:16:45 switching_times_reload", "--action",
        R"(09:16:50 support_request {"id":"m-1","name":"Eva","email":"eva@example.invalid","phone":"0","sender":"web","message":"Hallo","recipient":"support","seriennummer":"0000","attach_config":false,"attach_tailscale_link":false})"},
       true},
      {Group::settings_file, "settings_file", {"--action", "09:16:45 config_reload"}, true},
      {Group::settings_edit, "settings_edit", {"--action", "09:16:45 config_reload"}, true},
      {Group::plug_device, "plug_device", {"--plugs", "1"}, false},
      {Group::plug_page, "plug_page", {"--plugs", "1", "--action", "09:16:45 ble_config_apply"}, true},
      {Group::tank_folder, "tank_folder", {}, true},
      {Group::restore_marker, "restore_marker", {}, true},
  };
  return setups;
}

const GroupSetup& setup_of(Group group) {
  for (const GroupSetup& setup : group_setups()) {
    if (setup.group == group) {
      return setup;
    }
  }
  return group_setups().front();
}

constexpr const char* web = "/var/www/html/";
constexpr const char* tank = "/var/www/html/damvex_fuellstand/";
constexpr const char* day_file = "/var/www/html/messdaten_2026.06.10.csv";

struct HostileFile {
  const char* name;
  std::string device_path;  // empty: the neighbours' answers
  Group group;
  std::optional<std::string> at;  // time of day of the plant; none: before the start
  // What `mistyped` turns: this text, else the file at `mistyped_from`, else the file as it stands.
  std::optional<std::string> fixture;
  std::optional<std::string> mistyped_from;
};

const std::vector<HostileFile>& hostile_files() {
  const std::string w = web;
  const std::string t = tank;
  static const std::vector<HostileFile> files = {
      {"settings", w + "damvex_config_json.dat", Group::settings_file, {}, {}, {}},
      {"settings_edit_at_start", w + "damvex_config_json.tmp", Group::settings_edit, {}, {}, w + "damvex_config_json.dat"},
      {"settings_edit_with_reload", w + "damvex_config_json.tmp", Group::settings_edit, "09:16:35", {}, w + "damvex_config_json.dat"},
      {"command_file_at_start", w + "action_zz_hostile.json", Group::files, {},
       R"({"schema_version":1,"action":"config_reload","request_id":"r-1","payload":{}})", {}},
      {"command_file", w + "action_zz_hostile.json", Group::files, "09:16:35",
       R"({"schema_version":1,"action":"switching_times_reload","request_id":"r-2","payload":{}})", {}},
      {"plug_device_file", w + "damvex_sem6000_json.dat", Group::plug_device, {}, {}, {}},
      {"plug_web_configuration", w + "damvex_sem6000_json_webconfig.dat", Group::plug_page, "09:16:35", {},
       w + "damvex_sem6000_json.dat"},
      {"tank_folder", w + "damvex_fuellstand", Group::tank_folder, {}, {}, {}},
      {"tank_state", t + "damvex_fuellstand_status.json", Group::files, {},
       R"({"schema_version":3,"cycle_id":7,"capture_started":true,"score_accum_persisted":12.5,)"
       R"("corrected_score_persisted":11.0,"delta_score_persisted":0.4,"last_ts":1781000000,)"
       R"("algo_version":"v3-learning-1","full_scores_window":[40.1,42.0],"full_ref_median":40.1,)"
       R"("full_ref_valid_count":2,"pending_full_cycle":{"cycle_key":"7:1780990000","score":40.0,"ts":1781000000},)"
       R"("training_decisions":{"6:1780900000":{"eligible":true,"reason":"ok","ts":1780950000}},)"
       R"("cycle_moisture_context":false})",
       {}},
      {"tank_events", t + "damvex_fuellstand_events.jsonl", Group::files, {},
       R"({"cycle_id":6,"cycle_key":"6:1780900000","schema_version":3,"ts":1780950000,"type":"tank_full","score":40.5})", {}},
      {"tank_classes", t + "damvex_fuellstand_classes.json", Group::files, {},
       R"({"schema_version":3,"updated_ts":1781000000,"classes":{"A":{"count":2,"median":40.1,"scores":[40.1,41.0]}}})", {}},
      {"tank_cycle_exclusions", t + "damvex_fuellstand_cycle_overrides.json", Group::files, {},
       R"({"schema_version":1,"updated_ts":1781000000,"cycles":{"6:1780900000":{"use_for_learning":false,)"
       R"("updated_ts":1781000000,"request_id":"req-1","reason":"Waesche"}}})",
       {}},
      {"tank_reading_exclusions", t + "damvex_fuellstand_measurement_overrides.json", Group::files, {},
       R"({"schema_version":1,"updated_ts":1781000000,"measurements":{"6:1780900000:1780950000:req-7":)"
       R"({"use_for_learning":false,"updated_ts":1781000000,"request_id":"req-8","reason":"manual_user_decision"}}})",
       {}},
      {"tank_readings", t + "damvex_fuellstand_measurements.jsonl", Group::files, {},
       R"({"corrected_score":100.0,"cycle_key":"6:1780900000","score_basis":"complete_cycle_score","session_id":"s1",)"
       R"("tank_full":true,"ts":1780950000,"water_ml":2000.0})",
       {}},
      {"tank_references", t + "damvex_fuellstand_references.json", Group::files, {},
       R"({"schema_version":1,"empty_weight_g":450.0,"full_weight_g":2450.0,"updated_ts":1781000000,"source":"web_reference"})",
       {}},
      {"calibration", w + "leistungskalibrierung.dat", Group::files, {}, "Eich_Last,173\nEich_Amplitude,271\n", {}},
      {"timetable_at_start", w + "schaltzeit.js", Group::files, {}, {}, {}},
      {"timetable_reloaded", w + "schaltzeit.js", Group::files, "09:16:35", {}, {}},
      {"day_file_at_start", day_file, Group::files, {}, {}, {}},
      {"day_file_copy_1", w + "messdaten_2026.06.10.001", Group::files, {}, {}, day_file},
      {"day_file_copy_2", w + "messdaten_2026.06.10.002", Group::files, {}, {}, day_file},
      {"day_file_copy_3", w + "messdaten_2026.06.10.003", Group::files, {}, {}, day_file},
      {"day_file_reloaded", day_file, Group::files, "09:16:35", {}, {}},
      {"slow_decrease_reference", w + "damvex_referenz.dat", Group::files, {}, "4\n20.0\n", {}},
      {"support_data_at_start", w + "damvex_support_data.json", Group::files, {},
       R"({"id":"m-0","name":1,"email":"x","sender":"web","message":"m","recipient":"support"})", {}},
      {"support_data", w + "damvex_support_data.json", Group::files, "09:16:35",
       R"({"id":"m-0","name":"Eva","email":"eva@example.invalid","sender":"web","message":"m","recipient":"support"})", {}},
      {"outdoor_copy", w + "aktualwerte_outdoor.dat", Group::files, "09:16:35", "10.06.2026 09:16:00\n80.0\n 5.0\n", {}},
      {"identity_copy", w + "quarnivo_identity.json", Group::files, "09:16:35", {}, {}},
      {"device_off_time", w + "device_off.dat", Group::files, {}, "2026-06-10T09:10:31.001000+02:00", {}},
      {"device_fault", w + "geraetestoerung.dat", Group::files, {}, "12\n845\n9.87\n10.02\n", {}},
      {"extremes", w + "min_max.csv", Group::files, {}, "10.06.2026,45.0,74.4,18.0,18.0\n", {}},
      {"consumption", w + "damvex_verbrauch.dat", Group::files, {}, "576\n5\n4\n", {}},
      {"day_file_list", w + "messdaten_fileliste.dat", Group::files, {}, "messdaten_2026.06.09.csv\n", {}},
      {"tank_session_status", w + "damvex_tankmessung_status.json", Group::files, {}, {}, {}},
      {"reboot_reason", w + "reboot_alive.dat", Group::files, {}, "Neustart durch den System-Watchdog\n", {}},
      {"remote_access_end", w + "tailscale_lock.txt", Group::files, {}, "2026-06-10 12:00:00\n", {}},
      {"neighbour_answers", "", Group::files, {}, {}, {}},
      {"restore_marker", "/home/pi/damvex_restore_pending.json", Group::restore_marker, {},
       R"({"created_at":"2026-03-30T10:34:56Z","restore_id":"20260330-123456-deadbeef","schema_version":1,)"
       R"("staging_path":"/home/pi/files_to_restore/20260330-123456-deadbeef","state":"completed"})",
       {}},
  };
  return files;
}

// Cases that still stop the program: the reader belongs to another part of the work. Each is its
// own skipped test until its reader is mended; then its row goes and the case joins its group's run.
struct KnownFailure {
  const char* file;
  Kind kind;
  const char* failure;
};

const std::vector<KnownFailure>& known_failures() {
  static const std::vector<KnownFailure> failures = {};
  return failures;
}

const KnownFailure* known_failure(const HostileFile& file, Kind kind) {
  for (const KnownFailure& f : known_failures()) {
    if (f.file == std::string(file.name) && f.kind == kind) {
      return &f;
    }
  }
  return nullptr;
}

// The restore marker is root's own file: one that cannot be read stops the start with exit code
// 1 before anything else, which is the start's own answer to it.
bool start_refuses(const HostileFile& file, Kind kind) {
  return file.group == Group::restore_marker && (kind == Kind::deep || kind == Kind::empty || kind == Kind::garbage);
}

bool applies(const HostileFile& file, Kind kind) {
  if (file.device_path.empty()) {
    return is_content(kind);
  }
  // A folder in the folder's place is what stands there anyway, and a folder has no member types.
  return !(file.group == Group::tank_folder && (kind == Kind::dir || kind == Kind::mistyped));
}

struct GroupCase {
  Group group;
  Kind kind;
  bool refused_start;  // every file of the case is one whose damage the start refuses
};

std::string case_name(const GroupCase& c) { return std::string(setup_of(c.group).name) + "_" + kind_name(c.kind); }

void PrintTo(const GroupCase& c, std::ostream* out) { *out << case_name(c); }

std::vector<const HostileFile*> files_of(const GroupCase& c) {
  std::vector<const HostileFile*> found;
  for (const HostileFile& file : hostile_files()) {
    if (file.group == c.group && applies(file, c.kind) && known_failure(file, c.kind) == nullptr) {
      found.push_back(&file);
    }
  }
  return found;
}

std::vector<GroupCase> group_cases() {
  std::vector<GroupCase> cases;
  for (const GroupSetup& setup : group_setups()) {
    for (Kind kind : all_kinds) {
      GroupCase c{setup.group, kind, false};
      const std::vector<const HostileFile*> files = files_of(c);
      if (files.empty()) {
        continue;
      }
      c.refused_start = start_refuses(*files.front(), kind);
      cases.push_back(c);
    }
  }
  return cases;
}

// The options that plant every file of the case, with the fixtures they need written beside the
// root; the links point into `outside`.
struct LinkTarget {
  std::string name;  // below the outside folder
  bool folder;
};

std::vector<std::string> plant_options(const GroupCase& c, TempRoot& root, OutsideFiles& outside,
                                       std::vector<LinkTarget>& link_targets) {
  std::vector<std::string> options;
  const std::string fixtures = root.dir() + ".fixtures";
  fs::create_directories(fixtures);
  for (const HostileFile* file : files_of(c)) {
    if (file->device_path.empty()) {
      options.insert(options.end(), {"--neighbour-answer", kind_name(c.kind)});
      continue;
    }
    std::string kind = kind_name(c.kind);
    if (c.kind == Kind::link) {
      const LinkTarget target{std::string(file->name) + (file->at ? "_in_run" : ""), file->group == Group::tank_folder};
      link_targets.push_back(target);
      kind = "link:" + (target.folder ? outside.make_folder(target.name) : outside.make(target.name));
    } else if (c.kind == Kind::mistyped && file->fixture) {
      const std::string source = fixtures + "/" + file->name;
      std::ofstream(source, std::ios::binary) << *file->fixture;
      kind = "mistyped:" + source;
    } else if (c.kind == Kind::mistyped && file->mistyped_from) {
      kind = "mistyped:" + root.path(*file->mistyped_from);
    }
    const std::string plant = file->device_path + "=" + kind;
    options.insert(options.end(), {"--plant", file->at ? *file->at + " " + plant : plant});
  }
  return options;
}

std::string relay_of(const std::string& minute_line) {
  const std::size_t at = minute_line.find(" relay=");
  return at == std::string::npos ? "" : minute_line.substr(at + 7, minute_line.find(' ', at + 7) - at - 7);
}

class HostileWebRoot : public ::testing::TestWithParam<GroupCase> {};

TEST_P(HostileWebRoot, TheProgramStartsControlsFiveMinutesAndEndsInOrder) {
  const GroupCase& c = GetParam();
  const GroupSetup& setup = setup_of(c.group);
  TempRoot root;
  OutsideFiles outside;
  // A dry room until 09:17, then a humid one: the relay is off at first and on once the room is.
  const std::vector<std::string> room = {"--humidity", "45", "--humidity-step", "09:17", "30"};
  if (c.kind == Kind::mistyped) {
    // A device that has run before, so that its own files stand there to be spoilt.
    std::vector<std::string> warm_up = {"--start", "2026-06-10 09:10:50", "--minutes", "1", "--humidity", "45"};
    warm_up.insert(warm_up.end(), setup.options.begin(), setup.options.end());
    const SimRun first = run_simulator(root.dir(), warm_up);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  }
  std::vector<LinkTarget> link_targets;
  std::vector<std::string> options = room;
  options.insert(options.end(), setup.options.begin(), setup.options.end());
  const std::vector<std::string> plants = plant_options(c, root, outside, link_targets);
  options.insert(options.end(), plants.begin(), plants.end());
  options.insert(options.end(), {"--minutes", "5"});
  const SimRun run = run_simulator(root.dir(), event_run(options));
  fs::remove_all(root.dir() + ".fixtures");

  EXPECT_TRUE(run.events("plant failed").empty()) << run.events("plant failed").front();
  for (const LinkTarget& target : link_targets) {
    if (target.folder) {
      EXPECT_EQ(outside.listing(target.name), "") << target.name;
    } else {
      EXPECT_TRUE(outside.unchanged(target.name)) << target.name;
    }
  }
  if (c.refused_start) {
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_FALSE(run.has("loop"));
    EXPECT_NE(run.out.find("Produktivstart gesperrt"), std::string::npos) << run.out;
    return;
  }
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<std::string> minutes = run.events("minute ");
  ASSERT_EQ(minutes.size(), 5U) << run.out;
  for (const std::string& line : minutes) {
    const int minute = minute_after_nine(line);
    if (minute <= 17) {
      EXPECT_EQ(relay_of(line), "off") << line;
    } else if (minute >= 19 && setup.relay_follows) {
      EXPECT_EQ(relay_of(line), "on") << line;
    }
    // The room is measured in every pass, as the day file shows, unless a folder stands in the
    // day file's place, which nothing writes over.
    if (!(c.group == Group::files && c.kind == Kind::dir)) {
      EXPECT_EQ(line.find("RH=-"), std::string::npos) << line;
    }
  }
  for (const HostileFile* file : files_of(c)) {
    // A command file is refused and goes, whatever it is.
    if (std::string(file->name).starts_with("command_file") && c.kind != Kind::dir) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root.path(file->device_path)))) << file->name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileWebRoot, ::testing::ValuesIn(group_cases()),
                         [](const ::testing::TestParamInfo<GroupCase>& info) { return case_name(info.param); });

struct SkippedCase {
  const HostileFile* file;
  const KnownFailure* failure;
};

std::vector<SkippedCase> skipped_cases() {
  std::vector<SkippedCase> cases;
  for (const KnownFailure& failure : known_failures()) {
    for (const HostileFile& file : hostile_files()) {
      if (failure.file == std::string(file.name)) {
        cases.push_back({&file, &failure});
      }
    }
  }
  return cases;
}

void PrintTo(const SkippedCase& c, std::ostream* out) { *out << c.file->name << " " << kind_name(c.failure->kind); }

class HostileWebRootKnownFailure : public ::testing::TestWithParam<SkippedCase> {};

TEST_P(HostileWebRootKnownFailure, WaitsForItsReader) { GTEST_SKIP() << GetParam().failure->failure; }

INSTANTIATE_TEST_SUITE_P(Cases, HostileWebRootKnownFailure, ::testing::ValuesIn(skipped_cases()),
                         [](const ::testing::TestParamInfo<SkippedCase>& info) {
                           return std::string(info.param.file->name) + "_" + kind_name(info.param.failure->kind);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileWebRootKnownFailure);

}  // namespace
}  // namespace damvex::testing
