// The support worker as a process of its own: started for real by the Linux facility as the
// simulator's worker mode over a test's root, and started by the whole program in the simulator
// on the web command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/device/version.hpp"
#include "foundation/text/json_writer.hpp"
#include "maintenance/support_request.hpp"
#include "platform/linux/linux_processes.hpp"
#include "support/mime_reader.hpp"
#include "support/temp_root.hpp"
#include "support/zip_inspect.hpp"

namespace damvex::testing {
namespace {

// The first test pastes this unescaped into a JSON string, so it must hold no quote and no
// backslash. It must also differ from all other text under the root, because files_holding takes
// every occurrence for the password itself.
constexpr const char* secret = "Zq8!vR3#pL6$wN1%tY4&uB7x";
// The simulated device's installation file (tools/sim).
constexpr const char* sim_support_password = "sim-Support-Passwort-024";

// Both tests send this request: one writes it as the worker's data file, the other passes it as
// the argument of the support_request action. The id in it is not the one the log lines show; the
// second test looks for request_id=sim-1, not m-1.
nlohmann::ordered_json support_payload(bool attach_config) {
  nlohmann::ordered_json r;
  r["id"] = "m-1";
  r["name"] = "Eva Muster";
  r["email"] = "eva@example.invalid";
  r["phone"] = "0123";
  r["sender"] = "web";
  r["message"] = "Tank &amp; Pumpe";
  r["recipient"] = "support";
  r["seriennummer"] = "0000";
  r["attach_config"] = attach_config;
  r["attach_tailscale_link"] = true;
  return r;
}

// Every regular file below `dir` whose content holds `text`, by its path below `dir`.
std::vector<std::string> files_holding(const std::string& dir, const std::string& text) {
  // Directory iteration has no fixed order, so a caller expecting more than one path would have to
  // sort the result before comparing.
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, hence the second condition: without it a link to a file would
    // be reported as another holder of the text.
    if (!e.is_regular_file() || e.is_symlink()) {
      continue;
    }
    // Cutting only the root's length keeps the leading slash: below /tmp/x, the file /tmp/x/etc/a
    // becomes /etc/a, the form TempRoot's own paths have. This needs a `dir` without a trailing
    // slash.
    const std::string device_path = e.path().string().substr(dir.size());
    std::ifstream in(e.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) {
      found.push_back(device_path);
    }
  }
  return found;
}

TEST(SupportWorkerProcess, TheLinuxFacilityStartsTheWorkerWhichReadsItsContextAndQueuesTheMail) {
  TempRoot root;
  // The recipient stands only here, while the request merely says "support"; the To line checked
  // below therefore proves that the worker read this file.
  root.write("/etc/damvex/installation.json",
             std::string("{\"support_email_empfaenger\":\"help@maker.invalid\",\"passwort_supportfile\":\"") + secret +
                 "\"}");
  ::chmod(root.path("/etc/damvex/installation.json").c_str(), 0600);
  root.write("/var/www/html/damvex_config.dat", "einstellungen");
  root.write("/var/www/html/damvex_support_data.json", json_text(support_payload(true), {.indent = std::nullopt}));

  // The context reaches the worker as text on its standard input, not through arguments or
  // variables. It has to be complete before support_context_text turns it into stdin_data.
  SupportContext context;
  context.version = version;
  context.usercontext = "pi";
  context.verbose = true;
  context.sn_hex_formatiert = "1000-0000-ABCD-0123";
  context.email_sender = "geraet@example.invalid";
  context.geraetename_html = "Keller";
  context.tailscale_ipv4 = "100.64.0.7";
  SpawnSpec spec;
  spec.path = DAMVEX_SIM_PATH;
  spec.argv = {"damvex-supportrequest"};
  // DAMVEX_WORKER selects the worker mode of the simulator binary, and DAMVEX_SIM_ROOT points it
  // at this test's root.
  spec.env = {"DAMVEX_WORKER=supportrequest", "DAMVEX_SIM_ROOT=" + root.dir(), "PATH=/usr/bin:/bin"};
  // A sanitizer build keeps its options in the child as well. getenv gives null for a variable
  // that is not set, and such a variable is left out instead of being passed on empty.
  for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(sanitizer)) {
      spec.env.push_back(std::string(sanitizer) + "=" + value);
    }
  }
  spec.stdin_data = support_context_text(context);
  LinuxProcesses real;
  const SpawnOutcome started = real.spawn(spec);
  ASSERT_FALSE(started.failure) << *started.failure;
  // Waiting also orders the test: the files below are looked at only after the worker has exited,
  // so no check races its writing.
  EXPECT_EQ(real.wait_spawned(started.pid), 0);
  EXPECT_EQ(real.wait_spawned(started.pid), std::nullopt);  // reaped once

  // Comparing the whole list demands exactly one mail under exactly this name, which the next line
  // then reads.
  ASSERT_EQ(root.queued_mails(), std::vector<std::string>{"email.0001"});
  const std::string mail = root.read("/var/www/html/email.0001");
  EXPECT_NE(mail.find("To: help@maker.invalid\n"), std::string::npos);
  EXPECT_NE(mail.find("filename=\"damvex_support.zip\""), std::string::npos);
  EXPECT_EQ(parse_json(root.read("/var/www/html/damvex_support_status.json"))["state"], "queued_for_mail");
  EXPECT_NE(root.read("/var/www/html/verbose.log").find("[Support Request] : Mail {/var/www/html/email.0001}"),
            std::string::npos)
      << root.read("/var/www/html/verbose.log");
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support.zip"));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support_data.json"));
  // The password went through no argument, no variable and no file but the installation file.
  EXPECT_EQ(files_holding(root.dir(), secret), std::vector<std::string>{"/etc/damvex/installation.json"});
}

// A file whose name libzip refuses (a control byte) once stopped the archive and with it the mail:
// the mail is queued, and its archive opens with the installation's password and lacks only that file.
TEST(SupportWorkerProcess, TheSimulatedDeviceHandsTheWebCommandToAWorkerThatQueuesTheMail) {
  TempRoot root;
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, \x01b would be the single byte 0x1b and the name would lose its b.
  root.write("/var/www/html/a\x01" "b.txt", "steuer");
  root.write("/var/www/html/a.txt", "daneben");
  // The action falls at 09:16:20, inside the two simulated minutes. What follows the bare "--"
  // goes to the program itself; -verbose makes it write the log read below.
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", "2", "--action",
                             "09:16:20 support_request " + json_text(support_payload(true), {.indent = std::nullopt}),
                             // A mail account whose server does not answer keeps the mail in the queue.
                             "--setting", "email_empfaenger=owner@example.invalid", "--setting",
                             "email_sender=geraet@example.invalid", "--setting", "email_smtp_server=smtp.example.org",
                             "--setting", "email_sender_user=u", "--setting", "email_sender_password=p", "--",
                             "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Two separate events: "spawn " shows that a worker was started, "spawn end 0" that it ended
  // with code zero. A worker that failed would leave the first without the second.
  ASSERT_TRUE(run.has("spawn ")) << run.out;
  EXPECT_TRUE(run.has("spawn end 0")) << run.out;

  const nlohmann::ordered_json progress = parse_json(root.read("/var/www/html/damvex_support_status.json"));
  EXPECT_EQ(progress["state"], "queued_for_mail") << progress.dump();
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support.zip"));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support_data.json"));
  // No temporary file may remain from building the archive. is_empty throws for a missing path, so
  // the folder itself has to exist after the run.
  EXPECT_TRUE(std::filesystem::is_empty(root.path("/var/tmp")));
  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("Supportanfrage an separaten Prozess uebergeben request_id=sim-1"), std::string::npos) << log;
  EXPECT_NE(log.find("} in Warteschlange abgelegt"), std::string::npos) << log;
  EXPECT_NE(log.find("erfolgreich beendet request_id=sim-1"), std::string::npos) << log;
  EXPECT_NE(log.find("a\x01" "b.txt nicht archiviert: Name mit Steuerzeichen"), std::string::npos) << log;

  // Beside the device's own mails.
  std::string attached;
  // The name and number of the support mail are not fixed here, so all queued mails are searched
  // for the part whose Content-Disposition names the archive.
  for (const std::string& queued : root.queued_mails()) {
    for (const MimePart& part : parse_mime(root.read("/var/www/html/" + queued)).parts) {
      if (part.header("Content-Disposition").find("damvex_support.zip") != std::string::npos) {
        attached = part.content;
      }
    }
  }
  ASSERT_FALSE(attached.empty()) << ::testing::PrintToString(root.queued_mails());
  // open_support_archive works on paths, so the attachment is first written back below the root,
  // after the checks on what the run left behind.
  root.write("/home/pi/anhang.zip", attached);
  const OpenedSupportArchive archive =
      open_support_archive(root.path("/home/pi/anhang.zip"), sim_support_password, root.path("/home/pi/innen.zip"));
  EXPECT_TRUE(archive.encrypted);
  // A superset, because the archive holds further members of the device. a.txt, the neighbour of
  // the refused file, shows that the archive went on past the bad name.
  EXPECT_THAT(archive.members, ::testing::IsSupersetOf({"a.txt", "damvex_config_json.dat"}));
  EXPECT_THAT(archive.members, ::testing::Not(::testing::Contains("a\x01" "b.txt")));
}

}  // namespace
}  // namespace damvex::testing
