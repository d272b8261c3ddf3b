/*
 * Finds out how the process was started and by whom, and turns that into the user and the text
 * line kept as session facts. detect_run_context collects the evidence from terminals,
 * environment, control group and parent processes and settles on one mode. apply_run_context takes
 * that record, adds whether a screen is connected and passes the result to
 * benutzerkontext_festlegen.
 */
#include "foundation/startup/run_context.hpp"

#include <cstdlib>
#include <vector>

#include "foundation/process/process_table.hpp"
#include "foundation/logs/user_accounts.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// Counts the process itself, so at most eleven parents are looked at.
constexpr int ancestor_entries = 12;

struct Ancestor {
  std::string comm;
  std::string cmdline;
};

// This process and its parents, as far as they can be read; unreadable files are empty text.
std::vector<Ancestor> ancestors() {
  std::vector<Ancestor> chain;
  int pid = platform().processes.own_pid();
  for (int k = 0; k < ancestor_entries; ++k) {
    const std::string entry = std::to_string(pid);
    chain.push_back({trim(read_proc_file(entry, "comm").value_or("")), trim(join_words(proc_cmdline(entry)))});
    // An unreadable parent counts as 0 and ends the chain, as process 1 does; init itself is
    // therefore not added through a parent link. The comparison with pid stops a process that
    // names itself as parent.
    const int parent = proc_parent_pid(entry).value_or(0);
    if (parent <= 1 || parent == pid) {
      break;
    }
    pid = parent;
  }
  return chain;
}

// A user id without an account name is shown as its number, for example "1000".
std::string name_or_number(unsigned uid) { return user_name_of(uid).value_or(std::to_string(uid)); }

}  // namespace

std::string run_context_text(const RunContext& c) {
  const auto flag = [](bool b) { return b ? "True" : "False"; };
  return "RunContext(mode='" + c.mode + "', invoking_user='" + c.invoking_user + "', effective_user='" +
         c.effective_user + "', has_tty=" + flag(c.has_tty) + ", is_ssh=" + flag(c.is_ssh) + ")";
}

std::string get_invoking_user() {
  Processes& processes = platform().processes;
  const std::string sudo_user = env_text("SUDO_USER");
  // SUDO_USER counts only while the process is root; in an ordinary process the variable may
  // merely be inherited. Next comes the account of the real user id, which an elevated effective
  // id does not change, and only then the login variables.
  if (processes.effective_user_id() == 0 && !sudo_user.empty()) {
    return sudo_user;
  }
  if (auto name = user_name_of(processes.real_user_id())) {
    return *name;
  }
  for (const char* variable : {"LOGNAME", "USER"}) {
    const std::string value = env_text(variable);
    if (!value.empty()) {
      return value;
    }
  }
  return "unknown";
}

RunContext detect_run_context() {
  Processes& processes = platform().processes;
  const std::vector<Ancestor> chain = ancestors();
  RunContext context;
  // One terminal is enough, so a start from a console with redirected output still counts as
  // interactive.
  context.has_tty = processes.is_terminal(0) || processes.is_terminal(1);
  // The presence of either variable is enough, even with an empty value.
  context.is_ssh = std::getenv("SSH_CONNECTION") != nullptr || std::getenv("SSH_TTY") != nullptr;
  bool boot_scripts = false;
  const std::string cgroup = read_proc_file("self", "cgroup").value_or("");
  boot_scripts = contains(cgroup, "rc-local.service") || contains(cgroup, "rc.local");
  for (const auto& a : chain) {
    // A parent named sshd reveals the session even when the variables were lost on the way, for
    // example through sudo.
    context.is_ssh = context.is_ssh || contains(a.comm, "sshd") || contains(a.cmdline, "sshd");
    const std::string both = to_lower(a.comm + " " + a.cmdline);
    boot_scripts = boot_scripts || contains(both, "rc.local") || contains(both, "rc-local");
  }
  // With neither a terminal nor SSH nobody can be at the keyboard, so the start is treated as one
  // from the boot scripts.
  boot_scripts = boot_scripts || !(context.has_tty || context.is_ssh);
  // Boot scripts outrank SSH, and SSH outranks the console: a terminal inside an SSH session gives
  // "ssh_manual", but rc.local among the parents gives "rc_local_auto" even then.
  context.mode = boot_scripts ? "rc_local_auto" : context.is_ssh ? "ssh_manual" : "console_manual";
  context.invoking_user = get_invoking_user();
  context.effective_user = name_or_number(processes.effective_user_id());
  return context;
}

// The user stays "root" unless the mode is one of the two interactive ones; a mode outside the
// three keeps "root" and puts the whole record into the line.
void apply_run_context(const RunContext& context, bool screen_connected) {
  const bool is_root = platform().processes.effective_user_id() == 0;
  std::string user = "root";
  std::string line;
  if (context.mode == "ssh_manual") {
    user = context.invoking_user;
    line = "Benutzerkontext:    " + user + " (interaktive SSH-Session)";
  } else if (context.mode == "console_manual") {
    user = context.invoking_user;
    line = "Benutzerkontext:    " + user + " (interaktive lokale Session)";
  } else if (context.mode == "rc_local_auto") {
    line = "Benutzerkontext:     root (headless operation)";
  } else {
    line = "Benutzerkontext:     " + run_context_text(context);
  }
  line += screen_connected ? " [lokaler Bildschirm erkannt]" : " [Headlessbetrieb ohne Bildschirm]";
  benutzerkontext_festlegen(is_root, user, line);
}

}  // namespace damvex
