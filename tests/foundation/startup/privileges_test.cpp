/*
 * Drives the start-up rights check against a fake root directory and a fake process runner, so no
 * real sudo, polkit or /proc is touched. A fixture lays out accounts, the process's own /proc
 * entry and a matching polkit rule; each test then spoils one part and looks at the recorded execs
 * and calls, the files left behind and the printed text. The functions under test take no root
 * argument, so a TempRoot has to exist before they are called. Ending the process shows up as an
 * exception, which a helper turns into an exit code.
 */
#include "foundation/startup/privileges.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/process/process_table.hpp"
#include "foundation/text/session_facts.hpp"
#include "platform/errors.hpp"
#include "support/fake_proc.hpp"
#include "support/temp_root.hpp"
#include "support/text_count.hpp"

namespace damvex {
namespace {

using testing::TempRoot;
using testing::count_of;

const char* const rule_device_path = "/etc/polkit-1/rules.d/10-nm-wifi-pi.rules";

// The member list is the part that varies: "pi" makes the owner a netdev member, while "anna" or
// an empty list leaves pi outside, because pi's primary gid is 1000 and netdev has 108.
void write_accounts(const TempRoot& root, const std::string& netdev_members) {
  root.write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\npi:x:1000:1000:,,,:/home/pi:/bin/bash\n");
  root.write("/etc/group", "root:x:0:\nnetdev:x:108:" + netdev_members + "\npi:x:1000:\n");
}

// The program as the owner starts it by hand.
void write_own_process(TempRoot& root, const std::vector<std::string>& argv) {
  testing::make_self(root, 4242);
  testing::write_fake_process(root, {.pid = 4242, .ppid = 4000, .argv = argv});
  // create_symlink throws when the name is already taken, so an existing exe link has to go first.
  // The new target is the plain script path, without the fake root's prefix, and that is the path
  // expected in the re-exec arguments.
  std::filesystem::remove(root.path("/proc/4242/exe"));
  std::filesystem::create_symlink("/home/pi/damvexkern.sh", root.path("/proc/4242/exe"));
}

// Gives the exit code when f ends the process and nullopt when f simply returns, so "goes on" and
// "exits with 0" stay distinct. Another exception type is not caught here and fails the test.
template <class F>
std::optional<int> exit_of(F&& f) {
  try {
    f();
  } catch (const ProcessEnded& e) {
    return e.exit_code;
  }
  return std::nullopt;
}

class PrivilegesTest : public testing::RootTest {
 protected:
  // Starts from the state in which nothing needs doing: pi is in netdev and the stored rule equals
  // the generated one. A write, restart or usermod call seen later therefore comes from what the
  // test itself changed.
  void SetUp() override {
    ::unsetenv("DAMVEX_ELEVATED");
    ::umask(022);
    write_accounts(root, "pi");
    write_own_process(root, {"/home/pi/damvexkern.sh", "-verbose"});
    root.write(rule_device_path, polkit_rule_text("pi"));
  }
};

TEST_F(PrivilegesTest, RootOrElevatedMarkerGivesNoReexec) {
  EXPECT_EQ(exit_of([] { ensure_privileges(); }), std::nullopt);
  EXPECT_TRUE(root.runner().execs().empty());

  // From here the user is no longer root, so only the marker set to "1" can hold back the re-exec.
  // The start goes on without root, and the rule step reports that as one warning instead of
  // ending the process.
  root.runner().set_user_ids(1000, 1000);
  ::setenv("DAMVEX_ELEVATED", "1", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(exit_of([] { ensure_privileges(); }), std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(root.runner().execs().empty());
  EXPECT_EQ(count_of(out, "polkit-Regel"), 1U) << out;
  EXPECT_NE(out.find("polkit-Regel konnte nicht vollständig gesetzt werden: ensure_polkit_rule() muss als root laufen."),
            std::string::npos)
      << out;
}

TEST_F(PrivilegesTest, ReexecThroughTheFirstInstalledElevator) {
  struct Case {
    std::vector<std::string> missing;
    std::vector<std::string> argv;
  };
  // Each row removes one more program, which fixes the order sudo, pkexec, su. The first two take
  // the arguments as separate words, whereas su -c takes a single string, so there each word is
  // quoted and joined.
  const Case cases[] = {
      {{}, {"/usr/bin/sudo", "/home/pi/damvexkern.sh", "-verbose"}},
      {{"sudo"}, {"/usr/bin/pkexec", "/home/pi/damvexkern.sh", "-verbose"}},
      {{"sudo", "pkexec"}, {"/usr/bin/su", "-c", "'/home/pi/damvexkern.sh' '-verbose'"}},
  };
  for (const auto& c : cases) {
    // A new root for each row keeps the exec list at one entry and stops programs marked as not
    // installed from carrying over to the next row.
    TempRoot fresh;
    write_accounts(fresh, "pi");
    write_own_process(fresh, {"/home/pi/damvexkern.sh", "-verbose"});
    fresh.runner().set_user_ids(1000, 1000);
    ::setenv("DAMVEX_ELEVATED", "0", 1);
    for (const auto& m : c.missing) {
      fresh.runner().set_missing(m);
    }
    // A re-exec that succeeds appears here as exit code 0, since the fake runner records the call
    // instead of replacing the process.
    EXPECT_EQ(exit_of([] { ensure_privileges(); }), 0);
    const auto execs = fresh.runner().execs();
    ASSERT_EQ(execs.size(), 1U);
    EXPECT_EQ(execs[0].path, c.argv.front());
    EXPECT_EQ(execs[0].argv, c.argv);
    EXPECT_EQ(execs[0].env_value("DAMVEX_ELEVATED"), "1");
    // The marker was "0" beforehand, which does not count as elevated. It must be replaced by "1",
    // not added a second time, or the new process could read the old value and try to elevate
    // again.
    EXPECT_EQ(count_of(join_words(execs[0].env), "DAMVEX_ELEVATED="), 1U);
    EXPECT_EQ(execs[0].env_value("HOME"), std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME"))
                                                               : std::nullopt);
  }
}

TEST_F(PrivilegesTest, SuCommandTextSurvivesBlanksAndQuotes) {
  // The last argument holds a blank, an apostrophe, double quotes and a dollar sign, each of which
  // a shell would treat specially if it stood unquoted.
  const std::vector<std::string> argv = {"/home/pi/damvexkern.sh", "-restore", "-use", "it's a \"backup\" $HOME.zip"};
  write_own_process(root, argv);
  root.runner().set_user_ids(1000, 1000);
  root.runner().set_missing("sudo");
  root.runner().set_missing("pkexec");
  EXPECT_EQ(exit_of([] { ensure_privileges(); }), 0);
  const auto execs = root.runner().execs();
  ASSERT_EQ(execs.size(), 1U);
  ASSERT_EQ(execs[0].argv.size(), 3U);
  // An apostrophe cannot stand inside single quotes, so the quoted word is closed, an escaped
  // apostrophe follows and the quotes open again: it's becomes 'it'\''s. The dollar sign stays
  // literal because it is within single quotes.
  EXPECT_EQ(execs[0].argv[2], "'/home/pi/damvexkern.sh' '-restore' '-use' 'it'\\''s a \"backup\" $HOME.zip'");
  // Splitting the text again must yield the same four words, which proves that the quoting loses
  // nothing.
  EXPECT_EQ(split_shell_words(execs[0].argv[2]), argv);
}

TEST_F(PrivilegesTest, ElevatorAtItsUsualPlaceOutsideTheSearchPath) {
  root.runner().set_user_ids(1000, 1000);
  for (const char* m : {"sudo", "pkexec", "su"}) {
    root.runner().set_missing(m);
  }
  // The lookup by name fails for all three programs, so only this file at a fixed location can be
  // found. The expected exec path therefore carries the fake root's prefix.
  root.write("/bin/su", "");
  EXPECT_EQ(exit_of([] { ensure_privileges(); }), 0);
  ASSERT_EQ(root.runner().execs().size(), 1U);
  EXPECT_EQ(root.runner().execs()[0].path, root.path("/bin/su"));
}

TEST_F(PrivilegesTest, NoWayToRootOrAFailedExecEndsWith1) {
  root.runner().set_user_ids(1000, 1000);
  ::testing::internal::CaptureStdout();
  // sudo is found but cannot be started. That ends with 1 and does not move on to pkexec, as the
  // single recorded exec at the end of the test shows.
  root.runner().fail_exec("Permission denied: /usr/bin/sudo");
  EXPECT_EQ(exit_of([] { ensure_privileges(); }), 1);
  for (const char* m : {"sudo", "pkexec", "su"}) {
    root.runner().set_missing(m);
  }
  EXPECT_EQ(exit_of([] { ensure_privileges(); }), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Permission denied: /usr/bin/sudo"), std::string::npos) << out;
  EXPECT_NE(out.find("Keine Methode zur Rechteerhöhung gefunden (sudo/pkexec/su). Installiere 'sudo' (sudo apt-get "
                     "install sudo) oder starte die Binary als root."),
            std::string::npos)
      << out;
  // The one entry is the failed sudo attempt from the first call; the second call found no program
  // and so added none.
  EXPECT_EQ(root.runner().execs().size(), 1U);
}

TEST_F(PrivilegesTest, UnreadableCommandLineGivesNoReexecWithoutTheArguments) {
  root.runner().set_user_ids(1000, 1000);
  // Without cmdline the original arguments are unknown. A re-exec would drop options such as
  // -restore, so the start ends with 1 instead.
  std::filesystem::remove(root.path("/proc/4242/cmdline"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(exit_of([] { ensure_privileges(); }), 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(root.runner().execs().empty());
}

TEST_F(PrivilegesTest, MissingDbusClientEndsWith1) {
  root.fake().system_bus.set_client_available(false);
  // With both flags false the absent client is not noticed and the call returns; with the defaults
  // the same state ends the process.
  EXPECT_EQ(exit_of([] { ensure_privileges("pi", false, false); }), std::nullopt);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(exit_of([] { ensure_privileges(); }), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("D-Bus"), std::string::npos) << out;
}

TEST_F(PrivilegesTest, EqualRuleCausesNoWriteAndNoRestart) {
  // Whitespace at the end does not count as a difference. The second text must also stay on disk
  // exactly as stored, which shows that the file is not tidied up.
  for (const std::string& stored : {polkit_rule_text("pi"), polkit_rule_text("pi") + "\n\n  \t\n"}) {
    root.write(rule_device_path, stored);
    root.runner().clear_calls();
    EXPECT_FALSE(_ensure_polkit_rule());
    EXPECT_EQ(root.read(rule_device_path), stored);
    EXPECT_TRUE(root.runner().calls().empty());
  }
}

TEST_F(PrivilegesTest, DifferingRuleIsReplacedAndPolkitRestarts) {
  // Removing the whole directory makes the first pass, which stores no rule, also prove that the
  // parent directories are created.
  std::filesystem::remove_all(root.path("/etc/polkit-1"));
  root.runner().on("systemctl", {.rc = 5});  // the restart's result does not matter
  // The second pass overwrites the rule from the first with a foreign text and narrows its mode to
  // 0600, so the 0644 expected below cannot have been inherited from the old file.
  for (const auto& stored : {std::optional<std::string>(), std::optional<std::string>("polkit.addRule(old);\n")}) {
    if (stored) {
      root.write(rule_device_path, *stored);
      ::chmod(root.path(rule_device_path).c_str(), 0600);
    }
    root.runner().clear_calls();
    EXPECT_TRUE(_ensure_polkit_rule());
    EXPECT_EQ(root.read(rule_device_path), polkit_rule_text("pi"));
    struct stat st {};
    ASSERT_EQ(::stat(root.path(rule_device_path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644U);
    // No temporary file may remain beside the rule once the new text is in place.
    EXPECT_FALSE(root.exists(std::string(rule_device_path) + ".tmp"));
    const auto restarts = root.runner().calls_of("systemctl");
    ASSERT_EQ(restarts.size(), 1U);
    EXPECT_EQ(restarts[0].args(), (std::vector<std::string>{"restart", "polkit"}));
    EXPECT_TRUE(root.runner().calls_of("usermod").empty());
  }
}

TEST_F(PrivilegesTest, RuleTextForTheOwner) {
  const std::string text = polkit_rule_text("pi");
  EXPECT_EQ(count_of(text, "\n"), 10U);
  // The closing piece "});" plus newline is four characters long, so finding it at size minus 4
  // means the text ends with it.
  EXPECT_EQ(text.rfind("});\n"), text.size() - 4);
  EXPECT_NE(text.find("  if (subject.user == 'pi' || subject.isInGroup('netdev')) {\n"), std::string::npos);
}

TEST_F(PrivilegesTest, MissingNetdevMembershipIsAdded) {
  // The stored rule still matches, so both the true result and the restart come from the added
  // membership alone.
  write_accounts(root, "anna");
  root.runner().on("usermod", {});
  root.runner().on("systemctl", {});
  EXPECT_TRUE(_ensure_polkit_rule());
  const auto usermod = root.runner().calls_of("usermod");
  ASSERT_EQ(usermod.size(), 1U);
  // The -a matters: usermod -G without it would replace the user's other supplementary groups
  // instead of adding netdev.
  EXPECT_EQ(usermod[0].argv, (std::vector<std::string>{"/usr/bin/usermod", "-aG", "netdev", "pi"}));
  EXPECT_EQ(root.runner().calls_of("systemctl").size(), 1U);
}

TEST_F(PrivilegesTest, PolkitFailureGivesOneWarningAndTheStartGoesOn) {
  struct Case {
    std::string name;
    bool rule_differs;
    bool rename_fails;
    // A reply here also means that pi is left out of netdev, since usermod is needed only then.
    std::optional<FakeProcesses::Reply> usermod;
    std::string warning;
  };
  // Each row breaks a different step: the rename that puts the rule in place, a usermod ending
  // with rc 6, and a usermod taking 60 s against a limit of 30 s.
  const std::vector<Case> cases = {
      {"rule not writable", true, true, std::nullopt,
       "polkit-Regel konnte nicht vollständig gesetzt werden: polkit-Regel konnte nicht geschrieben werden: "},
      {"usermod fails", false, false, FakeProcesses::Reply{.err = "usermod: group 'netdev' does not exist\n", .rc = 6},
       "polkit-Regel konnte nicht vollständig gesetzt werden: Command failed: usermod -aG netdev pi\nrc=6\nusermod: "
       "group 'netdev' does not exist"},
      {"usermod hangs", false, false, FakeProcesses::Reply{.takes_s = 60},
       "polkit-Regel konnte nicht vollständig gesetzt werden: Command timeout after 30s: usermod -aG netdev pi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot fresh;
    write_accounts(fresh, c.usermod ? "" : "pi");
    write_own_process(fresh, {"/home/pi/damvexkern.sh"});
    fresh.write(rule_device_path, c.rule_differs ? "alt\n" : polkit_rule_text("pi"));
    if (c.rename_fails) {
      fresh.fs().fail_rename_to(fresh.path(rule_device_path), EIO);
    }
    if (c.usermod) {
      fresh.runner().on("usermod", *c.usermod);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(exit_of([] { ensure_privileges(); }), std::nullopt);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "polkit-Regel konnte nicht vollständig"), 1U) << out;
    EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    // After a failed step polkit is not restarted.
    EXPECT_TRUE(fresh.runner().calls_of("systemctl").empty());
  }
}

TEST_F(PrivilegesTest, GroupMembership) {
  // svc is in no member list but has 108 as its primary gid, the gid of netdev. The row for bad
  // stops after three fields and so has no gid to compare.
  root.write("/etc/passwd", "pi:x:1000:1000::/home/pi:/bin/bash\nsvc:x:990:108::/:/usr/sbin/nologin\nbad:x:1\n");
  root.write("/etc/group", "netdev:x:108:anna,pi\npi:x:1000:\nvideo:x:44:\n");
  EXPECT_TRUE(_in_group("pi", "netdev"));
  EXPECT_TRUE(_in_group("pi", "pi"));    // primary group, no member list
  EXPECT_TRUE(_in_group("svc", "netdev"));
  EXPECT_FALSE(_in_group("pi", "video"));
  EXPECT_FALSE(_in_group("anna", "netdev"));  // listed, but no such user
  EXPECT_FALSE(_in_group("pi", "bluetooth"));
  EXPECT_FALSE(_in_group("bad", "netdev"));
  // Without the group file even the primary group cannot be resolved by name, and the answer is
  // false, not an exception.
  std::filesystem::remove(root.path("/etc/group"));
  EXPECT_FALSE(_in_group("pi", "pi"));
}

TEST_F(PrivilegesTest, RunStartsTheProgramItselfWithTheProcessEnvironment) {
  // Even with the flag saying "not root", the command must not be put behind sudo, as via_sudo()
  // confirms below.
  usercontext_is_root = false;
  root.runner().on("usermod", {.out = " out \n", .err = "warn\n", .rc = 3});
  // With false as the second argument, rc 3 comes back as an ordinary result, and both output
  // texts keep their blanks and newlines.
  const CommandResult r = _run({"usermod", "-aG", "netdev", "pi"}, false, 5);
  EXPECT_EQ(r, (CommandResult{" out \n", "warn\n", 3}));
  const auto calls = root.runner().calls_of("usermod");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_FALSE(calls[0].via_sudo());
  EXPECT_EQ(calls[0].timeout_s, 5.0);
  EXPECT_EQ(calls[0].env, process_environment());
  // A program that cannot be found has no exit code to return, so this case throws.
  root.runner().set_missing("usermod");
  EXPECT_THROW(_run({"usermod"}), Error);
}

}  // namespace
}  // namespace damvex
