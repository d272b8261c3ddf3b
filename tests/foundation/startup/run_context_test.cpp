/*
 * Checks how a start is classified as SSH, rc.local or local console, which user is named as the
 * caller, and what is then published in the shared user-context values. Each table row builds its
 * own fake root with accounts, a process chain, terminals and user ids, and sets the environment.
 * Detection must run after all of that, because it reads the surroundings at the moment of the
 * call. Applying the result is a separate step that overwrites process-wide values, so the tests
 * reset or set them each time.
 */
#include "foundation/startup/run_context.hpp"
#include "foundation/text/session_facts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_proc.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::TempRoot;

// The test runner may itself run over SSH or under sudo, and inherited values would then change
// the detected mode or user. Each row starts from here and sets just the variables it names.
void clear_environment() {
  for (const char* v : {"SSH_CONNECTION", "SSH_TTY", "SUDO_USER", "LOGNAME", "USER"}) {
    ::unsetenv(v);
  }
}

// The comment line among the accounts must be passed over for the users after it to be found. Uid
// 2000, used further down, has no row on purpose.
void write_accounts(const TempRoot& root) {
  root.write("/etc/passwd",
             "root:x:0:0:root:/root:/bin/bash\n"
             "# local users\n"
             "pi:x:1000:1000:,,,:/home/pi:/bin/bash\n"
             "anna:x:1001:1001::/home/anna:/bin/bash\n");
}

TEST(RunContext, ModeUserAndContextLine) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<testing::FakeProcess> chain;  // from this process up
    std::string cgroup = "0::/user.slice/user-1000.slice/session-3.scope\n";
    std::vector<int> terminals;
    unsigned euid = 0;
    unsigned ruid = 0;
    std::string mode;
    std::string user;
    std::string line;  // without the screen suffix
  };
  // This chain ends at a login shell with no sshd above it, so a row using it can be recognised as
  // SSH through the environment only.
  const std::vector<testing::FakeProcess> login = {
      {.pid = 4242, .ppid = 4100, .argv = {"/home/pi/damvexkern.sh"}},
      {.pid = 4100, .ppid = 4000, .argv = {"sudo", "/home/pi/damvexkern.sh"}},
      {.pid = 4000, .ppid = 1, .argv = {"-bash"}, .comm = "bash"},
  };
  const std::vector<testing::FakeProcess> over_sshd = {
      {.pid = 4242, .ppid = 4000, .argv = {"/home/pi/damvexkern.sh"}},
      {.pid = 4000, .ppid = 3000, .argv = {"-bash"}, .comm = "bash"},
      {.pid = 3000, .ppid = 1, .argv = {"sshd: anna@pts/0"}, .comm = "sshd"},
  };
  // These processes keep the default session cgroup, so rc.local is visible solely in the
  // arguments of pid 700.
  const std::vector<testing::FakeProcess> from_rc_local = {
      {.pid = 4242, .ppid = 700, .argv = {"/home/pi/damvexkern.sh"}},
      {.pid = 700, .ppid = 1, .argv = {"/bin/sh", "-e", "/etc/rc.local", "start"}, .comm = "sh"},
  };
  // The rows also fix the precedence. An rc.local cgroup wins over a terminal and over SUDO_USER,
  // so the user is root there and not pi, while the same chain, caller and terminal in a session
  // cgroup give a console session.
  const std::vector<Case> cases = {
      {.name = "SSH by the environment, re-executed through sudo",
       .env = {{"SSH_CONNECTION", "192.168.1.20 50000 192.168.1.30 22"}, {"SUDO_USER", "pi"}}, .chain = login,
       .terminals = {0, 1}, .mode = "ssh_manual", .user = "pi",
       .line = "Benutzerkontext:    pi (interaktive SSH-Session)"},
      {.name = "SSH by an sshd ancestor, not root", .chain = over_sshd, .terminals = {1}, .euid = 1001, .ruid = 1001,
       .mode = "ssh_manual", .user = "anna", .line = "Benutzerkontext:    anna (interaktive SSH-Session)"},
      {.name = "rc.local in the cgroup, even with a terminal", .env = {{"SUDO_USER", "pi"}}, .chain = login,
       .cgroup = "0::/system.slice/rc-local.service\n", .terminals = {0}, .mode = "rc_local_auto", .user = "root",
       .line = "Benutzerkontext:     root (headless operation)"},
      {.name = "rc.local as an ancestor", .chain = from_rc_local, .terminals = {0, 1}, .mode = "rc_local_auto",
       .user = "root", .line = "Benutzerkontext:     root (headless operation)"},
      {.name = "no terminal and no SSH", .chain = login, .cgroup = "0::/system.slice/damvex.service\n",
       .mode = "rc_local_auto", .user = "root", .line = "Benutzerkontext:     root (headless operation)"},
      {.name = "a local console", .env = {{"SUDO_USER", "pi"}}, .chain = login, .terminals = {0},
       .mode = "console_manual", .user = "pi", .line = "Benutzerkontext:    pi (interaktive lokale Session)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_environment();
    TempRoot root;
    write_accounts(root);
    testing::make_self(root, 4242);
    // Copied by value because the row's cgroup is written into every process of the chain before
    // it goes to the fake /proc.
    for (auto p : c.chain) {
      p.cgroup = c.cgroup;
      testing::write_fake_process(root, p);
    }
    for (const int fd : c.terminals) {
      root.runner().set_terminal(fd);
    }
    root.runner().set_user_ids(c.euid, c.ruid);
    for (const auto& [name, value] : c.env) {
      ::setenv(name, value, 1);
    }

    const RunContext context = detect_run_context();
    EXPECT_EQ(context.mode, c.mode);
    // One terminal on either descriptor 0 or 1 is enough: the console row has only 0 and the sshd
    // row only 1.
    EXPECT_EQ(context.has_tty, !c.terminals.empty());
    EXPECT_EQ(context.effective_user, c.euid == 0 ? "root" : c.user);
    for (const bool screen : {true, false}) {
      // Both values are put back before each pass so that leftovers from the previous one cannot
      // satisfy the checks; with euid 0, for example, the flag has to change from false to true.
      usercontext.set("pi");
      usercontext_is_root = false;
      apply_run_context(context, screen);
      EXPECT_EQ(usercontext.get(), c.user);
      EXPECT_EQ(usercontext_is_root.load(), c.euid == 0);
      EXPECT_EQ(usercontext_verbose.get(),
                c.line + (screen ? " [lokaler Bildschirm erkannt]" : " [Headlessbetrieb ohne Bildschirm]"));
    }
  }
}

TEST(RunContext, ModeOutsideTheThreeWritesTheWholeRecord) {
  TempRoot root;
  // "rc_local" is not one of the known modes; the known one is "rc_local_auto". The user falls
  // back to the effective one, root, and the line shows the whole record with True and False
  // spelled with capitals.
  apply_run_context({"rc_local", "pi", "root", true, false}, false);
  EXPECT_EQ(usercontext.get(), "root");
  EXPECT_EQ(usercontext_verbose.get(),
            "Benutzerkontext:     RunContext(mode='rc_local', invoking_user='pi', effective_user='root', has_tty=True, "
            "is_ssh=False) [Headlessbetrieb ohne Bildschirm]");
}

TEST(RunContext, InvokingUser) {
  struct Case {
    std::string name;
    unsigned euid;
    unsigned ruid;
    std::vector<std::pair<const char*, const char*>> env;
    std::string user;
  };
  // The rows go down the order of sources: SUDO_USER if the process is root and the value is not
  // empty, then the account name of the real uid, then LOGNAME, then USER, then "unknown". An
  // empty LOGNAME is skipped like an unset one, which gives "other" in the fifth row.
  const std::vector<Case> cases = {
      {"sudo caller when root", 0, 0, {{"SUDO_USER", "pi"}, {"LOGNAME", "root"}}, "pi"},
      {"empty sudo caller", 0, 0, {{"SUDO_USER", ""}}, "root"},
      {"sudo caller ignored when not root", 1001, 1001, {{"SUDO_USER", "pi"}}, "anna"},
      {"unknown real user: LOGNAME", 0, 2000, {{"LOGNAME", "gast"}, {"USER", "other"}}, "gast"},
      {"then USER", 0, 2000, {{"LOGNAME", ""}, {"USER", "other"}}, "other"},
      {"else unknown", 0, 2000, {}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_environment();
    TempRoot root;
    write_accounts(root);
    root.runner().set_user_ids(c.euid, c.ruid);
    for (const auto& [name, value] : c.env) {
      ::setenv(name, value, 1);
    }
    EXPECT_EQ(get_invoking_user(), c.user);
  }
}

}  // namespace
}  // namespace damvex
