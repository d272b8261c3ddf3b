/*
 * Writes D-Bus values as readable text and runs a private message bus with a service thread on it.
 * The bus part writes a configuration, starts the daemon and checks that it listens where the
 * configuration says. The service part owns one connection on one thread: the test's thread queues
 * work through `run` and blocks, while `serve` loops over queued tasks, a pump and an optional
 * pass. `mutex_` guards the queue and the stop flag; tasks and passes run unlocked.
 */
#include "support/dbus_test_bus.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "platform/platform.hpp"

namespace damvex {

namespace {

void print(const DbusValue& v, std::ostream& os) {
  const std::string& sig = v.signature();
  // A value without a signature ends here, which also keeps the `sig[1]` test below within the
  // text.
  if (sig.empty()) {
    os << "(none)";
    return;
  }
  switch (sig[0]) {
    case 'y': os << "byte " << int(v.as_byte()); return;
    case 'b': os << (v.as_bool() ? "true" : "false"); return;
    case 'n': os << "int16 " << v.as_int16(); return;
    case 'q': os << "uint16 " << v.as_uint16(); return;
    case 'i': os << v.as_int32(); return;
    case 'u': os << "uint32 " << v.as_uint32(); return;
    case 'x': os << "int64 " << v.as_int64(); return;
    case 't': os << "uint64 " << v.as_uint64(); return;
    case 'd': os << v.as_double(); return;
    case 's': os << "'" << v.as_string() << "'"; return;
    case 'o': os << "objectpath '" << v.as_string() << "'"; return;
    case 'g': os << "signature '" << v.as_string() << "'"; return;
    case 'v': os << "<"; print(v.inner(), os); os << ">"; return;
    case '(': {
      os << "(";
      for (const DbusValue& f : v.fields()) {
        print(f, os);
        os << ", ";
      }
      os << ")";
      return;
    }
    default: break;
  }
  // Arrays start with 'a' and are told apart by what follows: "ay" is bytes, "a{sv}" a dict, "as"
  // a plain list, printed like "['x', 'y', ]".
  if (sig == "ay") {
    os << "bytes [";
    for (const std::uint8_t b : v.as_bytes()) {
      os << int(b) << " ";
    }
    os << "]";
  } else if (sig[1] == '{') {
    os << "{";
    for (const DbusDictEntry& e : v.entries()) {
      print(e.key, os);
      os << ": ";
      print(e.value, os);
      os << ", ";
    }
    os << "}";
  } else {
    os << "[";
    for (const DbusValue& item : v.items()) {
      print(item, os);
      os << ", ";
    }
    os << "]";
  }
}

}  // namespace

void PrintTo(const DbusValue& value, std::ostream* os) {
  *os << "@" << value.signature() << " ";
  print(value, *os);
}

}  // namespace damvex

namespace damvex::testing {

namespace {

constexpr const char* dbus_daemon = "/usr/bin/dbus-daemon";
// sun_path of struct sockaddr_un, with its final NUL.
constexpr std::size_t max_socket_path = 107;

}  // namespace

DbusTestBus::DbusTestBus(TempRoot& root) : dir_(root.path("/run/damvex-test-bus")) {
  root.clock().set_mode(FakeClock::Mode::FreeRunning);
  std::filesystem::create_directories(dir_);
  const std::string socket = dir_ + "/socket";
  // Checked before the daemon starts: 107 characters still pass, 108 throw here.
  if (socket.size() > max_socket_path) {
    throw std::runtime_error("socket path too long for a unix socket: " + socket);
  }
  address_ = "unix:path=" + socket;
  config_ = dir_ + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // `start` hands it to the daemon.
  std::ofstream(config_) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  start();
}

void DbusTestBus::start() {
  // `--nofork` keeps the daemon in the process that was started, so the kill signal on the
  // parent's death reaches it.
  daemon_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{setpriv_program, "--pdeathsig", "KILL", "--", dbus_daemon, "--nofork", "--print-address",
                               "--config-file=" + config_});
  // The printed address carries the daemon's guid after the path.
  const std::string printed = daemon_->ready_line();
  // "unix:path=/t/socket,guid=1f" is cut to "unix:path=/t/socket"; without a comma `find` gives
  // npos and the whole line is compared.
  if (printed.substr(0, printed.find(',')) != address_) {
    throw std::runtime_error("dbus-daemon listens on " + printed + ", not " + address_);
  }
}

void DbusTestBus::stop() { daemon_.reset(); }

void DbusTestBus::restart() {
  stop();
  start();
}

DbusTestService::DbusTestService(const DbusTestBus& bus) : address_(bus.address()) {
  thread_ = std::thread([this] { serve(); });
}

DbusTestService::~DbusTestService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
}

// Must not be called from a task or a pass: the service's thread would wait for work that only it
// can run.
void DbusTestService::run(const std::function<void(DbusConnection&)>& task) {
  std::packaged_task<void(DbusConnection&)> packaged(task);
  std::future<void> done = packaged.get_future();
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(packaged));
  }
  done.get();
}

void DbusTestService::serve() {
  DbusConnection bus(address_);
  for (;;) {
    std::deque<std::packaged_task<void(DbusConnection&)>> due;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        // The pass may use kept objects and these may use the connection, so they go in this
        // order, before `bus` leaves its scope.
        pass_ = nullptr;
        kept_.clear();
        return;
      }
      due.swap(tasks_);
    }
    for (auto& task : due) {
      // A packaged task stores what it throws in its future, so a failing task does not end this
      // loop.
      task(bus);
    }
    try {
      bus.pump(dbus_wait_slice_s);
    } catch (const DbusCallError& e) {
      // The bus is away or just back (a test stopped or restarted it): try again a slice later.
      static const std::set<std::string> outage = {dbus_error_disconnected, dbus_error_timeout,
                                                   "org.freedesktop.DBus.Error.NoServer",
                                                   "org.freedesktop.DBus.Error.FileNotFound"};
      if (!outage.contains(e.name())) {
        ADD_FAILURE() << "test service: " << e.what();
      }
      // Without this wait a pump that fails at once would turn the loop into a busy one.
      platform().clock.sleep(dbus_wait_slice_s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test service: " << e.what();
    }
    if (pass_) {
      try {
        pass_(bus);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "test service: " << e.what();
      }
    }
  }
}

}  // namespace damvex::testing
