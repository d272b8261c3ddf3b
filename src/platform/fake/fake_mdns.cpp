/*
 * Keeps a network of named entries, and responders and browsers as table rows whose ids the handle
 * objects carry. Changes to the network go through `put_locked` and `erase_locked`, which post an
 * event to the browsers of the entry's type; `lose_daemon` posts its removals itself. Events are
 * queued under the mutex and reach listeners through the shared callbacks object. Methods ending
 * in `_locked` need the mutex held by the caller. It is not recursive, so they must not call the
 * public methods, and it is given up before a listener is removed or a resolution sleeps.
 */
#include "platform/fake/fake_mdns.hpp"
#include "platform/fake/fake_records.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

namespace damvex {

namespace {

// Types are compared as plain strings, so both entries and browsers pass through here:
// "_a._tcp.local" becomes "_a._tcp.local." and matches the dotted form. An empty type stays empty.
std::string same_type(std::string type) {
  if (!type.empty() && type.back() != '.') {
    type += '.';
  }
  return type;
}

// `N` has to fit the family, 4 for AF_INET and 16 for AF_INET6, because inet_pton writes that many
// bytes. Texts that do not parse are left out, so the result can be shorter than the input.
template <std::size_t N>
std::vector<std::array<std::uint8_t, N>> addresses(const std::vector<std::string>& texts, int family) {
  std::vector<std::array<std::uint8_t, N>> out;
  for (const std::string& text : texts) {
    std::array<std::uint8_t, N> bytes{};
    if (inet_pton(family, text.c_str(), bytes.data()) == 1) {
      out.push_back(bytes);
    }
  }
  return out;
}

}  // namespace

class FakeMdnsBrowser final : public MdnsBrowser {
 public:
  FakeMdnsBrowser(FakeMdns& fake, int id) : fake_(fake), id_(id) {}
  // Harmless after an explicit `cancel` or after the responder was closed, since `cancel_browse`
  // ignores an id it no longer finds. The fake must outlive its handles.
  ~FakeMdnsBrowser() override { cancel(); }
  void cancel() override { fake_.cancel_browse(id_); }

 private:
  FakeMdns& fake_;
  int id_;
};

class FakeMdnsResponder final : public MdnsResponder {
 public:
  FakeMdnsResponder(FakeMdns& fake, int id) : fake_(fake), id_(id) {}
  ~FakeMdnsResponder() override {
    // Has to come before `release`: `close` looks the responder up with `at`, which throws once
    // the row is gone.
    close();
    fake_.release(id_);
  }

  std::string register_service(const MdnsService& service) override { return fake_.register_service(id_, service); }
  void unregister_service() override { fake_.unregister_service(id_); }
  std::unique_ptr<MdnsBrowser> browse(const std::string& type, MdnsListener& listener) override {
    return std::make_unique<FakeMdnsBrowser>(fake_, fake_.browse(id_, type, listener).first);
  }
  std::optional<MdnsResolved> resolve(const std::string& full_name, double timeout_s) override {
    // One name in gives a vector of one, so `front` exists.
    return std::move(fake_.resolve_all(id_, {full_name}, timeout_s).front());
  }
  std::vector<std::optional<MdnsResolved>> resolve_all(const std::vector<std::string>& full_names,
                                                        double timeout_s) override {
    return fake_.resolve_all(id_, full_names, timeout_s);
  }
  void check_running() override { fake_.check_running(id_); }
  void close() override { fake_.close(id_); }

 private:
  FakeMdns& fake_;
  int id_;
};

FakeMdns::FakeMdns(Clock& clock) : clock_(clock) {}

// Ends the callbacks without taking the lock, while the members that a running callback may use
// are still alive.
FakeMdns::~FakeMdns() { callbacks_.reset(); }

std::optional<std::string> FakeMdns::unavailable_reason() {
  std::lock_guard lock(mutex_);
  return unavailable_;
}

std::unique_ptr<MdnsResponder> FakeMdns::start(int interface_index, const std::string& ipv4) {
  std::lock_guard lock(mutex_);
  if (unavailable_) {
    throw MdnsError("mDNS unavailable: " + *unavailable_);
  }
  if (start_error_) {
    throw MdnsError(*start_error_);
  }
  // Responders and browsers draw from the same counter. It starts at 1, which leaves 0 free to
  // mark entries without an owning responder.
  const int id = next_id_++;
  responders_[id] = Responder{.interface_index = interface_index, .ipv4 = ipv4};
  return std::make_unique<FakeMdnsResponder>(*this, id);
}

// Once made, the object stays until the destructor. That is why `cancel_browse` and `close` may
// use `callbacks_` after giving up the lock.
MdnsCallbacks& FakeMdns::callbacks_locked() {
  if (!callbacks_) {
    callbacks_ = std::make_unique<MdnsCallbacks>(clock_, "fake-mdns");
    callbacks_->set_pause_after_delivery(delivery_pause_s_);
  }
  return *callbacks_;
}

// `type` must already have its final dot. Browsers of a failed responder hear nothing more, and
// each browser's responder must still have its row, or `at` throws.
void FakeMdns::post_locked(const std::string& type, MdnsCallbacks::Event event, const std::string& full_name) {
  for (const auto& [id, browser] : browsers_) {
    const Responder& responder = responders_.at(browser.responder);
    if (browser.type == type && !responder.failed) {
      callbacks_locked().post(browser.listener_id, event, full_name);
    }
  }
}

void FakeMdns::put_locked(const std::string& full_name, Entry entry) {
  entry.peer.type = same_type(entry.peer.type);
  // Looked up before the entry is stored, as afterwards the name would always count as known. The
  // type is copied for a like reason: the entry is moved from before the post.
  const bool known = network_.contains(full_name);
  const std::string type = entry.peer.type;
  network_[full_name] = std::move(entry);
  post_locked(type, known ? MdnsCallbacks::Event::updated : MdnsCallbacks::Event::added, full_name);
}

void FakeMdns::erase_locked(const std::string& full_name) {
  const auto it = network_.find(full_name);
  if (it == network_.end()) {
    return;
  }
  const std::string type = it->second.peer.type;
  network_.erase(it);
  // The count goes too, so a name announced again starts from 0.
  resolutions_.erase(full_name);
  post_locked(type, MdnsCallbacks::Event::removed, full_name);
}

std::string FakeMdns::announce(const FakeMdnsPeer& peer) {
  const std::optional<std::string> name = mdns_full_name(peer.instance, peer.type);
  if (!name) {
    throw std::invalid_argument("fake mDNS peer with an invalid name: " + peer.instance);
  }
  std::lock_guard lock(mutex_);
  put_locked(*name, Entry{.peer = peer});
  return *name;
}

void FakeMdns::withdraw(const std::string& full_name) {
  std::lock_guard lock(mutex_);
  erase_locked(full_name);
}

void FakeMdns::take_name(const std::string& full_name) {
  std::lock_guard lock(mutex_);
  // Affects later registrations only: the name does not enter `network_`, so browsers do not see
  // it and it cannot be resolved.
  taken_.insert(full_name);
}

void FakeMdns::set_unavailable(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(reason);
}

void FakeMdns::set_start_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(error);
}

void FakeMdns::set_register_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  register_error_ = std::move(error);
}

void FakeMdns::set_delivery_pause(double real_seconds) {
  std::lock_guard lock(mutex_);
  delivery_pause_s_ = real_seconds;
  // Before the first browse there is nothing to tell; the stored value is then applied when the
  // callbacks are made.
  if (callbacks_) {
    callbacks_->set_pause_after_delivery(real_seconds);
  }
}

void FakeMdns::lose_daemon(const std::string& error) {
  std::lock_guard lock(mutex_);
  for (auto& [id, responder] : responders_) {
    if (responder.closed || responder.failed) {
      continue;
    }
    // Posts to this responder's own listeners instead of erasing the entries. The peers stay in
    // `network_`, so a responder started later is told of them again when it browses.
    for (const auto& [browser_id, browser] : browsers_) {
      if (browser.responder != id) {
        continue;
      }
      for (const auto& [name, entry] : network_) {
        if (entry.peer.type == browser.type) {
          callbacks_locked().post(browser.listener_id, MdnsCallbacks::Event::removed, name);
        }
      }
    }
    responder.failed = error;
    if (responder.registered) {
      network_.erase(*responder.registered);
      responder.registered.reset();
    }
  }
}

void FakeMdns::check_open_locked(int responder) const {
  // A closed responder reports that it is closed even if it had failed before. The row itself must
  // still exist.
  const Responder& r = responders_.at(responder);
  if (r.closed) {
    throw MdnsError("mDNS responder closed");
  }
  if (r.failed) {
    throw MdnsError(*r.failed);
  }
}

void FakeMdns::check_running(int responder) const {
  std::lock_guard lock(mutex_);
  check_open_locked(responder);
}

std::string FakeMdns::register_service(int responder, const MdnsService& service) {
  std::lock_guard lock(mutex_);
  check_open_locked(responder);
  if (register_error_) {
    throw MdnsError(*register_error_);
  }
  Responder& r = responders_.at(responder);
  // The old registration goes first, otherwise it would block its own name: registering "a" twice
  // keeps "a" instead of moving to an alternative. Browsers see a removal and then an addition. An
  // invalid new name throws after this point and leaves the responder with no registration,
  // whereas `register_error_` throws earlier and leaves the old one in place.
  if (r.registered) {
    erase_locked(*r.registered);
    r.registered.reset();
  }
  std::string instance = service.instance;
  // Ends at the first name that is neither taken nor on the network, or throws when a name is
  // invalid, which can also happen to an alternative.
  for (;;) {
    const std::optional<std::string> name = mdns_full_name(instance, service.type);
    if (!name) {
      throw MdnsError("invalid service name: " + instance);
    }
    if (!taken_.contains(*name) && !network_.contains(*name)) {
      FakeMdnsPeer own{.instance = instance, .type = service.type, .ipv4 = {service.ipv4}, .host = service.host};
      for (const auto& [key, value] : service.txt) {
        own.txt.push_back(key + "=" + value);
      }
      put_locked(*name, Entry{.peer = std::move(own), .owner = responder});
      r.registered = *name;
      r.service = service;
      r.service.instance = instance;
      return *name;
    }
    instance = mdns_alternative_instance(instance);
  }
}

void FakeMdns::unregister_service(int responder) {
  std::lock_guard lock(mutex_);
  // No check for an open responder: closing or losing the daemon has already cleared `registered`,
  // so the call then does nothing.
  Responder& r = responders_.at(responder);
  if (r.registered) {
    // `erase_locked` gets a reference into `registered`, so the reset must come after it.
    erase_locked(*r.registered);
    r.registered.reset();
  }
}

std::pair<int, int> FakeMdns::browse(int responder, const std::string& type, MdnsListener& listener) {
  std::lock_guard lock(mutex_);
  check_open_locked(responder);
  const int id = next_id_++;
  // The listener is added, the browser stored and the known names posted under one lock. A peer
  // announced at the same moment is thus reported once, either by the loop below or by
  // `post_locked`.
  const int listener_id = callbacks_locked().add_listener(listener);
  browsers_[id] = Browser{.responder = responder, .type = same_type(type), .listener_id = listener_id};
  for (const auto& [name, entry] : network_) {
    if (entry.peer.type == browsers_[id].type) {
      callbacks_locked().post(listener_id, MdnsCallbacks::Event::added, name);
    }
  }
  return {id, listener_id};
}

void FakeMdns::cancel_browse(int browser) {
  int listener_id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = browsers_.find(browser);
    if (it == browsers_.end()) {
      return;
    }
    listener_id = it->second.listener_id;
    // From here on no further event is posted for this browser; what is already queued is left to
    // `remove_listener`.
    browsers_.erase(it);
  }
  // Outside the lock: a callback under way may be calling into the fake.
  callbacks_->remove_listener(listener_id);
}

std::optional<MdnsResolved> FakeMdns::answer_locked(const std::string& full_name) const {
  const auto it = network_.find(full_name);
  if (it == network_.end()) {
    return std::nullopt;
  }
  const FakeMdnsPeer& peer = it->second.peer;
  MdnsResolved out{.ipv4 = addresses<4>(peer.ipv4, AF_INET), .ipv6 = addresses<16>(peer.ipv6, AF_INET6),
                   .host = peer.host};
  for (const std::string& raw : peer.txt) {
    out.txt.push_back(mdns_txt_entry(raw));
  }
  return out;
}

std::vector<std::optional<MdnsResolved>> FakeMdns::resolve_all(int responder, const std::vector<std::string>& full_names,
                                                               double timeout_s) {
  // Each name answers after its own delay, all counted from the call; a name withdrawn meanwhile
  // does not answer.
  std::vector<std::optional<MdnsResolved>> out(full_names.size());
  std::vector<std::pair<double, std::size_t>> answering;  // delay, index
  {
    std::lock_guard lock(mutex_);
    check_open_locked(responder);
    // Measures the names of one call; calls running side by side are not added up.
    most_at_once_ = std::max(most_at_once_, full_names.size());
    // Counts of names the network no longer holds go once there are many, as a flood leaves them.
    if (resolutions_.size() >= 2 * kept_records) {
      std::erase_if(resolutions_, [this](const auto& counted) { return !network_.contains(counted.first); });
    }
    for (std::size_t i = 0; i < full_names.size(); ++i) {
      // Counts names that are not on the network as well, and a name listed twice counts twice.
      ++resolutions_[full_names[i]];
      const auto it = network_.find(full_names[i]);
      // The delay is fixed at the start of the call, so a peer announced during the wait is not
      // answered. A delay equal to the timeout still is.
      if (it != network_.end() && it->second.peer.resolve_delay_s && *it->second.peer.resolve_delay_s <= timeout_s) {
        answering.emplace_back(*it->second.peer.resolve_delay_s, i);
      }
    }
  }
  // Sorted so that one pass can sleep just the differences. Delays of 0.5 and 0.2 with a timeout
  // of 1.0 sleep 0.2 and then 0.3; if a third name stays silent, another 0.5 follows. The index
  // puts each answer back in the place of its name.
  std::sort(answering.begin(), answering.end());
  double waited = 0.0;
  for (const auto& [delay, index] : answering) {
    if (delay > waited) {
      // Slept without the lock, so that peers can change and the responder can be closed
      // meanwhile.
      clock_.sleep(delay - waited);
      waited = delay;
    }
    std::lock_guard lock(mutex_);
    // The responder may have been closed or have failed during the sleep. The whole call then
    // throws and the answers gathered so far are lost.
    check_open_locked(responder);
    out[index] = answer_locked(full_names[index]);
  }
  // A single silent name makes the call last the full timeout, even when the others answered at
  // once.
  if (answering.size() < full_names.size() && timeout_s > waited) {
    clock_.sleep(timeout_s - waited);
  }
  std::lock_guard lock(mutex_);
  // Covers the last sleep, and a call without names.
  check_open_locked(responder);
  return out;
}

void FakeMdns::close(int responder) {
  std::vector<int> listeners;
  {
    std::lock_guard lock(mutex_);
    Responder& r = responders_.at(responder);
    if (r.closed) {
      return;
    }
    if (r.registered) {
      // The responder's own browsers are still listed here, so the removal is posted to them too.
      erase_locked(*r.registered);
      r.registered.reset();
    }
    r.closed = true;
    std::erase_if(browsers_, [&](const auto& item) {
      if (item.second.responder != responder) {
        return false;
      }
      // Only collected under the lock. The listeners are removed after it is given up, because a
      // running callback may be waiting for the same mutex. With no browsers the list is empty and
      // `callbacks_`, which may be null, is not touched.
      listeners.push_back(item.second.listener_id);
      return true;
    });
  }
  for (const int id : listeners) {
    callbacks_->remove_listener(id);
  }
}

void FakeMdns::release(int responder) {
  std::lock_guard lock(mutex_);
  // Needs `close` first: a browser left pointing at the erased row would make the next
  // `post_locked` throw.
  responders_.erase(responder);
}

std::vector<FakeMdns::Registration> FakeMdns::registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<Registration> out;
  for (const auto& [id, responder] : responders_) {
    // Closed and failed responders drop out here, as both paths clear `registered`.
    if (!responder.registered) {
      continue;
    }
    out.push_back(Registration{.full_name = *responder.registered, .interface_index = responder.interface_index,
                               .service = responder.service});
  }
  return out;
}

int FakeMdns::open_responders() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [id, responder] : responders_) {
    // A failed responder counts as open until it is closed.
    n += responder.closed ? 0 : 1;
  }
  return n;
}

int FakeMdns::active_browsers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(browsers_.size());
}

std::size_t FakeMdns::most_resolved_at_once() const {
  std::lock_guard lock(mutex_);
  return most_at_once_;
}

int FakeMdns::resolutions(const std::string& full_name) const {
  std::lock_guard lock(mutex_);
  const auto it = resolutions_.find(full_name);
  return it == resolutions_.end() ? 0 : it->second;
}

bool FakeMdns::await_callbacks(double real_timeout_s) const {
  // Uses the real steady clock, as the callbacks run on a real thread that virtual time does not
  // move.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_timeout_s);
  for (;;) {
    {
      // Held only for the look, so callbacks that call into the fake can proceed between polls.
      // Idleness is tested before the deadline, so a timeout of 0 still gives true when nothing is
      // pending.
      std::lock_guard lock(mutex_);
      if (!callbacks_ || callbacks_->idle()) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace damvex
