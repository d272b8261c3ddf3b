/*
 * Starts the simulator as a child process, waits for it and turns its exit, its two output streams
 * and its trace file into one result for a test. The trace is kept as raw lines of a time stamp, a
 * blank and an event; the lookups split a line when they search by the beginning of its event.
 * Output and trace lie in files beside the root, named after it, so two runs on the same root must
 * follow one another.
 */
#include "e2e/sim_child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace damvex::testing {

namespace {

// A file that cannot be opened gives an empty text, so a child that wrote no trace yields a run
// without events.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string trace_event(const std::string& line) {
  const std::size_t blank = line.find(' ');
  return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

double trace_time(const std::string& line) { return std::stod(line.substr(2, line.find(' ') - 2)); }

// The hour sits 7 and the minute 10 characters after the start of the match: 09:18 gives 18, 10:05
// gives 65.
int minute_after_nine(const std::string& line) {
  const std::size_t at = line.find("minute ");
  return std::stoi(line.substr(at + 10, 2)) + 60 * (std::stoi(line.substr(at + 7, 2)) - 9);
}

std::vector<std::string> SimRun::events(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& line : trace) {
    if (trace_event(line).rfind(prefix, 0) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

std::optional<double> SimRun::first(const std::string& prefix) const {
  for (const std::string& line : trace) {
    if (trace_event(line).rfind(prefix, 0) == 0) {
      return trace_time(line);
    }
  }
  return std::nullopt;
}

SimRun run_simulator(const std::string& root, const std::vector<std::string>& options,
                     const std::vector<std::string>& wrapper) {
  const std::string trace_path = root + ".trace";
  const std::string out_path = root + ".out";
  const std::string err_path = root + ".err";
  std::vector<std::string> words = wrapper;
  words.insert(words.end(), {DAMVEX_SIM_PATH, "--root", root, "--trace", trace_path});
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // argv points into the strings of words, which must not change or move until the spawn.
  for (std::string& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files, not pipes: the parent reads nothing until the child has ended, and a full pipe would
  // block the child.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  SimRun run;
  // argv[0] is taken as a path with no search in PATH, so a wrapper has to begin with the path of
  // its program.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.out = "posix_spawn failed";
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // An exit code of 1 stays 1; an end by signal 9 becomes -9.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.out = read_all(out_path);
  run.err = read_all(err_path);
  std::istringstream lines(read_all(trace_path));
  for (std::string line; std::getline(lines, line);) {
    run.trace.push_back(line);
  }
  EXPECT_EQ(run.err.find("[event time]"), std::string::npos) << run.err;
  ::unlink(trace_path.c_str());
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return run;
}

std::vector<std::string> event_run(std::vector<std::string> more) {
  std::vector<std::string> options{"--start", "2026-06-10 09:14:50"};
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

std::vector<std::string> with_mail_account(std::vector<std::string> options) {
  for (const char* entry : {"email_empfaenger=owner@example.org", "email_sender=device@example.org",
                            "email_smtp_server=smtp.example.org", "email_sender_user=device",
                            "email_sender_password=geheim1"}) {
    options.push_back("--setting");
    options.push_back(entry);
  }
  return options;
}

}  // namespace damvex::testing
