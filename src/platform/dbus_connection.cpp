#include "platform/dbus_connection.hpp"

#include <dbus/dbus.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "platform/platform.hpp"

namespace damvex {

namespace {

// Debian's libdbus looks here when DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr const char* system_bus_default_address = "unix:path=/var/run/dbus/system_bus_socket";
constexpr const char* object_manager_interface = "org.freedesktop.DBus.ObjectManager";

void init_libdbus() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbus_threads_init_default();
    // The process's signal dispositions stay the program's own: on Linux libdbus writes to its
    // sockets with MSG_NOSIGNAL, so a lost bus raises no SIGPIPE without the change.
    dbus_connection_set_change_sigpipe(FALSE);
  });
}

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
  bool is_set() const { return dbus_error_is_set(&error_); }
  DbusCallError to_call_error() const {
    return DbusCallError(error_.name != nullptr ? error_.name : dbus_error_failed,
                         error_.message != nullptr ? error_.message : "");
  }

 private:
  DBusError error_;
};

double now() { return platform().clock.monotonic(); }

MessagePtr checked(DBusMessage* m) {
  if (m == nullptr) {
    throw std::bad_alloc();
  }
  return MessagePtr(m);
}

std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }

void check_signature_list(const std::string& signature, std::string_view what) {
  if (signature.empty()) {
    return;
  }
  LibError error;
  if (signature.find('\0') != std::string::npos || signature.find('h') != std::string::npos ||
      !dbus_signature_validate(signature.c_str(), error.get())) {
    throw DbusCallError(dbus_error_invalid_args, std::string(what) + ": an invalid signature");
  }
}

MessagePtr method_call_message(const std::string& destination, const std::string& path, const std::string& interface,
                               const std::string& member, const std::vector<DbusValue>& args) {
  check_dbus_name(DbusName::bus_name, destination, "method call");
  check_dbus_name(DbusName::object_path, path, "method call");
  check_dbus_name(DbusName::interface, interface, "method call");
  check_dbus_name(DbusName::member, member, "method call");
  MessagePtr m = checked(dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), member.c_str()));
  append_dbus_args(m.get(), args, member);
  return m;
}

MessagePtr bus_message(const char* member, const std::vector<DbusValue>& args) {
  return method_call_message(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member, args);
}

// A value in a match rule: quoted, with a quote inside written as '\'' (the form the D-Bus
// specification gives), so that no value can add a key of its own to the rule.
std::string quoted(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string match_rule(const DbusMatch& m) {
  if (!m.sender.empty()) {
    check_dbus_name(DbusName::bus_name, m.sender, "match rule");
  }
  for (const std::string* p : {&m.path, &m.path_namespace}) {
    if (!p->empty()) {
      check_dbus_name(DbusName::object_path, *p, "match rule");
    }
  }
  if (!m.path.empty() && !m.path_namespace.empty()) {
    throw DbusCallError(dbus_error_invalid_args, "match rule: a path and a path namespace together");
  }
  if (!m.interface.empty()) {
    check_dbus_name(DbusName::interface, m.interface, "match rule");
  }
  if (!m.member.empty()) {
    check_dbus_name(DbusName::member, m.member, "match rule");
  }
  if (!valid_dbus_text(m.arg0)) {
    throw DbusCallError(dbus_error_invalid_args, "match rule: an argument that is not UTF-8 without NUL");
  }
  check_signature_list(m.signature, "match rule");
  std::string rule = "type='signal'";
  const std::pair<const char*, const std::string*> keys[] = {
      {"sender", &m.sender}, {"path", &m.path},     {"path_namespace", &m.path_namespace},
      {"interface", &m.interface}, {"member", &m.member}, {"arg0", &m.arg0}};
  for (const auto& [key, value] : keys) {
    if (!value->empty()) {
      rule += std::string(",") + key + "=" + quoted(*value);
    }
  }
  return rule;
}

std::string owner_rule(const std::string& name) {
  return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
         "member='NameOwnerChanged',arg0=" + quoted(name);
}

// Names whose signals carry another sender than the name: the layer follows their owner.
bool follows_owner(const std::string& sender) {
  return !sender.empty() && sender[0] != ':' && sender != DBUS_SERVICE_DBUS;
}

bool is_error(DBusMessage* m, const char* name) {
  return dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR && dbus_message_is_error(m, name);
}

// An error reply becomes DbusCallError with its name and message; a reply of another signature
// than expected is refused before anything is read from it.
std::vector<DbusValue> checked_reply(DBusMessage* reply, const std::string& what, const std::string& expected) {
  if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
    LibError error;
    dbus_set_error_from_message(error.get(), reply);
    throw error.to_call_error();
  }
  const std::string signature = text_or_empty(dbus_message_get_signature(reply));
  if (signature != expected) {
    throw DbusCallError(dbus_error_invalid_signature,
                        what + ": a reply of type '" + signature + "' where '" + expected + "' was expected");
  }
  return read_dbus_args(reply);
}

DbusCallError disconnected(const std::string& what) {
  return DbusCallError(dbus_error_disconnected, what + ": the connection to the bus was lost");
}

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

}  // namespace

struct DbusConnection::State {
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

  PendingCall send(DBusMessage* message, PendingCall::OnReply on_reply = {}) {
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(connection.get(), message, &pending, DBUS_TIMEOUT_INFINITE)) {
      throw std::bad_alloc();
    }
    if (pending == nullptr) {
      mark_lost();
      throw disconnected(text_or_empty(dbus_message_get_member(message)));
    }
    return PendingCall(pending, std::move(on_reply));
  }

  void send_no_reply(DBusMessage* message) {
    dbus_message_set_no_reply(message, TRUE);
    if (!dbus_connection_send(connection.get(), message, nullptr)) {
      throw std::bad_alloc();
    }
  }

  // One real wait on the socket: at most a slice, and no longer than the deadline leaves.
  void wait_slice(double left) {
    const int ms = static_cast<int>(std::ceil(std::min(left, dbus_wait_slice_s) * 1000.0));
    dbus_connection_read_write(connection.get(), std::max(ms, 0));
  }

  void dispatch_all() {
    if (!connection) {
      return;
    }
    dispatching = true;
    while (dbus_connection_dispatch(connection.get()) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    dispatching = false;
    if (!dbus_connection_get_is_connected(connection.get())) {
      mark_lost();
    }
    if (handler_failure) {
      std::rethrow_exception(std::exchange(handler_failure, nullptr));
    }
  }

  // A lost bus takes every name with it: the watches hear so.
  void mark_lost() {
    if (lost) {
      return;
    }
    lost = true;
    dispatching = true;
    for (auto& [name, track] : names) {
      if (!track.owner.empty()) {
        apply_owner(name, "");
      }
    }
    dispatching = false;
  }

  MessagePtr await(PendingCall& pending, double deadline, const DbusStopTest& stop, const std::string& what,
                   double limit_s) {
    for (;;) {
      dispatch_all();
      if (pending.done()) {
        MessagePtr reply = pending.take();
        // libdbus answers the calls of a lost connection with NoReply itself.
        if (lost && is_error(reply.get(), DBUS_ERROR_NO_REPLY)) {
          throw disconnected(what);
        }
        return reply;
      }
      if (lost) {
        throw disconnected(what);
      }
      if (stop && stop()) {
        throw DbusCallError(dbus_error_cancelled, what + ": stopped by the caller");
      }
      const double left = deadline - now();
      if (left <= 0) {
        throw DbusCallError(dbus_error_timeout, fmt::format("{}: no reply within {:g} s", what, limit_s));
      }
      wait_slice(left);
    }
  }

  std::vector<DbusValue> call_bus(const char* member, const std::vector<DbusValue>& args, const std::string& reply,
                                  double deadline, const DbusStopTest& stop, double limit_s) {
    MessagePtr message = bus_message(member, args);
    PendingCall pending = send(message.get());
    MessagePtr answer = await(pending, deadline, stop, member, limit_s);
    return checked_reply(answer.get(), member, reply);
  }

  // Connects when there is no open connection, and gives the new one what the old one had: its
  // match rules, the owners it follows and the names it owned.
  void ensure_open(double deadline, const DbusStopTest& stop, double limit_s) {
    if (open()) {
      return;
    }
    connection.reset();
    unique_name.clear();
    lost = false;
    LibError error;
    DBusConnection* raw = dbus_connection_open_private(address.c_str(), error.get());
    if (raw == nullptr) {
      mark_lost();
      throw error.to_call_error();
    }
    connection.reset(raw);
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    try {
      if (!dbus_connection_add_filter(raw, &State::filter, this, nullptr)) {
        throw std::bad_alloc();
      }
      unique_name = call_bus("Hello", {}, "s", deadline, stop, limit_s).at(0).as_string();
      dbus_bus_set_unique_name(raw, unique_name.c_str());
      std::vector<PendingCall> pending;
      std::vector<MessagePtr> messages;
      for (const auto& [rule, users] : rules) {
        messages.push_back(bus_message("AddMatch", {DbusValue::string(rule)}));
        pending.push_back(send(messages.back().get()));
      }
      for (const auto& [name, track] : names) {
        messages.push_back(bus_message("GetNameOwner", {DbusValue::string(name)}));
        pending.push_back(send_owner_query(messages.back().get(), name));
      }
      for (const std::string& name : owned) {
        messages.push_back(request_name_message(name));
        pending.push_back(send(messages.back().get()));
      }
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const std::string what = text_or_empty(dbus_message_get_member(messages[i].get()));
        MessagePtr reply = await(pending[i], deadline, stop, what, limit_s);
        if (what == "GetNameOwner" && is_error(reply.get(), DBUS_ERROR_NAME_HAS_NO_OWNER)) {
          continue;
        }
        if (what == "RequestName") {
          check_name_reply(checked_reply(reply.get(), what, "u"));
        } else {
          checked_reply(reply.get(), what, what == "GetNameOwner" ? "s" : "");
        }
      }
    } catch (...) {
      mark_lost();
      throw;
    }
  }

  static MessagePtr request_name_message(const std::string& name) {
    return bus_message("RequestName", {DbusValue::string(name), DbusValue::uint32(DBUS_NAME_FLAG_DO_NOT_QUEUE)});
  }

  static void check_name_reply(const std::vector<DbusValue>& reply) {
    const std::uint32_t code = reply.at(0).as_uint32();
    if (code != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && code != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
      throw DbusCallError(dbus_error_failed, "RequestName: the name is owned by another connection");
    }
  }

  PendingCall send_owner_query(DBusMessage* message, const std::string& name) {
    return send(message, [this, name](DBusMessage* reply) {
      if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        const char* owner = nullptr;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
          apply_owner(name, owner);
        }
      } else if (is_error(reply, DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        apply_owner(name, "");
      }
    });
  }

  void apply_owner(const std::string& name, const std::string& owner) {
    const auto it = names.find(name);
    if (it == names.end() || it->second.owner == owner) {
      return;
    }
    it->second.owner = owner;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, handler] : it->second.watchers) {
      ids.push_back(id);
    }
    for (const std::uint64_t id : ids) {
      const auto track = names.find(name);
      if (track == names.end()) {
        return;
      }
      const auto w = track->second.watchers.find(id);
      if (w != track->second.watchers.end()) {
        const DbusNameOwnerHandler handler = w->second;
        guarded([&] { handler(owner); });
      }
    }
  }

  void add_rule(const std::string& rule, double deadline, const DbusStopTest& stop, double limit_s) {
    if (rules[rule]++ > 0) {
      return;
    }
    try {
      call_bus("AddMatch", {DbusValue::string(rule)}, "", deadline, stop, limit_s);
    } catch (...) {
      release_rule(rule);
      throw;
    }
  }

  void release_rule(const std::string& rule) {
    const auto it = rules.find(rule);
    if (it == rules.end() || --it->second > 0) {
      return;
    }
    rules.erase(it);
    if (open()) {
      send_no_reply(bus_message("RemoveMatch", {DbusValue::string(rule)}).get());
    }
  }

  void track_name(const std::string& name, double deadline, double limit_s) {
    if (names[name].users++ > 0) {
      return;
    }
    try {
      add_rule(owner_rule(name), deadline, {}, limit_s);
      MessagePtr message = bus_message("GetNameOwner", {DbusValue::string(name)});
      PendingCall pending = send_owner_query(message.get(), name);
      MessagePtr reply = await(pending, deadline, {}, "GetNameOwner", limit_s);
      if (!is_error(reply.get(), DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        checked_reply(reply.get(), "GetNameOwner", "s");
      }
    } catch (...) {
      untrack_name(name);
      throw;
    }
  }

  void untrack_name(const std::string& name) {
    const auto it = names.find(name);
    if (it == names.end() || --it->second.users > 0) {
      return;
    }
    names.erase(it);
    release_rule(owner_rule(name));
  }

  void end_subscription(std::uint64_t id) {
    const auto it = subscriptions.find(id);
    if (it == subscriptions.end()) {
      return;
    }
    const Subscription gone = std::move(it->second);
    subscriptions.erase(it);
    release_rule(gone.rule);
    if (follows_owner(gone.match.sender)) {
      untrack_name(gone.match.sender);
    }
  }

  void end_watch(const std::string& name, std::uint64_t id) {
    const auto it = names.find(name);
    if (it != names.end()) {
      it->second.watchers.erase(id);
    }
    untrack_name(name);
  }

  static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
    auto* state = static_cast<State*>(data);
    ++state->dispatched;
    try {
      switch (dbus_message_get_type(message)) {
        case DBUS_MESSAGE_TYPE_SIGNAL:
          state->on_signal(message);
          return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        case DBUS_MESSAGE_TYPE_METHOD_CALL:
          return state->on_method_call(message) ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        default:
          // Among them the late replies to calls that were given up.
          return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
      }
    } catch (...) {
      if (!state->handler_failure) {
        state->handler_failure = std::current_exception();
      }
      return DBUS_HANDLER_RESULT_HANDLED;
    }
  }

  bool header_matches(const DbusMatch& m, const DbusIncoming& h) const {
    if (!m.sender.empty()) {
      if (follows_owner(m.sender)) {
        const auto it = names.find(m.sender);
        if (it == names.end() || it->second.owner.empty() || it->second.owner != h.sender) {
          return false;
        }
      } else if (m.sender != h.sender) {
        return false;
      }
    }
    if (!m.path.empty() && m.path != h.path) {
      return false;
    }
    if (!m.path_namespace.empty() && m.path_namespace != "/" && h.path != m.path_namespace &&
        !h.path.starts_with(m.path_namespace + "/")) {
      return false;
    }
    return (m.interface.empty() || m.interface == h.interface) && (m.member.empty() || m.member == h.member);
  }

  void on_signal(DBusMessage* message) {
    DbusIncoming signal{.sender = text_or_empty(dbus_message_get_sender(message)),
                        .path = text_or_empty(dbus_message_get_path(message)),
                        .interface = text_or_empty(dbus_message_get_interface(message)),
                        .member = text_or_empty(dbus_message_get_member(message)),
                        .signature = text_or_empty(dbus_message_get_signature(message)),
                        .args = {}};
    if (signal.interface == DBUS_INTERFACE_LOCAL) {
      return;  // libdbus's own Disconnected, seen through the connection state
    }
    if (signal.sender == DBUS_SERVICE_DBUS && signal.interface == DBUS_INTERFACE_DBUS &&
        signal.member == "NameOwnerChanged" && signal.signature == "sss") {
      const char* name = nullptr;
      const char* old_owner = nullptr;
      const char* new_owner = nullptr;
      if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
        apply_owner(name, new_owner);
      }
    }
    std::vector<std::uint64_t> ids;
    for (const auto& [id, s] : subscriptions) {
      if (header_matches(s.match, signal)) {
        ids.push_back(id);
      }
    }
    bool read = false;
    for (const std::uint64_t id : ids) {
      const auto it = subscriptions.find(id);
      if (it == subscriptions.end()) {
        continue;
      }
      const DbusMatch& m = it->second.match;
      if (!m.signature.empty() && m.signature != signal.signature) {
        note_input_error(DbusCallError(dbus_error_invalid_signature, signal.member + ": a signal of type '" +
                                                                         signal.signature + "' where '" + m.signature +
                                                                         "' was expected"));
        continue;
      }
      if (!read) {
        try {
          signal.args = read_dbus_args(message);
        } catch (DbusCallError& e) {
          note_input_error(DbusCallError(e.name(), signal.member + ": " + e.message()));
          return;
        }
        read = true;
      }
      if (!m.arg0.empty() &&
          (signal.args.empty() || signal.args[0].signature() != "s" || signal.args[0].as_string() != m.arg0)) {
        continue;
      }
      const DbusSignalHandler handler = it->second.handler;
      guarded([&] { handler(signal); });
    }
  }

  void reply_error(DBusMessage* call, const std::string& name, const std::string& text) {
    if (dbus_message_get_no_reply(call)) {
      return;
    }
    const std::string error_name = valid_dbus_name(DbusName::error_name, name) ? name : dbus_error_failed;
    const std::string message = valid_dbus_text(text) ? text : "an error text that is not UTF-8";
    MessagePtr reply = checked(dbus_message_new_error(call, error_name.c_str(), message.c_str()));
    if (!dbus_connection_send(connection.get(), reply.get(), nullptr)) {
      throw std::bad_alloc();
    }
  }

  bool on_method_call(DBusMessage* message) {
    const std::string path = text_or_empty(dbus_message_get_path(message));
    const char* raw_interface = dbus_message_get_interface(message);
    const std::string member = text_or_empty(dbus_message_get_member(message));
    const Export* found = nullptr;
    for (const auto& [id, e] : exports) {
      if (e.path == path && (raw_interface != nullptr ? e.interface == raw_interface : e.methods.contains(member))) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) {
      return false;  // libdbus answers UnknownMethod
    }
    const auto it = found->methods.find(member);
    if (it == found->methods.end()) {
      reply_error(message, dbus_error_unknown_method, "no method " + member + " on interface " + found->interface);
      return true;
    }
    const DbusMethod method = it->second;
    DbusIncoming request{.sender = text_or_empty(dbus_message_get_sender(message)),
                         .path = path,
                         .interface = found->interface,
                         .member = member,
                         .signature = text_or_empty(dbus_message_get_signature(message)),
                         .args = {}};
    if (request.signature != method.in_signature) {
      reply_error(message, dbus_error_invalid_args,
                  member + ": arguments of type '" + request.signature + "' where '" + method.in_signature +
                      "' were expected");
      return true;
    }
    std::vector<DbusValue> out;
    try {
      request.args = read_dbus_args(message);
      out = method.handler(request);
      if (signature_of(out) != method.out_signature) {
        throw std::logic_error(member + ": the handler's reply has another type than the method");
      }
      if (!dbus_message_get_no_reply(message)) {
        MessagePtr reply = checked(dbus_message_new_method_return(message));
        append_dbus_args(reply.get(), out, member);
        if (!dbus_connection_send(connection.get(), reply.get(), nullptr)) {
          throw std::bad_alloc();
        }
      }
    } catch (const DbusCallError& e) {
      reply_error(message, e.name(), e.message());
    } catch (...) {
      reply_error(message, dbus_error_failed, member + ": the handler failed");
      throw;
    }
    return true;
  }
};

DbusConnection::DbusConnection(std::string address) : state_(std::make_shared<State>(std::move(address))) {
  init_libdbus();
}

DbusConnection DbusConnection::system_bus() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return DbusConnection(address != nullptr && *address != '\0' ? address : system_bus_default_address);
}

DbusConnection::DbusConnection(DbusConnection&&) noexcept = default;
DbusConnection& DbusConnection::operator=(DbusConnection&&) noexcept = default;
DbusConnection::~DbusConnection() = default;

const std::string& DbusConnection::address() const { return state_->address; }
bool DbusConnection::is_open() const { return state_->open(); }
const std::string& DbusConnection::unique_name() const { return state_->unique_name; }

std::vector<DbusValue> DbusConnection::call(const DbusCall& call, double limit_s, const DbusStopTest& stop) {
  State& s = *state_;
  s.require_outside_dispatch();
  const double deadline = now() + limit_s;
  MessagePtr message = method_call_message(call.destination, call.path, call.interface, call.member, call.args);
  check_signature_list(call.reply_signature, call.member);
  if (stop && stop()) {
    throw DbusCallError(dbus_error_cancelled, call.member + ": stopped by the caller");
  }
  s.ensure_open(deadline, stop, limit_s);
  PendingCall pending = s.send(message.get());
  MessagePtr reply = s.await(pending, deadline, stop, call.member, limit_s);
  return checked_reply(reply.get(), call.member, call.reply_signature);
}

DbusValue DbusConnection::get_property(const DbusTarget& target, const std::string& interface, const std::string& name,
                                       const std::string& signature, double limit_s, const DbusStopTest& stop) {
  const std::vector<DbusValue> reply =
      call({.destination = target.destination, .path = target.path, .interface = DBUS_INTERFACE_PROPERTIES,
            .member = "Get", .args = {DbusValue::string(interface), DbusValue::string(name)}, .reply_signature = "v"},
           limit_s, stop);
  const DbusValue& value = reply[0].inner();
  if (value.signature() != signature) {
    throw DbusCallError(dbus_error_invalid_signature, "Get " + interface + "." + name + ": a value of type '" +
                                                          value.signature() + "' where '" + signature +
                                                          "' was expected");
  }
  return value;
}

DbusVardict DbusConnection::get_all_properties(const DbusTarget& target, const std::string& interface, double limit_s,
                                               const DbusStopTest& stop) {
  const std::vector<DbusValue> reply =
      call({.destination = target.destination, .path = target.path, .interface = DBUS_INTERFACE_PROPERTIES,
            .member = "GetAll", .args = {DbusValue::string(interface)}, .reply_signature = "a{sv}"},
           limit_s, stop);
  return vardict_of(reply[0]);
}

void DbusConnection::set_property(const DbusTarget& target, const std::string& interface, const std::string& name,
                                  const DbusValue& value, double limit_s, const DbusStopTest& stop) {
  call({.destination = target.destination, .path = target.path, .interface = DBUS_INTERFACE_PROPERTIES,
        .member = "Set", .args = {DbusValue::string(interface), DbusValue::string(name), DbusValue::variant(value)},
        .reply_signature = ""},
       limit_s, stop);
}

DbusManagedObjects DbusConnection::get_managed_objects(const DbusTarget& manager, double limit_s,
                                                       const DbusStopTest& stop) {
  const std::vector<DbusValue> reply =
      call({.destination = manager.destination, .path = manager.path, .interface = object_manager_interface,
            .member = "GetManagedObjects", .args = {}, .reply_signature = "a{oa{sa{sv}}}"},
           limit_s, stop);
  return managed_objects_of(reply[0]);
}

std::string DbusConnection::name_owner(const std::string& name, double limit_s, const DbusStopTest& stop) {
  try {
    return call({.destination = DBUS_SERVICE_DBUS, .path = DBUS_PATH_DBUS, .interface = DBUS_INTERFACE_DBUS,
                 .member = "GetNameOwner", .args = {DbusValue::string(name)}, .reply_signature = "s"},
                limit_s, stop)[0]
        .as_string();
  } catch (const DbusCallError& e) {
    if (e.name() == DBUS_ERROR_NAME_HAS_NO_OWNER) {
      return "";
    }
    throw;
  }
}

DbusSubscription DbusConnection::subscribe(const DbusMatch& match, DbusSignalHandler handler, double limit_s) {
  State& s = *state_;
  s.require_outside_dispatch();
  const std::string rule = match_rule(match);
  const double deadline = now() + limit_s;
  s.ensure_open(deadline, {}, limit_s);
  const bool follows = follows_owner(match.sender);
  if (follows) {
    s.track_name(match.sender, deadline, limit_s);
  }
  try {
    s.add_rule(rule, deadline, {}, limit_s);
  } catch (...) {
    if (follows) {
      s.untrack_name(match.sender);
    }
    throw;
  }
  const std::uint64_t id = s.next_id++;
  s.subscriptions.emplace(id, State::Subscription{match, rule, std::move(handler)});
  return DbusSubscription([weak = std::weak_ptr<State>(state_), id] {
    if (const auto state = weak.lock()) {
      state->end_subscription(id);
    }
  });
}

DbusSubscription DbusConnection::watch_name_owner(const std::string& name, DbusNameOwnerHandler handler,
                                                  double limit_s) {
  State& s = *state_;
  s.require_outside_dispatch();
  check_dbus_name(DbusName::bus_name, name, "name-owner watch");
  const double deadline = now() + limit_s;
  s.ensure_open(deadline, {}, limit_s);
  s.track_name(name, deadline, limit_s);
  const std::uint64_t id = s.next_id++;
  s.names[name].watchers.emplace(id, std::move(handler));
  return DbusSubscription([weak = std::weak_ptr<State>(state_), name, id] {
    if (const auto state = weak.lock()) {
      state->end_watch(name, id);
    }
  });
}

int DbusConnection::pump(double max_wait_s) {
  State& s = *state_;
  s.require_outside_dispatch();
  const double deadline = now() + std::max(max_wait_s, 0.0);
  s.dispatched = 0;
  s.ensure_open(deadline, {}, max_wait_s);
  for (;;) {
    s.dispatch_all();
    if (s.lost) {
      throw disconnected("pump");
    }
    const double left = deadline - now();
    if (s.dispatched > 0 || left <= 0) {
      break;
    }
    s.wait_slice(left);
  }
  if (s.input_error) {
    const DbusCallError error = *s.input_error;
    s.input_error.reset();
    throw error;
  }
  return s.dispatched;
}

void DbusConnection::request_name(const std::string& name, double limit_s) {
  State& s = *state_;
  s.require_outside_dispatch();
  check_dbus_name(DbusName::bus_name, name, "RequestName");
  const double deadline = now() + limit_s;
  s.ensure_open(deadline, {}, limit_s);
  MessagePtr message = State::request_name_message(name);
  PendingCall pending = s.send(message.get());
  MessagePtr reply = s.await(pending, deadline, {}, "RequestName", limit_s);
  State::check_name_reply(checked_reply(reply.get(), "RequestName", "u"));
  s.owned.insert(name);
}

void DbusConnection::release_name(const std::string& name, double limit_s) {
  State& s = *state_;
  s.require_outside_dispatch();
  check_dbus_name(DbusName::bus_name, name, "ReleaseName");
  s.owned.erase(name);
  if (s.open()) {
    s.call_bus("ReleaseName", {DbusValue::string(name)}, "u", now() + limit_s, {}, limit_s);
  }
}

DbusExport DbusConnection::export_interface(const std::string& path, const std::string& interface,
                                            std::map<std::string, DbusMethod> methods) {
  State& s = *state_;
  check_dbus_name(DbusName::object_path, path, "export");
  check_dbus_name(DbusName::interface, interface, "export");
  for (const auto& [member, method] : methods) {
    check_dbus_name(DbusName::member, member, "export");
    check_signature_list(method.in_signature, member);
    check_signature_list(method.out_signature, member);
  }
  for (const auto& [id, e] : s.exports) {
    if (e.path == path && e.interface == interface) {
      throw std::logic_error("D-Bus interface exported twice at one path");
    }
  }
  const std::uint64_t id = s.next_id++;
  s.exports.emplace(id, State::Export{path, interface, std::move(methods)});
  return DbusExport([weak = std::weak_ptr<State>(state_), id] {
    if (const auto state = weak.lock()) {
      state->exports.erase(id);
    }
  });
}

void DbusConnection::emit_signal(const std::string& path, const std::string& interface, const std::string& member,
                                 const std::vector<DbusValue>& args) {
  State& s = *state_;
  check_dbus_name(DbusName::object_path, path, "signal");
  check_dbus_name(DbusName::interface, interface, "signal");
  check_dbus_name(DbusName::member, member, "signal");
  MessagePtr message = checked(dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str()));
  append_dbus_args(message.get(), args, member);
  if (!s.open()) {
    throw disconnected(member);
  }
  if (!dbus_connection_send(s.connection.get(), message.get(), nullptr)) {
    throw std::bad_alloc();
  }
}

}  // namespace damvex
