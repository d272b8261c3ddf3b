#pragma once

namespace damvex {

// The D-Bus system bus, through which NetworkManager and BlueZ are reached.
class SystemBus {
 public:
  virtual ~SystemBus() = default;

  // The D-Bus client can be used. No bus connection is tried: the bus may not be up yet early in
  // the boot, and that must not end a start.
  virtual bool client_available() = 0;
};

}  // namespace damvex
