#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbus_value.hpp"

namespace damvex {

// Longest real wait of the layer on its socket, in seconds: every wait is cut into such slices
// against a deadline on the platform clock, and the caller's stop test is asked after each.
inline constexpr double dbus_wait_slice_s = 0.05;

// The standard interfaces of D-Bus objects: their properties and the objects below them.
inline constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
inline constexpr const char* object_manager_interface = "org.freedesktop.DBus.ObjectManager";

// An object of a peer: the bus name that owns it and its path.
struct DbusTarget {
  std::string destination;
  std::string path;
};

// A method call. The reply must have `reply_signature` ("" for none); another one is an error
// and nothing is taken from it.
struct DbusCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<DbusValue> args;
  std::string reply_signature;
};

// A signal that arrived, or a method call to an exported interface.
struct DbusIncoming {
  std::string sender;  // the unique name of the peer
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;
  std::vector<DbusValue> args;
};

// Which signals a subscription gets. Empty fields match everything. `sender` is a bus name; for a
// well-known one the layer follows its owner, so that only the owner's signals match. `signature`,
// when set, is what the signal must carry: another one is dropped and reported by the next pump.
struct DbusMatch {
  std::string sender;
  std::string path;
  std::string path_namespace;  // the path itself and every path below it
  std::string interface;
  std::string member;
  std::string arg0;            // the first argument, a string or object path
  std::string signature;
};

// True once the caller wants a call given up.
using DbusStopTest = std::function<bool()>;
using DbusSignalHandler = std::function<void(const DbusIncoming&)>;
// Gets the new unique owner of a watched name, "" once it has none.
using DbusNameOwnerHandler = std::function<void(const std::string& new_owner)>;
// Answers one exported method with its reply values; a thrown DbusCallError becomes an error
// reply with its name and message.
using DbusMethodHandler = std::function<std::vector<DbusValue>(const DbusIncoming&)>;

// The answer to one exported method call that a service gives later (a daemon whose reply waits
// for the radio), or never. It belongs to the connection's thread, like everything else of it; an
// answer after the connection has gone is dropped.
class DbusReply {
 public:
  struct Impl;
  DbusReply() = default;
  explicit DbusReply(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Sends the reply values (they must have the method's out signature); the first answer counts.
  void send(const std::vector<DbusValue>& values);
  // Sends an error reply.
  void fail(const std::string& error_name, const std::string& message);
  // Not answered yet.
  bool pending() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using DbusDeferredHandler = std::function<void(const DbusIncoming&, DbusReply)>;

// `handler` answers at once; a method with `deferred` instead hands its answer over to be sent
// later.
struct DbusMethod {
  std::string in_signature;
  std::string out_signature;
  DbusMethodHandler handler;
  DbusDeferredHandler deferred = {};
};

// A subscription, a name-owner watch or an exported interface, ended when the object goes (also
// after its connection has gone).
class DbusRegistration {
 public:
  DbusRegistration() = default;
  explicit DbusRegistration(std::function<void()> end) : end_(std::move(end)) {}
  DbusRegistration(DbusRegistration&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  DbusRegistration& operator=(DbusRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  DbusRegistration(const DbusRegistration&) = delete;
  DbusRegistration& operator=(const DbusRegistration&) = delete;
  ~DbusRegistration() { reset(); }

  void reset() {
    if (end_) {
      std::exchange(end_, nullptr)();
    }
  }

 private:
  std::function<void()> end_;
};

using DbusSubscription = DbusRegistration;
using DbusExport = DbusRegistration;

// One private connection to a message bus, owned by one thread: that thread makes every call and
// pumps it, and every handler runs inside that thread's `pump` or call. It connects on first use
// and, once the bus has gone, again on the next use, with its subscriptions, watches and names as
// before. libdbus never ends the process through it: a lost bus fails the operation with
// DbusCallError, and whatever a caller passes is checked before libdbus sees it.
//
// Handlers record what they got and return; they may emit signals and change a property table
// (that only queues messages), but never call, subscribe or pump on their connection, which
// would re-enter the dispatch. An exception other than DbusCallError that a handler throws comes
// out of the pump or call that ran it, once the dispatch is done.
class DbusConnection {
 public:
  explicit DbusConnection(std::string address);
  // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set, as libdbus reads it).
  static DbusConnection system_bus();
  DbusConnection(DbusConnection&&) noexcept;
  DbusConnection& operator=(DbusConnection&&) noexcept;
  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;
  ~DbusConnection();

  const std::string& address() const;
  // Connected and not lost, as far as the connection has seen.
  bool is_open() const;
  // The connection's unique name on the bus ("" before it connected).
  const std::string& unique_name() const;

  // Each call waits at most `limit_s` seconds of the platform clock for its reply (connecting
  // first when needed) and asks `stop` between slices; a time-out or a stop gives up the pending
  // reply and throws DbusCallError (dbus_error_timeout or dbus_error_cancelled).
  std::vector<DbusValue> call(const DbusCall& call, double limit_s, const DbusStopTest& stop = {});
  // org.freedesktop.DBus.Properties: the value inside the variant, which must have `signature`.
  DbusValue get_property(const DbusTarget& target, const std::string& interface, const std::string& name,
                         const std::string& signature, double limit_s, const DbusStopTest& stop = {});
  DbusVardict get_all_properties(const DbusTarget& target, const std::string& interface, double limit_s,
                                 const DbusStopTest& stop = {});
  void set_property(const DbusTarget& target, const std::string& interface, const std::string& name,
                    const DbusValue& value, double limit_s, const DbusStopTest& stop = {});
  // org.freedesktop.DBus.ObjectManager at `manager`.
  DbusManagedObjects get_managed_objects(const DbusTarget& manager, double limit_s, const DbusStopTest& stop = {});
  // The unique name that owns `name`, "" when none does.
  std::string name_owner(const std::string& name, double limit_s, const DbusStopTest& stop = {});

  // Signals matching `match` go to `handler` until the subscription ends; returns once the bus
  // has the match rule.
  DbusSubscription subscribe(const DbusMatch& match, DbusSignalHandler handler, double limit_s);
  // `handler` gets every change of the owner of `name`, and "" when the bus goes away.
  DbusSubscription watch_name_owner(const std::string& name, DbusNameOwnerHandler handler, double limit_s);

  // Serves the connection until something was dispatched or `max_wait_s` has passed, connecting
  // first when needed (with 0, what has already come is read and dispatched without waiting);
  // returns the number of messages dispatched. Throws DbusCallError when the
  // bus cannot be reached or was lost, and for a signal whose signature differed from its match's.
  int pump(double max_wait_s);

  // The server side, for the services that tests stand up.
  void request_name(const std::string& name, double limit_s);
  void release_name(const std::string& name, double limit_s);
  // Method calls to `interface` at `path` go to `methods` (by member) until the export ends. A
  // call with other arguments than the method's signature is refused with InvalidArgs.
  DbusExport export_interface(const std::string& path, const std::string& interface,
                              std::map<std::string, DbusMethod> methods);
  // Queues a signal; a connection that is not open throws (an emit never connects).
  void emit_signal(const std::string& path, const std::string& interface, const std::string& member,
                   const std::vector<DbusValue>& args);

 private:
  friend class DbusReply;
  friend struct DbusReply::Impl;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace damvex
