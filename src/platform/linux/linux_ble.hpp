#pragma once

#include <string>

#include "platform/ble.hpp"

namespace damvex {

// Bluetooth on the device: BlueZ's D-Bus API (org.bluez) over the D-Bus layer. Each central has a
// private connection of its own to the bus at `bus_address` (empty: the system bus), used and
// pumped only by the thread that opened it.
//
// - The adapter is the Adapter1 object whose path ends in the name the caller gives; it, the
//   devices and the characteristics are looked up afresh for every scan, find and connection,
//   because the Bluetooth repair restarts bluetoothd, which builds a new object tree. A change of
//   org.bluez's owner ends every link of the central.
// - Scans and finds run a discovery with the transport "le" and duplicate data; a device counts
//   as heard when it appears with an RSSI or gets one during the discovery. A device is matched
//   by its Address property, never by a path made from an address, so an address from a file is
//   only ever compared.
// - A connection is Device1.Connect and then ServicesResolved, both within the connect limit; a
//   time-out or a cancel aborts it with Device1.Disconnect. Notifications are the characteristic's
//   Value changes after StartNotify; their sender text is the characteristic's object path.
//   Writes go with the type "command" (without response).
// - Errors: org.bluez without owner, no adapter of that name, or an adapter switched off raise
//   `BleAdapterUnavailable` ("not powered" in the text when off); BlueZ's NotReady raises
//   `BleClientError` with "not powered" in the text, any other error reply `BleClientError` with
//   its name and message, a missing reply `OperationTimedOut`.
class LinuxBle final : public Ble {
 public:
  explicit LinuxBle(std::string bus_address = {});
  std::unique_ptr<BleCentral> open_central(const std::string& adapter) override;

 private:
  const std::string bus_address_;
};

}  // namespace damvex
