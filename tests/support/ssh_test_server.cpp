/*
 * Sets up an SFTP-only sshd with its own keys, agent and configuration in one temporary directory.
 * The constructor makes the keys, loads the user key into the agent, points SSH_AUTH_SOCK at it
 * and starts sshd last. That variable belongs to the whole process, so with two of these objects
 * at once clients would find only the later one's agent.
 */
#include "support/ssh_test_server.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace damvex::testing {

namespace {

constexpr const char* sshd = "/usr/sbin/sshd";
constexpr const char* ssh_keygen = "/usr/bin/ssh-keygen";
constexpr const char* ssh_agent = "/usr/bin/ssh-agent";
constexpr const char* ssh_add = "/usr/bin/ssh-add";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "ssh-ed25519 AAAA..." of a public key file, without its comment.
std::string key_of(const std::string& pub_file) {
  // The stream splits at white space, so the first two words are the key type and the key, and
  // whatever follows is dropped.
  std::istringstream in(read_text(pub_file));
  std::string type;
  std::string key;
  in >> type >> key;
  return type + " " + key;
}

// ssh-keygen writes the private key to `path` and the public one to `path` with .pub added.
void make_key(const std::string& path) { run_program({ssh_keygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path}); }

}  // namespace

// Names the first program that is missing or not executable; a test can ask before it constructs
// the server.
std::optional<std::string> SshTestServer::unavailable() {
  for (const char* program : {sshd, ssh_keygen, ssh_agent, ssh_add}) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + " missing (package openssh-server / openssh-client, scripts/install-deps)";
    }
  }
  return std::nullopt;
}

SshTestServer::SshTestServer() {
  std::string templ = (std::filesystem::temp_directory_path() / "damvex-sshd-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = templ;
  folder_ = dir_ + "/tree";
  std::filesystem::create_directory(folder_);
  // The record lies in storage that getpwuid may reuse, so the name is copied at once.
  const passwd* me = ::getpwuid(::geteuid());
  if (me == nullptr) {
    throw std::runtime_error("no account for this user");
  }
  user_ = me->pw_name;
  make_key(dir_ + "/host_key");
  // sshd is never given this key; it only serves other_key_line().
  make_key(dir_ + "/other_key");
  make_key(dir_ + "/user_key");
  host_key_pub_ = key_of(dir_ + "/host_key.pub");
  other_key_pub_ = key_of(dir_ + "/other_key.pub");
  std::filesystem::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys");

  const std::string sock = dir_ + "/agent.sock";
  // With -D the agent stays in the foreground, so the process that ServerProcess ends is the agent
  // itself.
  agent_ = std::make_unique<ServerProcess>(std::vector<std::string>{ssh_agent, "-D", "-a", sock});
  run_program({"/usr/bin/env", "SSH_AUTH_SOCK=" + sock, ssh_add, "-q", dir_ + "/user_key"});
  ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);

  // Run as root, sshd separates privileges into this directory, which the system's unit would
  // otherwise make at boot.
  if (::geteuid() == 0) {
    ::mkdir("/run/sshd", 0755);
  }
  // Another process can take the free port before sshd binds it, so each try picks a new port and
  // rewrites the configuration. Attempts 0 and 1 swallow the failure, whatever its cause; attempt
  // 2 passes it on.
  for (int attempt = 0;; ++attempt) {
    port_ = free_loopback_port();
    const std::string config = dir_ + "/sshd_config";
    {
      std::ofstream out(config);
      // StrictModes is off because sshd would otherwise refuse an authorized_keys file below a
      // directory that others can write, such as /tmp.
      out << "ListenAddress 127.0.0.1\nPort " << port_ << "\nHostKey " << dir_ << "/host_key\nPidFile none\n"
          << "UsePAM no\nStrictModes no\nAuthorizedKeysFile " << dir_ << "/authorized_keys\n"
          << "PubkeyAuthentication yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
          << "PermitRootLogin prohibit-password\nAllowUsers " << user_ << "\nAllowTcpForwarding no\nX11Forwarding no\n"
          << "Subsystem sftp internal-sftp\nForceCommand internal-sftp\nCompression yes\nLogLevel VERBOSE\n";
    }
    try {
      sshd_ = std::make_unique<ServerProcess>(
          std::vector<std::string>{sshd, "-D", "-f", config, "-E", dir_ + "/sshd.log"}, ServerProcess::ReadyPort{port_});
      return;
    } catch (const std::exception&) {
      if (attempt == 2) {
        throw;  // the port was taken between the look and the start, three times
      }
    }
  }
}

SshTestServer::~SshTestServer() {
  // Both processes end before the directory with their socket, log and keys goes.
  sshd_.reset();
  agent_.reset();
  ::unsetenv("SSH_AUTH_SOCK");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Known-hosts files write a port other than 22 in this bracket form.
std::string SshTestServer::known_hosts_line() const { return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key_pub_; }

std::string SshTestServer::other_key_line() const { return "[127.0.0.1]:" + std::to_string(port_) + " " + other_key_pub_; }

}  // namespace damvex::testing
