#include "platform/linux/bounded_connect.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/remote_files.hpp"

namespace damvex {

namespace {

// Lookups that outlived their caller's deadline and still run; past this many a new one is
// refused instead of adding a thread while the resolver hangs.
constexpr int max_hanging_lookups = 4;
std::atomic<int> lookups_running{0};

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// Shared by the caller and the lookup thread, so the thread never touches the caller's memory
// once the caller has given up.
struct Lookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool waiting = true;  // the caller is still there: only then is its clock woken
  Clock* clock = nullptr;
  int rc = 0;
  AddressList found;
};

addrinfo hints_with(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

double left_of(Clock& clock, double end) { return end - clock.monotonic(); }

// getaddrinfo has no time-out of its own, so a name is looked up on a thread of its own, and a
// caller whose time is up leaves it to finish alone.
AddressList look_up(Clock& clock, const std::string& host, const std::string& port, double end, const std::string& what) {
  const addrinfo numeric = hints_with(AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &numeric, &raw) == 0) {
    return AddressList(raw);
  }
  if (lookups_running.load() >= max_hanging_lookups) {
    throw RemoteError(what + ": Namensaufloesung haengt");
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->clock = &clock;
  ++lookups_running;
  try {
    std::thread([lookup, host, port] {
      const addrinfo hints = hints_with(AI_ADDRCONFIG | AI_NUMERICSERV);
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      std::lock_guard lock(lookup->mutex);
      lookup->rc = rc;
      lookup->found.reset(list);
      lookup->done = true;
      if (lookup->waiting) {
        lookup->clock->notify_all(lookup->cv);
      }
      --lookups_running;
    }).detach();
  } catch (const std::system_error& e) {
    --lookups_running;
    throw RemoteError(what + ": " + e.what());
  }
  std::unique_lock lock(lookup->mutex);
  while (!lookup->done && left_of(clock, end) > 0) {
    clock.wait_for(lookup->cv, lock, left_of(clock, end));
  }
  lookup->waiting = false;
  if (!lookup->done) {
    throw RemoteError(what + ": Zeitueberschreitung bei der Namensaufloesung");
  }
  if (lookup->rc != 0) {
    throw RemoteError(what + ": " + ::gai_strerror(lookup->rc));
  }
  return std::move(lookup->found);
}

UniqueFd connect_until(Clock& clock, const sockaddr* addr, socklen_t len, double end, const std::string& what) {
  UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    throw RemoteError(what + ": socket: " + std::strerror(errno));
  }
  if (::connect(fd.get(), addr, len) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) {
    throw RemoteError(what + ": connect: " + std::strerror(errno));
  }
  for (;;) {
    const double left = left_of(clock, end);
    if (left <= 0) {
      throw RemoteError(what + ": connect: Zeitueberschreitung");
    }
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left * 1000.0) + 1);
    if (n > 0) {
      break;
    }
    if (n < 0 && errno != EINTR) {
      throw RemoteError(what + ": poll: " + std::strerror(errno));
    }
  }
  int err = 0;
  socklen_t err_len = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
  if (err != 0) {
    throw RemoteError(what + ": connect: " + std::strerror(err));
  }
  return fd;
}

}  // namespace

UniqueFd connect_within(Clock& clock, const std::string& host, int port, double timeout_s, const std::string& what) {
  const double end = clock.monotonic() + timeout_s;
  const AddressList found = look_up(clock, host, std::to_string(port), end, what);
  std::string last = what + ": keine Adresse";
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    try {
      return connect_until(clock, a->ai_addr, a->ai_addrlen, end, what);
    } catch (const RemoteError& e) {
      last = e.what();
    }
  }
  throw RemoteError(last);
}

UniqueFd connect_address_within(Clock& clock, const void* address, unsigned length, double timeout_s, const std::string& what) {
  return connect_until(clock, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length), clock.monotonic() + timeout_s,
                       what);
}

}  // namespace damvex
