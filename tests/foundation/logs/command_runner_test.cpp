/*
 * Runs commands through run_cmd in two settings: RealRunnerTest starts real programs in a
 * temporary folder, while ScriptedRunnerTest gets prepared replies, recorded calls and a fake
 * clock. Both expect the same results: 124 with a text for a time-out, 125 when the program cannot
 * be started, otherwise the exit status with trimmed output. The root flag and the environment
 * belong to the whole process, so tests set the values they depend on before the call.
 */
#include "foundation/logs/command_runner.hpp"
#include "foundation/text/session_facts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

namespace fs = std::filesystem;

// Real programs on the Linux platform, as root, so that no `sudo -n` comes in front.
class RealRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_platform(&linux_platform());
    usercontext_is_root = true;
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array.
    char templ[] = "/tmp/damvex-run-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An executable shell script that prints its environment.
  std::string env_printer(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream closes at the end of this statement, so the script is complete before it
    // gets its execute bit and is run.
    std::ofstream(path) << "#!/bin/sh\nenv\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
};

// Searches the command lines of the running processes. Entries of /proc that are no process have
// no cmdline file and give an empty text.
bool some_process_runs(const std::string& needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline;
    try {
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its entry was read
    }
    for (auto& c : cmdline) {
      // The kernel separates arguments with null bytes; as spaces they let a needle such as "sleep
      // 31.4159" span two arguments.
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(RealRunnerTest, MissingProgramIsARunnerFailure) {
  CommandResult r = run_cmd({"damvex-no-such-program-x"});
  EXPECT_EQ(r.rc, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("EXCEPTION: ", 0), 0U) << r.err;

  r = run_cmd({dir_ + "/not-there"});
  EXPECT_EQ(r.rc, 125);
  EXPECT_EQ(r.err.rfind("EXCEPTION: ", 0), 0U) << r.err;
}

TEST_F(RealRunnerTest, TimeOutKillsTheWholeProcessGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The shell starts children of its own, so ending the shell alone would leave the sleep running.
  // The odd duration keeps the search below from hitting some other sleep.
  CommandResult r = run_cmd({"sh", "-c", "sleep 31.4159 | cat"}, {.timeout_s = 1});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r, (CommandResult{"", "TIMEOUT after 1s", 124}));
  // Far below the child's own 31 s, so the bound holds on a machine loaded many times over.
  EXPECT_LT(took, 15.0);
  EXPECT_GE(took, 0.9);
  EXPECT_FALSE(some_process_runs("sleep 31.4159"));
}

TEST_F(RealRunnerTest, ADetachedCommandOutlivesTheCallInASessionOfItsOwn) {
  const std::string out = dir_ + "/session";
  const std::string gate = dir_ + "/gate";
  // The command goes on only once the call has returned, so the call cannot have waited for it,
  // however slow the machine.
  CommandResult r = run_cmd({"sh", "-c",
                             "while [ ! -e " + gate + " ]; do sleep 0.05; done; echo started >&2; "
                             "cut -d' ' -f6 /proc/self/stat > " + out + ".tmp; mv " + out + ".tmp " + out},
                            {.detached = true});
  EXPECT_EQ(r, (CommandResult{"", "", 0}));
  EXPECT_FALSE(fs::exists(out));
  std::ofstream(gate).put('1');
  // At most 6000 waits of 10 ms, about a minute. The command writes under another name and renames
  // at the end, so once the file is seen its content is whole.
  for (int i = 0; i < 6000 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string session;
  std::ifstream(out) >> session;
  ASSERT_FALSE(session.empty());
  // Field 6 of /proc/self/stat is the session id, which cut inherits from the command that started
  // it.
  EXPECT_NE(std::stol(session), static_cast<long>(::getsid(0)));

  r = run_cmd({dir_ + "/not-there"}, {.detached = true});
  EXPECT_EQ(r.rc, 125);
  EXPECT_EQ(r.err.rfind("EXCEPTION: ", 0), 0U) << r.err;
}

TEST_F(RealRunnerTest, TimeOutTextKeepsTheCallersValue) {
  CommandResult r = run_cmd({"sleep", "5"}, {.timeout_s = 0.25});
  EXPECT_EQ(r.err, "TIMEOUT after 0.25s");
}

TEST_F(RealRunnerTest, LargeOutputAndInputPassWhole) {
  // One MiB is more than a pipe holds by default, so cat stalls on its output unless the runner
  // reads while it is still writing the input.
  const std::string megabyte(1 << 20, 'x');
  CommandResult r = run_cmd({"cat"}, {.timeout_s = 20, .stdin_text = megabyte});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.size(), megabyte.size());
  EXPECT_EQ(r.out, megabyte);
}

TEST_F(RealRunnerTest, OutputsAreTrimmedAndExitStatusKept) {
  CommandResult r = run_cmd({"sh", "-c", "printf '  eins\\n'; printf ' zwei \\n' >&2; exit 3"});
  EXPECT_EQ(r, (CommandResult{"eins", "zwei", 3}));
}

TEST_F(RealRunnerTest, InvalidUtf8BytesAreDropped) {
  // \377 is a byte that UTF-8 never uses and is dropped; \303\244 is a valid pair and stays.
  CommandResult r = run_cmd({"printf", "a\\377b\\303\\244"});
  EXPECT_EQ(r.out, "ab\xc3\xa4");
}

TEST_F(RealRunnerTest, ParsedToolsRunInTheCLocaleEvenWhenNotAskedToClean) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // A translated rfkill answers "ja" where its reader looks for "yes".
  for (const char* tool : {"iw", "rfkill", "bluetoothctl"}) {
    SCOPED_TRACE(tool);
    CommandResult r = run_cmd({env_printer(tool)}, {.clean_env = false});
    EXPECT_NE(r.out.find("LC_ALL=C\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LANG=C\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("de_DE"), std::string::npos);
  }
}

TEST_F(RealRunnerTest, LoaderVariablesNeverReachASystemTool) {
  ::setenv("LD_PRELOAD", "", 1);
  ::setenv("LD_LIBRARY_PATH", "/opt/elsewhere", 1);
  CommandResult tool = run_cmd({env_printer("ping")});
  EXPECT_EQ(tool.out.find("LD_PRELOAD"), std::string::npos);
  EXPECT_EQ(tool.out.find("LD_LIBRARY_PATH"), std::string::npos);

  // The same script under another name keeps the variable, so the program's name decides;
  // clean_env removes it for such a program too.
  CommandResult other = run_cmd({env_printer("other")});
  EXPECT_NE(other.out.find("LD_LIBRARY_PATH=/opt/elsewhere"), std::string::npos);
  CommandResult cleaned = run_cmd({env_printer("other2")}, {.clean_env = true});
  EXPECT_EQ(cleaned.out.find("LD_LIBRARY_PATH"), std::string::npos);

  drop_bundler_env_for_children();
  EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(std::getenv("LD_LIBRARY_PATH"), nullptr);
}

class ScriptedRunnerTest : public testing::RootTest {};

TEST_F(ScriptedRunnerTest, WithoutRootCommandsGoThroughSudo) {
  usercontext_is_root = false;
  root.runner().on("chown", {});
  run_cmd({"chown", "pi", "x"});
  auto calls = root.runner().calls();
  ASSERT_EQ(calls.size(), 1U);
  // Both sudo and the program are given by full path, although the caller named only chown.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/sudo", "-n", "/usr/bin/chown", "pi", "x"}));
}

TEST_F(ScriptedRunnerTest, AsRootNoSudo) {
  usercontext_is_root = true;
  root.runner().on("hostnamectl", {.out = "geraet1\n"});
  CommandResult r = run_cmd({"hostnamectl", "--static"});
  EXPECT_EQ(r, (CommandResult{"geraet1", "", 0}));
  EXPECT_EQ(root.runner().calls()[0].argv, (std::vector<std::string>{"/usr/bin/hostnamectl", "--static"}));
}

TEST_F(ScriptedRunnerTest, ProgramNotInstalledStartsNothing) {
  root.runner().set_missing("tailscale");
  CommandResult r = run_cmd({"tailscale", "ip"});
  EXPECT_EQ(r.rc, 125);
  // The program is found missing before any start is recorded, yet the code is the same 125 as for
  // a failed start.
  EXPECT_TRUE(root.runner().calls().empty());
}

TEST_F(ScriptedRunnerTest, ADetachedCallIsRecordedAndNotWaitedFor) {
  usercontext_is_root = true;
  // None of this reply may reach the caller: a detached call returns empty texts and 0, and the
  // clock does not move by the 30 s.
  root.runner().on("bash", {.out = "x", .rc = 3, .takes_s = 30});
  const double before = root.clock().monotonic();
  EXPECT_EQ(run_cmd({"/bin/bash", "-c", "sleep 5"}, {.detached = true}), (CommandResult{"", "", 0}));
  EXPECT_EQ(root.clock().monotonic(), before);
  ASSERT_EQ(root.runner().calls().size(), 1U);
  EXPECT_TRUE(root.runner().calls()[0].detached);

  // The newer reply for bash takes the place of the first; a failed start is reported even when
  // detached.
  root.runner().on("bash", {.start_failure = "kaputt"});
  EXPECT_EQ(run_cmd({"/bin/bash"}, {.detached = true}).rc, 125);
}

TEST_F(ScriptedRunnerTest, ScriptedDurationBeyondTheTimeOutIsATimeOut) {
  usercontext_is_root = true;
  root.runner().on("nmcli", {.out = "x", .takes_s = 30});
  const double before = root.clock().monotonic();
  CommandResult r = run_cmd({"nmcli", "dev"}, {.timeout_s = 5});
  EXPECT_EQ(r, (CommandResult{"", "TIMEOUT after 5s", 124}));
  // The clock moves by the 5 s limit, not by the scripted 30 s.
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - before, 5.0);
}

TEST(ShellWords, SplitLikeAPosixShell) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // An empty pair of quotes is one empty word, while an empty text has no words. A backslash keeps
  // a quote or dollar sign literal inside double quotes, and outside them it joins the blank to
  // the word.
  const Case cases[] = {
      {"systemctl restart polkit", {"systemctl", "restart", "polkit"}},
      {"  a   b ", {"a", "b"}},
      {"sh -c 'sleep 5; shutdown -h 0'", {"sh", "-c", "sleep 5; shutdown -h 0"}},
      {R"(echo "a \"b\" \$c" d\ e)", {"echo", "a \"b\" $c", "d e"}},
      {"''", {""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_shell_words(c.text), c.words) << c.text;
  }
}

}  // namespace
}  // namespace damvex

namespace damvex {
namespace {

TEST_F(ScriptedRunnerTest, ARuleKeepsItsOwnStateFromCallToCall) {
  usercontext_is_root = true;
  root.runner().on_call([n = 0](const FakeProcesses::Call& c) mutable -> std::optional<FakeProcesses::Reply> {
    if (c.program() != "ping") return std::nullopt;
    // n lives in the stored rule: 1 and 2 give status 1, 3 gives 0. If each call worked on a fresh
    // copy, n would be 1 every time and the third check would fail.
    return FakeProcesses::Reply{.rc = ++n < 3 ? 1 : 0};
  });
  EXPECT_EQ(run_cmd({"ping", "x"}).rc, 1);
  EXPECT_EQ(run_cmd({"ping", "x"}).rc, 1);
  EXPECT_EQ(run_cmd({"ping", "x"}).rc, 0);
}

}  // namespace
}  // namespace damvex
