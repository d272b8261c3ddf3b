/*
 * Turns incoming D-Bus messages into handler calls and keeps the bus's match rules in step with
 * what is listened to. `filter` gets each message from libdbus and passes signals to `on_signal`
 * and method calls to `on_method_call`; a deferred method answers later through `DbusReply`. Rules
 * and tracked names are counted by their text: the first user sets one up on the bus and the last
 * one takes it down. `apply_owner` stores who owns a tracked name, and `header_matches` needs that
 * owner to recognise a signal's sender. Handlers may end subscriptions or watches while they run,
 * so the loops collect ids first and look each one up again.
 */
#include <dbus/dbus.h>

#include "platform/dbus_connection_state.hpp"

namespace damvex {

namespace {

// A value in a match rule: quoted, with a quote inside written as '\'' (the form the D-Bus
// standard gives), so that no value can add a key of its own to the rule.
std::string quoted(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      // The value a'b comes out as 'a'\''b': the quoted part ends, an escaped quote stands
      // outside, and a new quoted part begins.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

namespace dbus_detail {

// An empty field leaves its key out, which widens the rule. The keys come in a fixed order, so
// equal matches give equal text, and `rules` counts users by that text. A sender org.bluez with a
// path /a gives type='signal',sender='org.bluez',path='/a'.
std::string match_rule(const DbusMatch& m) {
  if (!m.sender.empty()) {
    check_dbus_name(DbusName::bus_name, m.sender, "match rule");
  }
  for (const std::string* p : {&m.path, &m.path_namespace}) {
    if (!p->empty()) {
      check_dbus_name(DbusName::object_path, *p, "match rule");
    }
  }
  // The D-Bus specification does not allow both keys in one rule.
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
  // The signature never enters the rule, as match rules have no key for it; `on_signal` compares
  // it on arrival.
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

// The arg0 key limits the rule to changes of this one name. `track_name` and `untrack_name` both
// build it here, so the release finds the text that was counted.
std::string owner_rule(const std::string& name) {
  return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
         "member='NameOwnerChanged',arg0=" + quoted(name);
}

// A signal carries its sender's unique name, such as :1.42, so a well-known name can only be
// compared through its owner. Unique names and the bus's own name appear as the sender themselves
// and need no lookup.
bool follows_owner(const std::string& sender) {
  return !sender.empty() && sender[0] != ':' && sender != DBUS_SERVICE_DBUS;
}
}  // namespace dbus_detail

using namespace dbus_detail;

// The owner is stored by the callback; `track_name` only looks at the reply for errors. An error
// other than "no owner" leaves the stored owner alone.
PendingCall DbusConnection::State::send_owner_query(DBusMessage* message, const std::string& name) {
  return send(message, [this, name](DBusMessage* reply) {
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      const char* owner = nullptr;
      if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
        apply_owner(name, owner);
      }
    } else if (is_error(reply, DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      // An empty owner stands for a name that nobody holds, and `header_matches` lets no signal
      // through for it.
      apply_owner(name, "");
    }
  });
}

// A name no longer tracked is ignored, and so is an owner already stored: when the query's reply
// and a NameOwnerChanged signal report the same owner, the watchers hear of it once.
void DbusConnection::State::apply_owner(const std::string& name, const std::string& owner) {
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
    // An earlier handler may have untracked the name or ended this watch, so neither iterator is
    // kept across calls.
    const auto track = names.find(name);
    if (track == names.end()) {
      return;
    }
    const auto w = track->second.watchers.find(id);
    if (w != track->second.watchers.end()) {
      // A copy, because a handler that ends its own watch destroys the stored one while it runs.
      const DbusNameOwnerHandler handler = w->second;
      guarded([&] { handler(owner); });
    }
  }
}

// With two users of one rule the count goes 0 to 1 with an AddMatch, then 1 to 2 without;
// `release_rule` sends RemoveMatch only on the step from 1 to 0.
void DbusConnection::State::add_rule(const std::string& rule, double deadline, const DbusStopTest& stop, double limit_s) {
  if (rules[rule]++ > 0) {
    return;
  }
  try {
    call_bus("AddMatch", {DbusValue::string(rule)}, "", deadline, stop, limit_s);
  } catch (...) {
    // The bus may have taken the rule although the wait for its answer failed, so the count goes
    // back by way of `release_rule`, which can send the RemoveMatch too.
    release_rule(rule);
    throw;
  }
}

void DbusConnection::State::release_rule(const std::string& rule) {
  const auto it = rules.find(rule);
  if (it == rules.end() || --it->second > 0) {
    return;
  }
  rules.erase(it);
  // A bus drops the rules of a connection that has gone, so a closed one has nothing to remove.
  if (open()) {
    send_no_reply(bus_message("RemoveMatch", {DbusValue::string(rule)}).get());
  }
}

void DbusConnection::State::track_name(const std::string& name, double deadline, double limit_s) {
  // Only the first user asks the bus; later ones share the entry and return at once.
  if (names[name].users++ > 0) {
    return;
  }
  try {
    // The rule comes before the query: in the other order, a change of owner between the two steps
    // would go unseen.
    add_rule(owner_rule(name), deadline, {}, limit_s);
    MessagePtr message = bus_message("GetNameOwner", {DbusValue::string(name)});
    PendingCall pending = send_owner_query(message.get(), name);
    MessagePtr reply = await(pending, deadline, {}, "GetNameOwner", limit_s);
    // Having no owner is a normal state, since the service may start later. Any other error throws
    // and undoes the tracking.
    if (!is_error(reply.get(), DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      checked_reply(reply.get(), "GetNameOwner", "s");
    }
  } catch (...) {
    untrack_name(name);
    throw;
  }
}

void DbusConnection::State::untrack_name(const std::string& name) {
  const auto it = names.find(name);
  if (it == names.end() || --it->second.users > 0) {
    return;
  }
  names.erase(it);
  release_rule(owner_rule(name));
}

void DbusConnection::State::end_subscription(std::uint64_t id) {
  const auto it = subscriptions.find(id);
  if (it == subscriptions.end()) {
    return;
  }
  // Moved out before the erase, since the rule and the sender are still needed below. With the
  // entry gone, a second call for the same id does nothing and no count drops twice.
  const Subscription gone = std::move(it->second);
  subscriptions.erase(it);
  release_rule(gone.rule);
  // The test decides whether a count on the name is given back, so it must agree with the one used
  // when the subscription was made.
  if (follows_owner(gone.match.sender)) {
    untrack_name(gone.match.sender);
  }
}

// To be called once for each watch: the name's user count drops whether or not the id is still
// there.
void DbusConnection::State::end_watch(const std::string& name, std::uint64_t id) {
  const auto it = names.find(name);
  if (it != names.end()) {
    it->second.watchers.erase(id);
  }
  untrack_name(name);
}

// libdbus calls this from C code, which an exception must not cross. The first one is kept in
// `handler_failure`, and later ones are dropped while it is set.
DBusHandlerResult DbusConnection::State::filter(DBusConnection*, DBusMessage* message, void* data) {
  auto* state = static_cast<State*>(data);
  ++state->dispatched;
  try {
    switch (dbus_message_get_type(message)) {
      case DBUS_MESSAGE_TYPE_SIGNAL:
        state->on_signal(message);
        // Left unhandled so that other filters see the signal too.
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

// The bus delivers a signal when it fits one of the connection's rules, so each subscription has
// to test again whether it was meant.
bool DbusConnection::State::header_matches(const DbusMatch& m, const DbusIncoming& h) const {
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
  // The added slash keeps to whole path elements: /org/bluez covers /org/bluez/hci0 but not
  // /org/bluezfoo. The root needs its own case, as "/" plus a slash would fit no path.
  if (!m.path_namespace.empty() && m.path_namespace != "/" && h.path != m.path_namespace &&
      !h.path.starts_with(m.path_namespace + "/")) {
    return false;
  }
  return (m.interface.empty() || m.interface == h.interface) && (m.member.empty() || m.member == h.member);
}

void DbusConnection::State::on_signal(DBusMessage* message) {
  DbusIncoming signal{.sender = text_or_empty(dbus_message_get_sender(message)),
                      .path = text_or_empty(dbus_message_get_path(message)),
                      .interface = text_or_empty(dbus_message_get_interface(message)),
                      .member = text_or_empty(dbus_message_get_member(message)),
                      .signature = text_or_empty(dbus_message_get_signature(message)),
                      .args = {}};
  if (signal.interface == DBUS_INTERFACE_LOCAL) {
    return;  // libdbus's own Disconnected, seen through the connection state
  }
  // Any peer can emit a signal of this name, so the sender counts too. The owner is updated before
  // the subscriptions are matched, and they may receive this signal as well.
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
    // The body is decoded once, for the first subscription that gets this far. If that fails it
    // would fail for the others too, hence the return.
    if (!read) {
      try {
        signal.args = read_dbus_args(message);
      } catch (DbusCallError& e) {
        note_input_error(DbusCallError(e.name(), signal.member + ": " + e.message()));
        return;
      }
      read = true;
    }
    // Tested again because another subscription's rule may have let the signal in. Only a string
    // counts: an object path with the same text does not match.
    if (!m.arg0.empty() &&
        (signal.args.empty() || signal.args[0].signature() != "s" || signal.args[0].as_string() != m.arg0)) {
      continue;
    }
    const DbusSignalHandler handler = it->second.handler;
    guarded([&] { handler(signal); });
  }
}

void DbusConnection::State::reply_error(DBusMessage* call, const std::string& name, const std::string& text) {
  if (dbus_message_get_no_reply(call)) {
    return;
  }
  // Name and text can come from a handler's exception. An invalid one is replaced, so that the
  // caller still gets an error reply.
  const std::string error_name = valid_dbus_name(DbusName::error_name, name) ? name : dbus_error_failed;
  const std::string message = valid_dbus_text(text) ? text : "an error text that is not UTF-8";
  MessagePtr reply = checked(dbus_message_new_error(call, error_name.c_str(), message.c_str()));
  if (!dbus_connection_send(connection.get(), reply.get(), nullptr)) {
    throw std::bad_alloc();
  }
}

bool DbusConnection::State::on_method_call(DBusMessage* message) {
  const std::string path = text_or_empty(dbus_message_get_path(message));
  const char* raw_interface = dbus_message_get_interface(message);
  const std::string member = text_or_empty(dbus_message_get_member(message));
  const Export* found = nullptr;
  for (const auto& [id, e] : exports) {
    // The interface is optional in a D-Bus call. Without it, the first export at the path that has
    // the member answers.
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
  // A copy, since the handler may drop its own export; `found` must not be used once the handler
  // has run.
  const DbusMethod method = it->second;
  DbusIncoming request{.sender = text_or_empty(dbus_message_get_sender(message)),
                       .path = path,
                       .interface = found->interface,
                       .member = member,
                       .signature = text_or_empty(dbus_message_get_signature(message)),
                       .args = {}};
  // Handlers rely on this check when they index `args` without testing the count or the types.
  if (request.signature != method.in_signature) {
    reply_error(message, dbus_error_invalid_args,
                member + ": arguments of type '" + request.signature + "' where '" + method.in_signature +
                    "' were expected");
    return true;
  }
  std::vector<DbusValue> out;
  try {
    request.args = read_dbus_args(message);
    if (method.deferred) {
      // The message is only lent to the filter, so the deferred reply needs a reference of its
      // own.
      dbus_message_ref(message);
      auto impl = std::make_shared<DbusReply::Impl>();
      // Weak, so that a reply kept by a handler does not keep the connection's state alive.
      impl->state = weak_from_this();
      impl->call = MessagePtr(message);
      impl->out_signature = method.out_signature;
      method.deferred(request, DbusReply(std::move(impl)));
      return true;
    }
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

void DbusReply::send(const std::vector<DbusValue>& values) {
  if (!pending()) {
    return;
  }
  const std::shared_ptr<DbusConnection::State> state = impl_->state.lock();
  // Moved out before anything can fail, so a call is answered at most once: `pending` is false
  // from here on, even if a later step throws.
  MessagePtr call = std::move(impl_->call);
  if (!state || !state->open() || dbus_message_get_no_reply(call.get())) {
    return;
  }
  const std::string member = text_or_empty(dbus_message_get_member(call.get()));
  if (signature_of(values) != impl_->out_signature) {
    throw std::logic_error(member + ": the deferred reply has another type than the method");
  }
  MessagePtr reply = checked(dbus_message_new_method_return(call.get()));
  append_dbus_args(reply.get(), values, member);
  if (!dbus_connection_send(state->connection.get(), reply.get(), nullptr)) {
    throw std::bad_alloc();
  }
}

void DbusReply::fail(const std::string& error_name, const std::string& message) {
  if (!pending()) {
    return;
  }
  const std::shared_ptr<DbusConnection::State> state = impl_->state.lock();
  MessagePtr call = std::move(impl_->call);
  // `reply_error` itself tests whether the caller wants a reply.
  if (state && state->open()) {
    state->reply_error(call.get(), error_name, message);
  }
}

bool DbusReply::pending() const { return impl_ && impl_->call; }

}  // namespace damvex
