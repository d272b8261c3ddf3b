/*
 * Publishes, browses and resolves mDNS services through the Avahi daemon, over one client
 * connection with a poll thread of its own. Callers start work under the poll lock and then wait
 * on a condition variable; the Avahi callbacks record the outcome and wake them. Found and lost
 * services go to listeners through a separate callback queue. The responder and its browser
 * handles share the session, and closing the responder ends it for all of them. A failure of the
 * client or of a browser is kept for good, and later registrations, browses and resolutions throw
 * it.
 */
#include "platform/linux/linux_mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/mdns_callbacks.hpp"

namespace damvex {

namespace {

// Probing takes three queries 250 ms apart and the announcement follows; a daemon under load
// gets ample room before a registration counts as failed.
constexpr double register_timeout_s = 10.0;
// Renames after conflicts before the registration gives up (a host name that conflicts is not
// mended by another instance name).
constexpr int max_renames = 20;

std::string avahi_error_text(int error) { return std::string("avahi: ") + avahi_strerror(error); }

// Removes one dot at most: "pi.local." becomes "pi.local", and an empty name stays empty.
std::string without_trailing_dot(std::string name) {
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  return name;
}

// Every call into libavahi from another thread than the poll's runs under the poll's lock.
class PollLock {
 public:
  // Must not be used inside an Avahi callback: the poll thread already holds the lock there, and
  // libavahi does not allow that thread to take it again.
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

}  // namespace

// One connection to the daemon with its poll thread. The avahi callbacks run on the poll thread
// under the poll lock; they record under `mutex_` and post listener events, and never call out.
class AvahiSession {
 public:
  AvahiSession(Clock& clock, int interface_index, std::string ipv4);
  ~AvahiSession() { close(); }
  AvahiSession(const AvahiSession&) = delete;
  AvahiSession& operator=(const AvahiSession&) = delete;

  std::string register_service(const MdnsService& service);
  void unregister_service();
  int browse(const std::string& type, MdnsListener& listener);
  void cancel(int browser);
  std::vector<std::optional<MdnsResolved>> resolve_all(const std::vector<std::string>& full_names, double timeout_s);
  // Throws what a callback has recorded since, so that a caller with no operation under way also
  // learns that the daemon is gone.
  void check_running() { throw_if_unusable(); }
  void close();

 private:
  // Its address is the user data of the Avahi browser, so it lives on the heap behind a unique_ptr
  // and must outlast that browser.
  struct Browser {
    AvahiSession* session = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    int listener_id = 0;
    std::set<std::string> present;  // poll lock
  };
  // One name of a `resolve_all()` call. `done` with an empty `answer` means that the name was
  // refused, malformed or not found.
  struct Resolution {
    AvahiSession* session = nullptr;
    bool done = false;  // mutex_
    std::optional<MdnsResolved> answer;
  };

  static void on_client(AvahiClient* client, AvahiClientState state, void* data);
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data);
  static void on_browse(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags flags, void* data);
  static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char* host_name, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags flags, void* data);

  // Poll lock held.
  void fail_locked(const std::string& error);
  // Returns a negative Avahi error code on failure. Success only means that the entries were
  // committed; whether the name is established comes later through `on_group()`.
  int add_entries_locked();
  void set_group_state(AvahiEntryGroupState state, std::optional<std::string> error = std::nullopt);
  void throw_if_unusable();

  Clock& clock_;
  const int interface_index_;
  const std::string ipv4_;
  MdnsCallbacks callbacks_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;

  // Poll lock.
  AvahiEntryGroup* group_ = nullptr;
  // The service as requested; `instance_` starts as its instance name and moves on with each
  // conflict, while `service_` stays unchanged for the next attempt.
  MdnsService service_;
  std::string instance_;
  // Counts the conflicts of one registration, those found at once in `add_entries_locked()` and
  // those reported later to `on_group()` together, so both draw on the same limit.
  int renames_ = 0;
  std::map<int, std::unique_ptr<Browser>> browsers_;
  int next_browser_ = 1;

  // Where both locks are needed, the poll lock is taken first and `mutex_` second, as the
  // callbacks do, which enter with the poll lock held. Taking the poll lock while holding `mutex_`
  // could deadlock with them.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> failed_;
  AvahiEntryGroupState group_state_ = AVAHI_ENTRY_GROUP_UNCOMMITED;
  std::optional<std::string> group_error_;
  // A copy of `instance_` made under `mutex_` when the group is established, so that
  // `register_service()` can read the final name without the poll lock.
  std::string established_instance_;
  bool closed_ = false;
};

// The destructor does not run when a constructor throws, so each failing step frees by hand what
// the steps before it made. The client is created before the poll thread starts, so no lock is
// needed up to that point.
AvahiSession::AvahiSession(Clock& clock, int interface_index, std::string ipv4)
    : clock_(clock), interface_index_(interface_index), ipv4_(std::move(ipv4)), callbacks_(clock, "mdns-callbacks") {
  poll_ = avahi_threaded_poll_new();
  if (poll_ == nullptr) {
    throw MdnsError("avahi: no poll thread");
  }
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL: a daemon that does not run (yet) is an error now.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), on_client, this, &error);
  if (client_ == nullptr) {
    avahi_threaded_poll_free(poll_);
    throw MdnsError(avahi_error_text(error));
  }
  // The client goes before the poll that it was built on, here as in `close()`.
  if (avahi_threaded_poll_start(poll_) < 0) {
    avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
    throw MdnsError("avahi: the poll thread does not start");
  }
}

// Runs before the poll lock is taken, since `close()` frees the poll. Closed is tested first and
// so wins over an earlier failure.
void AvahiSession::throw_if_unusable() {
  std::lock_guard lock(mutex_);
  if (closed_) {
    throw MdnsError("mDNS responder closed");
  }
  if (failed_) {
    throw MdnsError(*failed_);
  }
}

// Avahi can call this from within avahi_client_new, before `client_` is set, so the error is read
// from the `client` argument.
void AvahiSession::on_client(AvahiClient* client, AvahiClientState state, void* data) {
  if (state == AVAHI_CLIENT_FAILURE) {
    static_cast<AvahiSession*>(data)->fail_locked(avahi_error_text(avahi_client_errno(client)));
  }
}

// Needs the poll lock for `browsers_` and takes `mutex_` itself. The first error is kept, because
// later ones tend to be its consequences. The waits in `register_service()` and `resolve_all()`
// are woken to see it.
void AvahiSession::fail_locked(const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (!failed_) {
      failed_ = error;
    }
  }
  // The consumer must not keep names that nobody answers for any more.
  for (auto& [id, browser] : browsers_) {
    for (const std::string& name : browser->present) {
      callbacks_.post(browser->listener_id, MdnsCallbacks::Event::removed, name);
    }
    // Emptied so that a second failure does not report the same names as removed again.
    browser->present.clear();
  }
  clock_.notify_all(changed_);
}

// Called with the poll lock held, which guards the read of `instance_`. An omitted `error` clears
// the one of an earlier attempt.
void AvahiSession::set_group_state(AvahiEntryGroupState state, std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    group_state_ = state;
    group_error_ = std::move(error);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      established_instance_ = instance_;
    }
  }
  clock_.notify_all(changed_);
}

// Each pass adds the address record, then the service, then commits, and stops at the first step
// that fails. Only a collision leads to another pass under a new instance name; every other
// result, success included, returns to the caller.
int AvahiSession::add_entries_locked() {
  for (;;) {
    AvahiAddress address;
    if (avahi_address_parse(ipv4_.c_str(), AVAHI_PROTO_INET, &address) == nullptr) {
      return AVAHI_ERR_INVALID_ADDRESS;
    }
    const auto type = mdns_split_type(service_.type);
    if (!type) {
      return AVAHI_ERR_INVALID_SERVICE_TYPE;
    }
    const std::string host = without_trailing_dot(service_.host);
    // The own address record carries no reverse entry: the daemon publishes the address's reverse
    // name for the machine's own host name already.
    int r = avahi_entry_group_add_address(group_, interface_index_, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                          host.c_str(), &address);
    if (r >= 0) {
      // avahi_string_list_add_pair prepends, and the record is written from the list's end: adding
      // the pairs in their order puts them into the record in that order.
      AvahiStringList* txt = nullptr;
      for (const auto& [key, value] : service_.txt) {
        txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
      }
      r = avahi_entry_group_add_service_strlst(group_, interface_index_, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                               instance_.c_str(), type->first.c_str(), type->second.c_str(),
                                               host.c_str(), static_cast<uint16_t>(service_.port), txt);
      avahi_string_list_free(txt);
    }
    if (r >= 0) {
      r = avahi_entry_group_commit(group_);
    }
    if (r != AVAHI_ERR_COLLISION) {
      return r;
    }
    // A conflict with a record that this daemon already holds shows at once.
    if (++renames_ > max_renames) {
      return r;
    }
    // The address record may already be in the group from this pass; without the reset the next
    // pass would add it a second time.
    avahi_entry_group_reset(group_);
    instance_ = mdns_alternative_instance(instance_);
  }
}

// Runs on state changes of the entry group. A collision is answered here with a new name and is
// not passed on, so `register_service()` simply keeps waiting; the other states are recorded for
// it.
void AvahiSession::on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
  auto* self = static_cast<AvahiSession*>(data);
  if (state == AVAHI_ENTRY_GROUP_COLLISION && self->group_ == group) {
    // Another host holds the name: the next alternative name, registered anew.
    if (++self->renames_ <= max_renames) {
      avahi_entry_group_reset(group);
      self->instance_ = mdns_alternative_instance(self->instance_);
      const int r = self->add_entries_locked();
      // The new attempt failed at once, so no further state change would tell the waiting caller;
      // the failure is recorded here.
      if (r < 0) {
        self->set_group_state(AVAHI_ENTRY_GROUP_FAILURE, avahi_error_text(r));
      }
      return;
    }
    self->set_group_state(AVAHI_ENTRY_GROUP_FAILURE, "avahi: name conflict after " + std::to_string(max_renames) +
                                                         " other names");
    return;
  }
  if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    self->set_group_state(state, avahi_error_text(avahi_client_errno(avahi_entry_group_get_client(group))));
    return;
  }
  self->set_group_state(state);
}

// Blocks until the daemon has established the service and returns its full name, whose instance
// part can differ from the requested one after a conflict. A later call replaces the service
// registered before, as there is a single entry group.
std::string AvahiSession::register_service(const MdnsService& service) {
  throw_if_unusable();
  {
    PollLock poll(poll_);
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(client_, on_group, this);
      if (group_ == nullptr) {
        throw MdnsError(avahi_error_text(avahi_client_errno(client_)));
      }
    } else {
      // Withdraws the entries of the earlier registration and keeps the group for the new ones.
      avahi_entry_group_reset(group_);
    }
    service_ = service;
    instance_ = service.instance;
    renames_ = 0;
    // Clears the state of the registration before; an old ESTABLISHED would end the wait below at
    // once with the old name.
    set_group_state(AVAHI_ENTRY_GROUP_UNCOMMITED);
    const int r = add_entries_locked();
    if (r < 0) {
      avahi_entry_group_reset(group_);
      throw MdnsError(avahi_error_text(r));
    }
  }
  // The poll lock has been released by now. The callbacks that bring the result need it, so
  // waiting with it held would run into the time limit.
  const double deadline = clock_.monotonic() + register_timeout_s;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (failed_) {
      throw MdnsError(*failed_);
    }
    if (group_state_ == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      return mdns_full_name(established_instance_, service.type).value_or(established_instance_);
    }
    if (group_state_ == AVAHI_ENTRY_GROUP_FAILURE) {
      throw MdnsError(group_error_.value_or("avahi: registration failed"));
    }
    // Worked out anew on each pass, so that wake-ups meant for other waiters do not extend the 10
    // s.
    const double left = deadline - clock_.monotonic();
    if (left <= 0) {
      throw MdnsError("avahi: registration not established within " + std::to_string(int(register_timeout_s)) + " s");
    }
    clock_.wait_for(changed_, lock, left);
  }
}

// Does nothing after `close()`, which has freed the poll whose lock is needed here, and nothing
// when no service is registered. With `group_` back at null, the next registration makes a new
// group.
void AvahiSession::unregister_service() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
  }
  PollLock poll(poll_);
  if (group_ != nullptr) {
    avahi_entry_group_free(group_);
    group_ = nullptr;
  }
}

void AvahiSession::on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags, void* data) {
  auto* browser = static_cast<Browser*>(data);
  AvahiSession* self = browser->session;
  // A failed browser counts as a failure of the whole session, since its listener would otherwise
  // go on with a list that is no longer kept up.
  if (event == AVAHI_BROWSER_FAILURE) {
    self->fail_locked(avahi_error_text(avahi_client_errno(self->client_)));
    return;
  }
  // Passes only services that come or go over IPv4 on the session's own interface. Avahi's notices
  // that its cache is exhausted or that nothing more is expected for now are dropped too.
  if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || interface != self->interface_index_ ||
      protocol != AVAHI_PROTO_INET || name == nullptr || type == nullptr || domain == nullptr) {
    return;
  }
  const std::optional<std::string> full = mdns_full_name(name, std::string(type) + "." + domain);
  if (!full) {
    return;
  }
  if (event == AVAHI_BROWSER_NEW) {
    // `present` mirrors what the listener has been told, so that `fail_locked()` can take exactly
    // those names back.
    browser->present.insert(*full);
    self->callbacks_.post(browser->listener_id, MdnsCallbacks::Event::added, *full);
  } else {
    browser->present.erase(*full);
    self->callbacks_.post(browser->listener_id, MdnsCallbacks::Event::removed, *full);
  }
}

// Returns the id for `cancel()`. A malformed type throws before anything is created.
int AvahiSession::browse(const std::string& type, MdnsListener& listener) {
  const auto parts = mdns_split_type(type);
  if (!parts) {
    throw MdnsError("invalid service type: " + type);
  }
  throw_if_unusable();
  PollLock poll(poll_);
  auto browser = std::make_unique<Browser>();
  browser->session = this;
  // Comes before the Avahi browser is made, because `on_browse()` posts its events under this id.
  browser->listener_id = callbacks_.add_listener(listener);
  browser->browser = avahi_service_browser_new(client_, interface_index_, AVAHI_PROTO_INET, parts->first.c_str(),
                                               parts->second.c_str(), AvahiLookupFlags(0), on_browse, browser.get());
  if (browser->browser == nullptr) {
    callbacks_.remove_listener(browser->listener_id);
    throw MdnsError(avahi_error_text(avahi_client_errno(client_)));
  }
  const int id = next_browser_++;
  // Moving the pointer leaves the Browser where it is, so the address given to Avahi stays valid.
  // The poll lock is held until the entry is stored.
  browsers_[id] = std::move(browser);
  return id;
}

// Unknown ids are ignored, so cancelling twice, by hand and then from the handle's destructor,
// does no harm. After `close()` there is nothing left to free.
void AvahiSession::cancel(int id) {
  int listener_id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
  }
  {
    PollLock poll(poll_);
    const auto it = browsers_.find(id);
    if (it == browsers_.end()) {
      return;
    }
    // Freed before the map entry is erased, because `on_browse()` holds a pointer to that entry's
    // Browser.
    avahi_service_browser_free(it->second->browser);
    listener_id = it->second->listener_id;
    browsers_.erase(it);
  }
  // The Avahi browser is gone, so no new event can be posted under this id; the poll lock is no
  // longer held either.
  callbacks_.remove_listener(listener_id);
}

// Fills the Resolution that its resolver was given and wakes the waiter. The first event decides;
// later ones for the same name are ignored. A failure sets `done` and leaves `answer` empty.
void AvahiSession::on_resolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                              const char*, const char*, const char*, const char* host_name,
                              const AvahiAddress* address, uint16_t, AvahiStringList* txt, AvahiLookupResultFlags,
                              void* data) {
  auto* resolution = static_cast<Resolution*>(data);
  AvahiSession* self = resolution->session;
  {
    std::lock_guard lock(self->mutex_);
    if (resolution->done) {
      return;
    }
    resolution->done = true;
    if (event == AVAHI_RESOLVER_FOUND) {
      MdnsResolved answer;
      for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
        const auto* text = reinterpret_cast<const char*>(avahi_string_list_get_text(item));
        // The size is passed along because a TXT entry may hold zero bytes, at which a plain C
        // string would end.
        answer.txt.push_back(mdns_txt_entry(std::string_view(text, avahi_string_list_get_size(item))));
      }
      if (address != nullptr && address->proto == AVAHI_PROTO_INET) {
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &address->data.ipv4.address, bytes.size());
        answer.ipv4.push_back(bytes);
      } else if (address != nullptr && address->proto == AVAHI_PROTO_INET6) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), address->data.ipv6.address, bytes.size());
        answer.ipv6.push_back(bytes);
      }
      answer.host = host_name != nullptr ? host_name : "";
      resolution->answer = std::move(answer);
    }
  }
  self->clock_.notify_all(self->changed_);
}

// Starts a resolver for each well-formed name, so that all of them share one time limit instead of
// adding theirs up. The answers stand in the order of `full_names`, empty where a name was not
// resolved in time; an empty list returns at once.
std::vector<std::optional<MdnsResolved>> AvahiSession::resolve_all(const std::vector<std::string>& full_names,
                                                                   double timeout_s) {
  throw_if_unusable();
  // Each resolution at an address of its own for as long as its resolver lives: the list does not
  // move once made.
  std::vector<Resolution> resolutions(full_names.size(), Resolution{.session = this});
  std::vector<AvahiServiceResolver*> resolvers(full_names.size(), nullptr);
  // Must run before `resolutions` goes out of scope, since each live resolver points into it. It
  // takes the poll lock, so `mutex_` must not be held by the caller.
  const auto free_resolvers = [&] {
    PollLock poll(poll_);
    for (AvahiServiceResolver*& resolver : resolvers) {
      if (resolver != nullptr) {
        avahi_service_resolver_free(resolver);
        resolver = nullptr;
      }
    }
  };
  std::optional<std::string> gone;
  {
    PollLock poll(poll_);
    for (std::size_t i = 0; i < full_names.size(); ++i) {
      const std::optional<MdnsNameParts> parts = mdns_split_full_name(full_names[i]);
      if (!parts) {
        // A name that cannot be split gets no resolver and so no callback; marking it done keeps
        // the wait from lasting the full time for it.
        resolutions[i].done = true;
        continue;
      }
      resolvers[i] = avahi_service_resolver_new(client_, interface_index_, AVAHI_PROTO_INET, parts->instance.c_str(),
                                                parts->type.c_str(), parts->domain.c_str(), AVAHI_PROTO_INET,
                                                AvahiLookupFlags(0), on_resolve, &resolutions[i]);
      if (resolvers[i] == nullptr) {
        const int error = avahi_client_errno(client_);
        // A daemon gone is the facility's failure; a name that the daemon refuses is only
        // unresolved, so that one odd peer cannot restart the facility again and again.
        if (error == AVAHI_ERR_DISCONNECTED || error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DBUS_ERROR ||
            error == AVAHI_ERR_BAD_STATE) {
          gone = avahi_error_text(error);
          break;
        }
        std::lock_guard lock(mutex_);
        resolutions[i].done = true;
      }
    }
  }
  if (gone) {
    // Resolvers started for earlier names in the list are still live and must go before the
    // exception unwinds `resolutions`.
    free_resolvers();
    throw MdnsError(*gone);
  }
  // Our own time limit: avahi's resolver would wait longer before it gives up.
  const double deadline = clock_.monotonic() + timeout_s;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      const double left = deadline - clock_.monotonic();
      const bool all_done =
          std::all_of(resolutions.begin(), resolutions.end(), [](const Resolution& r) { return r.done; });
      // Reaching the time limit is no error: names answered by then keep their answers and the
      // others stay empty.
      if (all_done || failed_ || closed_ || left <= 0) {
        break;
      }
      clock_.wait_for(changed_, lock, left);
    }
  }
  free_resolvers();
  // A session that failed or was closed during the wait throws here, even if some names had
  // already been answered.
  throw_if_unusable();
  std::vector<std::optional<MdnsResolved>> answers;
  answers.reserve(resolutions.size());
  std::lock_guard lock(mutex_);
  for (Resolution& r : resolutions) {
    answers.push_back(std::move(r.answer));
  }
  return answers;
}

// Takes effect once; a second call, such as the one from the destructor, returns at the flag.
// `closed_` is set before anything is freed, so calls that begin later turn back before they touch
// the poll or the client.
void AvahiSession::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    closed_ = true;
  }
  // Stopped first, so that no callback runs while the client and what it owns go.
  avahi_threaded_poll_stop(poll_);
  std::vector<int> listeners;
  for (const auto& [id, browser] : browsers_) {
    listeners.push_back(browser->listener_id);
  }
  // Drops only the session's own records. The Avahi browsers and the entry group belong to the
  // client and are freed with it below.
  browsers_.clear();
  group_ = nullptr;
  avahi_client_free(client_);
  avahi_threaded_poll_free(poll_);
  for (const int id : listeners) {
    callbacks_.remove_listener(id);
  }
  clock_.notify_all(changed_);
}

namespace {

// Cancels its browser when destroyed. The shared pointer keeps the session object alive even if
// the responder goes first; `cancel()` then finds it closed and returns.
class LinuxMdnsBrowser final : public MdnsBrowser {
 public:
  LinuxMdnsBrowser(std::shared_ptr<AvahiSession> session, int id) : session_(std::move(session)), id_(id) {}
  ~LinuxMdnsBrowser() override { cancel(); }
  void cancel() override { session_->cancel(id_); }

 private:
  std::shared_ptr<AvahiSession> session_;
  int id_;
};

class LinuxMdnsResponder final : public MdnsResponder {
 public:
  explicit LinuxMdnsResponder(std::shared_ptr<AvahiSession> session) : session_(std::move(session)) {}
  // Closes the session explicitly, because browser handles that still share it would otherwise
  // keep the connection open.
  ~LinuxMdnsResponder() override { close(); }

  std::string register_service(const MdnsService& service) override { return session_->register_service(service); }
  void unregister_service() override { session_->unregister_service(); }
  std::unique_ptr<MdnsBrowser> browse(const std::string& type, MdnsListener& listener) override {
    return std::make_unique<LinuxMdnsBrowser>(session_, session_->browse(type, listener));
  }
  std::optional<MdnsResolved> resolve(const std::string& full_name, double timeout_s) override {
    // `resolve_all()` gives one answer per name, so `front()` exists for this list of one.
    return std::move(session_->resolve_all({full_name}, timeout_s).front());
  }
  std::vector<std::optional<MdnsResolved>> resolve_all(const std::vector<std::string>& full_names,
                                                        double timeout_s) override {
    return session_->resolve_all(full_names, timeout_s);
  }
  void check_running() override { session_->check_running(); }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<AvahiSession> session_;
};

}  // namespace

// Throws MdnsError when the daemon cannot be reached, so a returned responder has had a working
// client at least at the start.
std::unique_ptr<MdnsResponder> LinuxMdns::start(int interface_index, const std::string& ipv4) {
  return std::make_unique<LinuxMdnsResponder>(std::make_shared<AvahiSession>(clock_, interface_index, ipv4));
}

}  // namespace damvex
