/*
 * Exercises the pass that turns action_*.json files in the web root into handler calls. A test
 * writes files below a temporary root, calls action_dateien_verarbeiten with a small table, then
 * compares the Recorder's calls, the files left over and the lines in verbose.log. Validation, the
 * calibration gate and callback refusals are also checked through action_ausfuehren, which takes a
 * parsed record and throws its refusal. The WebCommands fixture uses real kernel watches, while
 * the test of when the folder is read drives fake ones. The last tests cover the real table and
 * the removal of pending files.
 */
#include "controller/web_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "controller/switching/power.hpp"
#include "foundation/files/front_end_files.hpp"
#include "foundation/files/watched_folder.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/errors.hpp"
#include "platform/linux/linux_folder_watch.hpp"
#include "platform/processes.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

namespace fs = std::filesystem;

// Ends in a slash because the fixture's helpers append the bare file name to it.
constexpr const char* web = "/var/www/html/";

std::string command(const std::string& action, const std::string& request_id, const std::string& payload = "{}") {
  return R"({"schema_version":1,"action":")" + action + R"(","request_id":")" + request_id + R"(","payload":)" +
         payload + "}";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small table whose handlers record what they were given.
struct Recorder {
  // The action is the name given to handler() and not something read from the record, so it tells
  // which table entry was really called.
  struct Call {
    std::string action;
    std::string request_id;
    nlohmann::ordered_json payload;
  };
  // Filled only by handlers that ran; a refused record leaves it untouched, which is what the
  // refusal tests check.
  std::vector<Call> calls;
  std::vector<std::string> events;  // handler and callback calls in their order

  // The returned lambda keeps a pointer to this Recorder, so the Recorder must stay in place and
  // outlive the table. The result is what the handler returns to the pass: true ends the pass
  // after this record, false lets it go on.
  ActionHandler handler(const std::string& action, bool result = false) {
    return [this, action, result](const std::string& request_id, const nlohmann::ordered_json& payload) {
      calls.push_back({action, request_id, payload});
      events.push_back("handler " + action);
      return result;
    };
  }
};

// The pass against the kernel's watch of the web root, set up by an empty pass before the test
// writes anything, so that every file a test writes reaches the pass through the watch.
class WebCommands : public testing::RootTest {
 protected:
  WebCommands() {
    // The watches must be swapped in before the empty pass below, since that pass is what sets up
    // the watch. The table can be empty because no command file exists yet.
    root.fake().use_folder_watches(&kernel_watches);
    action_dateien_verarbeiten(ActionTable{});
  }
  // The calibration flag lives outside the fixture, so a test that sets it and then stops at a
  // failed ASSERT would otherwise leave the gate closed for the tests after it.
  ~WebCommands() override { laufende_leistungskalibrierung = false; }

  void file(const std::string& name, const std::string& content) { root.write(web + name, content); }
  std::string path(const std::string& name) const { return root.path(web + name); }
  bool exists(const std::string& name) const { return root.exists(web + name); }
  // The log file need not exist while nothing has been logged; the empty string then lets checks
  // for an absent line work without a special case.
  std::string log() const {
    return root.exists("/var/www/html/verbose.log") ? root.read("/var/www/html/verbose.log") : "";
  }
  // Gives the ids in the order the handlers ran, so comparing the list checks both which commands
  // ran and their sequence.
  std::vector<std::string> request_ids() const {
    std::vector<std::string> ids;
    for (const auto& call : recorder.calls) {
      ids.push_back(call.request_id);
    }
    return ids;
  }

  LinuxFolderWatches kernel_watches;
  Recorder recorder;
};

// ---- the pass

TEST_F(WebCommands, TwentyFilesRunPerPassInByteOrderAndTheRestWaits) {
  // 25 files are written in all: 00 to 22, then B and a. The first pass takes 00 to 19, the second
  // the remaining 20, 21, 22, B and a.
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  std::vector<std::string> expected;
  for (int i = 0; i < 23; ++i) {
    // The leading zero makes byte order equal number order; without it, 10 would sort before 2.
    const std::string id = (i < 10 ? "0" : "") + std::to_string(i);
    file("action_" + id + ".json", command("rec", id));
    expected.push_back(id);
  }
  // Upper case sorts before lower case in byte order, whatever the locale says.
  file("action_B.json", command("rec", "B"));
  file("action_a.json", command("rec", "a"));
  expected.insert(expected.end(), {"B", "a"});

  // False although five files still wait: the return value tells whether a handler ended the pass,
  // not whether work is left.
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), std::vector<std::string>(expected.begin(), expected.begin() + 20));
  EXPECT_TRUE(exists("action_20.json"));
  EXPECT_FALSE(exists("action_19.json"));
  EXPECT_EQ(recorder.calls.size(), 20U);

  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), expected);
  EXPECT_TRUE(contains(log(), "[Action] : ausgefuehrt action=rec request_id=a"));
}

// The first handler returns true, so the pass returns true at once and action_2.json is neither
// read nor deleted. The second pass must still find it, although the watch reported it before the
// first one.
TEST_F(WebCommands, TrueEndsThePassAndLeavesTheNextFileForTheNextPass) {
  const ActionTable table{{"config_reload", action_definition(recorder.handler("config_reload", true))},
                          {"backup_create", action_definition(recorder.handler("backup_create"))}};
  file("action_1.json", command("config_reload", "r1"));
  file("action_2.json", command("backup_create", "r2"));
  EXPECT_TRUE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), std::vector<std::string>{"r1"});
  EXPECT_FALSE(exists("action_1.json"));
  EXPECT_TRUE(exists("action_2.json"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), (std::vector<std::string>{"r1", "r2"}));
}

// The three names are also glob patterns: action_*.json would match all of them, and
// action_[z].json matches action_z.json. If a deletion expanded them, a later record would vanish
// before its turn. The expected order is again byte order: * is 0x2A, [ is 0x5B and z is 0x7A.
TEST_F(WebCommands, ANameThatLooksLikeAPatternDeletesOnlyItself) {
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  file("action_*.json", command("rec", "star"));
  file("action_[z].json", command("rec", "bracket"));
  file("action_z.json", command("rec", "z"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), (std::vector<std::string>{"star", "bracket", "z"}));
  EXPECT_FALSE(exists("action_z.json"));
  EXPECT_FALSE(exists("action_*.json"));
  EXPECT_FALSE(exists("action_[z].json"));
}

// One file holds valid JSON of the wrong shape, an array around a sound record, the other is cut
// off inside a string. Both go without a handler call, but only the broken one is named in the
// log.
TEST_F(WebCommands, FilesThatYieldNoRecordAreDeleted) {
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  file("action_array.json", R"([{"schema_version":1,"action":"rec","request_id":"x"}])");
  file("action_broken.json", R"({"schema_version":1,"action":"rec","request_id":"GEHEIM)");
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(exists("action_array.json"));
  EXPECT_FALSE(exists("action_broken.json"));
  // The broken text is 55 bytes long, so the parser notices the missing end at byte 56, one past
  // the last character. The word GEHEIM stands in the cut string to show whether file content
  // leaks into the log.
  const std::string text = log();
  EXPECT_FALSE(contains(text, "action_array.json")) << text;
  // Our own reason, never the parser's message, which quotes what it read.
  EXPECT_TRUE(contains(
      text, "[Action] : ungueltige Datei datei=" + path("action_broken.json") + ": kein gueltiges JSON (Byte 56)"))
      << text;
  EXPECT_FALSE(contains(text, "GEHEIM")) << text;
}

// Calls the reading step directly with a name that was never written, as if the file went away
// between listing and reading. The result is empty instead of an exception; the log check stops at
// the colon and leaves the reason open.
TEST_F(WebCommands, AFileThatVanishedBeforeReadingIsUnreadable) {
  EXPECT_FALSE(action_datei_einlesen(path("action_gone.json")).has_value());
  EXPECT_TRUE(contains(log(), "[Action] : ungueltige Datei datei=" + path("action_gone.json") + ": "));
}

// Deletion comes before the handler. If a record ran although its file stays, the next pass would
// find the file and run it again, so a failed deletion skips the record. The pass itself goes on,
// and r2 still runs.
TEST_F(WebCommands, ARecordWhoseFileCannotBeDeletedIsNotRun) {
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  file("action_1.json", command("rec", "r1"));
  file("action_2.json", command("rec", "r2"));
  // Deletion goes through the command runner as rm -f -- path, so a scripted answer with exit code
  // 1 stands for the failure and the file stays on disk.
  root.runner().on("rm", {"-f", "--", path("action_1.json")},
                   {.out = "", .err = "rm: Operation not permitted\n", .rc = 1});
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), std::vector<std::string>{"r2"});
  EXPECT_TRUE(contains(log(), "[Action] : nicht ausgefuehrt, Datei nicht loeschbar datei=" + path("action_1.json") +
                                  ": rm: Operation not permitted"))
      << log();
}

// Covers both ends of the rule: a thrown int, which is no std::exception, is caught and logged as
// an unknown error, while ProcessEnded has to pass through so that a handler can end the process.
TEST_F(WebCommands, NothingEscapesThePassButTheProcessEnd) {
  const ActionTable table{
      {"odd", action_definition([](const std::string&, const nlohmann::ordered_json&) -> bool { throw 42; })},
      {"end",
       action_definition([](const std::string&, const nlohmann::ordered_json&) -> bool { throw ProcessEnded{0}; })}};
  file("action_1.json", command("odd", " r1 "));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  // The untrimmed request id, as the file holds it.
  EXPECT_TRUE(contains(log(), "[Action] : FEHLER action=odd request_id= r1 : unbekannter Fehler")) << log();

  file("action_2.json", command("end", "r2"));
  EXPECT_THROW(action_dateien_verarbeiten(table), ProcessEnded);
  EXPECT_FALSE(exists("action_2.json"));  // gone before it ran: a reboot never runs twice
}

// Any user of the web server can write a command file: what it holds reaches the log as one line
// of sane length, and the handler gets the id in that same form.
TEST_F(WebCommands, TextsFromTheFileWriteOneLineOfBoundedLength) {
  const ActionTable table{{"config_reload", action_definition(recorder.handler("config_reload"))},
                          {"fails", action_definition([](const std::string&, const nlohmann::ordered_json&) -> bool {
                             throw Error("kaputt\nDD.MM.YYYY: [Main]: gefaelscht");
                           })}};
  // Far longer than a log line may become; it is no entry of the table, so it shows up twice in
  // its error line, once as the action and once inside the refusal.
  const std::string long_action(45000, 'a');
  // The doubled backslashes leave JSON escapes in the file, so the parsed id holds a real newline,
  // carriage return and escape character. Written raw, the newline would start a line that looks
  // like a genuine log entry.
  file("action_1.json", command("config_reload", "r1\\n01.01.2026 00:00:00: [Main]: gefaelscht\\r\\u001b[2J"));
  file("action_2.json", command(long_action, "r2"));
  file("action_3.json", command("fails", "r3"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  // Only config_reload records its call: action_2.json names an unknown action and the handler of
  // action_3.json throws. The index below needs exactly one entry.
  ASSERT_EQ(request_ids().size(), 1U);
  // Here the control characters have become visible text: a backslash and n, a backslash and r,
  // and \x1B. The handler thus gets the same form as the log line.
  EXPECT_EQ(request_ids()[0], "r1\\n01.01.2026 00:00:00: [Main]: gefaelscht\\r\\x1B[2J");
  const std::string text = log();
  EXPECT_TRUE(contains(text, "request_id=r1\\n01.01.2026 00:00:00: [Main]: gefaelscht\\r\\x1B[2J\n")) << text;
  EXPECT_FALSE(contains(text, "\n01.01.2026 00:00:00: [Main]: gefaelscht")) << text;
  EXPECT_TRUE(contains(text, "FEHLER action=fails request_id=r3: kaputt\\nDD.MM.YYYY")) << text;
  std::size_t longest = 0;
  // Walks the text line by line and keeps the greatest length. With "ab\nc" the first end is 2 and
  // the length 2; then at is 3, find returns npos, min turns it into the size 4, the length is 1,
  // and at becomes 5, which ends the loop.
  for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    longest = std::max(longest, end - at);
  }
  // Two cut texts of 200 characters: the action in the line and the refusal that names it.
  EXPECT_LT(longest, 500U);
  EXPECT_TRUE(contains(text, "action=" + std::string(200, 'a') + "... request_id=r2: Unbekannte oder nicht "
                             "freigegebene Aktion: aaaa")) << text;
}

// ---- validation

TEST_F(WebCommands, RecordsAreCheckedRuleByRuleInOrder) {
  const ActionTable table{{"config_reload", action_definition(recorder.handler("config_reload"))}};
  // The defaults describe a plain success, so a case names an id or payload only where it differs
  // from "r" and the empty object.
  struct Case {
    const char* record;
    const char* refusal;  // empty: runs
    const char* request_id = "r";
    const char* payload = "{}";
  };
  // The order of rules is schema version, action name, request id, payload. The version is
  // compared as a number, so 1.0 passes while "1" and true do not, and the refusal quotes the
  // value as JSON, with the quotes for a string. Names and ids are trimmed. An id of 17 becomes
  // the text 17, but 0, false and null count as missing. An absent payload becomes an empty
  // object, whereas an explicit null is refused.
  const std::vector<Case> cases = {
      {R"([1])", "Action-Datensatz ist kein JSON-Objekt"},
      {R"({"schema_version":2,"action":"config_reload","request_id":"r"})",
       "Nicht unterstuetzte Action-Schemaversion: 2"},
      {R"({"schema_version":"1","action":"config_reload","request_id":"r"})",
       R"(Nicht unterstuetzte Action-Schemaversion: "1")"},
      {R"({"schema_version":true,"action":"config_reload","request_id":"r"})",
       "Nicht unterstuetzte Action-Schemaversion: true"},
      {R"({"action":"config_reload","request_id":"r"})", "Nicht unterstuetzte Action-Schemaversion: fehlt"},
      {R"({"schema_version":1.0,"action":"config_reload","request_id":"r"})", ""},
      {R"({"schema_version":1,"action":"  ","request_id":"r"})", "Action-Name fehlt"},
      {R"({"schema_version":1,"action":" config_reload ","request_id":" r "})", ""},
      {R"({"schema_version":1,"action":"config_reload","request_id":17})", "", "17"},
      {R"({"schema_version":1,"action":"config_reload","request_id":null})", "Action-Request-ID fehlt"},
      {R"({"schema_version":1,"action":"config_reload","request_id":0})", "Action-Request-ID fehlt"},
      {R"({"schema_version":1,"action":"config_reload","request_id":false})", "Action-Request-ID fehlt"},
      {R"({"schema_version":1,"action":"config_reload","request_id":""})", "Action-Request-ID fehlt"},
      {R"({"schema_version":1,"action":"config_reload","request_id":"r","payload":[]})",
       "Action-Payload ist kein JSON-Objekt"},
      {R"({"schema_version":1,"action":"config_reload","request_id":"r","payload":null})",
       "Action-Payload ist kein JSON-Objekt"},
      {R"({"schema_version":1,"action":"config_reload","request_id":"r","payload":{"b":1,"a":2}})", "", "r",
       R"({"b":1,"a":2})"},
      // Several faults: the first rule gives the message.
      {R"({"schema_version":2,"request_id":"","payload":7})", "Nicht unterstuetzte Action-Schemaversion: 2"},
      {R"({"schema_version":1,"request_id":"","payload":7})", "Action-Name fehlt"},
      {R"({"schema_version":1,"action":"config_reload","payload":7})", "Action-Request-ID fehlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // The recorder is shared by the whole loop; without clearing it, the call of an earlier case
    // would be counted for this one.
    recorder.calls.clear();
    // The record is parsed here and handed over directly, so no file, deletion or log line is
    // involved and the refusal arrives as an exception.
    const ActionRecord record = parse_json(c.record);
    if (std::string(c.refusal).empty()) {
      EXPECT_FALSE(action_ausfuehren(record, table));
      ASSERT_EQ(recorder.calls.size(), 1U);
      EXPECT_EQ(recorder.calls[0].request_id, c.request_id);
      // Without an indent the text is compact and can be compared literally. The payload
      // {"b":1,"a":2} also shows that members keep the order of the file.
      EXPECT_EQ(json_text(recorder.calls[0].payload, {.indent = std::nullopt}), c.payload);
    } else {
      try {
        action_ausfuehren(record, table);
        // Reached only if nothing was thrown; without it, a record that is wrongly accepted would
        // pass this branch's message check unnoticed.
        ADD_FAILURE() << "not refused";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.refusal);
      }
      EXPECT_TRUE(recorder.calls.empty());
    }
  }
}

// Null, false, zero and empty strings, objects and arrays all give the empty text, while other
// values keep their JSON spelling and strings lose only their quotes. The string " x " keeps its
// blanks, so trimming is not part of this conversion.
TEST(JsonTextForm, ValuesWhereTextIsExpected) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"(" x ")", " x "},
      {"17", "17"},
      {"-3", "-3"},
      {"1.0", "1.0"},
      {"2.5", "2.5"},
      {"true", "true"},
      {R"({"a":[1]})", R"({"a":[1]})"},
      {"[1,2]", "[1,2]"},
      {"null", ""},
      {"false", ""},
      {"0", ""},
      {"0.0", ""},
      {R"("")", ""},
      {"{}", ""},
      {"[]", ""},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json_text_form(parse_json(value)), text) << value;
  }
  // The three members look alike as a confirmation, but only the JSON value true counts: the
  // number 1 and the string "true" are rejected, and so is a missing member.
  const ActionRecord payload = parse_json(R"({"confirmed":true,"one":1,"text":"true"})");
  EXPECT_EQ(json_member_text_form(payload, "missing"), "");
  EXPECT_TRUE(json_member_exactly_true(payload, "confirmed"));
  EXPECT_FALSE(json_member_exactly_true(payload, "one"));
  EXPECT_FALSE(json_member_exactly_true(payload, "text"));
  EXPECT_FALSE(json_member_exactly_true(payload, "missing"));
}

// ---- the calibration gate

TEST_F(WebCommands, DuringACalibrationOnlyItsFiveCommandsRun) {
  // The config_reload handler would return true, so the false result of the pass below is a second
  // sign that the gate stopped it before the handler.
  const ActionTable table{{"config_reload", action_definition(recorder.handler("config_reload", true))},
                          {"system_reboot", action_definition(recorder.handler("system_reboot"))}};
  laufende_leistungskalibrierung = true;
  file("action_1.json", command("config_reload", "r1"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  // A command refused by the gate is used up, not kept: its file is gone and it will not run once
  // the calibration ends.
  EXPECT_FALSE(exists("action_1.json"));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(contains(log(),
                       "FEHLER action=config_reload request_id=r1: Aktion waehrend der "
                       "Leistungskalibrierung nicht zulaessig: config_reload"))
      << log();
  // Turns the outcome into one comparable string: the refusal's text, or "ran" when nothing was
  // thrown.
  const auto refusal = [&](const std::string& action) {
    try {
      action_ausfuehren(parse_json(command(action, "r")), table);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("ran");
  };
  // The exception carries umlauts, while the log line above spells the same message with ae and
  // ue.
  EXPECT_EQ(refusal("config_reload"), "Aktion während der Leistungskalibrierung nicht zulässig: config_reload");
  // An unknown name gets the calibration message too, so the gate is checked before the table is
  // searched. With the flag cleared at the end of the test, the same name is refused as unknown.
  EXPECT_EQ(refusal("nope"), "Aktion während der Leistungskalibrierung nicht zulässig: nope");
  EXPECT_EQ(refusal("system_reboot"), "ran");
  ASSERT_EQ(recorder.calls.size(), 1U);
  EXPECT_EQ(recorder.calls[0].action, "system_reboot");

  laufende_leistungskalibrierung = false;
  EXPECT_EQ(refusal("nope"), "Unbekannte oder nicht freigegebene Aktion: nope");
}

// ---- callbacks

class Callbacks : public WebCommands {
 protected:
  // An entry whose handler fails with `handler_error` (none: it succeeds) and whose callbacks
  // record, and fail when told.
  ActionTable table(std::optional<std::string> handler_error, bool on_error_fails = false,
                    bool on_success_fails = false) {
    // The lambdas take the error text and the flags by value, since the parameters are gone when
    // the pass calls them; only the recorder is reached through the fixture.
    return {{"tank", action_definition(
                         [this, handler_error](const std::string&, const nlohmann::ordered_json&) -> bool {
                           recorder.events.push_back("handler");
                           if (handler_error) {
                             throw Error(*handler_error);
                           }
                           return false;
                         },
                         [this, on_success_fails](const ActionRecord& record) {
                           recorder.events.push_back("on_success " + json_text_form(record["request_id"]));
                           if (on_success_fails) {
                             throw Error("Status nicht schreibbar");
                           }
                         },
                         [this, on_error_fails](const ActionRecord& record, const std::string& error) {
                           recorder.events.push_back("on_error " + json_text_form(record["request_id"]) + ": " + error);
                           // Leaves a mark in the log itself, so a test can compare its position
                           // with that of the error line.
                           attach_verboselog("on_error ran");
                           if (on_error_fails) {
                             // A plain std::runtime_error instead of Error: a failing callback
                             // must be contained even if it throws another type.
                             throw std::runtime_error("Status kaputt");
                           }
                         })}};
  }
};

// The callback gets the bare message "Tank fehlt", without the prefix of the log line. It runs
// before that line is written, which the two positions in the log show.
TEST_F(Callbacks, OnErrorGetsTheRecordAndTheErrorBeforeTheErrorLine) {
  file("action_1.json", command("tank", "r1"));
  EXPECT_FALSE(action_dateien_verarbeiten(table("Tank fehlt")));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"handler", "on_error r1: Tank fehlt"}));
  const std::string text = log();
  const std::size_t callback = text.find("on_error ran");
  const std::size_t line = text.find("[Action] : FEHLER action=tank request_id=r1: Tank fehlt");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // error line would satisfy the less-than check.
  ASSERT_NE(callback, std::string::npos) << text;
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_LT(callback, line);
}

// Two failures give two lines: the callback's own error must not replace the handler's, which is
// the cause a reader of the log needs.
TEST_F(Callbacks, AFailingOnErrorIsLoggedAndTheHandlersErrorStillReported) {
  file("action_1.json", command("tank", "r1"));
  EXPECT_FALSE(action_dateien_verarbeiten(table("Tank fehlt", true)));
  const std::string text = log();
  EXPECT_TRUE(contains(text, "[Action] : Fehler-Callback fehlgeschlagen action=tank: Status kaputt")) << text;
  EXPECT_TRUE(contains(text, "[Action] : FEHLER action=tank request_id=r1: Tank fehlt")) << text;
}

TEST_F(Callbacks, AFailingOnSuccessIsReportedAndTheHandlersEffectStays) {
  file("action_1.json", command("tank", "r1"));
  EXPECT_FALSE(action_dateien_verarbeiten(table(std::nullopt, false, true)));
  // No on_error entry follows: a failure in on_success is logged like a handler's error, but the
  // error callback is not called for it. The line reporting the command as executed is missing as
  // well.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"handler", "on_success r1"}));
  EXPECT_TRUE(contains(log(), "[Action] : FEHLER action=tank request_id=r1: Status nicht schreibbar")) << log();
  EXPECT_FALSE(contains(log(), "ausgefuehrt action=tank"));
}

// The records fail in turn on the schema version, the empty id, the payload type and the unknown
// name; the calibration gate follows as the fifth refusal. In each case neither the handler nor a
// callback may leave an event, so a callback can rely on the handler having been started.
TEST_F(Callbacks, RefusalsBeforeTheHandlerCallNone) {
  const ActionTable entries = table("Tank fehlt");
  for (const std::string& record : {std::string(R"({"schema_version":2,"action":"tank","request_id":"r"})"),
                                    command("tank", ""), command("tank", "r", "[]"), command("unknown", "r")}) {
    EXPECT_THROW(action_ausfuehren(parse_json(record), entries), Error) << record;
  }
  laufende_leistungskalibrierung = true;
  EXPECT_THROW(action_ausfuehren(parse_json(command("tank", "r")), entries), Error);
  EXPECT_TRUE(recorder.events.empty());
}

// ---- the look at the web root: what others do between two passes

TEST_F(WebCommands, FilesOfOneSecondRunInNameOrderWhateverOrderTheyCameIn) {
  // The files are written as c, a, b and run as a, b, c: the pass sorts by name and ignores the
  // order in which the watch reported them.
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  for (const char* id : {"c", "a", "b"}) {
    file(std::string("action_") + id + ".json", command("rec", id));
  }
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), (std::vector<std::string>{"a", "b", "c"}));
  // The next second's file, and nothing of the earlier ones again.
  file("action_0.json", command("rec", "0"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), (std::vector<std::string>{"a", "b", "c", "0"}));
}

// All three names reach the watch in different ways. A rename into the pattern counts as an
// arrival, from the same folder or another one. The file renamed out of it was reported too, but
// is no longer there under that name when the pass runs.
TEST_F(WebCommands, AFileMovedInRunsAndOneMovedAwayDoesNot) {
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  // The front end's way: written whole under another name, then renamed into the pattern.
  file("upload.part", command("rec", "renamed"));
  // From another folder of the same file system.
  root.write("/var/www/staged.json", command("rec", "moved-in"));
  file("action_away.json", command("rec", "away"));
  fs::rename(path("upload.part"), path("action_1.json"));
  fs::rename(root.path("/var/www/staged.json"), path("action_2.json"));
  fs::rename(path("action_away.json"), path("away.json"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), (std::vector<std::string>{"renamed", "moved-in"}));
  EXPECT_TRUE(exists("away.json"));
}

TEST_F(WebCommands, AFileCaughtHalfWrittenIsInvalidOnceAndItsCloseAddsNothing) {
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  const std::string text = command("rec", "slow");
  // Opened by hand to keep the file open across a pass, which the file() helper cannot do.
  const int fd = ::open(path("action_slow.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), 10), 10);
  // The pass sees ten bytes of JSON, finds them invalid and deletes the name. The later write
  // still succeeds, because the open descriptor keeps the nameless file alive, but its content
  // never becomes a command.
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  ASSERT_EQ(::write(fd, text.data() + 10, text.size() - 10), static_cast<ssize_t>(text.size() - 10));
  ::close(fd);
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_TRUE(recorder.calls.empty());
  const std::string invalid = "ungueltige Datei datei=" + path("action_slow.json");
  const std::string lines = log();
  EXPECT_TRUE(contains(lines, invalid)) << lines;
  // The first and the last match are at the same place, so the line was written exactly once in
  // spite of two passes.
  EXPECT_EQ(lines.find(invalid), lines.rfind(invalid)) << lines;
  // Written whole the next time, it runs.
  file("action_slow.json", text);
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), std::vector<std::string>{"slow"});
}

TEST_F(WebCommands, FilesDeletedByOthersBeforeThePassAreNoFilesOfIt) {
  // The watch reported these files, yet a name that is gone again by the time of the pass is
  // passed over in silence. It must not appear as an invalid file, since nothing was wrong with
  // it.
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  file("action_1.json", command("rec", "r1"));
  file("action_2.json", command("rec", "r2"));
  // A data reset, or the web server's user taking its file back.
  EXPECT_EQ(clear_pending_action_files("reset_data"), 2);
  file("action_3.json", command("rec", "r3"));
  fs::remove(path("action_3.json"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(contains(log(), "ungueltige Datei")) << log();
}

// The watch reports the file only once, when it is written. The pass has to remember it after the
// failed deletion, or the file would lie there unnoticed; the two log lines show the second
// attempt.
TEST_F(WebCommands, AFileThatCannotBeDeletedIsLookedAtAgainNextPass) {
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  file("action_1.json", command("rec", "r1"));
  root.runner().on("rm", {"-f", "--", path("action_1.json")},
                   {.out = "", .err = "rm: Operation not permitted\n", .rc = 1});
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  const std::string refused = "nicht ausgefuehrt, Datei nicht loeschbar datei=" + path("action_1.json");
  const std::string lines = log();
  // Different first and last positions mean that the line occurs at least twice, once for each
  // pass.
  EXPECT_NE(lines.find(refused), lines.rfind(refused)) << lines;
  EXPECT_TRUE(recorder.calls.empty());
}

// The watch alone tells the pass what arrived: a file that no watch reported is read only at a
// full look, which comes after an overflow or the loss of the watch, at the safety net's pace, and
// at every pass while no watch can be set up.
TEST(WebCommandsLook, TheFolderIsReadOnlyWhenTheWatchCannotTell) {
  testing::TempRoot root;
  Recorder recorder;
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  const std::string folder = root.path("/var/www/html");
  // Number of the newest file, used for both its name and its request id, so that a step can tell
  // the fake watch exactly which file arrived.
  int written = 0;
  // A command file that the fake watch is not told about.
  const auto silent_file = [&] {
    ++written;
    root.write("/var/www/html/action_" + std::to_string(written) + ".json",
               command("rec", std::to_string(written)));
  };
  const auto ran = [&] { return recorder.calls.size(); };

  // No watch can be set up: every pass reads the folder.
  silent_file();
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(ran(), 1U);
  silent_file();
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(ran(), 2U);

  // Once a watch can be set up, it is, at the safety net's pace; its first pass reads the folder.
  FakeFolderWatches& watches = root.fake().folder_watches;
  // From here on the fake accepts watches. The clock must also advance by the full period, because
  // a new attempt to set one up is made only at that pace.
  watches.drive();
  root.clock().advance(web_root_full_look_period_s);
  silent_file();
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(watches.watches_set_up(), 1);
  EXPECT_EQ(ran(), 3U);

  struct Step {
    const char* what;
    std::function<void()> tell;
    bool runs;
  };
  // Before each step one new file is written silently; the step then decides whether the pass
  // learns of it. Overflow, loss, elapsed period and a replaced folder each force a full look,
  // while an unrelated name does not.
  const std::vector<Step> steps = {
      {"nothing told", [] {}, false},
      {"another name told", [&] { watches.note(folder + "/other.json"); }, false},
      {"its name told", [&] { watches.note(folder + "/action_" + std::to_string(written) + ".json"); }, true},
      {"overflow", [&] { watches.overflow(folder); }, true},
      {"watch lost", [&] { watches.lose(folder); }, true},
      {"safety net", [&] { root.clock().advance(web_root_full_look_period_s); }, true},
      // Made anew at its path while the old folder is held: the watch is told nothing.
      {"folder replaced",
       [&] {
         // As long as this descriptor is open the old folder's inode stays in use, so the folder
         // created below cannot get the same inode number.
         const UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         fs::remove_all(folder);
         fs::create_directories(folder);
         // Deleting the folder also removed the file this step had written. Stepping the counter
         // back writes the same number again, so still exactly one new file awaits the pass.
         --written;
         silent_file();
       },
       true},
  };
  for (const Step& step : steps) {
    const std::size_t before = ran();
    silent_file();
    step.tell();
    EXPECT_FALSE(action_dateien_verarbeiten(table));
    if (step.runs) {
      EXPECT_EQ(ran(), before + 1) << step.what;
    } else {
      EXPECT_EQ(ran(), before) << step.what;
      // Picked up by the next full look instead.
      fs::remove(root.path("/var/www/html/action_" + std::to_string(written) + ".json"));
    }
  }
  // The lost watch and the replaced folder's were replaced.
  EXPECT_EQ(watches.watches_set_up(), 3);
}

// The kernel reports the old web root's end only once nothing holds it (a shell or a php worker
// with its working directory there), and nothing of the new one.
TEST_F(WebCommands, AWebRootReplacedWhileTheOldOneIsHeldIsReadAtTheNextPass) {
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  const std::string folder = root.path("/var/www/html");
  const UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without a valid descriptor the old folder would end at once and the test would no longer show
  // the case it is meant for.
  ASSERT_TRUE(held);
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Written before a pass has seen the new folder, so the old watch cannot report it; only reading
  // the folder finds it.
  file("action_1.json", command("rec", "neu"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), std::vector<std::string>{"neu"});
  // The new folder's watch tells the next file.
  file("action_2.json", command("rec", "danach"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), (std::vector<std::string>{"neu", "danach"}));
}

// ---- what the web server's user can plant

TEST_F(WebCommands, PlantedEntriesAreNeverReadThrough) {
  // Four kinds of entry carry a matching name: a link to a file outside the web root, a link to a
  // sound command inside it, a folder and a named pipe. Links and pipe are deleted without their
  // content being used; the folder stays and is not mentioned in the log.
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  const std::string secret = root.path("/etc/shadow");
  root.write("/etc/shadow", "root:GEHEIMER-HASH:19000::::::");
  fs::create_symlink(secret, path("action_x.json"));
  // A link inside the web root to a sound command is not taken either.
  file("sound.json", command("rec", "via-link"));
  fs::create_symlink(path("sound.json"), path("action_w.json"));
  fs::create_directory(path("action_y.json"));
  // Opening a pipe for reading normally blocks until a writer appears, so a pass that opened it
  // like a file could hang here.
  ASSERT_EQ(::mkfifo(path("action_z.json").c_str(), 0666), 0);

  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_TRUE(recorder.calls.empty());
  // symlink_status looks at the link itself. A plain exists would follow it and answer for the
  // target, which is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("action_x.json"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("action_w.json"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("action_z.json"))));
  EXPECT_TRUE(fs::is_directory(path("action_y.json")));
  EXPECT_EQ(root.read("/etc/shadow"), "root:GEHEIMER-HASH:19000::::::");
  EXPECT_TRUE(exists("sound.json"));

  const std::string text = log();
  EXPECT_TRUE(contains(text, "ungueltige Datei datei=" + path("action_x.json") + ": symbolischer Link")) << text;
  EXPECT_TRUE(contains(text, "ungueltige Datei datei=" + path("action_z.json") + ": keine regulaere Datei")) << text;
  EXPECT_FALSE(contains(text, "action_y.json")) << text;
  // Searches every regular file below the root except the secret itself, so a copy of its content
  // in a log or any other file would be found.
  for (const auto& entry : fs::recursive_directory_iterator(root.dir())) {
    if (entry.is_regular_file() && entry.path() != secret) {
      EXPECT_FALSE(contains(root.read("/" + fs::relative(entry.path(), root.dir()).string()), "GEHEIMER-HASH"))
          << entry.path();
    }
  }
}

TEST_F(WebCommands, OversizedAndInvalidUtf8FilesAreInvalid) {
  const ActionTable table{{"rec", action_definition(recorder.handler("rec"))}};
  // The payload alone is 2 MiB of text in otherwise valid JSON, so the size is the only reason to
  // refuse it.
  file("action_big.json", command("rec", "big", R"({"x":")" + std::string(2 * 1024 * 1024, 'a') + R"("})"));
  // The lone byte E9 is no complete UTF-8 sequence, whereas C3 A9 in the next file is the two-byte
  // form of the same letter and arrives at the handler unchanged.
  file("action_utf8.json", command("rec", "caf\xe9"));
  file("action_ok.json", command("rec", "caf\xc3\xa9"));
  EXPECT_FALSE(action_dateien_verarbeiten(table));
  EXPECT_EQ(request_ids(), std::vector<std::string>{"caf\xc3\xa9"});
  const std::string text = log();
  EXPECT_TRUE(contains(text, "datei=" + path("action_big.json") + ": Datei zu gross")) << text;
  EXPECT_TRUE(contains(text, "datei=" + path("action_utf8.json") + ": kein gueltiges UTF-8")) << text;
  EXPECT_FALSE(exists("action_big.json"));
  EXPECT_FALSE(exists("action_utf8.json"));
}

// ---- the real table

TEST(ActionHandlers, TheTableOfThirtyTwoCommands) {
  // The order is part of the check: names are compared by position, and the first six are the
  // entries that have callbacks.
  const std::vector<std::string> names = {"tank_measurement_start",   "tank_measurement_record",
                                          "tank_measurement_abort",   "tank_measurement_confirm_reinserted",
                                          "tank_reference_save",      "tank_reset_all",
                                          "tank_cycle_exclude",       "tank_cycle_restore",
                                          "tank_measurement_exclude", "tank_measurement_restore",
                                          "bootlog_truncate",         "config_reload",
                                          "consumption_values_reset", "switching_times_reload",
                                          "power_calibration_start",  "power_calibration_save",
                                          "power_calibration_abort",  "ble_config_apply",
                                          "ble_device_search",        "backup_create",
                                          "backup_restore",           "backup_upload_import",
                                          "system_time_set",          "support_request",
                                          "remote_dehumidification",  "tailscale_start",
                                          "tailscale_stop",           "log_search",
                                          "update_check_force",       "system_reboot",
                                          "system_shutdown",          "factory_reset"};
  // Has to stop the test on a mismatch, because the loop indexes the table with the length of this
  // list.
  ASSERT_EQ(ACTION_HANDLERS.size(), names.size());
  int admitted = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& [name, definition] = ACTION_HANDLERS[i];
    EXPECT_EQ(name, names[i]);
    EXPECT_TRUE(definition.handler) << name;
    // Both callbacks are expected for exactly these entries; one that has only one of them, or a
    // later entry with any, fails here.
    const bool session = i < 6;
    EXPECT_EQ(static_cast<bool>(definition.on_success), session) << name;
    EXPECT_EQ(static_cast<bool>(definition.on_error), session) << name;
    for (const std::string_view allowed : actions_during_calibration) {
      admitted += name == allowed ? 1 : 0;
    }
  }
  // Counts matches between the table and the calibration list, so a name in that list with no
  // entry in the table would bring the sum below five.
  EXPECT_EQ(admitted, 5);
}

// ---- removal of pending files

class PendingCommands : public testing::RootTest {};

// Only names of the form action_*.json are removed; another extension or another prefix stays. The
// argument does not choose files, it appears in the log as the reason.
TEST_F(PendingCommands, EveryCommandFileGoesAndIsCounted) {
  root.write("/var/www/html/action_a.json", "{}");
  root.write("/var/www/html/action_b.json", "{}");
  root.write("/var/www/html/action_c.txt", "keep");
  root.write("/var/www/html/damvex_config_json.tmp", "keep");
  EXPECT_EQ(clear_pending_action_files("system_reboot"), 2);
  EXPECT_FALSE(root.exists("/var/www/html/action_a.json"));
  EXPECT_FALSE(root.exists("/var/www/html/action_b.json"));
  EXPECT_TRUE(root.exists("/var/www/html/action_c.txt"));
  EXPECT_TRUE(root.exists("/var/www/html/damvex_config_json.tmp"));
  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("2 Action-Datei(en) geloescht grund=system_reboot"), std::string::npos) << log;

  EXPECT_EQ(clear_pending_action_files("system_reboot"), 0);
  EXPECT_EQ(root.read("/var/www/html/verbose.log"), log);  // nothing deleted: no line
}

// The count covers successful deletions only, so one of two files gives 1. The failure on the
// first file is logged with rm's own message and does not keep the second from being deleted.
TEST_F(PendingCommands, AFileThatCannotBeDeletedIsLoggedAndTheNextFollows) {
  root.write("/var/www/html/action_a.json", "{}");
  root.write("/var/www/html/action_b.json", "{}");
  root.runner().on("rm", {"-f", "--", root.path("/var/www/html/action_a.json")},
                   {.out = "", .err = "rm: Operation not permitted", .rc = 1});
  EXPECT_EQ(clear_pending_action_files("system_shutdown"), 1);
  EXPECT_TRUE(root.exists("/var/www/html/action_a.json"));
  EXPECT_FALSE(root.exists("/var/www/html/action_b.json"));
  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("Tumkbspr fehlgeschlagen datei=" + root.path("/var/www/html/action_a.json") +
                     ": rm: Operation not permitted"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace damvex
