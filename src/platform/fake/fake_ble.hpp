#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ble.hpp"
#include "platform/clock.hpp"
#include "platform/fake/fake_records.hpp"

namespace damvex {

struct FakeBleCore;
class FakeBleCentral;
class FakeBleClient;

// A SEM6000 plug of the fake world, modelled at the level of its frames. It checks every frame it
// is sent (start byte, length byte, checksum, FF FF, a known command with PIN digits 0-9); a bad
// one is a protocol violation of the program under test (the world reports it) and gets no answer.
// It answers:
//  - authenticate: "17 00 00 00 00" for its PIN, else "17 00 01 00 00"; the link counts as
//    authenticated after the first;
//  - change PIN: only on an authenticated link, answered "17 00 00 00 00" (or refused with
//    "17 00 01 00 00", the PIN kept, when the model says so);
//  - reset PIN: on any link, unanswered, back to the factory PIN;
//  - measure: 04 00, relay, mW (3 bytes), V, mA (2 bytes), Hz and zeros, 14 bytes long;
//  - switch: only on an authenticated link, answered "03 00 00".
// Answers go as notifications to a link subscribed to the notify characteristic, cut and delayed
// as the model says. Its reply bytes are written here from the plug's documented frames, never by
// the program's own encoder, so that the two check each other.
class FakeSem6000 {
 public:
  enum class Auth { by_pin, accept, reject, silent, custom };
  enum class Switching { obey, ignore, silent };  // ignore: answers, keeps the relay; silent: neither
  enum class Measure { normal, silent, custom };
  enum class Connect { ok, time_out, client_error };

  struct Model {
    std::optional<std::string> name = "Voltcraft";        // the device name; none: unnamed
    std::optional<std::string> local_name = "Voltcraft";  // the advertised local name
    bool advertising = true;
    double advertises_from = 0.0;  // monotonic time before which it is not heard
    std::optional<int> rssi = -60;  // none: advertisements without a signal strength
    std::string pin = "7391";          // four digits
    std::string factory_pin = "7391";  // what a reset gives
    bool relay = false;
    // What flows while the relay is on (nothing flows while it is off).
    unsigned milliwatt = 0;
    unsigned milliampere = 0;
    int volt = 230;
    int hertz = 50;
    // When set, the watts at each measurement (the current follows at a power factor of 1).
    std::function<double(bool relay_on)> watt_function;
    std::size_t measurement_length = 14;  // 15, 16 or 9 on request

    Auth auth = Auth::by_pin;
    BleBytes auth_reply;  // the payload for Auth::custom
    bool refuses_pin_change = false;
    bool refuses_reset = false;  // a PIN reset frame ends the link and leaves the PIN as it was
    Switching switching = Switching::obey;
    Measure measure = Measure::normal;
    BleBytes measure_reply;  // the payload for Measure::custom

    // How an answer reaches the program: a garbage notification first, the frame cut into chunks
    // of these sizes (the rest in a last one), trailing bytes in the last chunk, each chunk
    // `chunk_delay_s` after the one before (the first after the write).
    BleBytes garbage_first;
    std::vector<std::size_t> chunk_sizes;
    BleBytes trailing;
    bool bad_checksum = false;  // every answer's checksum byte is one off
    double chunk_delay_s = 0.0;
    int notify_handle = 0x2E;  // the sender of its notifications

    Connect connect = Connect::ok;
    std::string connect_error;  // the text for Connect::client_error
    double connect_delay_s = 0.0;
    // Each connection attempt sees this many disconnects, `burst_interval_s` apart.
    int disconnect_burst = 0;
    double burst_interval_s = 0.2;
  };

  struct Records {
    // What each link was sent, links in order: the latest `kept_records` links at least, and of
    // each link its latest `kept_records` frames at least. `frames[0]` is link `dropped_links`.
    std::vector<std::vector<BleBytes>> frames;
    std::size_t dropped_links = 0;
    int connect_attempts = 0;
    std::vector<double> connect_attempt_times;  // monotonic time of each attempt (the latest `kept_records`)
    int connects = 0;     // links made
    int disconnects = 0;  // links the program ended with `disconnect`
    int drops = 0;        // links ended by the plug, the adapter or a client that was let go
    int subscribes = 0;
    int unsubscribes = 0;
    int connected = 0;      // links open now
    int max_connected = 0;  // the most links open at once
  };

  const std::string& address() const { return address_; }
  Model model() const;
  // Changes the model under the world's lock; `edit` must not call into the world. A change of
  // the relay reaches the world's relay observer.
  void change(const std::function<void(Model&)>& edit);
  Records records() const;
  // Ends every link now, as a plug out of range does.
  void drop_links();

 private:
  friend struct FakeBleCore;
  friend class FakeBleCentral;
  friend class FakeBleClient;
  friend class FakeBleWorld;
  FakeSem6000(FakeBleCore& core, std::string address);

  FakeBleCore& core_;
  const std::string address_;
  Model model_;
  Records records_;
};

// The fake Bluetooth facility: one adapter and a world of SEM6000 plugs, shared by every central
// opened on it. Each central belongs to the thread that opened it; a call from another thread is
// a violation of the rule the Linux client relies on. Waits follow the platform clock, and
// callbacks wake a `pump` through `Clock::notify_all`. Centrals must not outlive the world.
class FakeBleWorld final : public Ble {
 public:
  enum class Adapter {
    available,
    unavailable,  // no adapter: opening fails, open centrals are lost
    not_powered,  // there, switched off: calls fail with "not powered", links drop
  };
  // A plug that advertises is heard this often while a scan runs.
  static constexpr double advertising_interval_s = 1.0;

  explicit FakeBleWorld(Clock& clock);
  ~FakeBleWorld() override;
  FakeBleWorld(const FakeBleWorld&) = delete;
  FakeBleWorld& operator=(const FakeBleWorld&) = delete;

  std::unique_ptr<BleCentral> open_central(const std::string& adapter) override;

  // A plug at `address` (stored upper case), advertising `name`, its PIN the factory PIN.
  FakeSem6000& add_plug(const std::string& address, std::optional<std::string> name = "Voltcraft");
  // The plug at `address` (any case); none for an unknown one.
  FakeSem6000* plug(std::string_view address);

  void set_adapter(Adapter state);
  Adapter adapter() const;
  // The adapter's name ("hci0"); a central on another name finds no adapter.
  void set_adapter_name(std::string name);
  int centrals_opened() const;

  // Hears every change of a plug's relay, on the thread that caused it.
  void set_relay_observer(std::function<void(const std::string& address, bool on)> observer);
  // Hears every violation of the protocol or of the thread rule (tests make it a failure).
  void set_violation_handler(std::function<void(const std::string& what)> handler);
  std::vector<std::string> violations() const;

 private:
  std::shared_ptr<FakeBleCore> core_;
};

}  // namespace damvex
