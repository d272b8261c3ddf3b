/*
 * Plays TCP listening in memory, with one mutex and one generation counter shared by listeners,
 * connections and peers. A peer's connect puts a link into the listener's backlog, accept_pending
 * hands that link to a connection, and receive_available drains what the peer has appended to it.
 * Changes a listener may wait for raise the generation and notify the clock, which ends a wait
 * begun after an older look. The shared state is reference-counted and so may outlive the
 * FakeTcpListening, but the clock is held by reference and must outlive them all.
 */
#include "platform/fake/fake_tcp_listening.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/clock.hpp"
#include "platform/errors.hpp"

namespace damvex {

namespace fake_tcp_detail {

// One connection, owned jointly by the peer and by the backlog or the device's connection, so
// either end can go first and the other still reads its closed flag.
struct Link {
  std::string pending;  // sent by the peer, not yet received by the device
  std::size_t received = 0;
  bool peer_closed = false;
  bool device_closed = false;
};

struct Bound {
  std::deque<std::shared_ptr<Link>> backlog;
  std::size_t backlog_max = 1;
};

struct Shared {
  explicit Shared(Clock& c) : clock(c) {}

  // Every change a listener's wait may be waiting for.
  void poke_locked() {
    ++generation;
    clock.notify_all(cv);
  }

  Clock& clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t generation = 0;
  // Points into the live FakeListeners, whose destructor removes the entry under the mutex, so no
  // pointer here dangles.
  std::map<std::pair<std::string, int>, Bound*> listeners;
  int next_port = 40000;
  std::optional<std::string> bind_error;
  long connections = 0;
  long refused = 0;
};

}  // namespace fake_tcp_detail

namespace {

using fake_tcp_detail::Bound;
using fake_tcp_detail::Link;
using fake_tcp_detail::Shared;

bool is_any_address(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// The exact address wins over the wildcards, and both wildcards are tried whatever the address
// family. The caller holds the mutex, and the pointer is good only while it does.
Bound* reachable_locked(Shared& s, const std::string& address, int port) {
  for (const std::string& a : {address, std::string("0.0.0.0"), std::string("::")}) {
    if (const auto it = s.listeners.find({a, port}); it != s.listeners.end()) {
      return it->second;
    }
  }
  return nullptr;
}

class FakeConnection final : public TcpConnection {
 public:
  FakeConnection(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link)
      : shared_(std::move(shared)), link_(std::move(link)) {}
  ~FakeConnection() override {
    std::lock_guard lock(shared_->mutex);
    link_->device_closed = true;
    shared_->poke_locked();
  }

  ReceivedBytes receive_available(std::size_t max_bytes) override {
    std::lock_guard lock(shared_->mutex);
    ReceivedBytes out;
    const std::size_t n = std::min(max_bytes, link_->pending.size());
    out.data = link_->pending.substr(0, n);
    link_->pending.erase(0, n);
    link_->received += n;
    // The close shows only with or after the last byte: with "abcde" pending, a closed peer and
    // max_bytes 3, the first call gives "abc" still open, the second "de" and closed.
    out.closed = link_->peer_closed && link_->pending.empty();
    return out;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Link> link_;
};

class FakeListener final : public TcpListener {
 public:
  FakeListener(std::shared_ptr<Shared> shared, std::pair<std::string, int> key, std::size_t backlog)
      : shared_(std::move(shared)), key_(std::move(key)) {
    bound_.backlog_max = std::max<std::size_t>(backlog, 1);
  }
  ~FakeListener() override {
    std::lock_guard lock(shared_->mutex);
    shared_->listeners.erase(key_);
    // What waits in the backlog is reset with the socket.
    for (const std::shared_ptr<Link>& link : bound_.backlog) {
      link->device_closed = true;
    }
    shared_->poke_locked();
  }

  Bound* bound() { return &bound_; }

  int port() const override { return key_.second; }

  std::unique_ptr<TcpConnection> accept_pending() override {
    std::lock_guard lock(shared_->mutex);
    // Noted even when the backlog is empty, and under the same lock as the look, so a connection
    // arriving between this call and wait() ends that wait at once.
    seen_ = shared_->generation;
    if (bound_.backlog.empty()) {
      return nullptr;
    }
    std::shared_ptr<Link> link = std::move(bound_.backlog.front());
    bound_.backlog.pop_front();
    return std::make_unique<FakeConnection>(shared_, std::move(link));
  }

  // False only if the deadline has been reached on entry; a change or the wake-up time gives true,
  // which therefore does not promise a connection. With the clock at 3, wake_by 5 and deadline
  // 100, it waits at most 2 and returns true.
  bool wait(double deadline, double wake_by) override {
    Clock& clock = shared_->clock;
    std::unique_lock lock(shared_->mutex);
    if (clock.monotonic() >= deadline) {
      return false;
    }
    const double until = std::min(deadline, wake_by);
    // The loop leaves seen_ alone, so after a change further waits return at once until
    // accept_pending() looks again.
    while (shared_->generation == seen_) {
      const double left = until - clock.monotonic();
      if (left <= 0) {
        break;
      }
      clock.wait_for(shared_->cv, lock, left);
    }
    return true;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::pair<std::string, int> key_;
  Bound bound_;
  // What had happened at the last look for connections; a wait ends at anything after it.
  std::uint64_t seen_ = 0;
};

}  // namespace

FakeTcpListening::Peer::Peer(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link)
    : shared_(std::move(shared)), link_(std::move(link)) {}

void FakeTcpListening::Peer::send(std::string_view bytes) {
  std::lock_guard lock(shared_->mutex);
  // Bytes sent after either end has closed are dropped without an error and wake nobody.
  if (link_->peer_closed || link_->device_closed) {
    return;
  }
  link_->pending.append(bytes);
  shared_->poke_locked();
}

void FakeTcpListening::Peer::close() {
  std::lock_guard lock(shared_->mutex);
  link_->peer_closed = true;
  shared_->poke_locked();
}

bool FakeTcpListening::Peer::closed_by_device() const {
  std::lock_guard lock(shared_->mutex);
  return link_->device_closed;
}

std::size_t FakeTcpListening::Peer::received_by_device() const {
  std::lock_guard lock(shared_->mutex);
  return link_->received;
}

FakeTcpListening::FakeTcpListening(Clock& clock) : shared_(std::make_shared<Shared>(clock)) {}

FakeTcpListening::~FakeTcpListening() = default;

std::unique_ptr<TcpListener> FakeTcpListening::listen(const std::string& address, int port, int backlog) {
  if (port < 0 || port > 65535) {
    throw Error("Port " + std::to_string(port) + ": Invalid argument");
  }
  if (!numeric_socket_address(address, port)) {
    throw Error("Adresse '" + address + "': Invalid argument");
  }
  std::lock_guard lock(shared_->mutex);
  if (shared_->bind_error) {
    throw Error("bind " + address + ":" + std::to_string(port) + ": " + *shared_->bind_error);
  }
  if (port == 0) {
    while (shared_->listeners.count({address, shared_->next_port}) != 0) {
      ++shared_->next_port;
    }
    port = shared_->next_port++;
  }
  const bool taken = is_any_address(address)
                         ? std::any_of(shared_->listeners.begin(), shared_->listeners.end(),
                                       [port](const auto& entry) { return entry.first.second == port; })
                         : reachable_locked(*shared_, address, port) != nullptr;
  if (taken) {
    throw Error("bind " + address + ":" + std::to_string(port) + ": Address already in use");
  }
  auto listener = std::make_unique<FakeListener>(shared_, std::make_pair(address, port),
                                                 static_cast<std::size_t>(std::max(backlog, 1)));
  shared_->listeners[{address, port}] = listener->bound();
  return listener;
}

std::shared_ptr<FakeTcpListening::Peer> FakeTcpListening::connect(const std::string& address, int port) {
  std::lock_guard lock(shared_->mutex);
  Bound* bound = reachable_locked(*shared_, address, port);
  // The backlog holds only links not yet accepted, so with a backlog of 1 a second connect is
  // refused until accept_pending() takes the first.
  if (bound == nullptr || bound->backlog.size() >= bound->backlog_max) {
    ++shared_->refused;
    return nullptr;
  }
  auto link = std::make_shared<Link>();
  bound->backlog.push_back(link);
  ++shared_->connections;
  shared_->poke_locked();
  // Peer's constructor is private and open only to this friend class, which rules out
  // std::make_shared.
  return std::shared_ptr<Peer>(new Peer(shared_, std::move(link)));
}

bool FakeTcpListening::listening(const std::string& address, int port) const {
  std::lock_guard lock(shared_->mutex);
  return reachable_locked(*shared_, address, port) != nullptr;
}

void FakeTcpListening::set_bind_error(std::optional<std::string> reason) {
  std::lock_guard lock(shared_->mutex);
  shared_->bind_error = std::move(reason);
}

long FakeTcpListening::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

long FakeTcpListening::refused() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->refused;
}

}  // namespace damvex
