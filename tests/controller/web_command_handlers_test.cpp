/*
 * Runs the handlers of the web commands, directly or through the dispatcher, against a temporary
 * root with faked processes, clock and GPIO. A handler reports a refusal by throwing Error, which
 * refusal() turns into text; through a command file the same refusal ends up as a FEHLER line in
 * the log. The returned bool tells whether the command ends the wait of the main loop, and the
 * commands that end the process are checked by exit code. Many results are process-wide variables,
 * so the fixture resets several of them after each test. ConfigReload adds stored settings and a
 * running dehumidifier for the reload tests.
 */
#include "controller/web_command_handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/measurements/loop_flags.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/switching/switching_table.hpp"
#include "controller/web_commands.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/log_search.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/session_facts.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/self_update.hpp"
#include "maintenance/support_request.hpp"
#include "network/tailscale.hpp"
#include "platform/errors.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

constexpr const char* reboot_alive = "/var/www/html/reboot_alive.dat";

class WebCommandHandlers : public testing::LifecycleTest {
 protected:
  WebCommandHandlers() {
    usercontext_is_root = true;
    root.gpio().setup_output(wlanactivity_gpio, Level::low);
    for (const GraphSource& graph : email_graph_sources) {
      root.write(std::string("/var/www/html/") + std::string(graph.marker), "");
    }
  }
  // These variables outlive the fixture and the temporary root. Left set, they would carry a
  // remote request, a forced stop or a forced update into the next test.
  ~WebCommandHandlers() override {
    remote_entfeuchtung = false;
    remote_ip.clear();
    remote_host.clear();
    config_aenderung = false;
    tailscale_force_stop = false;
    damvex_force_update = false;
  }

  // The refusal of a handler: its message, or none when it returned.
  static std::optional<std::string> refusal(const std::function<void()>& run) {
    // Only Error is taken as a refusal. Another exception type passes through and fails the test,
    // so an unexpected failure cannot be mistaken for a refusal.
    try {
      run();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  // Runs one command file through the dispatcher's pass, as the front end leaves it.
  static bool run_command_file(std::string_view action, const Json& payload) {
    // The fixed request id r-1 is the one fehler_line() expects, so the two must change together.
    const Json record = {{"schema_version", 1}, {"action", action}, {"request_id", "r-1"}, {"payload", payload}};
    write_synced_file(root_path("/var/www/html/action_test.json"), json_text(record));
    // A refused command does not throw out of here: the dispatcher logs it and the pass returns
    // false, so callers look for the reason in the log.
    return action_dateien_verarbeiten();
  }

  std::string fehler_line(std::string_view action, std::string_view message) const {
    return "[Action]: FEHLER action=" + std::string(action) + " request_id=r-1: " + std::string(message);
  }
};

// ---- confirmations and the ends of the process

TEST_F(WebCommandHandlers, TheEndsAndTheLogCutNeedAConfirmationOfExactlyTrue) {
  struct Handler {
    bool (*run)(const std::string&, const Json&);
    const char* message;
  };
  const Handler handlers[] = {
      {action_bootlog_truncate, "Kuerzen des Bootprotokolls wurde nicht bestaetigt"},
      {action_system_reboot, "Neustart wurde nicht bestaetigt"},
      {action_system_shutdown, "Ausschalten wurde nicht bestaetigt"},
      {action_factory_reset, "Werkseinstellungen wurden nicht bestaetigt"},
  };
  const std::string boot_before = bootlog();
  for (const Handler& h : handlers) {
    // The number 1 and the text "true" must not pass as a confirmation, nor may a missing entry.
    // The last payload carries the right word but confirmed is false; the factory reset then still
    // names the missing confirmation, so that is checked before the word.
    for (const Json& payload : {Json{{"confirmed", 1}}, Json{{"confirmed", "true"}}, Json::object(),
                                Json{{"confirmed", false}, {"confirmation_word", "TUMKBSPR"}}}) {
      SCOPED_TRACE(std::string(h.message) + " " + payload.dump());
      EXPECT_EQ(refusal([&] { h.run("r-1", payload); }), h.message);
    }
  }
  // A refusal must come before anything happens: no exit, no timer through systemd-run and no
  // change to the boot log, which was read before the loop.
  EXPECT_TRUE(root.runner().exits().empty());
  EXPECT_TRUE(root.runner().calls_of("systemd-run").empty());
  EXPECT_EQ(bootlog(), boot_before);
}

TEST_F(WebCommandHandlers, AConfirmedCutKeepsTheLastStartBlock) {
  const std::string dashes(bootlog_trennstrich);
  // Each block begins with a separator line. The cut keeps the text from the last separator on,
  // including the separator itself.
  root.write("/var/www/html/bootlog.log", dashes + "\nerster Start\n" + dashes + "\nzweiter Start\n");
  EXPECT_FALSE(action_bootlog_truncate("r-1", {{"confirmed", true}}));
  EXPECT_EQ(bootlog(), dashes + "\nzweiter Start\n");
}

TEST_F(WebCommandHandlers, TheConfirmationWordIsCaseBlindButNotUmlautBlind) {
  // Both refusals carry confirmed = true, so they reach the check of the word. A wrong word and a
  // missing word give the same message.
  EXPECT_EQ(refusal([] { action_factory_reset("r-1", {{"confirmed", true}, {"confirmation_word", "tümkbspr"}}); }),
            "Sicherheitswort fuer Werkseinstellungen fehlt");
  EXPECT_EQ(refusal([] { action_factory_reset("r-1", {{"confirmed", true}}); }),
            "Sicherheitswort fuer Werkseinstellungen fehlt");
  EXPECT_TRUE(root.runner().exits().empty());

  const auto stopped_before_reset = factory_reset_device();
  // The reset deletes the logs: what they said is read at its first deletion.
  std::optional<std::string> boot_at_reset;
  std::optional<std::string> verbose_at_reset;
  // The hook only watches and returns nullopt, so it supplies no reply of its own. The check on
  // boot_at_reset keeps the first snapshot; a later rm would otherwise overwrite it with logs
  // already deleted.
  root.runner().on_call([&](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
    if (c.program() == "rm" && !boot_at_reset) {
      boot_at_reset = bootlog();
      verbose_at_reset = verbose();
    }
    return std::nullopt;
  });

  EXPECT_EQ(exit_code_of([] { action_factory_reset("r-1", {{"confirmed", true}, {"confirmation_word", "tumkbspr"}}); }),
            0);
  // Without this assertion the dereferences below would read empty optionals if no rm had been
  // called.
  ASSERT_TRUE(boot_at_reset && verbose_at_reset);
  EXPECT_THAT(*boot_at_reset, HasSubstr("Das System wird auf Werkseinstellungen zurueckgesetzt."));
  EXPECT_THAT(*verbose_at_reset, HasSubstr("Werkseinstellungen request_id=r-1"));
  EXPECT_EQ(*stopped_before_reset, true);
  EXPECT_FALSE(root.exists("/var/www/html/production.info"));
  std::vector<std::string> programs;
  for (const FakeProcesses::Call& c : root.runner().calls()) {
    if (c.program() == "nmcli" || c.program() == "systemd-run") {
      programs.push_back(c.program());
    }
  }
  // The comparison covers order and number: one nmcli call, then one systemd-run call. The reboot
  // timer therefore comes after the network step, and neither is repeated.
  EXPECT_EQ(programs, (std::vector<std::string>{"nmcli", "systemd-run"}));
  EXPECT_FALSE(root.exists(reboot_alive));
}

TEST_F(WebCommandHandlers, AResetThatFailsHalfWayStillReboots) {
  // No roll-out passphrase: installing the default WLAN refuses after the data reset.
  root.runner().on("nmcli", {.out = "NAME  UUID  TYPE  DEVICE\nalt  1234  wifi  wlan0\n"});
  root.runner().on("hostnamectl", {"--static"}, {.out = "raum\n"});
  root.runner().on("hostnamectl", {"set-hostname"}, {});
  EXPECT_EQ(exit_code_of([] { action_factory_reset("r-1", {{"confirmed", true}, {"confirmation_word", "TUMKBSPR"}}); }),
            0);
  // The failure after the data reset must not leave the device running half reset: the process
  // still ends with code 0 and exactly one timer is set.
  EXPECT_EQ(root.runner().calls_of("systemd-run").size(), 1U);
  EXPECT_FALSE(root.exists(reboot_alive));
}

TEST_F(WebCommandHandlers, AConfirmedRebootShowsTheWaitingTextBeforeTheTimer) {
  // Starts as false, so that the true found afterwards can only come from the command.
  browser_online_erkannt = false;
  // Stays empty if the timer is never set. The comparison with true further down therefore fails
  // both for a missing timer and for a status file written too late.
  std::optional<bool> status_file_at_timer;
  root.runner().on_call([&](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
    if (c.program() != "systemd-run") {
      return std::nullopt;
    }
    // Looked up inside the faked call, because a check after the exit could not tell whether the
    // file was there before the timer.
    status_file_at_timer = root.exists("/var/www/html/aktualwerte.dat");
    return FakeProcesses::Reply{};
  });
  EXPECT_EQ(exit_code_of([] { action_system_reboot("r-1", {{"confirmed", true}}); }), 0);
  EXPECT_TRUE(browser_online_erkannt.load());
  EXPECT_EQ(copyright_html().get(), copyright_default_html() + std::string(warte_auf_geraeteneustart_html));
  EXPECT_THAT(copyright_html().get(), ::testing::EndsWith("<b>(Warte auf Ger&auml;teneustart)</b></font>"));
  EXPECT_EQ(status_file_at_timer, true);
  EXPECT_THAT(root.read("/var/www/html/aktualwerte.dat"), HasSubstr("(Warte auf Ger&auml;teneustart)"));
  EXPECT_THAT(bootlog(), HasSubstr("Das System wird neu gestartet."));
  EXPECT_TRUE(logged("[Action]: Neustart request_id=r-1"));
  EXPECT_FALSE(root.exists(reboot_alive));
}

TEST_F(WebCommandHandlers, AConfirmedPowerOffEndsThroughThePowerOff) {
  EXPECT_EQ(exit_code_of([] { action_system_shutdown("r-1", {{"confirmed", true}}); }), 0);
  EXPECT_THAT(bootlog(), HasSubstr("Das System wird heruntergefahren."));
  EXPECT_TRUE(logged("[Action]: Ausschalten request_id=r-1"));
  // Exactly one timer is expected, and -h in its command is what marks the power-off, since the
  // exit code 0 is the same as for a reboot.
  const auto timers = root.runner().calls_of("systemd-run");
  ASSERT_EQ(timers.size(), 1U);
  EXPECT_THAT(timers[0].text(), HasSubstr("-h"));
  EXPECT_FALSE(root.exists(reboot_alive));
}

// ---- the clock

TEST_F(WebCommandHandlers, TheClockIsSetOneSecondAfterTheGivenLocalTime) {
  std::vector<std::vector<std::string>> set;
  root.runner().on_call([&](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
    if (c.program() != "timedatectl") {
      return std::nullopt;
    }
    // The time limit is part of the expectation: a timedatectl that hangs may hold up the command
    // for 10 seconds at most.
    EXPECT_EQ(c.timeout_s, 10.0);
    // args() leaves out the program name, so it is put in front to compare the complete command
    // line.
    std::vector<std::string> argv = c.args();
    argv.insert(argv.begin(), c.program());
    set.push_back(argv);
    return FakeProcesses::Reply{};
  });
  struct Case {
    const char* given;
    const char* set;  // nullptr: refused with `message`
    const char* message;
  };
  // One second is added after any fraction is dropped: 23:59:59.5 on 31 December becomes 23:59:59
  // and then 00:00:00 on 1 January. The leap day case rolls over into March in the same way. A
  // time zone has its own message, while impossible dates, hour 24 and trailing text share the
  // format message.
  const Case cases[] = {
      {"2024-05-01T10:15", "2024-05-01 10:15:01", nullptr},
      {"2024-05-01", "2024-05-01 00:00:01", nullptr},
      {"2024-12-31 23:59:59.5", "2025-01-01 00:00:00", nullptr},
      {" 2024-02-29T23:59:59 ", "2024-03-01 00:00:00", nullptr},
      {"2024-05-01T10:15:30.123456", "2024-05-01 10:15:31", nullptr},
      {"2024-05-01T10:15+02:00", nullptr, "Zeitangabe darf keine Zeitzone enthalten: 2024-05-01T10:15+02:00"},
      {"2024-05-01T10:15Z", nullptr, "Zeitangabe darf keine Zeitzone enthalten: 2024-05-01T10:15Z"},
      {"2024-05-01T10:15:00-0130", nullptr, "Zeitangabe darf keine Zeitzone enthalten: 2024-05-01T10:15:00-0130"},
      {"2024-02-30", nullptr, "Unerwartetes Format der Zeitangabe: 2024-02-30"},
      {"2023-02-29T10:00", nullptr, "Unerwartetes Format der Zeitangabe: 2023-02-29T10:00"},
      {"10:15", nullptr, "Unerwartetes Format der Zeitangabe: 10:15"},
      {"2024-05-01T24:00", nullptr, "Unerwartetes Format der Zeitangabe: 2024-05-01T24:00"},
      {"2024-05-01T10", nullptr, "Unerwartetes Format der Zeitangabe: 2024-05-01T10"},
      {"2024-05-01T10:15:30.", nullptr, "Unerwartetes Format der Zeitangabe: 2024-05-01T10:15:30."},
      {"2024-05-01T10:15 Uhr", nullptr, "Unerwartetes Format der Zeitangabe: 2024-05-01T10:15 Uhr"},
      {"  ", nullptr, "Leere Zeitangabe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // The recorded calls are emptied for each case, so a refused time can be shown to have started
    // no timedatectl.
    set.clear();
    const std::optional<std::string> refused =
        refusal([&] { EXPECT_FALSE(action_system_time_set("r-1", {{"datetime", c.given}})); });
    if (c.set != nullptr) {
      EXPECT_EQ(refused, std::nullopt);
      EXPECT_EQ(set, (std::vector<std::vector<std::string>>{{"timedatectl", "set-time", c.set}}));
    } else {
      EXPECT_EQ(refused, c.message);
      EXPECT_TRUE(set.empty());
    }
  }
  // Five cases are accepted and eleven refused, so a success line written before the refusal would
  // raise the count.
  EXPECT_EQ(count_logged("[Action]: Systemzeit manuell gesetzt request_id=r-1"), 5);
}

TEST_F(WebCommandHandlers, ARefusingTimedatectlIsARefusalAndNoSuccess) {
  root.runner().on("timedatectl", {.err = "Failed to set time: Automatic time synchronization is enabled\n", .rc = 1});
  // Goes through the dispatcher to show that the error text of timedatectl reaches the log, where
  // a user's refused command is recorded.
  EXPECT_FALSE(run_command_file("system_time_set", {{"datetime", "2024-05-01T10:15"}}));
  EXPECT_TRUE(logged(fehler_line("system_time_set",
                                 "Systemzeit konnte nicht gesetzt werden: Failed to set time: Automatic time "
                                 "synchronization is enabled")))
      << verbose();
  EXPECT_FALSE(logged("Systemzeit manuell gesetzt"));

  // With nothing on the error output, the message falls back to the return code.
  root.runner().on("timedatectl", {.rc = 1});
  EXPECT_EQ(refusal([] { action_system_time_set("r-1", {{"datetime", "2024-05-01"}}); }),
            "Systemzeit konnte nicht gesetzt werden: rc=1");
}

// ---- backups

TEST_F(WebCommandHandlers, ARestoreTakesOnlyAPlainBackupArchiveName) {
  // The name must not lead out of the backup directory, so path parts and a trailing slash are
  // refused as well as a wrong beginning or ending. The length 12 is needed for the name with the
  // NUL byte: without it the string would stop at "backup" and the case would not test the byte at
  // all.
  for (const Json& name : {Json("../backup_x.zip"), Json("backup_x.tar"), Json("x_backup.zip"),
                           Json("backup/../x.zip"), Json("backup_x.zip/"), Json(std::string("backup\0x.zip", 12)),
                           Json(""), Json(nullptr)}) {
    SCOPED_TRACE(name.dump());
    EXPECT_EQ(refusal([&] { action_backup_restore("r-1", {{"filename", name}}); }), "Ungültiger Backup-Dateiname");
  }
  EXPECT_EQ(refusal([] { action_backup_restore("r-1", Json::object()); }), "Ungültiger Backup-Dateiname");
  EXPECT_THAT(bootlog(), Not(HasSubstr("bereite Restore")));

  // A valid name gets as far as the restore, whose refusal ends the command before any reboot.
  EXPECT_FALSE(run_command_file("backup_restore", {{"filename", "backup_2024_05_01-23_59_00_d.zip"}}));
  // The announcement is written before the restore looks for the file, so it appears in the boot
  // log even though the command fails afterwards.
  EXPECT_THAT(bootlog(),
              HasSubstr("bereite Restore aus Datei <backup_2024_05_01-23_59_00_d.zip> fuer den naechsten Systemstart vor"));
  EXPECT_TRUE(logged(fehler_line("backup_restore", "Backup-Datei nicht gefunden: " + verzeichnis_backup_repository() +
                                                       "/backup_2024_05_01-23_59_00_d.zip")))
      << verbose();
  EXPECT_TRUE(root.runner().exits().empty());
  EXPECT_TRUE(root.runner().calls_of("systemd-run").empty());
  EXPECT_FALSE(root.exists(reboot_alive));
}

TEST_F(WebCommandHandlers, TheBackupCommandsPassTheirRefusalOnAndLeaveNoBlock) {
  // A managed file that cannot be opened fails the backup.
  const std::string unreadable = root_path("/var/www/html/unlesbar.dat");
  root.write("/var/www/html/unlesbar.dat", "1");
  root.write("/var/www/html/damvex_config_json.dat", R"({"config": {}})");  // no archive without settings
  // The failure is limited to one open, so the second backup below runs under the same conditions
  // and succeeds.
  root.fs().fail_opens_of(unreadable, EIO, 1);
  EXPECT_FALSE(run_command_file("backup_create", Json::object()));
  EXPECT_TRUE(logged(fehler_line("backup_create", "Datei nicht lesbar: " + unreadable + ": Input/output error")))
      << verbose();
  // The block on the main watchdog must be lifted on the failing path as well as on the successful
  // one. Left standing after a refusal, it would outlast the backup it was meant for.
  EXPECT_FALSE(main_watchdog_block.get().ok);
  EXPECT_FALSE(logged("Backup erstellt"));

  EXPECT_FALSE(run_command_file("backup_create", Json::object()));
  EXPECT_TRUE(logged("[Action]: Backup erstellt request_id=r-1")) << verbose();
  EXPECT_FALSE(main_watchdog_block.get().ok);

  root.write("/var/www/html/backup/upload/backup_2026_03_29-23_59_00_d.zip", "zip");
  // The target directory is created here, so the import is tested with an existing repository.
  std::filesystem::create_directories(root_path("/var/www/html/backup/repository"));
  EXPECT_FALSE(run_command_file("backup_upload_import", Json::object()));
  EXPECT_TRUE(logged("[Action] : Backup-Upload uebernommen request_id=")) << verbose();
  EXPECT_TRUE(root.exists("/var/www/html/backup/repository/backup_2026_03_29-23_59_00_d.zip"));
}

// ---- the neighbour's request

TEST_F(WebCommandHandlers, ARemoteRequestNeedsAnAddressAndKeepsAShortCleanHostName) {
  // The blanks around the address are dropped before it is checked and stored.
  EXPECT_FALSE(action_remote_dehumidification("r-1", {{"ip_address", " 192.168.1.7 "}, {"hostname", "keller"}}));
  EXPECT_TRUE(remote_entfeuchtung);
  EXPECT_EQ(remote_ip, "192.168.1.7");
  EXPECT_EQ(remote_host, "keller");
  EXPECT_TRUE(logged("[Action]: Remote-Entfeuchtung angefordert host=keller ip=192.168.1.7 request_id=r-1"));

  // Refused are an octet above 255, an IPv6 address with a zone, an incomplete address and values
  // that are not text. The address and host from the accepted request stay in force, so a bad
  // request does not leave a half-changed state.
  for (const Json& ip : {Json("192.168.1.256"), Json("fe80::1%wlan0"), Json("192.168.1"), Json(""), Json(17),
                         Json(nullptr)}) {
    SCOPED_TRACE(ip.dump());
    EXPECT_EQ(refusal([&] { action_remote_dehumidification("r-2", {{"ip_address", ip}, {"hostname", "dach"}}); }),
              "Ungültige Remote-IP-Adresse");
    EXPECT_EQ(remote_ip, "192.168.1.7");
    EXPECT_EQ(remote_host, "keller");
  }

  std::string umlauts;
  for (int i = 0; i < 300; ++i) {
    umlauts += "ä";
  }
  struct Case {
    Json hostname;
    std::string stored;
  };
  // The limit is 255 characters, not bytes: each umlaut takes two bytes in UTF-8, so 510 bytes
  // remain of 600 and no character is cut in half. Line breaks are removed without a substitute,
  // and a name with nothing left becomes "<unbekannt>".
  const Case cases[] = {
      {Json("dach\r\nboden"), "dachboden"},
      {Json(umlauts), std::string(umlauts).substr(0, 255 * 2)},
      {Json(""), "<unbekannt>"},
      {Json("  \r\n "), "<unbekannt>"},
      {Json(nullptr), "<unbekannt>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostname.dump());
    // Cleared in each round, because the flag is still set from the request before and would hide
    // a handler that no longer sets it.
    remote_entfeuchtung = false;
    action_remote_dehumidification("r-3", {{"ip_address", "fe80::1"}, {"hostname", c.hostname}});
    EXPECT_TRUE(remote_entfeuchtung);
    EXPECT_EQ(remote_ip, "fe80::1");
    EXPECT_EQ(remote_host, c.stored);
  }
  // A missing host name is treated like an empty one; only the address is required.
  action_remote_dehumidification("r-4", {{"ip_address", "2001:db8::5"}});
  EXPECT_EQ(remote_host, "<unbekannt>");
}

// ---- the log search

TEST_F(WebCommandHandlers, TheLogSearchChecksItsTextAndLimitAndRunsOneAtATime) {
  const auto start = [](const Json& payload) { return refusal([&] { action_log_search("r-1", payload); }); };
  // An accepted search runs in its own thread. Waiting for it keeps the next start from being
  // refused as a second search.
  const auto finish = [] { EXPECT_TRUE(await_started_threads()); };

  // 500 umlauts are 1000 bytes and are accepted, while 501 are refused, so the length is counted
  // in characters.
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text += "ü";
  }
  EXPECT_EQ(start({{"search_text", text}, {"max_results_per_file", 5}}), std::nullopt);
  finish();
  EXPECT_EQ(start({{"search_text", text + "ü"}, {"max_results_per_file", 5}}), "Suchbegriff ist zu lang");
  EXPECT_EQ(start({{"search_text", " \t "}, {"max_results_per_file", 5}}), "Leerer Suchbegriff");
  EXPECT_EQ(start({{"max_results_per_file", 5}}), "Leerer Suchbegriff");

  const char* range = "Treffergrenze außerhalb des Bereichs 1 bis 10000";
  const char* invalid = "Ungültige Treffergrenze";
  struct Case {
    Json limit;
    std::optional<std::string> refused;
    int taken;
  };
  // Numbers are cut to whole ones before the range check: 12.7 becomes 12 and 0.9 becomes 0, which
  // is out of range. Text must be a whole number, with blanks, a sign and leading zeros allowed,
  // so "12.5" is invalid although 12.7 is not. Huge values give the range message instead of
  // wrapping around to a small limit.
  const Case cases[] = {
      {Json(0), range, 0},
      {Json(1), std::nullopt, 1},
      {Json(10000), std::nullopt, 10000},
      {Json(10001), range, 0},
      {Json("12"), std::nullopt, 12},
      {Json(" +12 "), std::nullopt, 12},
      {Json(12.7), std::nullopt, 12},
      {Json(0.9), range, 0},
      {Json(-3), range, 0},
      {Json("-0"), range, 0},
      {Json(1e300), range, 0},
      {Json("000000000000000000000000007"), std::nullopt, 7},
      {Json("99999999999999999999999"), range, 0},
      {Json(18446744073709551615ULL), range, 0},
      {Json(true), invalid, 0},
      {Json(nullptr), invalid, 0},
      {Json::array({5}), invalid, 0},
      {Json("12.5"), invalid, 0},
      {Json("1e3"), invalid, 0},
      {Json(""), invalid, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    EXPECT_EQ(start({{"search_text", "pumpe"}, {"max_results_per_file", c.limit}}), c.refused);
    finish();
    if (!c.refused) {
      // The line break belongs to the expected text: without it, max_results=1 would also match a
      // line with 12 or 10000.
      EXPECT_TRUE(logged("START search='pumpe' max_results=" + std::to_string(c.taken) + "\n")) << verbose();
    }
  }
  EXPECT_EQ(start({{"search_text", "pumpe"}}), invalid);

  // The flag is set by hand to stand for a running search, which avoids depending on the timing of
  // a real thread. It is cleared again because it is process-wide.
  damvex_global_search_thread_running = true;
  EXPECT_EQ(start({{"search_text", "pumpe"}, {"max_results_per_file", 5}}), "Eine Logsuche läuft bereits");
  damvex_global_search_thread_running = false;
}

// ---- the support request

TEST_F(WebCommandHandlers, ASupportRequestIsKeptFromTheWebServerAndQueued) {
  const Json request = {{"id", "m-7"},
                        {"name", "Jörg Müller"},
                        {"email", "joerg@example.org"},
                        {"phone", "0123"},
                        {"sender", "web"},
                        {"message", "Pumpe läuft &amp; tropft"},
                        {"recipient", "support"},
                        {"seriennummer", "A1B2"},
                        {"attach_config", true},
                        {"attach_tailscale_link", false}};
  const std::string data = "/var/www/html/damvex_support_data.json";
  for (const char* key : {"id", "message", "attach_tailscale_link"}) {
    Json incomplete = request;
    incomplete.erase(key);
    EXPECT_EQ(refusal([&] { action_support_request("r-1", incomplete); }), "Unvollständige Supportanfrage") << key;
  }
  // A message of blanks and line breaks is present but empty, and so gets a different refusal from
  // a missing entry.
  Json blank = request;
  blank["message"] = " \n ";
  EXPECT_EQ(refusal([&] { action_support_request("r-1", blank); }), "Leere Supportnachricht");
  // The refused requests must leave no data file, since its presence is checked only after the
  // accepted one.
  EXPECT_FALSE(root.exists(data));

  EXPECT_FALSE(run_command_file("support_request", request));
  EXPECT_TRUE(logged("Supportanfrage an separaten Prozess uebergeben request_id=r-1")) << verbose();
  const std::vector<FakeProcesses::Spawned> workers = root.fake().processes.spawns();
  ASSERT_EQ(workers.size(), 1U);
  // The spawned worker has not ended yet, so a second request is refused. The data file compared
  // next must still be that of the first.
  EXPECT_EQ(refusal([&] { action_support_request("r-2", request); }), "Eine Supportanfrage wird bereits verarbeitet");
  // The file is compared byte by byte: compact, in the order of the request, with umlauts
  // unescaped and "&amp;" left as it came.
  EXPECT_EQ(root.read(data),
            "{\"id\":\"m-7\",\"name\":\"Jörg Müller\",\"email\":\"joerg@example.org\",\"phone\":\"0123\","
            "\"sender\":\"web\",\"message\":\"Pumpe läuft &amp; tropft\",\"recipient\":\"support\","
            "\"seriennummer\":\"A1B2\",\"attach_config\":true,\"attach_tailscale_link\":false}\n");
  struct stat st{};
  ASSERT_EQ(::stat(root.path(data).c_str(), &st), 0);
  // The mask 07777 covers the special bits too. 0600 leaves reading and writing to the owner
  // alone, which keeps the name, address and message from other accounts such as the web server's.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_FALSE(root.exists(data + ".action_tmp"));
  const Json progress = parse_json(root.read("/var/www/html/damvex_support_status.json"));
  // The keys are gathered in the order of the file. This works because Json is the ordered
  // variant; the plain one would sort them by name.
  std::vector<std::string> keys;
  for (const auto& [key, value] : progress.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "state", "phase", "percent", "files_done", "files_total",
                                            "bytes_done", "bytes_total", "indeterminate", "detail", "updated_ts"}));
  EXPECT_EQ(progress["state"], "queued");
  EXPECT_EQ(progress["phase"], "Supportauftrag wartet auf Verarbeitung");
  EXPECT_EQ(progress["percent"], 1);
  // The worker is ended and then waited for, so that it does not remain as a running request after
  // this test.
  root.fake().processes.end_spawned(workers.front().pid, 0);
  wait_for_supportrequest_process();
}

TEST_F(WebCommandHandlers, AFailedHandOverLeavesNoTemporary) {
  const Json request = {{"id", "m-8"},   {"name", "A"},          {"email", "a@b"},       {"phone", ""},
                        {"sender", "w"}, {"message", "Hilfe"},   {"recipient", "s"},     {"seriennummer", "1"},
                        {"attach_config", false}, {"attach_tailscale_link", false}};
  // The failure hits the last step, moving the finished temporary to its final name, when the
  // personal data is already on disk under the temporary name. The temporary must be gone
  // afterwards, and no status file may announce a queued request that does not exist.
  root.fs().fail_rename_to(root.path("/var/www/html/damvex_support_data.json"), EIO);
  EXPECT_TRUE(refusal([&] { action_support_request("r-1", request); }).has_value());
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support_data.json.action_tmp"));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support_data.json"));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support_status.json"));
}

// ---- remote access and the update check

TEST_F(WebCommandHandlers, RemoteAccessStartsOnlyWhileInactiveAndStopsThroughItsThread) {
  // Being active already is no refusal: the handler returns normally, logs the fact and starts no
  // installation.
  tailscale_status_active = true;
  EXPECT_FALSE(action_tailscale_start("r-1", Json::object()));
  EXPECT_TRUE(logged("[Action]: Tailscale ist bereits aktiv"));
  EXPECT_THAT(bootlog(), Not(HasSubstr("Tailscale Fernwartung")));
  EXPECT_TRUE(root.runner().calls_of("apt").empty());
  tailscale_status_active = false;

  root.clock().set_mode(FakeClock::Mode::Manual);
  ausfuehrung_hauptprogramm = true;
  // The failing package update ends the installation after a single apt call, so the test needs no
  // further replies.
  root.runner().on("apt", {"update"}, {.err = "E: Could not get lock", .rc = 100});
  EXPECT_FALSE(action_tailscale_start("r-1", Json::object()));
  EXPECT_THAT(bootlog(), HasSubstr("Tailscale Fernwartung manuell aktiviert"));
  // The work runs in other threads, so both effects are polled in real time, with up to 2000
  // pauses of one millisecond. The expectations after the loop then show which of the two was
  // missing.
  for (int i = 0; i < 2000 && !(root.runner().calls_of("apt").size() == 1 && tailscale_stop_thread_running.load());
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(root.runner().calls_of("apt").size(), 1U);
  EXPECT_TRUE(tailscale_stop_thread_running.load());

  EXPECT_FALSE(action_tailscale_stop("r-1", Json::object()));
  EXPECT_THAT(bootlog(), HasSubstr("Tailscale Fernwartung manuell gestoppt"));
  // The handler only raises this flag; the stop thread seen running above is there to act on it.
  EXPECT_TRUE(tailscale_force_stop.load());
}

TEST_F(WebCommandHandlers, TheUpdateCheckIsForcedAndLoggedByWhetherTheThreadRuns) {
  // The flag is raised in both rounds, whether or not the update thread runs; only the logged line
  // differs. Running comes first, which gives the order of the two lines checked below.
  for (const bool running : {true, false}) {
    programm_update_thread_running = running;
    damvex_force_update = false;
    EXPECT_FALSE(action_update_check_force("r-1", Json::object()));
    EXPECT_TRUE(damvex_force_update.load());
  }
  programm_update_thread_running = false;
  const std::string log = root.read("/var/www/html/update.log");
  EXPECT_LT(log.find("manuell nach Softwareaktualisierungen suchen"),
            log.find("manuelle Softwareaktualisierungen deaktiviert, Neustart erforderlich"))
      << log;
}

// ---- settings, timetable and counters

TEST_F(WebCommandHandlers, TheCountersAndTheTimetableReloadEndTheWait) {
  // The starting values are far from the reset ones, so a counter that was left alone would be
  // noticed. The duration goes back to 1 and not to 0, unlike the consumption.
  messdauer_absolut_inminuten = 5000;
  leistungsaufnahme_entfeuchter_gesamt_wattminuten = 123456;
  EXPECT_TRUE(action_consumption_values_reset("r-1", Json::object()));
  EXPECT_EQ(messdauer_absolut_inminuten, 1);
  EXPECT_EQ(leistungsaufnahme_entfeuchter_gesamt_wattminuten, 0);
  EXPECT_TRUE(logged("[Action]: Verbrauchswerte zurückgesetzt request_id=r-1"));

  config_aenderung = false;
  // The true of the handler must come through the dispatcher's pass as well, since that is what
  // the caller of the pass sees.
  EXPECT_TRUE(run_command_file("switching_times_reload", Json::object()));
  EXPECT_TRUE(config_aenderung);
  EXPECT_TRUE(logged("[Action]: Schaltzeiten neu laden request_id=r-1"));
}

// Starts each test with known WLAN credentials, a settings file that matches the settings in force
// and the dehumidifier switched on. A test then leaves an edited document in tmp and calls the
// reload, and expect_reloaded() checks what both outcomes have in common.
class ConfigReload : public WebCommandHandlers {
 protected:
  ConfigReload() {
    root.write("/etc/hostname", "quarnivo\n");
    root.runner().on("hostnamectl", {"--static"}, {.out = "quarnivo\n"});
    change_settings([](Settings& s) {
      s.verbose_log_flag_override = true;
      s.wlan_ssid = "Keller";
      s.wlan_psk = "altespasswort";
    });
    root.write(dat, document([](Settings&) {}));
    relais_status = true;
    // The relay is on before the reload, so expect_reloaded() can tell whether the reload switched
    // it off.
    set_relais(true, false);
  }

  static constexpr const char* dat = "/var/www/html/damvex_config_json.dat";
  // The incoming document waits here, while dat holds the stored settings. After the reload the
  // stored file is read again through stored().
  static constexpr const char* tmp = "/var/www/html/damvex_config_json.tmp";

  // A settings document of the device's settings after `edit`, as the settings page writes it.
  template <class Edit>
  static std::string document(Edit edit) {
    // The edit works on a copy, so the settings in force stay unchanged until the reload takes
    // over the document.
    Settings s = *settings();
    s.read_since_start.fill(true);
    edit(s);
    return config_document_text(s, "2025-01-01T00:00:00Z");
  }
  std::string stored(int nummer) {
    return parse_json(root.read(dat))["config"][config_key(nummer)]["Wert"].get<std::string>();
  }
  // The rebuild decides nothing before the next minute pass: the running dehumidifier stays on.
  void expect_reloaded() {
    EXPECT_TRUE(config_aenderung);
    EXPECT_TRUE(relais_status.load());
    // The pin is checked besides the variable, because the two could differ if the relay were
    // switched without updating the status.
    EXPECT_EQ(root.gpio().level(relais_gpio), Level::high);
    EXPECT_FALSE(logged("Entfeuchter wurde ausgeschaltet"));
    EXPECT_TRUE(logged("[Action]: Konfiguration neu geladen request_id=r-1"));
  }
};

TEST_F(ConfigReload, UnchangedCredentialsLeaveTheWlanAlone) {
  // Only the humidity limit differs, so the credentials in the document equal those in force and
  // NetworkManager must not be called at all.
  root.write(tmp, document([](Settings& s) { s.maximale_luftfeuchtigkeit = 45; }));
  EXPECT_TRUE(action_config_reload("r-1", Json::object()));
  expect_reloaded();
  EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, 45);
  EXPECT_TRUE(root.network_manager().calls().empty());
  EXPECT_THAT(bootlog(), Not(HasSubstr("pruefe WLAN-Aenderungen")));
}

TEST_F(ConfigReload, AFailedWlanChangeSavesTheNetworkInForceAndTheReloadGoesOn) {
  // NetworkManager knows no WiFi device: the new connection cannot be set up at all, so the
  // network in force stays the one the settings name.
  root.write(tmp, document([](Settings& s) { s.wlan_ssid = "Dachboden"; }));
  // The reload still returns true: a failed WLAN change is logged but does not refuse the rest of
  // the settings.
  EXPECT_TRUE(action_config_reload("r-1", Json::object()));
  expect_reloaded();
  const std::string boot = bootlog();
  EXPECT_LT(boot.find("pruefe WLAN-Aenderungen"), boot.find("interner Fehler bei Aenderung WLAN SSID oder PSK")) << boot;
  // The document asked for "Dachboden", but both the settings in memory and entry 5 of the stored
  // file must name "Keller" again. If only one were put back, the two would disagree about the
  // network.
  EXPECT_EQ(settings()->wlan_ssid, "Keller");
  EXPECT_EQ(stored(5), "Keller");
  EXPECT_FALSE(root.exists(tmp));
}

}  // namespace
}  // namespace damvex
