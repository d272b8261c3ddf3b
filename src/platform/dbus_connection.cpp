/*
 * Runs method calls, signal subscriptions, exported interfaces and name ownership over one private
 * libdbus connection. Incoming messages are read and dispatched on the caller's thread while it
 * waits in `await` or `pump`, so handlers can run in the middle of an unrelated call. Operations
 * that need a reply open the connection on demand and share one deadline between opening and
 * answer. The match rules, tracked names and owned names live in the shared State, from which
 * `ensure_open` restores them after a loss. The handles given out hold the State weakly and may
 * outlive the connection object.
 */
#include "platform/dbus_connection.hpp"

#include <dbus/dbus.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/dbus_connection_state.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// Debian's libdbus looks here when DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr const char* system_bus_default_address = "unix:path=/var/run/dbus/system_bus_socket";

// Runs from the constructor, before a connection is opened, because the SIGPIPE setting is read
// when libdbus creates a connection. The once-flag makes later constructors skip it.
void init_libdbus() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbus_threads_init_default();
    // The process's signal dispositions stay the program's own: on Linux libdbus writes to its
    // sockets with MSG_NOSIGNAL, so a lost bus raises no SIGPIPE without the change.
    dbus_connection_set_change_sigpipe(FALSE);
  });
}

}  // namespace

namespace dbus_detail {

// Takes over the reference to the new message. libdbus reports exhausted memory with a null
// pointer, which becomes `bad_alloc` here.
MessagePtr checked(DBusMessage* m) {
  if (m == nullptr) {
    throw std::bad_alloc();
  }
  return MessagePtr(m);
}

void check_signature_list(const std::string& signature, std::string_view what) {
  if (!valid_dbus_signature(signature)) {
    throw DbusCallError(dbus_error_invalid_args, std::string(what) + ": an invalid signature");
  }
}

// The names are checked first because libdbus treats a malformed name as a programming error of
// its caller instead of reporting it through a DBusError.
MessagePtr method_call_message(const std::string& destination, const std::string& path, const std::string& interface,
                               const std::string& member, const std::vector<DbusValue>& args) {
  check_dbus_name(DbusName::bus_name, destination, "method call");
  check_dbus_name(DbusName::object_path, path, "method call");
  check_dbus_name(DbusName::interface, interface, "method call");
  check_dbus_name(DbusName::member, member, "method call");
  MessagePtr m =
      checked(dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), member.c_str()));
  append_dbus_args(m.get(), args, member);
  return m;
}

MessagePtr bus_message(const char* member, const std::vector<DbusValue>& args) {
  return method_call_message(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member, args);
}

bool is_error(DBusMessage* m, const char* name) {
  return dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR && dbus_message_is_error(m, name);
}

// Turns an error reply into a DbusCallError and insists on the exact signature. Callers rely on
// this when they index the result without a size test: after "v" or "s" was expected and matched,
// element 0 exists.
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
}  // namespace dbus_detail

using namespace dbus_detail;

// libdbus gets no time-out of its own, since `await` enforces the deadline that the whole
// operation shares.
PendingCall DbusConnection::State::send(DBusMessage* message, PendingCall::OnReply on_reply) {
  DBusPendingCall* pending = nullptr;
  if (!dbus_connection_send_with_reply(connection.get(), message, &pending, DBUS_TIMEOUT_INFINITE)) {
    throw std::bad_alloc();
  }
  // libdbus reports success but hands out no pending call when the connection is already
  // disconnected.
  if (pending == nullptr) {
    mark_lost();
    throw disconnected(text_or_empty(dbus_message_get_member(message)));
  }
  return PendingCall(pending, std::move(on_reply));
}

void DbusConnection::State::send_no_reply(DBusMessage* message) {
  // The flag tells the receiver not to answer, so no reply arrives that nobody waits for.
  dbus_message_set_no_reply(message, TRUE);
  if (!dbus_connection_send(connection.get(), message, nullptr)) {
    throw std::bad_alloc();
  }
}

void DbusConnection::State::wait_slice(double left) {
  // Rounding up keeps a short remainder from becoming a zero wait and a busy loop: 0.0004 s gives
  // 1 ms. The upper bound returns control regularly, so that a stop test is asked again during a
  // long wait.
  const int ms = static_cast<int>(std::ceil(std::min(left, dbus_wait_slice_s) * 1000.0));
  dbus_connection_read_write(connection.get(), std::max(ms, 0));
}

// Handles what has been read already, without waiting for the socket. The loss is recorded before
// a handler's exception is passed on, so that the failure of a handler cannot hide a lost
// connection.
void DbusConnection::State::dispatch_all() {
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
    // The exception was kept until here because it must not unwind through libdbus's C frames. The
    // exchange clears it first, so it is raised once.
    std::rethrow_exception(std::exchange(handler_failure, nullptr));
  }
}

// Records the loss once and reports each tracked name that had an owner as ownerless. Further
// calls do nothing until `ensure_open` clears `lost`; names without an owner are skipped, so a
// failed reopening does not report them again.
void DbusConnection::State::mark_lost() {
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

// Dispatches before each round of tests, so a reply that has already arrived wins over a stop or a
// passed deadline. `deadline` is the monotonic time that ends the wait; `limit_s` serves only the
// error text, where 5 reads "no reply within 5 s". An error reply is returned like any other and
// left to the caller. A handler's exception leaves this wait as well.
MessagePtr DbusConnection::State::await(PendingCall& pending, double deadline, const DbusStopTest& stop,
                                        const std::string& what, double limit_s) {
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
    const double left = deadline - monotonic_now();
    if (left <= 0) {
      throw DbusCallError(dbus_error_timeout, fmt::format("{}: no reply within {:g} s", what, limit_s));
    }
    wait_slice(left);
  }
}

// One call to the bus itself. Unlike `call` it does not open the connection, which lets
// `ensure_open` use it for its own greeting without recursion.
std::vector<DbusValue> DbusConnection::State::call_bus(const char* member, const std::vector<DbusValue>& args,
                                                       const std::string& reply, double deadline,
                                                       const DbusStopTest& stop, double limit_s) {
  MessagePtr message = bus_message(member, args);
  PendingCall pending = send(message.get());
  MessagePtr answer = await(pending, deadline, stop, member, limit_s);
  return checked_reply(answer.get(), member, reply);
}

// Returns at once on an open connection; otherwise opens a new one and restores what the State
// remembers. Callers must take their deadline before this call, since the opening spends part of
// the same time.
void DbusConnection::State::ensure_open(double deadline, const DbusStopTest& stop, double limit_s) {
  if (open()) {
    return;
  }
  connection.reset();
  unique_name.clear();
  // Must be cleared before the greeting, because `await` raises as soon as it sees `lost`.
  lost = false;
  LibError error;
  DBusConnection* raw = dbus_connection_open_private(address.c_str(), error.get());
  if (raw == nullptr) {
    mark_lost();
    throw error.to_call_error();
  }
  connection.reset(raw);
  // A lost bus must reach the callers as an error and not end the process.
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  try {
    // libdbus keeps the raw `this`, so the State must stay at its address; it lives behind a
    // shared pointer for that, and moving the DbusConnection does not move it.
    if (!dbus_connection_add_filter(raw, &State::filter, this, nullptr)) {
      throw std::bad_alloc();
    }
    // The bus accepts nothing else before Hello. As the greeting is sent by hand, libdbus has to
    // be told the unique name separately.
    unique_name = call_bus("Hello", {}, "s", deadline, stop, limit_s).at(0).as_string();
    dbus_bus_set_unique_name(raw, unique_name.c_str());
    // All requests go out before the first reply is awaited, so restoring many rules costs about
    // one round trip instead of one each. `pending` and `messages` run in parallel: index i of one
    // belongs to index i of the other. The match rules go first, so that they are in force when
    // the bus answers the owner queries.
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
      // A tracked name may well have no owner at the moment; that is an answer, not a failed
      // restore.
      if (what == "GetNameOwner" && is_error(reply.get(), DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        continue;
      }
      if (what == "RequestName") {
        check_name_reply(checked_reply(reply.get(), what, "u"));
      } else {
        // GetNameOwner answers with the owner's text, AddMatch with an empty reply.
        checked_reply(reply.get(), what, what == "GetNameOwner" ? "s" : "");
      }
    }
  } catch (...) {
    // A half-restored connection would silently miss signals or names, so any failure gives it up
    // as a whole.
    mark_lost();
    throw;
  }
}

// Without queueing, a name that is taken is refused at once, and the program does not become its
// owner unexpectedly later.
MessagePtr DbusConnection::State::request_name_message(const std::string& name) {
  return bus_message("RequestName", {DbusValue::string(name), DbusValue::uint32(DBUS_NAME_FLAG_DO_NOT_QUEUE)});
}

// Owning the name already counts as success, so asking twice does no harm; every other code
// raises.
void DbusConnection::State::check_name_reply(const std::vector<DbusValue>& reply) {
  const std::uint32_t code = reply.at(0).as_uint32();
  if (code != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && code != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
    throw DbusCallError(dbus_error_failed, "RequestName: the name is owned by another connection");
  }
}

// Does not connect yet: the first operation that needs the bus does.
DbusConnection::DbusConnection(std::string address) : state_(std::make_shared<State>(std::move(address))) {
  init_libdbus();
}

DbusConnection DbusConnection::system_bus() {
  // An empty variable counts as unset and gives the default address.
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return DbusConnection(address != nullptr && *address != '\0' ? address : system_bus_default_address);
}

// Moving hands over the State pointer, so handles and the libdbus filter keep working. The
// moved-from object has no State left, and its methods must not be called.
DbusConnection::DbusConnection(DbusConnection&&) noexcept = default;
DbusConnection& DbusConnection::operator=(DbusConnection&&) noexcept = default;
DbusConnection::~DbusConnection() = default;

const std::string& DbusConnection::address() const { return state_->address; }
bool DbusConnection::is_open() const { return state_->open(); }
const std::string& DbusConnection::unique_name() const { return state_->unique_name; }

// Everything that can be wrong with the arguments is found before the bus is touched. The limit
// covers opening, sending and waiting together: with 5 s, an opening that takes 2 s leaves 3 s for
// the reply. A failed call is not repeated here, as the service may have carried it out already.
std::vector<DbusValue> DbusConnection::call(const DbusCall& call, double limit_s, const DbusStopTest& stop) {
  State& s = *state_;
  s.require_outside_dispatch();
  const double deadline = monotonic_now() + limit_s;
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
  // The reply signature "v" was enforced by `call`, so there is one variant to unwrap. Its content
  // can still have any type, hence the second comparison.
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
  // Set expects the value inside a variant. The empty reply is awaited all the same, because a
  // refusal by the service arrives as an error in its place.
  call({.destination = target.destination, .path = target.path, .interface = DBUS_INTERFACE_PROPERTIES,
        .member = "Set", .args = {DbusValue::string(interface), DbusValue::string(name), DbusValue::variant(value)},
        .reply_signature = ""},
       limit_s, stop);
}

DbusManagedObjects DbusConnection::get_managed_objects(const DbusTarget& manager, double limit_s,
                                                       const DbusStopTest& stop) {
  // The reply nests three maps: object path to interface, interface to property name, property
  // name to variant.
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
    // A name without an owner gives an empty text; all other errors, a time-out included, still
    // reach the caller.
    if (e.name() == DBUS_ERROR_NAME_HAS_NO_OWNER) {
      return "";
    }
    throw;
  }
}

// Registers in the order owner tracking, match rule, handler. The handler is stored last, so a
// failed registration leaves none behind, and the owner tracking is undone when the rule fails.
DbusSubscription DbusConnection::subscribe(const DbusMatch& match, DbusSignalHandler handler, double limit_s) {
  State& s = *state_;
  s.require_outside_dispatch();
  const std::string rule = match_rule(match);
  const double deadline = monotonic_now() + limit_s;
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
  // The weak pointer makes ending a subscription after the connection object is gone a no-op and
  // keeps the handle from prolonging the State's life.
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
  const double deadline = monotonic_now() + limit_s;
  s.ensure_open(deadline, {}, limit_s);
  // The name has to be tracked before the watcher is stored under it, so a failure here leaves no
  // watcher behind.
  s.track_name(name, deadline, limit_s);
  const std::uint64_t id = s.next_id++;
  s.names[name].watchers.emplace(id, std::move(handler));
  return DbusSubscription([weak = std::weak_ptr<State>(state_), name, id] {
    if (const auto state = weak.lock()) {
      state->end_watch(name, id);
    }
  });
}

// Returns as soon as something was dispatched, else when the wait is over. A negative wait counts
// as zero.
int DbusConnection::pump(double max_wait_s) {
  State& s = *state_;
  s.require_outside_dispatch();
  const double deadline = monotonic_now() + std::max(max_wait_s, 0.0);
  // Reset before the opening, so that whatever is counted while the connection is being restored
  // belongs to this pump's result.
  s.dispatched = 0;
  s.ensure_open(deadline, {}, max_wait_s);
  // The socket is read at least once, so that a pump without a wait still takes what has come.
  bool read = false;
  for (;;) {
    s.dispatch_all();
    if (s.lost) {
      throw disconnected("pump");
    }
    const double left = deadline - monotonic_now();
    // With a wait of 0 on an open connection, the first round finds no time left but has not read
    // yet, so it reads once without blocking; the second round dispatches that and leaves.
    if (s.dispatched > 0 || (left <= 0 && read)) {
      break;
    }
    s.wait_slice(std::max(left, 0.0));
    read = true;
  }
  if (s.input_error) {
    // Raised only after the dispatching is done, and copied and cleared first, so that the next
    // pump starts without it.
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
  const double deadline = monotonic_now() + limit_s;
  s.ensure_open(deadline, {}, limit_s);
  MessagePtr message = State::request_name_message(name);
  PendingCall pending = s.send(message.get());
  MessagePtr reply = s.await(pending, deadline, {}, "RequestName", limit_s);
  State::check_name_reply(checked_reply(reply.get(), "RequestName", "u"));
  // Remembered only after the bus has granted it, so a refused name is not requested again on
  // every reopening.
  s.owned.insert(name);
}

void DbusConnection::release_name(const std::string& name, double limit_s) {
  State& s = *state_;
  s.require_outside_dispatch();
  check_dbus_name(DbusName::bus_name, name, "ReleaseName");
  // Forgotten before the bus is asked, so that a failing release cannot bring the name back at the
  // next reopening. Without an open connection there is nothing to release, since the bus drops a
  // connection's names with it.
  s.owned.erase(name);
  if (s.open()) {
    s.call_bus("ReleaseName", {DbusValue::string(name)}, "u", monotonic_now() + limit_s, {}, limit_s);
  }
}

// Purely local: nothing is sent, so it works before the first connection, and the exports outlast
// a reopening. Names and signatures are checked here, where the mistake is made, and not at the
// first incoming call. One interface may be exported at several paths, but only once at each.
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

// Queues the signal and returns without waiting for its delivery; what the socket does not take at
// once goes out in later waits. It does not open the connection: a signal on a closed one raises
// the disconnected error, after the arguments have been checked.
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
