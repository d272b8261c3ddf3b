#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dbus_connection.hpp"
#include "support/server_process.hpp"
#include "support/temp_root.hpp"

namespace damvex {

// GoogleTest's text of a value in failure messages: the signature and the content.
void PrintTo(const DbusValue& value, std::ostream* os);

}  // namespace damvex

namespace damvex::testing {

// A private dbus-daemon (Debian's dbus-daemon) for one test: its configuration and its unix socket
// lie below the test's root, it runs as the test's own user with EXTERNAL authentication and allows
// everything. The fake clock runs free, so that waits on the platform clock follow the daemon's
// real time. A missing dbus-daemon fails the test. The daemon stops when the object goes.
class DbusTestBus {
 public:
  explicit DbusTestBus(TempRoot& root);
  DbusTestBus(const DbusTestBus&) = delete;
  DbusTestBus& operator=(const DbusTestBus&) = delete;

  // "unix:path=<socket>", the same across restarts (the daemon's guid is left out, so that a
  // client may connect to the next daemon), for DbusConnection and for other daemons pointed at
  // the bus through DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // Ends the daemon now: its connections see the bus go.
  void stop();
  // Ends the daemon and starts a new one on the same address.
  void restart();

 private:
  void start();

  std::string dir_;
  std::string config_;
  std::string address_;
  std::unique_ptr<ServerProcess> daemon_;
};

// A service on the test bus that runs on a thread of its own with its own connection, pumping it
// until the object goes, so that the test's thread can call it. Everything that touches the
// service's connection (names, exports, a property table, signals) runs there through `run`.
// A failure of the pump other than a lost bus fails the test.
class DbusTestService {
 public:
  explicit DbusTestService(const DbusTestBus& bus);
  ~DbusTestService();
  DbusTestService(const DbusTestService&) = delete;
  DbusTestService& operator=(const DbusTestService&) = delete;

  // Runs `task` on the service's thread between two pumps and waits (real time) for it; what it
  // throws comes out here.
  void run(const std::function<void(DbusConnection&)>& task);
  template <typename T>
  T get(const std::function<T(DbusConnection&)>& task) {
    T out{};
    run([&](DbusConnection& bus) { out = task(bus); });
    return out;
  }
  // Inside a task: `pass` runs on the service's thread after every pump (at least every
  // `dbus_wait_slice_s`), for a service whose answers come later (timers, a model's queue).
  void every_pass(std::function<void(DbusConnection&)> pass) { pass_ = std::move(pass); }
  // Inside a task: an object (a property table, a fake's state) that lives until the service
  // ends and goes on the service's thread before its connection.
  template <typename T, typename... Args>
  T& make(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    kept_.push_back(object);
    return *object;
  }

 private:
  void serve();

  std::string address_;
  std::mutex mutex_;
  std::deque<std::packaged_task<void(DbusConnection&)>> tasks_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<void>> kept_;  // the service's thread only
  std::function<void(DbusConnection&)> pass_;  // the service's thread only
  std::thread thread_;
};

}  // namespace damvex::testing
