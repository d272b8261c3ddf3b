#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace damvex::testing {

// Debian's interpreter, where the Python test servers' modules (python3-pyftpdlib, python3-aiosmtpd)
// are installed.
inline constexpr const char* python3_program = "/usr/bin/python3";
// util-linux's setpriv: a child started through it with --pdeathsig gets SIGKILL when the test
// process dies without ending it (a death test's child that aborts), so that none outlives its test.
inline constexpr const char* setpriv_program = "/usr/bin/setpriv";

// A local server started by a test fixture (outside the platform: the system's own code never
// starts it). The program prints one line when it is ready (for example its port); the process
// is terminated and reaped when the object goes.
class ServerProcess {
 public:
  // Starts `argv` and waits (real time) up to `ready_timeout_s` for the first line of its
  // standard output; throws when it does not come.
  explicit ServerProcess(const std::vector<std::string>& argv, double ready_timeout_s = 20.0);
  // For a server that prints nothing when it is ready (sshd): waits (real time) until its port on
  // 127.0.0.1 takes a connection; throws when it ends or the time passes first.
  struct ReadyPort {
    int port = 0;
  };
  ServerProcess(const std::vector<std::string>& argv, ReadyPort ready, double ready_timeout_s = 20.0);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& ready_line() const { return ready_line_; }

 private:
  void stop();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string ready_line_;
};

// A port on 127.0.0.1 that was free a moment ago (for servers that cannot take port 0).
int free_loopback_port();

// Runs a program to its end (for tools such as openssl); throws when it fails.
void run_program(const std::vector<std::string>& argv);

struct ProgramOutput {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a program to its end (real time, killed after `timeout_s`) and keeps what it printed.
ProgramOutput capture_program(const std::vector<std::string>& argv, double timeout_s = 20.0);

}  // namespace damvex::testing
