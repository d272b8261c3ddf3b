/*
 * Tests how the tank's state file and event log are created, mended, saved and appended to, and
 * what happens when the storage refuses. Most tests plant a stored text or an obstacle, call
 * load_state, append_event or init_tank_tracker, and then look at the files and at the log lines.
 * Two rules recur: damaged or foreign content is moved aside and not overwritten, and a failing
 * card doesn't stop the program from running with a state in memory. The clock stands still unless
 * a test moves it, so the names of files moved aside are known beforehand.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/logs/file_helpers.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/config_fixture.hpp"
#include "support/planted_links.hpp"
#include "support/tank_log.hpp"
#include "tank/tank_services.hpp"
#include "tank/tank_store.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;


// Serves twice: as the exact bytes expected of a newly made state file and as the base for stored
// states with one changed member. Its order is also the order in which missing members are filled
// in.
constexpr const char* new_state = R"({
    "schema_version": 3,
    "cycle_id": 0,
    "capture_started": false,
    "score_accum_persisted": 0.0,
    "corrected_score_persisted": 0.0,
    "delta_score_persisted": 0.0,
    "last_ts": null,
    "algo_version": "v3-learning-1",
    "algo_params": null,
    "full_scores_window": [],
    "full_ref_ema": null,
    "full_ref_median": null,
    "full_ref_valid_count": 0,
    "delta_full_scores_window": [],
    "delta_full_ref_median": null,
    "delta_full_ref_valid_count": 0,
    "rejected_streak": 0,
    "rejected_scores_window": [],
    "pending_full_cycle": null,
    "training_decisions": {},
    "active_measurement_anchor": null,
    "cycle_moisture_context": false
})";

class TankStoreTest : public ConfigTest {
 protected:
  // This time appears as 20260304_050607 in the names of files moved aside.
  TankStoreTest() { root.clock().set_local("2026-03-04 05:06:07"); }
  std::string dir() { return verzeichnis_tankberechnung(); }
  // A whole stored state with `key` set to the JSON text `value`.
  void store(const std::string& key, const std::string& value) {
    // A key that the new state lacks, such as cycle_started_ts, is appended. The value comes as
    // JSON text so that a case can store any type, including a wrong one.
    Json s = parse_json(new_state);
    s[key] = parse_json(value);
    root.write(tank_state_path, json_text(s));
  }
};

// Loading without a file both returns the new state and writes it. No temporary file may remain
// beside it.
TEST_F(TankStoreTest, MissingStateIsCreatedWithTheFirstBlockInOrder) {
  const Json state = load_state(dir());
  EXPECT_EQ(root.read(tank_state_path), new_state);
  EXPECT_EQ(json_text(state), new_state);
  EXPECT_FALSE(root.exists("/var/www/html/damvex_fuellstand/damvex_fuellstand_status.json.tmp"));
}

// Each case stores one value that needs mending and expects one log line with the name of its key.
TEST_F(TankStoreTest, LoadRepairsStoredValuesAndNamesThem) {
  struct Case {
    std::string key, stored, want;
  };
  // Windows keep only numbers above zero, so [0, -1, "x", 2.5] becomes [2.5]. Turning [2] into
  // [2.0] counts as mending too and is logged. A window, object or anchor of the wrong kind is
  // replaced by its empty value.
  for (const Case& c : std::vector<Case>{
           {"full_scores_window", R"([0, -1, "x", 2.5])", "[2.5]"},
           {"full_scores_window", "[2]", "[2.0]"},
           {"delta_full_scores_window", R"({"a": 1})", "[]"},
           {"rejected_scores_window", "[true, 3.5]", "[3.5]"},
           {"pending_full_cycle", "[1]", "null"},
           {"active_measurement_anchor", "\"x\"", "null"},
           {"training_decisions", "null", "{}"},
           {"cycle_moisture_context", "1", "true"},
           {"cycle_moisture_context", "\"\"", "false"},
           {"cycle_moisture_context", "{}", "false"},
       }) {
    // Emptied for each case, since several use the same key and an older line would satisfy the
    // search.
    root.write("/var/www/html/verbose.log", "");
    store(c.key, c.stored);
    const Json state = load_state(dir());
    // Compares texts because 2 and 2.0 are equal as JSON values, and the second case would then
    // pass without any mending.
    EXPECT_EQ(json_text(state[c.key]), json_text(parse_json(c.want))) << c.key << " " << c.stored;
    EXPECT_NE(verbose().find("[Tank-Status][load_state] : Statusdatei bereinigt: " + c.key + "\n"), std::string::npos)
        << c.key << " " << c.stored << "\n" << verbose();
  }
  // A load writes nothing; the next save does.
  EXPECT_NE(root.read(tank_state_path).find("\"cycle_moisture_context\": {}"), std::string::npos);
}

// A wrong type makes a member fall back to its initial value or vanish, and the load goes on
// without an exception. A null is dropped or accepted without a log line.
TEST_F(TankStoreTest, MembersOfAnotherTypeReadAsMissingWithOneLineEach) {
  struct Case {
    std::string key, stored;
    // Left empty when the key must be absent after the load, which holds for members that a new
    // state doesn't have.
    std::string want;    // the key's value after the load
    // Given as a path for nested members: the decision "3:17" with a wrong "eligible" is named as
    // training_decisions.3:17.eligible.
    std::string member;  // the line's member; none for a null
  };
  // A sound pending cycle, which must come back unchanged and without a log line.
  const std::string pending = R"({"schema_version": 1, "status": "pending_validation", "cycle_key": "3:1700000000",
                                  "cycle_id": 3, "full_ts": 1700003600, "full_score": 80.5})";
  // Having the right type isn't enough, as the value must fit too: 1e12 and -2 are numbers, yet
  // cycle_id becomes 0, and 17.5 isn't taken as a timestamp. Inside objects only the wrong member
  // goes: "3:17" keeps its ts of 5 while its eligible and reason are removed. A decision that
  // isn't an object at all is dropped whole, and its neighbour "4:18" stays.
  for (const Case& c : std::vector<Case>{
           {"cycle_id", R"("drei")", "0", "cycle_id"},
           {"cycle_id", "1e12", "0", "cycle_id"},
           {"cycle_id", "-2", "0", "cycle_id"},
           {"capture_started", R"("ja")", "false", "capture_started"},
           {"score_accum_persisted", "[1]", "0.0", "score_accum_persisted"},
           {"last_ts", "17.5", "null", "last_ts"},
           {"full_ref_median", "true", "null", "full_ref_median"},
           {"rejected_streak", "{}", "0", "rejected_streak"},
           {"algo_params", "\"x\"", "null", "algo_params"},
           {"cycle_started_ts", "\"1700000000\"", "", "cycle_started_ts"},
           {"last_full_cycle_key", "3", "", "last_full_cycle_key"},
           {"eta_rate_ema", "null", "", ""},
           {"pending_full_cycle", R"({"cycle_key": null, "cycle_id": 3})", R"({"cycle_id": 3})", ""},
           {"pending_full_cycle", R"({"cycle_key": 3, "cycle_id": "3", "full_score": "80", "context": []})", "{}",
            "pending_full_cycle.cycle_key"},
           {"pending_full_cycle", R"({"full_ts": 1e300})", "{}", "pending_full_cycle.full_ts"},
           {"pending_full_cycle", pending, pending, ""},
           {"training_decisions", R"({"3:17": {"eligible": null, "reason": "validated_complete"}})",
            R"({"3:17": {"reason": "validated_complete"}})", ""},
           {"training_decisions", R"({"3:17": {"eligible": "ja", "reason": 7, "ts": 5}, "4:18": {"eligible": true}})",
            R"({"3:17": {"ts": 5}, "4:18": {"eligible": true}})", "training_decisions.3:17.eligible"},
           {"training_decisions", R"({"3:17": 5, "4:18": {}})", R"({"4:18": {}})", "training_decisions.3:17"},
           {"active_measurement_anchor", R"({"cycle_key": "3:17", "target_fraction": "0.5", "corrected_score": 2})",
            R"({"cycle_key": "3:17", "corrected_score": 2})", "active_measurement_anchor.target_fraction"},
       }) {
    SCOPED_TRACE(c.key + " " + c.stored);
    root.write("/var/www/html/verbose.log", "");
    store(c.key, c.stored);
    Json state;
    // Must not throw, because the checks below need the loaded state.
    ASSERT_NO_THROW(state = load_state(dir()));
    if (c.want.empty()) {
      // Tested with contains, since indexing a missing key of a JSON object that isn't const would
      // add it.
      EXPECT_FALSE(state.contains(c.key));
    } else {
      EXPECT_EQ(compact_json(state[c.key]), compact_json(parse_json(c.want)));
    }
    const std::string log = verbose();
    const std::string line = "damvex_fuellstand_status.json: Element \"" + c.member + "\" hat nicht den Typ";
    if (c.member.empty()) {
      EXPECT_EQ(log.find("hat nicht den Typ"), std::string::npos) << log;
    } else {
      const std::size_t at = log.find(line);
      EXPECT_NE(at, std::string::npos) << log;
      // Searching on from one place behind the first hit shows that the line came exactly once. If
      // the first search failed, at + 1 wraps round to 0 and the search finds nothing again, so
      // only the check above reports.
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    }
  }
}

// Missing members are no damage: they are added quietly, behind everything the file already had.
TEST_F(TankStoreTest, BackFillAppendsMissingKeysAfterUnknownOnesAndSaysNothing) {
  // Holds three known members and an unknown one between them. The null under algo_version is
  // present and so isn't filled in.
  root.write(tank_state_path,
             R"({"cycle_id": 4, "eigenes": [1, 2], "algo_version": null, "full_scores_window": [1.5]})");
  Json state = load_state(dir());
  EXPECT_EQ(verbose().find("Statusdatei bereinigt"), std::string::npos) << verbose();
  state["cycle_id"] = 5;
  // The load leaves the filled-in members in memory only, and this save brings them into the file.
  save_state(dir(), state);
  Json want = parse_json(new_state);
  // The stored members come first in their stored order. Of the 22 members of a new state 3 were
  // there, so the other 19 follow in the order of new_state, beginning with schema_version.
  Json expected = Json::object();
  expected["cycle_id"] = 5;
  expected["eigenes"] = Json::array({1, 2});
  expected["algo_version"] = nullptr;  // stays for the migration
  expected["full_scores_window"] = Json::array({1.5});
  for (const auto& [k, v] : want.items()) {
    if (!expected.contains(k)) {
      expected[k] = v;
    }
  }
  EXPECT_EQ(root.read(tank_state_path), json_text(expected));
}

// An event is one line of JSON without blanks, with its keys sorted at each level and a line feed
// at its end.
TEST_F(TankStoreTest, EventLinesAreCompactSortedAndEnded) {
  // Given with schema_version first, but context leads in the line because the keys are sorted.
  append_event(dir(), {{"schema_version", 3}, {"ts", 1700000000}, {"type", "reset_all"}, {"cycle_id", 0},
                       {"context", {{"archive_logs", false}}}});
  Json odd = Json::object();
  // Covers spellings that are easily lost: 0.1 + 0.2 must keep all its digits as
  // 0.30000000000000004, and the umlaut is written as it is, not escaped.
  odd["z"] = Json{{"b", 0.1 + 0.2}, {"a", "ä"}};
  // A list keeps its order, unlike the keys of an object. The sign of -0.0 and the fraction of
  // 100.0 must stay, while 7 stays a whole number.
  odd["m"] = Json::array({1e-05, 100.0, -0.0, 7});
  _append_jsonl(get_paths(dir()).events, odd);
  EXPECT_EQ(root.read(tank_events_path),
            "{\"context\":{\"archive_logs\":false},\"cycle_id\":0,\"schema_version\":3,\"ts\":1700000000,"
            "\"type\":\"reset_all\"}\n"
            "{\"m\":[1e-05,100.0,-0.0,7],\"z\":{\"a\":\"ä\",\"b\":0.30000000000000004}}\n");
}

// An unusable state file is renamed and a new one takes its place, so the old bytes remain for a
// look later.
TEST_F(TankStoreTest, DamagedStateIsKeptAndReplaced) {
  // The first 200 bytes break off inside the object, as after a write that was cut short.
  const std::string half = std::string(new_state).substr(0, 200);
  // "[]" is valid JSON, but it isn't an object and counts as damaged like the two texts that don't
  // parse.
  for (const std::string& damaged : {std::string("{"), std::string("[]"), half}) {
    root.write("/var/www/html/bootlog.log", "");
    root.write(tank_state_path, damaged);
    const Json state = load_state(dir());
    EXPECT_EQ(state["cycle_id"], 0);
    EXPECT_EQ(root.read(tank_state_path), new_state);
    const std::string kept = "damvex_fuellstand_status_corrupt_20260304_050607";
    // The clock doesn't move, so the three files ask for the same name. The first gets it plain,
    // the second with _2 and the third with _3, and none replaces another.
    const std::string name = damaged == "{" ? kept + ".json" : damaged == "[]" ? kept + "_2.json" : kept + "_3.json";
    EXPECT_EQ(root.read("/var/www/html/damvex_fuellstand/" + name), damaged);
    EXPECT_NE(boot().find("Tank-Statusdatei unlesbar, neu angelegt (alte Datei gesichert als " + name + ")"),
              std::string::npos)
        << boot();
  }
}

// When the damaged file can't be moved aside, the program works with a new state in memory and
// leaves the file alone, in later saves as well.
TEST_F(TankStoreTest, DamagedStateThatCannotBeKeptIsNeverOverwritten) {
  root.write(tank_state_path, "{");
  // Lets just the rename to the name it would be kept under fail, and other file operations go on
  // as usual.
  root.fs().fail_rename_to(root.path("/var/www/html/damvex_fuellstand/damvex_fuellstand_status_corrupt_20260304_050607.json"),
                           EACCES);
  const Json state = load_state(dir());
  EXPECT_EQ(state["algo_version"], "v3-learning-1");
  // Returns without an exception but writes nothing, as the next check shows. Overwriting here
  // would destroy the only copy of the old bytes.
  save_state(dir(), state);
  EXPECT_EQ(root.read(tank_state_path), "{");
  EXPECT_NE(errors().find("nicht zu sichern"), std::string::npos) << errors();
}

// A pipe, a link or a plain file under the name of a folder must be neither used nor followed. It
// gets another name, and a real folder is made in its place.
TEST_F(TankStoreTest, WhatStandsInPlaceOfATankFolderGoesAsideAndTheFolderIsMade) {
  OutsideFiles outside;
  const std::string elsewhere = outside.make_folder("fremd");
  struct Case {
    const char* name;  // below the web root
    // Gets the path below the test root. The two cases with a plain file ignore it, since
    // root.write takes the path on the device.
    std::function<void(const std::string&)> plant;
  };
  // The link to "/nirgends" leads nowhere. A check that followed links would take the name for
  // free, although making the folder would then fail.
  const std::vector<Case> cases = {
      {"damvex_fuellstand", [](const std::string& p) { plant_fifo(p); }},
      {"damvex_fuellstand", [&](const std::string& p) { plant_link(elsewhere, p); }},
      {"damvex_fuellstand", [&](const std::string& p) { plant_link("/nirgends", p); }},
      {"damvex_fuellstand", [&](const std::string&) { root.write("/var/www/html/damvex_fuellstand", "x"); }},
      {"damvex_fuellstand/damvex_fuellstand_raw", [&](const std::string& p) { plant_link(elsewhere, p); }},
      {"damvex_fuellstand/damvex_fuellstand_candidates",
       [&](const std::string&) { root.write("/var/www/html/damvex_fuellstand/damvex_fuellstand_candidates", ""); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(n) + " " + c.name);
    // Removes a link itself and not the folder it leads to, so the outside folder survives until
    // the last check.
    std::filesystem::remove_all(root.path(tank_dir));
    root.write("/var/www/html/bootlog.log", "");
    const std::string device = std::string("/var/www/html/") + c.name;
    // For a folder inside the tank folder the parent has to exist first, or nothing could be
    // planted in it.
    if (std::string(c.name).find('/') != std::string::npos) {
      std::filesystem::create_directories(root.path(tank_dir));
    }
    c.plant(root.path(device));
    const auto [tracker, params] = init_tank_tracker(dir());
    ASSERT_NE(tracker, nullptr) << boot();
    const std::string kept = base_name(device) + "_corrupt_20260304_050607";
    // Looks at the entry itself. A link to a folder would pass an ordinary check for a directory,
    // and here it must not.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(root.path(device))));
    // Must not follow links either, since the link to "/nirgends" would otherwise count as missing
    // although it was kept.
    EXPECT_TRUE(exists_no_follow(root.path(parent_of(device) + "/" + kept)));
    EXPECT_NE(boot().find("Tankdaten: " + base_name(device) + " war kein Verzeichnis, beiseitegelegt als " + kept),
              std::string::npos)
        << boot();
    EXPECT_TRUE(root.exists(tank_state_path));
    ++n;
  }
  // Still empty after all cases, so nothing was written through the links that pointed there.
  EXPECT_EQ(outside.listing("fremd"), "");
}

// If the obstacle can't be moved aside either, there is no tracker. The start goes on and the fill
// level is shown as "n/v".
TEST_F(TankStoreTest, WithoutItsFolderTheTankRunsWithoutTracker) {
  root.write("/var/www/html/damvex_fuellstand", "x");
  root.fs().fail_rename_to(root.path("/var/www/html/damvex_fuellstand_corrupt_20260304_050607"), EACCES);
  std::shared_ptr<FillScoreTracker> tracker;
  ASSERT_NO_THROW(tracker = init_tank_tracker(dir()).first);
  EXPECT_EQ(tracker, nullptr);
  // The file in the way keeps its content, as a failed rename must not lead to its removal.
  EXPECT_EQ(root.read("/var/www/html/damvex_fuellstand"), "x");
  EXPECT_NE(boot().find("Tankdaten: damvex_fuellstand ist kein Verzeichnis und nicht beiseitezulegen"),
            std::string::npos)
      << boot();
  EXPECT_NE(boot().find("Tankdaten nicht verfuegbar; Fuellstand ohne Tankberechnung"), std::string::npos) << boot();
  // The pointer passed here is null, so the text for the page has to cope without a tracker.
  EXPECT_EQ(get_wassertank_fuellstand_text_html(tracker.get(), 90).fill_text, "n/v");
}

// Unlike a missing folder, a state file that can't be written doesn't cost the tracker. It counts
// in memory and the file follows once the storage takes writes again.
TEST_F(TankStoreTest, AMissingStateThatCannotBeWrittenStartsTheTrackerInMemory) {
  struct Case {
    const char* name;
    // Called with true to make the storage fail and with false to let it work again.
    std::function<void(bool)> store_fails;
    // With the full card the boot log isn't examined, and only the read-only case checks its
    // lines.
    bool boot_log_takes_lines;
  };
  const std::vector<Case> cases = {
      {"full card", [&](bool on) { root.fs().set_no_space(on); }, false},
      {"read-only store", [&](bool on) {
         root.fs().fail_rename_to(root.path(tank_state_path), on ? EROFS : 0);
         // The event log has to fail as well, since emptying the tank would otherwise still leave
         // a line there.
         root.fs().fail_opens_of(root.path(tank_events_path), on ? EROFS : 0, on ? 1000 : 0);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path(tank_dir));
    // The folder is there and only the state is missing, so it is the writing of the file that
    // fails and not the making of the folder.
    std::filesystem::create_directories(root.path(tank_dir));
    root.write("/var/www/html/bootlog.log", "");
    c.store_fails(true);
    std::shared_ptr<FillScoreTracker> tracker;
    ASSERT_NO_THROW(tracker = init_tank_tracker(dir()).first);
    ASSERT_NE(tracker, nullptr);
    EXPECT_FALSE(root.exists(tank_state_path));
    // The emptying can be neither logged nor saved, and still the cycle goes from 0 to 1.
    EXPECT_NO_THROW(tracker->on_tank_emptied({{"reason", "initial_empty_confirmed"}}));
    EXPECT_EQ(tracker->cycle_id(), 1);
    c.store_fails(false);
    tracker->add_minute(2.0, true, true, false, 9.5, 20.0, 300);
    // The clock moves by the same 900 seconds that are passed as the interval, so the checkpoint
    // is due.
    root.clock().advance(900);
    tracker->maybe_checkpoint(900.0);
    // The file first comes into being with this checkpoint. It holds the cycle 1 that was begun
    // during the failure and the score 2.0 from the one minute added after it.
    const Json s = parse_json(root.read(tank_state_path));
    EXPECT_EQ(s["cycle_id"], 1);
    EXPECT_EQ(s["capture_started"], true);
    EXPECT_EQ(s["score_accum_persisted"], 2.0);
    if (c.boot_log_takes_lines) {
      const std::string b = boot();
      const std::string line = "Tank-Statusdatei: Datei nicht geschrieben";
      EXPECT_NE(b.find(line), std::string::npos) << b;
      // The emptying falls into the failure too, but the line must stand in the boot log only
      // once.
      EXPECT_EQ(b.find(line, b.find(line) + 1), std::string::npos) << b;
      EXPECT_EQ(b.find("Tankdaten nicht verfuegbar"), std::string::npos) << b;
    }
  }
}

// An append that breaks off midway must be undone, or the next event would continue a half line.
TEST_F(TankStoreTest, AppendCutShortLeavesTheFormerBytes) {
  // Writing beyond the size limit raises this signal, which ends the process by default. Ignored,
  // the write fails with an error that the program can handle.
  std::signal(SIGXFSZ, SIG_IGN);
  append_event(dir(), {{"type", "first"}});
  const std::string before = root.read(tank_events_path);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit old = limit;
  // The first line with its line feed is 17 bytes long, so the limit is 27 and only ten bytes of
  // the next line fit. Only the soft limit is lowered, because a lowered hard limit couldn't be
  // raised again without privileges.
  limit.rlim_cur = before.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_THROW(append_event(dir(), {{"type", "a line far longer than the ten bytes the limit still allows"}}), Error);
  // The limit holds for every file the process writes, so it is put back before the next checks.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(root.read(tank_events_path), before);
  // A whole line right after the former bytes shows that no remainder of the failed one was left
  // in between.
  append_event(dir(), {{"type", "second"}});
  EXPECT_EQ(root.read(tank_events_path), before + "{\"type\":\"second\"}\n");
}


// The event log's name hard-linked to a root file: the line goes to a log of its own.
TEST_F(TankStoreTest, AnEventLogHardLinkedToARootFileGoesAside) {
  append_event(dir(), {{"type", "first"}});
  const std::string sealed = root.path("/etc/damvex/installation.conf");
  root.write("/etc/damvex/installation.conf", "update_url=https://example.invalid/\n");
  // The name has to be free, since link fails when its target name exists. This also drops the
  // first event, which is why only the second is expected below.
  std::filesystem::remove(root.path(tank_events_path));
  // Now both names stand for the same file, and the count of 2 names in the log line comes from
  // here.
  ASSERT_EQ(::link(sealed.c_str(), root.path(tank_events_path).c_str()), 0);
  append_event(dir(), {{"type", "second"}});
  // The new log starts empty: the line isn't added to the shared file, nor is that file's content
  // copied over.
  EXPECT_EQ(root.read(tank_events_path), "{\"type\":\"second\"}\n");
  EXPECT_EQ(root.read("/etc/damvex/installation.conf"), "update_url=https://example.invalid/\n");
  EXPECT_NE(root.read("/var/www/html/bootlog.log").find("war ein harter Link (2 Namen), beiseitegelegt als damvex_fuellstand_events_corrupt_"),
            std::string::npos)
      << root.read("/var/www/html/bootlog.log");
}

}  // namespace
}  // namespace damvex::testing
