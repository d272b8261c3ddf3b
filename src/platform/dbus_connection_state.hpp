#pragma once

// The inside of a DbusConnection, shared by its two halves: connecting and calling
// (dbus_connection.cpp) and the dispatch of what comes in (dbus_dispatch.cpp). Nothing else
// includes it.

#include <dbus/dbus.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dbus_connection.hpp"

namespace damvex {

namespace dbus_detail {

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection must be closed before its last reference goes.
struct ConnectionClose {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionClose>;

class LibError {
 public:
  LibError() { dbus_error_init(&error_); }
  ~LibError() { dbus_error_free(&error_); }
  LibError(const LibError&) = delete;
  LibError& operator=(const LibError&) = delete;
  DBusError* get() { return &error_; }
  DbusCallError to_call_error() const {
    return DbusCallError(error_.name != nullptr ? error_.name : dbus_error_failed,
                         error_.message != nullptr ? error_.message : "");
  }

 private:
  DBusError error_;
};

// A reply being awaited. The slot that receives it does not move, so libdbus can hold on to it;
// a reply that has not come when the object goes is given up.
class PendingCall {
 public:
  using OnReply = std::function<void(DBusMessage*)>;

  PendingCall(DBusPendingCall* pending, OnReply on_reply) : pending_(pending), slot_(std::make_unique<Slot>()) {
    slot_->on_reply = std::move(on_reply);
    if (!dbus_pending_call_set_notify(pending_, &PendingCall::notify, slot_.get(), nullptr)) {
      release();
      throw std::bad_alloc();
    }
  }
  PendingCall(PendingCall&& other) noexcept
      : pending_(std::exchange(other.pending_, nullptr)), slot_(std::move(other.slot_)) {}
  PendingCall& operator=(PendingCall&&) = delete;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() { release(); }

  bool done() const { return slot_->reply != nullptr; }
  MessagePtr take() { return std::move(slot_->reply); }

 private:
  struct Slot {
    MessagePtr reply;
    OnReply on_reply;
  };

  // Runs inside the dispatch, in the order the messages came.
  static void notify(DBusPendingCall* pending, void* data) {
    auto* slot = static_cast<Slot*>(data);
    slot->reply.reset(dbus_pending_call_steal_reply(pending));
    if (slot->reply && slot->on_reply) {
      slot->on_reply(slot->reply.get());
    }
  }

  void release() {
    if (pending_ != nullptr) {
      if (!dbus_pending_call_get_completed(pending_)) {
        dbus_pending_call_cancel(pending_);
      }
      dbus_pending_call_unref(pending_);
      pending_ = nullptr;
    }
  }

  DBusPendingCall* pending_ = nullptr;
  std::unique_ptr<Slot> slot_;
};

MessagePtr checked(DBusMessage* m);
inline std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }
// A list of complete types ("" for none), without Unix file descriptors.
void check_signature_list(const std::string& signature, std::string_view what);
MessagePtr method_call_message(const std::string& destination, const std::string& path, const std::string& interface,
                               const std::string& member, const std::vector<DbusValue>& args);
MessagePtr bus_message(const char* member, const std::vector<DbusValue>& args);
bool is_error(DBusMessage* m, const char* name);
// An error reply becomes DbusCallError with its name and message; a reply of another signature
// than expected is refused before anything is read from it.
std::vector<DbusValue> checked_reply(DBusMessage* reply, const std::string& what, const std::string& expected);
DbusCallError disconnected(const std::string& what);
// The rule the bus gets for a match; throws DbusCallError for what libdbus would refuse.
std::string match_rule(const DbusMatch& m);
std::string owner_rule(const std::string& name);
// Names whose signals carry another sender than the name: the layer follows their owner.
bool follows_owner(const std::string& sender);

}  // namespace dbus_detail

struct DbusReply::Impl {
  std::weak_ptr<DbusConnection::State> state;
  dbus_detail::MessagePtr call;  // empty once answered
  std::string out_signature;
};

struct DbusConnection::State : std::enable_shared_from_this<DbusConnection::State> {
  using MessagePtr = dbus_detail::MessagePtr;
  using ConnectionPtr = dbus_detail::ConnectionPtr;
  using PendingCall = dbus_detail::PendingCall;

  struct Subscription {
    DbusMatch match;
    std::string rule;
    DbusSignalHandler handler;
  };
  struct NameTrack {
    std::string owner;
    int users = 0;
    std::map<std::uint64_t, DbusNameOwnerHandler> watchers;
  };
  struct Export {
    std::string path;
    std::string interface;
    std::map<std::string, DbusMethod> methods;
  };

  explicit State(std::string a) : address(std::move(a)) {}

  std::string address;
  ConnectionPtr connection;
  bool lost = false;
  bool dispatching = false;
  std::string unique_name;
  int dispatched = 0;
  std::uint64_t next_id = 1;
  std::map<std::string, int> rules;  // match rule -> its users
  std::map<std::uint64_t, Subscription> subscriptions;
  std::map<std::string, NameTrack> names;
  std::map<std::uint64_t, Export> exports;
  std::set<std::string> owned;
  std::exception_ptr handler_failure;
  std::optional<DbusCallError> input_error;

  bool open() const { return connection != nullptr && !lost; }

  void require_outside_dispatch() const {
    if (dispatching) {
      throw std::logic_error("a D-Bus handler used its own connection");
    }
  }

  // Runs a handler of the user: its failure waits until the dispatch is over.
  template <typename F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      if (!handler_failure) {
        handler_failure = std::current_exception();
      }
    }
  }

  void note_input_error(DbusCallError error) {
    if (!input_error) {
      input_error = std::move(error);
    }
  }

  // Connecting and calling (dbus_connection.cpp).
  PendingCall send(DBusMessage* message, PendingCall::OnReply on_reply = {});
  void send_no_reply(DBusMessage* message);
  // One real wait on the socket: at most a slice, and no longer than the deadline leaves.
  void wait_slice(double left);
  void dispatch_all();
  // A lost bus takes every name with it: the watches hear so.
  void mark_lost();
  MessagePtr await(PendingCall& pending, double deadline, const DbusStopTest& stop, const std::string& what,
                   double limit_s);
  std::vector<DbusValue> call_bus(const char* member, const std::vector<DbusValue>& args, const std::string& reply,
                                  double deadline, const DbusStopTest& stop, double limit_s);
  // Connects when there is no open connection, and gives the new one what the old one had: its
  // match rules, the owners it follows and the names it owned.
  void ensure_open(double deadline, const DbusStopTest& stop, double limit_s);
  static MessagePtr request_name_message(const std::string& name);
  static void check_name_reply(const std::vector<DbusValue>& reply);

  // What comes in, and the match rules and name owners it goes by (dbus_dispatch.cpp).
  PendingCall send_owner_query(DBusMessage* message, const std::string& name);
  void apply_owner(const std::string& name, const std::string& owner);
  void add_rule(const std::string& rule, double deadline, const DbusStopTest& stop, double limit_s);
  void release_rule(const std::string& rule);
  void track_name(const std::string& name, double deadline, double limit_s);
  void untrack_name(const std::string& name);
  void end_subscription(std::uint64_t id);
  void end_watch(const std::string& name, std::uint64_t id);
  static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data);
  bool header_matches(const DbusMatch& m, const DbusIncoming& h) const;
  void on_signal(DBusMessage* message);
  void reply_error(DBusMessage* call, const std::string& name, const std::string& text);
  bool on_method_call(DBusMessage* message);
};

}  // namespace damvex
