/*
 * Answers SNTP requests over loopback UDP from a thread of its own, with whatever bytes the test's
 * handler returns. The constructor binds the socket and then starts serve(), which records each
 * request before it calls the handler. The handler runs on the server's thread, so state it shares
 * with the test needs its own locking; `requests_` is guarded by `mutex_`.
 */
#include "support/sntp_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace damvex::testing {

namespace {

// Writes an NTP time stamp: 32 bits of seconds since 1900, then 32 bits of fraction, both
// big-endian. For 0.5 the seconds are 2208988800 and the fraction 2147483648, so the bytes are 83
// AA 7E 80 80 00 00 00. The seconds must fit 32 bits, so `unix_seconds` has to stay below
// 2085978496.
void put_stamp(std::string& packet, std::size_t at, double unix_seconds) {
  const double ntp = unix_seconds + 2208988800.0;
  const double whole = std::floor(ntp);
  const auto seconds = static_cast<std::uint32_t>(whole);
  const auto fraction = static_cast<std::uint32_t>((ntp - whole) * 4294967296.0);
  for (int i = 0; i < 4; ++i) {
    packet[at + static_cast<std::size_t>(i)] = static_cast<char>((seconds >> (24 - 8 * i)) & 0xFF);
    packet[at + 4 + static_cast<std::size_t>(i)] = static_cast<char>((fraction >> (24 - 8 * i)) & 0xFF);
  }
}

}  // namespace

std::string sntp_answer(double t2, double t3) {
  std::string packet(48, '\0');
  packet[0] = 0x1C;  // LI 0, VN 3, mode 4 (server)
  packet[1] = 2;     // stratum
  put_stamp(packet, 32, t2);
  put_stamp(packet, 40, t3);
  return packet;
}

SntpTestServer::SntpTestServer(Handler handler) : handler_(std::move(handler)) {
  socket_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!socket_ || !stop_) {
    throw std::runtime_error("SntpTestServer: socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into `address`.
  socklen_t length = sizeof address;
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("SntpTestServer: bind");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since serve() uses the sockets and the handler at once.
  thread_ = std::thread([this] { serve(); });
}

SntpTestServer::~SntpTestServer() {
  // An eventfd takes writes of 8 bytes; this one wakes the poll, which has no timeout.
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::vector<std::string> SntpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SntpTestServer::serve() {
  for (;;) {
    pollfd p[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    // Looked at before the socket, so that waiting requests cannot delay the stop.
    if ((p[1].revents & POLLIN) != 0) {
      return;
    }
    if ((p[0].revents & POLLIN) == 0) {
      continue;
    }
    char buffer[1024];
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t n =
        ::recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n < 0) {
      continue;
    }
    const std::string request(buffer, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (const std::optional<std::string> reply = handler_(request)) {
      ::sendto(socket_.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
    }
  }
}

}  // namespace damvex::testing
