#pragma once

#include <map>
#include <mutex>

#include "platform/datagram.hpp"

namespace damvex {

// One connected UDP socket per exchange, so that the kernel drops datagrams from any other
// sender; the answer is awaited in short slices against a deadline on the platform clock.
class LinuxDatagram final : public Datagram {
 public:
  DatagramAnswer exchange(const std::string& host, int port, std::string_view request, double timeout_s) override;

  // Exchanges for port `from` go to port `to` instead (a test server's port); empty on the device.
  void redirect_port(int from, int to);

 private:
  int port_for(int port) const;

  mutable std::mutex mutex_;
  std::map<int, int> redirects_;
};

}  // namespace damvex
