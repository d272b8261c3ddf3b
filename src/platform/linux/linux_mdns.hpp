#pragma once

#include "platform/clock.hpp"
#include "platform/mdns.hpp"

namespace damvex {

// mDNS over avahi-daemon through libavahi-client (which reaches the daemon on the D-Bus system
// bus, `DBUS_SYSTEM_BUS_ADDRESS` where set). The library is linked in, so the facility is always
// usable; a daemon that does not run is an error of `start`. libavahi-client has no log hook: it
// writes to standard error only when the daemon sends a signal it cannot parse.
class LinuxMdns final : public Mdns {
 public:
  explicit LinuxMdns(Clock& clock) : clock_(clock) {}

  std::optional<std::string> unavailable_reason() override { return std::nullopt; }
  std::unique_ptr<MdnsResponder> start(int interface_index, const std::string& ipv4) override;

 private:
  Clock& clock_;
};

}  // namespace damvex
