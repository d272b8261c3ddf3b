#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_token.hpp"
#include "platform/errors.hpp"

// The Bluetooth Low Energy GATT client: scan, find by address, connect, write without response,
// notifications, disconnect.
//
// A central belongs to the thread that opened it, as an I2C bus belongs to its user: every call
// on it and on its clients comes from that thread, and its callbacks (detections, notifications,
// disconnects) are queued and run only inside its `pump`, on that thread. The thread makes `pump`
// the idle hook of its token waits, so callbacks arrive while an operation waits.
//
// Every blocking call takes the operation's `CancelToken`: a cancel or the stop raises
// `OperationCancelled`, a deadline of the operation `OperationTimedOut`. Besides those, calls raise
// `BleAdapterUnavailable` (no usable adapter; "powered" in the text when it is switched off) and
// `BleClientError` (anything else the Bluetooth stack refused, with its text).

namespace damvex {

using BleBytes = std::vector<std::uint8_t>;

class BleAdapterUnavailable : public Error {
 public:
  using Error::Error;
};

class BleClientError : public Error {
 public:
  using Error::Error;
};

// One advertisement as the scanner heard it.
struct BleAdvertisement {
  std::string address;                    // as the stack reports it
  std::optional<std::string> name;        // the device's name
  std::optional<std::string> local_name;  // the advertised local name
  std::optional<int> rssi;                // dBm
};

// A device found by address, for `make_client`.
struct BleDevice {
  std::string address;
  std::optional<std::string> name;
  std::string handle;  // where the implementation finds it again; means nothing above the platform
};

// A notification's sender as a text: "0x" and two upper-case hex digits for a handle number.
std::string ble_handle_text(int handle);

// A connection to one device. Shared, because a queued disconnect callback keeps it until it ran.
class BleClient {
 public:
  // The sender's text and the bytes of one notification.
  using NotifyHandler = std::function<void(const std::string& sender, std::span<const std::uint8_t> data)>;
  // A disconnect of this client, the one it asked for included; it may run in a pump after the
  // operation that made the client has ended, so it must not hold on to the operation's state.
  using DisconnectCallback = std::function<void(BleClient& client)>;

  virtual ~BleClient() = default;

  virtual std::string address() const = 0;
  virtual bool is_connected() const = 0;
  // Connects within `timeout_s` seconds (`OperationTimedOut` past them).
  virtual void connect(double timeout_s, CancelToken& token) = 0;
  // Ends the link and its subscriptions; nothing when it is not connected.
  virtual void disconnect(CancelToken& token) = 0;
  // Notifications of the characteristic (a 128-bit UUID text) go to `handler` until unsubscribed
  // or disconnected; those still queued then are dropped.
  virtual void subscribe(std::string_view characteristic, NotifyHandler handler, CancelToken& token) = 0;
  virtual void unsubscribe(std::string_view characteristic, CancelToken& token) = 0;
  virtual void write_without_response(std::string_view characteristic, std::span<const std::uint8_t> data,
                                      CancelToken& token) = 0;
};

// One thread's use of the Bluetooth adapter.
class BleCentral {
 public:
  using DetectionCallback = std::function<void(const BleAdvertisement&)>;

  virtual ~BleCentral() = default;

  virtual std::string adapter() const = 0;
  // The adapter this central was opened on has gone away: every call raises
  // `BleAdapterUnavailable`, and only a new central can reach the radio again.
  virtual bool lost() const = 0;

  // Every advertisement heard from now until `stop_scan` goes to `on_detection`.
  virtual void start_scan(DetectionCallback on_detection, CancelToken& token) = 0;
  virtual void stop_scan(CancelToken& token) = 0;
  // The advertising device with this address (any case), or none after `timeout_s` seconds.
  virtual std::optional<BleDevice> find_device(std::string_view address, double timeout_s, CancelToken& token) = 0;
  virtual std::shared_ptr<BleClient> make_client(const BleDevice& device,
                                                 BleClient::DisconnectCallback on_disconnect = {}) = 0;

  // Runs the queued callbacks that are due; when there is none, waits up to `max_wait_s` for the
  // first. Raises nothing of its own (also not once the central is lost); what a callback raises
  // passes through.
  virtual void pump(double max_wait_s) = 0;
};

// The Bluetooth facility.
class Ble {
 public:
  virtual ~Ble() = default;
  // A central on the adapter `adapter` ("hci0") owned by the calling thread. Raises
  // `BleAdapterUnavailable` when there is no such adapter.
  virtual std::unique_ptr<BleCentral> open_central(const std::string& adapter) = 0;
};

}  // namespace damvex
