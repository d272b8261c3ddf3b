/*
 * Puts command lines through `check_command_line_arguments` against a temporary root with faked
 * processes, network and NetworkManager, and compares exit code and printed text, mostly to the
 * letter. A fixture test writes the argument list as that of a fake process, runs an evaluation
 * and reads back the result, the files and the recorded calls. `evaluate(true)` plays the first
 * evaluation of a start and `evaluate(false)` the second, which matters for `-restore -use` and
 * `-verbose`, as both leave state behind for it. That state is process-wide, so the fixture resets
 * it before each test.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/version.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "maintenance/restore_cli.hpp"
#include "support/zip_forge.hpp"
#include "platform/linux/linux_http_client.hpp"
#include "support/fake_proc.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::TempRoot;

// The whole help for the program name `damvexkern.sh`, which `set_args` uses by default.
// `[-verbose]` stands 21 columns in, the length of "usage: damvexkern.sh ", so another program
// name changes the text. Refused command lines end with the same help, so a new option has to be
// entered here for those tests as well.
const std::string golden_help =
    "usage: damvexkern.sh [-?] [-clean [{all,data,wlan}] | -register | -status | -restore [... ...]]\n"
    "                     [-verbose]\n"
    "\n"
    "Gültige Parameter:\n"
    "  -?, -help                 Diese Hilfe anzeigen\n"
    "  -clean [{all,data,wlan}]  Zurücksetzen des Geräts:\n"
    "                              all  – Werkseinstellungen\n"
    "                              data – Löschen aller Daten und Werte\n"
    "                              wlan – Zurücksetzen der WLAN-Einstellungen\n"
    "  -register                 Gerät im Perlato Portal registrieren\n"
    "  -status                   Geräteinformationen anzeigen\n"
    "  -restore [... ...]        Backup-Restore:\n"
    "                              -restore -list\n"
    "                              -restore -check <Dateiname.zip>\n"
    "                              -restore -use <Dateiname.zip|restore-rollback:ID>\n"
    "  -verbose                  Ausführliche Protokollierung im bootlog.log aktivieren\n";

// The outcome of one evaluation. An exit code is there only when the code under test ended the
// process by throwing `ProcessEnded`; a start that goes on into the program has none, which is not
// the same as 0.
struct Evaluation {
  std::optional<int> exit_code;  // none: the evaluation returned
  std::string out;
  std::string err;
};

// Owns the fake root and the two output streams. The streams are members and not locals of
// `evaluate`, so a hook that runs during an evaluation can look at what has been printed up to
// then.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also process-wide: the `-verbose` test turns it on, and the normal start expects it off.
    verbose_log_flag = false;
    restore_cli_use_completed = false;  // a process-wide flag: one test's "-use" must not skip the next one's
    // The portal address of the status test. It ends in a slash, yet the expected QR link has just
    // one before `createdeviceqr.php`. Tests that write this file again replace the whole content,
    // the address included.
    root.write("/etc/damvex/installation.json", R"({"portal_url_damvexkern": "https://portal.test/"})");
  }

  // Sets the command line that the next evaluation finds. The program name goes in front as
  // argv[0], so `args` holds the parameters alone. The code under test gets no argument list as a
  // parameter; it has to find it through the fake process.
  void set_args(std::vector<std::string> args, std::string program = "/home/pi/damvexkern.sh") {
    args.insert(args.begin(), std::move(program));
    // Both calls need the same process id: this one makes 4242 the own process, the next gives
    // that process its arguments.
    testing::make_self(root, 4242);
    testing::write_fake_process(root, {.pid = 4242, .argv = args});
  }

  // Runs one evaluation and turns a `ProcessEnded` into a value, so that the test process lives
  // on. Another exception is not caught here and fails the test.
  Evaluation evaluate(bool pre_gpio) {
    // Empties what an earlier evaluation of the same test printed; otherwise the exact comparisons
    // would see both outputs.
    out.str("");
    err.str("");
    Evaluation e;
    try {
      check_command_line_arguments(pre_gpio, out, err);
    } catch (const ProcessEnded& end) {
      e.exit_code = end.exit_code;
    }
    e.out = out.str();
    e.err = err.str();
    return e;
  }

  TempRoot root;
  std::ostringstream out;
  std::ostringstream err;
};

TEST(StartClass, DecidedOnTheExactArgumentList) {
  struct Case {
    std::vector<std::string> args;
    StartClass expected;
  };
  // Only the exact lists count. `-verb` is not taken for `-verbose`, a doubled `-verbose` is no
  // normal start, and `-restore -use` needs exactly one name after it: none, or a further
  // `-verbose`, makes it a maintenance command.
  const Case cases[] = {
      {{}, StartClass::normal_start},
      {{"-verbose"}, StartClass::normal_start},
      {{"-restore", "-use", "backup.zip"}, StartClass::restore_start},
      {{"-restore", "-use", "restore-rollback:abc"}, StartClass::restore_start},
      {{"-verbose", "-verbose"}, StartClass::maintenance_command},
      {{"-restore", "-use"}, StartClass::maintenance_command},
      {{"-restore", "-use", "a.zip", "-verbose"}, StartClass::maintenance_command},
      {{"-status"}, StartClass::maintenance_command},
      {{"-verb"}, StartClass::maintenance_command},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_class(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

// `-?` next to `-status` is not refused as a forbidden combination: the help comes alone, with
// exit code 0 instead of 2.
TEST_F(CommandLineTest, HelpWinsOverStatusAndEndsWithZero) {
  set_args({"-?", "-status"});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(e.out, golden_help);
  set_args({"-help"});
  EXPECT_EQ(evaluate(true).out, golden_help);
}

TEST_F(CommandLineTest, UsageLineFollowsTheProgramName) {
  // The second line is indented by the length of "usage: " plus name plus blank: 7 + 18 + 1 = 26
  // columns here, against 21 for `damvexkern.sh`.
  const DamvexArgumentParser beta("damvexkern_beta.sh");
  EXPECT_EQ(beta.format_usage(),
            "usage: damvexkern_beta.sh [-?] [-clean [{all,data,wlan}] | -register | -status | -restore [... ...]]\n"
            "                          [-verbose]\n");
  // A name longer than three quarters of the width stands alone.
  const std::string long_name(70, 'x');
  // With 70 characters the head is 77 columns long. The options then start on a line of their own,
  // 7 columns in, and fit on it together: 7 + 74 + 11 = 92 columns.
  EXPECT_EQ(DamvexArgumentParser(long_name).format_usage(),
            "usage: " + long_name + "\n" +
                "       [-?] [-clean [{all,data,wlan}] | -register | -status | -restore [... ...]] [-verbose]\n");
}

// A bare `-clean` is no unknown parameter: it gets a short list of the possible values without the
// full help, but still ends with 2 and resets nothing by default.
TEST_F(CommandLineTest, CleanWithoutValueAsksForOne) {
  set_args({"-clean"});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, 2);
  EXPECT_EQ(e.out,
            "\ngültigen Parameter ergänzen\n"
            "Zurücksetzen des Geräts:\n"
            "    all  – Werkseinstellungen\n"
            "    data – Löschen aller Daten und Werte\n"
            "    wlan – Zurücksetzen der WLAN-Einstellungen\n");
}

TEST_F(CommandLineTest, RefusedCommandLinesShowTheFaultAndTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string fault;
  };
  // In a forbidden pair the parameter given later is named as the fault: `-status -register`
  // blames `-register`. `-stat` shows that abbreviations are not accepted, and the last two rows
  // hold known parameters whose combination is neither a command nor a start.
  const Case cases[] = {
      {{"-clean", "foo"}, "Unbekannte -clean Option."},
      {{"-clean", "all", "-status"}, "Parameter -status ist nicht zusammen mit -clean zulässig"},
      {{"-status", "-register"}, "Parameter -register ist nicht zusammen mit -status zulässig"},
      {{"-stat"}, "nicht erkannte Parameter: -stat"},
      {{"-status", "now"}, "nicht erkannte Parameter: now"},
      {{"-verbose", "-verbose"}, "Parameterkombination ist kein Wartungsbefehl und kein Programmstart: -verbose -verbose"},
      {{"-verbose", "-restore", "x.zip"},
       "Parameterkombination ist kein Wartungsbefehl und kein Programmstart: -verbose -restore x.zip"},
  };
  for (const Case& c : cases) {
    set_args(c.args);
    const Evaluation e = evaluate(true);
    EXPECT_EQ(e.exit_code, 2) << c.fault;
    EXPECT_EQ(e.out, "\nungültiger Startparameter: " + c.fault + "\n\n" + golden_help);
  }
}

TEST_F(CommandLineTest, CleanDataPrintsItsTextsBeforeTheReset) {
  root.write("/var/www/html/messdaten_2024.01.01.csv", "x");
  root.write("/var/www/html/index.php", "page");
  std::string printed_at_reset;
  // Only watches: it returns no reply of its own. The output is copied at an `rm` call as long as
  // the copy is empty, so later calls cannot overwrite the text once it is caught.
  root.runner().on_call([&](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    if (call.program() == "rm" && printed_at_reset.empty()) {
      printed_at_reset = out.str();
    }
    return std::nullopt;
  });
  set_args({"-clean", "data"});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, 0);
  const std::string texts = "Alle erzeugten Daten gelöscht.\nDas Programm kann jetzt neu gestartet werden.\n";
  EXPECT_EQ(e.out, texts);
  // Equal to the final output, so the full text was out while the deletion was still running and
  // nothing was added after it.
  EXPECT_EQ(printed_at_reset, texts);
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_2024.01.01.csv"));
  EXPECT_TRUE(root.exists("/var/www/html/index.php"));
}

TEST_F(CommandLineTest, CleanWlanDeletesTheConnectionsAndInstallsTheRollOutNetwork) {
  // Eight characters are the shortest passphrase WPA allows; without a valid one the reset refuses
  // to run.
  root.write("/etc/damvex/installation.json", R"({"default_wlan_psk": "12345678"})");
  root.network_manager().add_device("wlan0");
  // The UUID is taken from this table and not the name, as the delete call below shows. "Heim"
  // exists only in this reply, not in the faked NetworkManager.
  root.runner().on("nmcli", {"c"}, {.out = "NAME  UUID                                  TYPE  DEVICE\n"
                                           "Heim  6d1c7a3e-0000-4000-8000-000000000001  wifi  wlan0\n"});
  root.runner().on("nmcli", {"c", "delete"}, {});
  set_args({"-clean", "wlan"});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(e.out, "Alle konfigurierten WLAN-Einstellungen wurden zurückgesetzt.\nDas Gerät bitte neu starten.\n");
  // One listing and one delete. The roll-out network is not created through `nmcli`, or there
  // would be a third call.
  ASSERT_EQ(root.runner().calls_of("nmcli").size(), 2U);
  EXPECT_EQ(root.runner().calls_of("nmcli")[1].args(),
            (std::vector<std::string>{"c", "delete", "6d1c7a3e-0000-4000-8000-000000000001"}));
  // The faked NetworkManager started without connections, so the single one is the newly installed
  // network.
  EXPECT_EQ(root.network_manager().list_connections().size(), 1U);
}

// A WLAN reset that cannot run says so, and why, in place of its success; the connections stay.
TEST_F(CommandLineTest, CleanWlanThatCannotRunSaysSoAndEndsWithOne) {
  struct Case {
    const char* name;
    const char* installation;
    const char* listing;
    // The `nmcli` calls expected. 0 means the passphrase is checked before anything is listed; 1
    // means the listing was read and found unusable, so no delete followed.
    std::size_t listings;
    const char* reason;
  };
  const Case cases[] = {
      {"no roll-out passphrase", "{}", "", 0,
       "für das Roll-out-WLAN 'DovarIvozUvu' ist kein gültiges Passwort hinterlegt"},
      {"NetworkManager lists nothing", R"({"default_wlan_psk": "12345678"})", "", 1,
       "NetworkManager liefert keine lesbare Liste der Verbindungen"},
      {"a listing without its columns", R"({"default_wlan_psk": "12345678"})", "Error: NetworkManager is not running.\n",
       1, "NetworkManager liefert keine lesbare Liste der Verbindungen"},
  };
  root.network_manager().add_device("wlan0");
  const std::string heim = root.network_manager().add_wifi_connection("Heim", "Heim", "heim-geheim-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("/etc/damvex/installation.json", c.installation);
    // Emptied for each case, so the line looked for at the end of the loop cannot come from the
    // case before.
    root.write("/var/www/html/bootlog.log", "");
    root.runner().clear_calls();
    root.runner().on("nmcli", {"c"}, {.out = c.listing});
    set_args({"-clean", "wlan"});
    const Evaluation e = evaluate(true);
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_EQ(e.out, "Die WLAN-Einstellungen wurden nicht zurückgesetzt: " + std::string(c.reason) +
                         "; die bestehenden WLAN-Verbindungen bleiben erhalten.\n");
    EXPECT_EQ(root.runner().calls_of("nmcli").size(), c.listings);
    EXPECT_EQ(root.network_manager().list_connections(), (std::vector<std::string>{heim}));
    EXPECT_NE(root.read("/var/www/html/bootlog.log").find("WLAN-Ruecksetzung nicht ausgefuehrt: "), std::string::npos);
  }
}

// The missing passphrase stops only the WLAN part. The data is still deleted and the exit code
// stays 0, whereas `-clean wlan` ends with 1 for the same reason.
TEST_F(CommandLineTest, CleanAllSaysInItsWlanLineThatTheWlanWasNotReset) {
  root.write("/var/www/html/aktualwerte.dat", "x");
  root.runner().on("hostnamectl", {"--static"}, {.out = "quarnivo\n"});
  set_args({"-clean", "all"});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(e.out,
            "Alle Daten gelöscht, das Gerät wurde auf Auslieferungszustand zurückgesetzt.\n"
            "Die WLAN-Einstellungen wurden nicht zurückgesetzt: für das Roll-out-WLAN 'DovarIvozUvu' ist kein gültiges "
            "Passwort hinterlegt; die bestehenden WLAN-Verbindungen bleiben erhalten.\n");
  EXPECT_FALSE(root.exists("/var/www/html/aktualwerte.dat"));
  EXPECT_TRUE(root.runner().calls_of("nmcli").empty());
}

TEST_F(CommandLineTest, StatusPrintsItsBlockWithThePortalLineLast) {
  raspberry_model.set("Raspberry Pi Zero 2 W Rev 1.0");
  sn_hex_formatiert.set("1000-0000-abcd-ef01");
  mac_hex_formatiert.set("b8:27:eb:12:34:56");
  datum_erstinbetriebnahme.set("01.02.2023");
  kernel_version.set("Linux version 6.1.21-v8+");
  distribution_version.set("Debian GNU/Linux 12 (bookworm)");
  kernel_architektur.set("64 bit");
  set_args({"-status"});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, 0);
  // Taken from the program's own constant, so a new version number does not break the test.
  std::string version_line = "  Programmversion:                  ";
  version_line += version;
  EXPECT_EQ(e.out,
            "\nStatusinformationen:\n\n" + version_line +
                "\n"
                "  Hardware:                         Raspberry Pi Zero 2 W Rev 1.0\n"
                "  Seriennummer:                     1000-0000-abcd-ef01\n"
                "  MAC-Adresse:                      b8:27:eb:12:34:56\n"
                "  Datum der ersten Inbetriebnahme:  01.02.2023\n"
                "  Betriebssystem (Kernel):          Linux version 6.1.21-v8+\n"
                "  Betriebssystem (Distribution):    Debian GNU/Linux 12 (bookworm)\n"
                "  Betriebssystem (Architektur):     64 bit\n"
                "  QR-Code Perlato:  https://portal.test/createdeviceqr.php?sn=1000-0000-abcd-ef01\n");
}

TEST_F(CommandLineTest, RegisterWithoutOwnAddressEndsWithOne) {
  // No source address means the device has no IPv4 address to register; the settings then hold the
  // loopback address.
  root.routing().set_source_address(std::nullopt);
  set_args({"-register"});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, 1);
  EXPECT_EQ(e.out,
            "\nGerät im Portal zum Auffinden mit seiner tatsächlichen IP über QR-Code registrieren\n\n"
            "Registrierung nicht möglich: keine aktive lokale IPv4-Adresse.\n");
  EXPECT_EQ(settings()->self_ip, "127.0.0.1");
}

TEST_F(CommandLineTest, RegisterSendsTheIdentityToThePortal) {
  // A real server on this machine, reached with the real HTTP client, so the request is checked as
  // it arrives.
  testing::LocalHttpServer portal([](const testing::HttpExchange&) { return testing::HttpReply{.body = "registriert"}; });
  LinuxHttpClient http;
  root.fake().use_http_client(&http);
  root.write("/etc/damvex/installation.json", R"({"portal_url_damvexkern": ")" + portal.url() + R"(/"})");
  sn_hex_formatiert.set("1000-0000-abcd-ef01");
  mac_hex_formatiert.set("b8:27:eb:12:34:56");
  root.routing().set_source_address("192.168.1.50");
  set_args({"-register"});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(e.out,
            "\nGerät im Portal zum Auffinden mit seiner tatsächlichen IP über QR-Code registrieren\n\n"
            "Webportal Perlato Registrierung mit IP '192.168.1.50' erfolgreich (Status 200)\n"
            "QR-Code Perlato:  " + portal.url() + "/createdeviceqr.php?sn=1000-0000-abcd-ef01\n");
  ASSERT_EQ(portal.requests().size(), 1U);
  EXPECT_EQ(portal.requests()[0].method, "POST");
  EXPECT_EQ(portal.requests()[0].path, "/deviceregistration.php");
  // Compared as a whole map: an additional field fails as much as a missing one.
  EXPECT_EQ(portal.requests()[0].form_fields(),
            (std::map<std::string, std::string>{
                {"sn", "1000-0000-abcd-ef01"}, {"mac", "b8:27:eb:12:34:56"}, {"ip", "192.168.1.50"}}));
  EXPECT_EQ(settings()->self_ip, "192.168.1.50");
  // `http` is a local and dies before the fixture's root, which must not keep a pointer to it.
  root.fake().use_http_client(nullptr);
}

// A failed transfer is only reported and ends with 0, unlike a missing own address, which ends
// with 1. No QR line is printed, as the device is not registered.
TEST_F(CommandLineTest, UnreachablePortalStillEndsWithZero) {
  LinuxHttpClient http;
  root.fake().use_http_client(&http);
  // Nothing listens on port 1.
  root.write("/etc/damvex/installation.json", R"({"portal_url_damvexkern": "http://127.0.0.1:1"})");
  set_args({"-register"});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, 0);
  // Only the start of the message is compared; the error text after it is left open.
  const std::string failure = "Webportal Perlato Registrierung fehlgeschlagen (Status -): network_error: ";
  EXPECT_NE(e.out.find(failure), std::string::npos) << e.out;
  EXPECT_EQ(e.out.find("QR-Code Perlato"), std::string::npos);
  root.fake().use_http_client(nullptr);
}

TEST_F(CommandLineTest, RestoreUseRunsInTheFirstEvaluationOnly) {
  root.write("/var/www/html/backup/repository/backup_2024_01_01-00_00_00_d.zip",
             testing::forge_zip({{.name = "damvex_config_json.dat", .content = R"({"config": {}})"},
                                 {.name = "daten/a.dat", .content = "neu\n"}}));
  set_args({"-restore", "-use", "backup_2024_01_01-00_00_00_d.zip"});
  EXPECT_FALSE(restore_cli_use_completed.load());
  const Evaluation first = evaluate(true);
  // No exit code: after a successful restore the program goes on starting.
  EXPECT_EQ(first.exit_code, std::nullopt);
  EXPECT_EQ(first.out, "Backup vollstaendig wiederhergestellt: backup_2024_01_01-00_00_00_d.zip\n");
  EXPECT_TRUE(restore_cli_use_completed.load());
  // Differs from the "neu" in the backup, so a second restore would show in the file.
  root.write("/var/www/html/daten/a.dat", "seitdem\n");
  // The second evaluation returns at once: the parser never sees "-use", and nothing is restored again.
  const Evaluation second = evaluate(false);
  EXPECT_EQ(second.exit_code, std::nullopt);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(root.read("/var/www/html/daten/a.dat"), "seitdem\n");
}

TEST_F(CommandLineTest, RestoreFormsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string usage =
      "Aufruf:\n  -restore -list\n  -restore -check <Dateiname.zip>\n"
      "  -restore -use <Dateiname.zip|restore-rollback:ID>\n";
  // Wrong forms end with 2 and the short restore usage on `out`; a refused or missing file ends
  // with 1 and a message on `err` alone. An empty repository is no error.
  const Case cases[] = {
      {{"-restore", "-list"},
       0,
       "Verfuegbare Backups in " + root.path("/var/www/html/backup/repository") + ":\n  (keine ZIP-Backups vorhanden)\n",
       ""},
      {{"-restore", "-list", "extra"}, 2, usage, ""},
      {{"-restore"}, 2, usage, ""},
      {{"-restore", "-use", "a.zip", "b.zip"}, 2, usage, ""},
      {{"-restore", "-check", "../damvex.zip"}, 1, "", "damvex::Error: Exakten Backup-Dateinamen ohne Pfadangabe verwenden\n"},
      {{"-restore", "-use", "backup.tar"}, 1, "", "damvex::Error: Backupdatei muss die Endung .zip besitzen\n"},
      {{"-restore", "-use", "missing.zip"}, 1, "", "damvex::Error: Regulaere Backupdatei nicht gefunden: missing.zip\n"},
  };
  for (const Case& c : cases) {
    set_args(c.args);
    const Evaluation e = evaluate(true);
    EXPECT_EQ(e.exit_code, c.exit_code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, c.err);
  }
}

// The first evaluation already sets the flag and the settings' override but logs nothing about it;
// the notice comes with the second. The journal goes to the process's stdout and not to `out`,
// hence the capture around each run.
TEST_F(CommandLineTest, VerboseForcesTheLogAndTheSecondEvaluationSaysSo) {
  set_args({"-verbose"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(evaluate(true).exit_code, std::nullopt);
  const std::string first_journal = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(verbose_log_flag.load());
  EXPECT_TRUE(settings()->verbose_log_flag_override);
  EXPECT_EQ(root.read("/var/www/html/bootlog.log").find("Verbose-Log"), std::string::npos);
  EXPECT_EQ(first_journal.find("verbose: "), std::string::npos);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(evaluate(false).exit_code, std::nullopt);
  const std::string journal = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(root.read("/var/www/html/bootlog.log")
                .find(": Verbose-Log durch Startparameter -verbose erzwungen; die Config-Einstellung wird ueberstimmt\n"),
            std::string::npos);
  EXPECT_NE(journal.find("verbose: ausführliches Log"), std::string::npos) << journal;
}

TEST_F(CommandLineTest, NormalStartReturnsWithoutOutput) {
  set_args({});
  const Evaluation e = evaluate(true);
  EXPECT_EQ(e.exit_code, std::nullopt);
  EXPECT_EQ(e.out, "");
  EXPECT_FALSE(verbose_log_flag.load());
}

}  // namespace
}  // namespace damvex
