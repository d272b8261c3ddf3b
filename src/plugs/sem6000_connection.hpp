#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/guarded.hpp"
#include "network/radio_lock.hpp"
#include "platform/ble.hpp"
#include "platform/cancel_token.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/plug_record.hpp"
#include "plugs/sem6000_protocol.hpp"

// The connection to a SEM6000 plug: scan, find by address, the set-up in three phases (scan,
// connect, authenticate) under the radio phase lock, one command exchange with its reply
// reassembly, and the disconnect storm watch. Everything runs on the thread of its `BleContext`
// (the BLE loop's, or a PIN change's own) and waits only through the context's token.

namespace damvex {

// Limits of the set-up and its exchanges, in seconds.
inline constexpr double sem6000_scan_timeout_s = 5.0;
inline constexpr double sem6000_connect_timeout_s = 8.0;
inline constexpr double sem6000_auth_lock_limit_s = 8.0;
inline constexpr double sem6000_command_timeout_s = 5.0;
inline constexpr double sem6000_find_timeout_s = 12.0;
// The plug's link settles after the connect before the first command.
inline constexpr double sem6000_connect_settle_s = 0.5;
// Clean-up that runs on after a cancel is bounded by its own limits.
inline constexpr double sem6000_disconnect_bound_s = 5.0;
inline constexpr double sem6000_unsubscribe_bound_s = 3.0;
// Disconnects closer than this count as one burst; five of them are a storm.
inline constexpr double sem6000_storm_interval_s = 1.0;
inline constexpr int sem6000_storm_count = 5;

// The advertisers heard within `scan_time_s`, one record per address in the order first heard
// (address, name, RSSI of the last advertisement). `address_filter` (none or empty: every
// address) keeps only those addresses; with `early_stop` the scan ends once all of them were
// heard. The BLE stop ends it early with what it has; a cancel and the radio's errors pass on.
std::vector<BleDeviceInfo> _scan_async(BleContext& ctx, double scan_time_s, bool debug_log = false,
                                       const std::optional<std::vector<std::string>>& address_filter = std::nullopt,
                                       bool early_stop = true);

// The plug with this address (any case, blanks around it), searched twice within `timeout_s`
// each, 1.5 s apart; none when neither search finds it. Errors pass on.
std::optional<BleDevice> _get_device_by_address(BleContext& ctx, std::string_view address,
                                                double timeout_s = sem6000_find_timeout_s);

// One command to a connected plug and its reply payload. Raises `OperationCancelled` (a cancel
// or the stop), `OperationTimedOut` (no whole reply within `timeout_s`) or the client's error.
// It subscribes for this command alone and always unsubscribes again.
Sem6000Bytes _command_req_async(BleContext& ctx, BleClient& client, std::span<const std::uint8_t> payload,
                                double timeout_s = sem6000_command_timeout_s);

// What an authentication reply says: `BLE_OK` for exactly 5 bytes beginning 17 00 00,
// `BLE_AUTH_FAILED` for any other beginning 17, else `BLE_COMM_ERROR` (an empty one included).
int _auth_reply_code(std::span<const std::uint8_t> reply);

// Authenticates a connected plug with `pin` (normalised): `BLE_OK`, `BLE_AUTH_FAILED`,
// `BLE_COMM_ERROR` or `BLE_CANCELLED`; never raises.
int _auth_status_async(BleContext& ctx, BleClient& client, std::optional<std::string_view> pin);

// A connection set-up's outcome: the connected, authenticated client (only with `BLE_OK`), which
// the caller owns and must disconnect, and the result code.
struct Sem6000Connection {
  std::shared_ptr<BleClient> client;
  int code = BLE_COMM_ERROR;
};

// Scan, connect and authenticate, each phase under `ble_radio_lock_async`; adapter trouble starts
// the stage-2 repair before it returns `BLE_COMM_ERROR`. Never raises.
Sem6000Connection _connect_and_auth_async(BleContext& ctx, std::string_view address,
                                          std::optional<std::string_view> pin,
                                          double scan_timeout_s = sem6000_scan_timeout_s,
                                          double connect_timeout_s = sem6000_connect_timeout_s);

// Disconnects `client` (none: nothing) to its end whatever the operation's token says, within
// its own bound; the failure's "<kind>: <text>", or none.
std::optional<std::string> sem6000_disconnect(BleClient* client);

// The process's watch over disconnects: a burst of them within 1 s each is a storm, which marks
// the adapter for the stage-2 repair at the next connect time-out.
struct DisconnectTracker {
  int count = 0;                 // disconnects in the current burst
  double last_time = 0.0;        // monotonic, of the last disconnect
  double last_wlan_check = 0.0;  // monotonic, of the last WLAN signal probe
  bool reset_triggered = false;  // the storm flag
  std::string wlan_info;         // the last WLAN signal text
};
// Shared by the BLE loop thread and a PIN change's thread.
extern Guarded<DisconnectTracker> _disconnect_tracker;

// The disconnect callback of every client of a connection set-up.
void _handle_disconnect(BleClient& client);

// " [WLAN: <the link quality and signal level lines of iwconfig>]" for `interface` (none:
// `wlan_interface`), empty when iwconfig fails or says nothing. Takes up to 2 s.
std::string _get_wlan_signal_info(std::optional<std::string> interface = std::nullopt);
// The same text from an iwconfig output.
std::string _wlan_signal_text(std::string_view iwconfig_output);

// The name a scan reports for an advertisement: the device name, else the advertised local name,
// else "(unknown)", trimmed; an empty one counts as none.
std::string _advertised_name(const BleAdvertisement& advertisement);
// A name from the air as a log line may hold it: control characters become `replacement`, so that
// a name cannot begin a line of its own.
std::string _name_for_log(std::string_view name, char replacement = '?');

// The lock that keeps the scan, connect and authentication phases of the BLE loop apart from
// those of a PIN change on its own thread. Not re-entrant; any thread may release it. Waiters
// wait through their token and are woken by the release.
class BleRadioPhaseLock {
 public:
  bool try_lock();
  // Waits up to `limit_s` through `token`; true when held. Raises what the token's waits raise.
  bool acquire(CancelToken& token, double limit_s);
  // False when it was not held.
  bool unlock();

 private:
  RadioMutex held_;
  std::mutex mutex_;  // the waiters
  std::vector<CancelToken*> waiters_;
};
extern BleRadioPhaseLock ble_radio_lock_async;

// One phase of a set-up under `ble_radio_lock_async`: refused at once while the BLE stop is set,
// else after `limit_s` of waiting; released, with the hold since the wait began, when it goes.
class Sem6000RadioPhase {
 public:
  Sem6000RadioPhase(BleContext& ctx, std::string label, double limit_s);
  ~Sem6000RadioPhase();
  Sem6000RadioPhase(const Sem6000RadioPhase&) = delete;
  Sem6000RadioPhase& operator=(const Sem6000RadioPhase&) = delete;

  bool held() const { return held_; }

 private:
  std::string label_;
  double wait_began_ = 0.0;
  bool held_ = false;
};

// How a failure of a radio call is answered, inside a catch block (a process end passes on).
enum class RadioFailure { cancelled, timed_out, adapter, client, other };
RadioFailure current_radio_failure();

// The stop check of the plug operations: raises `OperationCancelled` for a cancel or the BLE stop
// (and what the token raises past its limits).
void sem6000_stop_check(BleContext& ctx);

}  // namespace damvex
