/*
 * Simulates a Bluetooth adapter and its plugs in memory, driven by the given clock. Clients
 * connect and write frames; the plug model answers each frame by queueing notifications in the
 * inbox of the client's central, and `pump` later runs the callbacks on the thread that opened the
 * central. Plugs, links, records and inboxes are shared through one core and guarded by its single
 * mutex. Callbacks, observers and violation handlers run with that mutex released, so they may
 * call back into the simulation.
 */
#include "platform/fake/fake_ble.hpp"
#include "platform/fake/fake_records.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace damvex {

namespace {

// The plug's characteristics: FFF3 takes commands, FFF4 notifies (16-bit values on the Bluetooth
// base UUID).
constexpr std::string_view command_characteristic = "0000fff3-0000-1000-8000-00805f9b34fb";
constexpr std::string_view notify_characteristic = "0000fff4-0000-1000-8000-00805f9b34fb";

// Blank text gives an empty string. Plug addresses are stored and looked up in this form, so "
// aa:bb" and "AA:BB" name the same plug.
std::string upper_trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  std::string out = first == std::string_view::npos ? std::string() : std::string(text.substr(first, last - first + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool same_uuid(std::string_view a, std::string_view b) { return upper_trimmed(a) == upper_trimmed(b); }

// A frame as the plug's documentation gives it: 0F, L, the L - 1 payload bytes, the checksum
// (1 + sum of the payload, modulo 256), FF FF.
BleBytes plug_frame(const BleBytes& payload) {
  // The length byte counts the payload and the checksum: payload 04 00 00 00 becomes 0F 05 04 00
  // 00 00 05 FF FF.
  BleBytes frame{0x0F, static_cast<std::uint8_t>(payload.size() + 1)};
  unsigned sum = 1;
  for (const std::uint8_t b : payload) {
    frame.push_back(b);
    sum += b;
  }
  frame.push_back(static_cast<std::uint8_t>(sum % 256));
  frame.push_back(0xFF);
  frame.push_back(0xFF);
  return frame;
}

// The payload of a well-formed frame, or what is wrong with it (never its bytes: request frames
// carry PIN digits).
struct Checked {
  // Set exactly when the frame is well formed, in which case `fault` is empty. An empty payload is
  // still a payload.
  std::optional<BleBytes> payload;
  std::string fault;
};

Checked check_frame(std::span<const std::uint8_t> frame) {
  // Five bytes are the start byte, length, checksum and two end bytes around an empty payload.
  // Checking this first makes the fixed indexes below valid.
  if (frame.size() < 5) {
    return {std::nullopt, "frame of " + std::to_string(frame.size()) + " bytes is too short"};
  }
  if (frame[0] != 0x0F) {
    return {std::nullopt, "frame does not begin with the start byte 0F"};
  }
  const std::size_t length = frame[1];
  // The start byte, the length byte and the two end bytes are not counted in the length, so a
  // length of 5 needs 9 bytes. Zero is refused because `length - 1` would wrap around in the
  // unsigned type.
  if (length < 1 || frame.size() != length + 4) {
    return {std::nullopt, "length byte " + std::to_string(length) + " does not fit a frame of " +
                              std::to_string(frame.size()) + " bytes"};
  }
  BleBytes payload(frame.begin() + 2, frame.begin() + 2 + static_cast<std::ptrdiff_t>(length - 1));
  unsigned sum = 1;
  for (const std::uint8_t b : payload) {
    sum += b;
  }
  if (frame[length + 1] != sum % 256) {
    return {std::nullopt, "checksum is wrong"};
  }
  if (frame[length + 2] != 0xFF || frame[length + 3] != 0xFF) {
    return {std::nullopt, "frame does not end in FF FF"};
  }
  return {std::move(payload), {}};
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The PIN of a 17 00 <sub> payload, or none when a digit is no value 0-9 (a digit sent as a
// character, for instance).
std::optional<std::string> pin_of(std::span<const std::uint8_t> payload) {
  // The digits are at indexes 3 to 6, so the caller must have checked that the payload has at
  // least 7 bytes. Digit bytes 01 02 03 04 give the text "1234".
  std::string pin;
  for (std::size_t i = 3; i < 7; ++i) {
    if (payload[i] > 9) {
      return std::nullopt;
    }
    pin += static_cast<char>('0' + payload[i]);
  }
  return pin;
}

const BleBytes auth_accepted{0x17, 0x00, 0x00, 0x00, 0x00};
const BleBytes auth_rejected{0x17, 0x00, 0x01, 0x00, 0x00};
const BleBytes switch_answer{0x03, 0x00, 0x00};

unsigned clamp_to(double value, unsigned maximum) {
  // Written as a negation so that NaN also gives 0. The upper limit is tested before rounding, so
  // lround never sees a value too large for it; 12.5 becomes 13.
  if (!(value > 0)) {
    return 0;
  }
  return value >= maximum ? maximum : static_cast<unsigned>(std::lround(value));
}

}  // namespace

class FakeBleClient;
struct CentralCore;

// A callback waiting for its central's pump.
struct Pending {
  // The two kinds hold their client differently: a disconnect callback must still run after the
  // program let go of the client, while a notification for a client that is gone is dropped.
  enum class Kind { notify, disconnect };
  Kind kind = Kind::notify;
  std::shared_ptr<FakeBleClient> client;  // disconnect: kept until its callback ran
  std::weak_ptr<FakeBleClient> target;    // notify
  long subscription = 0;                  // notify: only for the subscription it was sent to
  BleBytes data;
  std::string sender;
};

// The part of a central that its clients share with it. They hold it through a shared_ptr, so a
// client that outlives its central can still reach the lock and learn that the central is closed.
struct CentralCore {
  CentralCore(FakeBleCore& w, std::string name, long e) : world(w), adapter(std::move(name)), epoch(e) {}

  // Only a reference, so the world must outlive its centrals and clients, whose destructors lock
  // its mutex.
  FakeBleCore& world;
  const std::string adapter;
  // The thread that opened the central; owner_check refuses calls from other threads.
  const std::thread::id owner = std::this_thread::get_id();
  // The world's epoch at opening. Once the two differ, the central is lost for good, even if the
  // adapter comes back.
  const long epoch;
  // Under the world's lock:
  bool closed = false;
  bool scanning = false;
  BleCentral::DetectionCallback on_detection;
  std::map<std::string, double> heard_next;  // address -> when the running scan hears it next
  std::map<std::pair<double, long>, Pending> inbox;  // by due time, then in order of queueing
  // Plain pointers that own nothing: a client adds itself when constructed and removes itself when
  // destroyed, both under the lock.
  std::set<FakeBleClient*> clients;
  std::condition_variable arrived;
};

// The state shared by the world, its plugs, centrals and clients. The mutex is not recursive:
// functions ending in `_locked` expect the caller to hold it, whereas `violation` and
// `relay_changed` take it themselves and must be called without it.
struct FakeBleCore {
  explicit FakeBleCore(Clock& c) : clock(c) {}

  Clock& clock;
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<FakeSem6000>> plugs;
  FakeBleWorld::Adapter adapter = FakeBleWorld::Adapter::available;
  std::string adapter_name = "hci0";
  long epoch = 0;  // counts the adapter's disappearances
  int opened = 0;
  // Numbers the queued callbacks, so that two with the same due time get different keys and keep
  // their order.
  long sequence = 0;
  // The number of the latest subscription. It is raised before use, so real subscriptions start at
  // 1 and 0 can mean none.
  long subscriptions = 0;
  std::set<CentralCore*> centrals;
  std::function<void(const std::string&, bool)> relay_observer;
  std::function<void(const std::string&)> violation_handler;
  std::vector<std::string> violations;

  void violation(const std::string& what) {
    std::function<void(const std::string&)> handler;
    {
      // The handler is copied under the lock and called after it, so it may read the violations or
      // replace itself without a deadlock.
      std::lock_guard lock(mutex);
      keep_recent(violations);
      violations.push_back(what);
      handler = violation_handler;
    }
    if (handler) {
      handler(what);
    }
  }

  void relay_changed(const std::string& address, bool on) {
    std::function<void(const std::string&, bool)> observer;
    {
      std::lock_guard lock(mutex);
      observer = relay_observer;
    }
    if (observer) {
      observer(address, on);
    }
  }

  // A change of the world may make a scan hear a plug.
  void wake_centrals_locked() {
    // A sleeping pump computed its wait from the old state, so it has to wake and work out the
    // next due time again.
    for (CentralCore* central : centrals) {
      clock.notify_all(central->arrived);
    }
  }

  void queue_locked(CentralCore& central, double due, Pending pending) {
    // `due` is an absolute time of the clock. The sequence number keeps the key unique; without
    // it, emplace would discard a second callback due at the same moment.
    central.inbox.emplace(std::make_pair(due, ++sequence), std::move(pending));
    clock.notify_all(central.arrived);
  }

  // Raises what a radio call meets on this central now.
  void check_adapter_locked(const CentralCore& central) const {
    // The order decides which error the caller sees: a closed central comes before a lost adapter,
    // and a lost adapter before one without power.
    if (central.closed) {
      throw BleClientError("the central of this client is closed");
    }
    // The epoch comparison keeps an old central failing after the adapter has come back; the
    // program has to open a new one.
    if (central.epoch != epoch || adapter == FakeBleWorld::Adapter::unavailable) {
      throw BleAdapterUnavailable("no usable adapter (" + central.adapter + ")");
    }
    if (adapter == FakeBleWorld::Adapter::not_powered) {
      throw BleAdapterUnavailable("Bluetooth adapter " + central.adapter + " is not powered");
    }
  }

  FakeSem6000* plug_locked(std::string_view address) {
    const auto it = plugs.find(upper_trimmed(address));
    return it == plugs.end() ? nullptr : it->second.get();
  }

  bool heard_locked(const FakeSem6000::Model& m, double now) const {
    return m.advertising && m.advertises_from <= now;
  }

  // When the running scan of `central` hears the plug next; none while it cannot.
  std::optional<double> heard_next_locked(const CentralCore& central, const std::string& address,
                                          const FakeSem6000::Model& m) const {
    // The same conditions that make a radio call fail also stop a scan, but here they give no time
    // instead of an exception.
    if (!central.scanning || central.epoch != epoch || adapter != FakeBleWorld::Adapter::available ||
        !m.advertising) {
      return std::nullopt;
    }
    const auto it = central.heard_next.find(address);
    // A plug not yet heard in this scan is due as soon as it advertises. A time in the past means
    // due now. With advertising from 10 and the next hearing noted as 12, the result is 12; if
    // advertising is moved to 20, it is 20.
    return std::max(m.advertises_from, it == central.heard_next.end() ? m.advertises_from : it->second);
  }

  // Ends the links of `plug` (all plugs when none) as the plug or the adapter did, each with a
  // disconnect callback. Clients of lost centrals lose theirs too.
  void drop_links_locked(FakeSem6000* plug);

  std::vector<std::pair<std::string, bool>> answer_locked(FakeBleClient& client, std::span<const std::uint8_t> frame,
                                                          std::vector<std::string>& faults);
};

// One program-side connection to a plug. `linked` is set only while the link is up and points to a
// plug the world owns. Objects must be held by shared_ptr, because queued callbacks take
// references through shared_from_this and weak_from_this.
class FakeBleClient final : public BleClient, public std::enable_shared_from_this<FakeBleClient> {
 public:
  FakeBleClient(std::shared_ptr<CentralCore> central, BleDevice device, DisconnectCallback on_disconnect)
      : central_(std::move(central)), device_(std::move(device)), on_disconnect_(std::move(on_disconnect)) {
    std::lock_guard lock(central_->world.mutex);
    central_->clients.insert(this);
  }

  // Takes the world's lock, so the last reference to a client must never be released by code that
  // holds it. Pump and the central's destructor order their releases for this reason.
  ~FakeBleClient() override {
    FakeBleCore& world = central_->world;
    std::lock_guard lock(world.mutex);
    // A client let go while linked leaves the plug to notice the link is gone.
    if (linked != nullptr) {
      ++linked->records_.drops;
      --linked->records_.connected;
    }
    central_->clients.erase(this);
  }

  std::string address() const override { return device_.address; }

  bool is_connected() const override {
    std::lock_guard lock(central_->world.mutex);
    return linked != nullptr;
  }

  void connect(double timeout_s, CancelToken& token) override;
  void disconnect(CancelToken& token) override;
  void subscribe(std::string_view characteristic, NotifyHandler handler, CancelToken& token) override;
  void unsubscribe(std::string_view characteristic, CancelToken& token) override;
  void write_without_response(std::string_view characteristic, std::span<const std::uint8_t> data,
                              CancelToken& token) override;

  // Under the world's lock: the link ends without the program asking.
  void unlink_locked() {
    // `linked` must be set. The caller counts the drop or disconnect before this, because the
    // pointer to the records is gone afterwards. Clearing the subscription also makes pump discard
    // notifications still queued for the link.
    --linked->records_.connected;
    linked = nullptr;
    authenticated = false;
    subscription = 0;
    handler = {};
  }

  void owner_only(const char* call) const;

  std::shared_ptr<CentralCore> central_;
  const BleDevice device_;
  const DisconnectCallback on_disconnect_;
  // Under the world's lock:
  FakeSem6000* linked = nullptr;
  // Stays fixed while old frame lists are removed: with 100 lists dropped, link 130 is found at
  // position 30 of `Records::frames`.
  std::size_t link_index = 0;  // among all the plug's links; `Records::frames` holds them from `dropped_links` on
  bool authenticated = false;
  bool reset_refused = false;  // the frame just written was a reset the plug refuses
  long subscription = 0;  // 0: not subscribed
  NotifyHandler handler;
};

namespace {

// Must be called before the world's lock is taken, since reporting the violation locks it. The
// misuse is recorded as well as thrown, so it stays visible even if the caller swallows the
// exception.
void owner_check(const CentralCore& central, const char* call) {
  if (std::this_thread::get_id() != central.owner) {
    const std::string what = std::string("BLE ") + call + " from a thread that did not open the central";
    central.world.violation(what);
    throw std::logic_error(what);
  }
}

}  // namespace

void FakeBleClient::owner_only(const char* call) const { owner_check(*central_, call); }

void FakeBleCore::drop_links_locked(FakeSem6000* plug) {
  for (CentralCore* central : centrals) {
    for (FakeBleClient* client : central->clients) {
      // A null `plug` matches every linked client; clients without a link are skipped, so
      // repeating the call counts nothing twice.
      if (client->linked == nullptr || (plug != nullptr && client->linked != plug)) {
        continue;
      }
      ++client->linked->records_.drops;
      client->unlink_locked();
      // A client on its way out (its owner let go of it) has no callback to run any more.
      if (std::shared_ptr<FakeBleClient> alive = client->weak_from_this().lock()) {
        // The queued entry owns the client, so its callback can run at the next pump even if the
        // program has released it by then.
        queue_locked(*central, clock.monotonic(), Pending{.kind = Pending::Kind::disconnect, .client = std::move(alive)});
      }
    }
  }
}

// The plug's answer to one written frame: its notifications queued, its relay changes returned
// (for the observer, outside the lock) and its complaints added to `faults`.
std::vector<std::pair<std::string, bool>> FakeBleCore::answer_locked(FakeBleClient& client,
                                                                     std::span<const std::uint8_t> frame,
                                                                     std::vector<std::string>& faults) {
  // The caller has checked that the client is linked. The plug's model and records share the
  // world's lock, so they can be changed here directly.
  FakeSem6000& plug = *client.linked;
  FakeSem6000::Model& m = plug.model_;
  FakeSem6000::Records& records = plug.records_;
  // A link so old that its record went is answered without being recorded.
  if (client.link_index >= records.dropped_links) {
    std::vector<BleBytes>& link = records.frames[client.link_index - records.dropped_links];
    keep_recent(link);
    link.emplace_back(frame.begin(), frame.end());
  }
  std::vector<std::pair<std::string, bool>> relay_changes;
  const Checked checked = check_frame(frame);
  if (!checked.payload) {
    // A malformed frame gets no answer and changes nothing in the model, but it is already in the
    // recorded frames.
    faults.push_back("plug " + plug.address_ + ": " + checked.fault);
    return relay_changes;
  }
  const BleBytes& p = *checked.payload;
  std::optional<BleBytes> answer;
  // The PIN commands have 11 bytes: 17 00, the subcommand (0 logs in, 1 changes the PIN, 2 resets
  // it) and eight more. For login and change these are four digits and four zeros.
  if (p.size() == 11 && p[0] == 0x17 && p[1] == 0x00 && p[2] <= 0x02) {
    const std::optional<std::string> pin = pin_of(p);
    // A reset carries no PIN, so all eight bytes after the subcommand must be zero. The other two
    // need four digit values followed by zeros, which also guarantees that `pin` holds a value
    // where it is dereferenced below.
    if (p[2] == 0x02 ? !all_zero(std::span(p).subspan(3)) : (!pin || !all_zero(std::span(p).subspan(7)))) {
      faults.push_back("plug " + plug.address_ + ": PIN command with bytes other than digit values 0-9 and zeros");
      return relay_changes;
    }
    if (p[2] == 0x00) {
      switch (m.auth) {
        case FakeSem6000::Auth::by_pin:
          // A wrong PIN also ends an earlier login on this link. The modes `reject`, `silent` and
          // `custom` leave the login state as it was.
          client.authenticated = *pin == m.pin;
          answer = client.authenticated ? auth_accepted : auth_rejected;
          break;
        case FakeSem6000::Auth::accept:
          client.authenticated = true;
          answer = auth_accepted;
          break;
        case FakeSem6000::Auth::reject:
          answer = auth_rejected;
          break;
        case FakeSem6000::Auth::silent:
          break;
        case FakeSem6000::Auth::custom:
          answer = m.auth_reply;
          break;
      }
    } else if (p[2] == 0x01) {
      // Changing the PIN needs a login on this link; without one the command is ignored and gets
      // no answer.
      if (client.authenticated && m.refuses_pin_change) {
        answer = auth_rejected;
      } else if (client.authenticated) {
        m.pin = *pin;
        answer = auth_accepted;
      }
    } else if (m.refuses_reset) {
      // Only marked here, because this function cannot end the link while it still uses it;
      // write_without_response drops the link and throws. An accepted reset restores the factory
      // PIN without any answer.
      client.reset_refused = true;
    } else {
      m.pin = m.factory_pin;
    }
  } else if (p == BleBytes{0x04, 0x00, 0x00, 0x00}) {
    if (m.measure == FakeSem6000::Measure::custom) {
      answer = m.measure_reply;
    } else if (m.measure == FakeSem6000::Measure::normal) {
      // With the relay off, the fixed readings are zero. A `watt_function` replaces both values
      // and is told the relay state, so it decides itself what an open relay draws.
      unsigned mw = m.relay ? m.milliwatt : 0;
      unsigned ma = m.relay ? m.milliampere : 0;
      if (m.watt_function) {
        const double watt = m.watt_function(m.relay);
        mw = clamp_to(watt * 1000.0, 0xFFFFFF);
        // The current follows from power and voltage: 46 W at 230 V gives 46000 mW and 200 mA.
        // Zero volts give zero current instead of a division by zero.
        ma = m.volt > 0 ? clamp_to(watt * 1000.0 / m.volt, 0xFFFF) : 0;
      }
      mw = std::min(mw, 0xFFFFFFu);
      ma = std::min(ma, 0xFFFFu);
      // Power takes three bytes and current two, high byte first: 46000 mW is sent as 00 B3 B0.
      // The limits above keep both within their fields.
      BleBytes reply{0x04,
                     0x00,
                     static_cast<std::uint8_t>(m.relay ? 1 : 0),
                     static_cast<std::uint8_t>(mw >> 16),
                     static_cast<std::uint8_t>(mw >> 8),
                     static_cast<std::uint8_t>(mw),
                     static_cast<std::uint8_t>(m.volt),
                     static_cast<std::uint8_t>(ma >> 8),
                     static_cast<std::uint8_t>(ma),
                     static_cast<std::uint8_t>(m.hertz)};
      // Pads with zeros or cuts to the configured length, so tests can also produce replies that
      // are too short.
      reply.resize(m.measurement_length, 0x00);
      answer = std::move(reply);
    }
  } else if (p.size() == 5 && p[0] == 0x03 && p[1] == 0x00 && p[2] <= 0x01 && p[3] == 0x00 && p[4] == 0x00) {
    // Without a login the command is ignored silently. A mode other than `obey` and `silent` still
    // answers but leaves the relay alone, so an answer alone does not prove that the plug
    // switched.
    if (client.authenticated && m.switching != FakeSem6000::Switching::silent) {
      const bool on = p[2] == 0x01;
      // Setting the relay to the state it already has is answered but not reported as a change.
      if (m.switching == FakeSem6000::Switching::obey && m.relay != on) {
        m.relay = on;
        relay_changes.emplace_back(plug.address_, on);
      }
      answer = switch_answer;
    }
  } else {
    faults.push_back("plug " + plug.address_ + ": unknown command " + std::to_string(p[0]) + " of " +
                     std::to_string(p.size()) + " bytes");
    return relay_changes;
  }
  // The command has already taken effect at this point; without a subscription only its answer is
  // lost.
  if (!answer || client.subscription == 0) {
    return relay_changes;
  }
  // The notifications as the plug sends them.
  std::vector<BleBytes> chunks;
  if (!m.garbage_first.empty()) {
    chunks.push_back(m.garbage_first);
  }
  BleBytes stream = plug_frame(*answer);
  if (m.bad_checksum) {
    // The checksum is the third byte from the end, before FF FF. It must be altered before
    // `trailing` is appended, which would move that position. The addition wraps at 256, so the
    // result always differs from the right value.
    stream[stream.size() - 3] = static_cast<std::uint8_t>(stream[stream.size() - 3] + 1);
  }
  stream.insert(stream.end(), m.trailing.begin(), m.trailing.end());
  std::size_t at = 0;
  // The frame is cut by the listed sizes and whatever remains goes out as one last notification: 8
  // bytes with sizes 3 and 3 become 3, 3 and 2. Sizes beyond the end of the frame are ignored.
  for (const std::size_t size : m.chunk_sizes) {
    if (at >= stream.size()) {
      break;
    }
    const std::size_t n = std::min(size, stream.size() - at);
    chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  if (at < stream.size()) {
    chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end());
  }
  const double now = clock.monotonic();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The chunks are spaced evenly from now: with a delay of 0.1 s they are due after 0.1, 0.2 and
    // 0.3 s. With no delay they share one due time and the sequence number keeps them in order.
    queue_locked(*client.central_, now + m.chunk_delay_s * static_cast<double>(i + 1),
                 Pending{.kind = Pending::Kind::notify,
                         .target = client.weak_from_this(),
                         .subscription = client.subscription,
                         .data = std::move(chunks[i]),
                         .sender = ble_handle_text(m.notify_handle)});
  }
  return relay_changes;
}

// Runs in two locked steps with the connection delay between them, during which the lock is free
// and the world may change. The link exists only after the second step; a time-out, an error or a
// stop before that leaves the client unlinked.
void FakeBleClient::connect(double timeout_s, CancelToken& token) {
  owner_only("connect");
  token.check();
  FakeBleCore& world = central_->world;
  Clock& clock = world.clock;
  FakeSem6000::Model m;
  {
    std::lock_guard lock(world.mutex);
    world.check_adapter_locked(*central_);
    if (linked != nullptr) {
      return;
    }
    FakeSem6000* plug = world.plug_locked(device_.handle);
    if (plug == nullptr) {
      throw BleClientError("Device with address " + device_.address + " was not found");
    }
    ++plug->records_.connect_attempts;
    // This copy settles the outcome of the attempt, so editing the model during the delay affects
    // only later attempts.
    m = plug->model_;
    const double now = clock.monotonic();
    keep_recent(plug->records_.connect_attempt_times);
    plug->records_.connect_attempt_times.push_back(now);
    // These disconnect callbacks are queued whether or not the attempt succeeds, and they touch no
    // link: a burst of 3 at 0.5 s comes 0.5, 1.0 and 1.5 s after the start.
    for (int i = 0; i < m.disconnect_burst; ++i) {
      world.queue_locked(*central_, now + m.burst_interval_s * (i + 1),
                         Pending{.kind = Pending::Kind::disconnect, .client = shared_from_this()});
    }
  }
  const double limit = std::max(0.0, timeout_s);
  // A delay longer than the limit also counts as a time-out, and the caller waits out the full
  // limit first. A delay equal to the limit still connects.
  if (m.connect == FakeSem6000::Connect::time_out || m.connect_delay_s > limit) {
    token.wait(limit);
    throw OperationTimedOut("connect to " + device_.address + " timed out");
  }
  token.wait(m.connect_delay_s);
  if (m.connect == FakeSem6000::Connect::client_error) {
    throw BleClientError(m.connect_error);
  }
  std::lock_guard lock(world.mutex);
  // Checked again because the adapter may have gone or lost power during the delay.
  world.check_adapter_locked(*central_);
  // Looked up anew because the lock was released in between. Plugs are never erased from the map,
  // so the address found in the first step still leads to one.
  FakeSem6000* plug = world.plug_locked(device_.handle);
  FakeSem6000::Records& r = plug->records_;
  linked = plug;
  authenticated = false;
  // Old frame lists are removed only when twice `kept_records` have gathered, so most connects
  // erase nothing. Adding the number removed to `dropped_links` keeps the indexes of existing
  // links valid.
  if (r.frames.size() >= 2 * kept_records) {
    const std::size_t gone = r.frames.size() - kept_records;
    r.frames.erase(r.frames.begin(), r.frames.begin() + static_cast<std::ptrdiff_t>(gone));
    r.dropped_links += gone;
  }
  link_index = r.dropped_links + r.frames.size();
  // This empty list belongs to the new link and must be added after `link_index` was computed from
  // the size.
  r.frames.emplace_back();
  ++r.connects;
  r.max_connected = std::max(r.max_connected, ++r.connected);
}

void FakeBleClient::disconnect(CancelToken&) {
  // There is no adapter check and the token is not used, so cleaning up works after a stop or a
  // lost adapter. Without a link nothing happens and no callback is queued.
  owner_only("disconnect");
  FakeBleCore& world = central_->world;
  std::lock_guard lock(world.mutex);
  if (linked == nullptr) {
    return;
  }
  ++linked->records_.disconnects;
  unlink_locked();
  // A disconnect the program asked for reaches the callback too, but not from within this call: it
  // waits for the next pump.
  world.queue_locked(*central_, world.clock.monotonic(),
                     Pending{.kind = Pending::Kind::disconnect, .client = shared_from_this()});
}

void FakeBleClient::subscribe(std::string_view characteristic, NotifyHandler on_notify, CancelToken& token) {
  owner_only("subscribe");
  token.check();
  FakeBleCore& world = central_->world;
  std::lock_guard lock(world.mutex);
  world.check_adapter_locked(*central_);
  if (linked == nullptr) {
    throw BleClientError("Not connected");
  }
  if (!same_uuid(characteristic, notify_characteristic)) {
    throw BleClientError("Characteristic " + std::string(characteristic) + " was not found or cannot notify");
  }
  ++linked->records_.subscribes;
  // Subscribing again replaces the handler and takes a new number, so notifications queued for the
  // earlier subscription are discarded.
  subscription = ++world.subscriptions;
  handler = std::move(on_notify);
}

void FakeBleClient::unsubscribe(std::string_view characteristic, CancelToken&) {
  owner_only("unsubscribe");
  FakeBleCore& world = central_->world;
  std::lock_guard lock(world.mutex);
  world.check_adapter_locked(*central_);
  if (linked == nullptr) {
    throw BleClientError("Not connected");
  }
  // An unknown characteristic or a missing subscription is no error here, unlike in subscribe.
  if (!same_uuid(characteristic, notify_characteristic) || subscription == 0) {
    return;
  }
  ++linked->records_.unsubscribes;
  subscription = 0;
  handler = {};
}

void FakeBleClient::write_without_response(std::string_view characteristic, std::span<const std::uint8_t> data,
                                           CancelToken& token) {
  owner_only("write");
  token.check();
  FakeBleCore& world = central_->world;
  // Collected under the lock and reported after it, because `violation` and `relay_changed` take
  // the same lock.
  std::vector<std::string> faults;
  std::vector<std::pair<std::string, bool>> relay_changes;
  {
    std::lock_guard lock(world.mutex);
    world.check_adapter_locked(*central_);
    if (linked == nullptr) {
      throw BleClientError("Not connected");
    }
    if (!same_uuid(characteristic, command_characteristic)) {
      faults.push_back("write to " + std::string(characteristic) + ", which is not the command characteristic");
    } else {
      relay_changes = world.answer_locked(*this, data, faults);
    }
    // The throw skips the reports below, but loses none: a refused reset adds neither a fault nor
    // a relay change. The flag is cleared first, so that it cannot end a later link of this
    // client.
    if (reset_refused) {
      reset_refused = false;
      ++linked->records_.drops;
      unlink_locked();
      throw BleClientError("org.bluez.Error.Failed: Connection reset by peer");
    }
  }
  for (const std::string& fault : faults) {
    world.violation(fault);
  }
  for (const auto& [address, on] : relay_changes) {
    world.relay_changed(address, on);
  }
}

// The program's handle on the adapter, used from the thread that opened it. `start_scan` and
// `stop_scan` only change what the scan hears; its callbacks, like those of the clients, run
// inside `pump`.
class FakeBleCentral final : public BleCentral {
 public:
  explicit FakeBleCentral(std::shared_ptr<CentralCore> core) : core_(std::move(core)) {}

  ~FakeBleCentral() override {
    FakeBleCore& world = core_->world;
    // Released outside the lock: the last reference to a client takes the lock as it goes.
    std::map<std::pair<double, long>, Pending> left;
    std::lock_guard lock(world.mutex);
    // Clients may live on, but their radio calls now fail with the closed error.
    core_->closed = true;
    for (FakeBleClient* client : core_->clients) {
      if (client->linked != nullptr) {
        // Links still open count as drops, and no disconnect callback is queued since nobody can
        // pump this central any more.
        ++client->linked->records_.drops;
        client->unlink_locked();
      }
    }
    world.centrals.erase(core_.get());
    left.swap(core_->inbox);
    // `left` must go after the lock: declared before it, it is destroyed after it.
  }

  std::string adapter() const override { return core_->adapter; }

  bool lost() const override {
    std::lock_guard lock(core_->world.mutex);
    return core_->epoch != core_->world.epoch;
  }

  void start_scan(DetectionCallback on_detection, CancelToken& token) override {
    owner_check(*core_, "start_scan");
    token.check();
    std::lock_guard lock(core_->world.mutex);
    core_->world.check_adapter_locked(*core_);
    core_->scanning = true;
    core_->on_detection = std::move(on_detection);
    // A new scan forgets what the last one heard, so every plug that is advertising is reported at
    // the first pump.
    core_->heard_next.clear();
    core_->world.clock.notify_all(core_->arrived);
  }

  void stop_scan(CancelToken&) override {
    owner_check(*core_, "stop_scan");
    std::lock_guard lock(core_->world.mutex);
    core_->scanning = false;
    core_->on_detection = {};
  }

  std::optional<BleDevice> find_device(std::string_view address, double timeout_s, CancelToken& token) override {
    owner_check(*core_, "find_device");
    token.check();
    FakeBleCore& world = core_->world;
    Clock& clock = world.clock;
    const double end = clock.monotonic() + std::max(0.0, timeout_s);
    for (;;) {
      // First an absolute time, then turned into a waiting time by the subtraction below.
      double until = end;
      {
        std::lock_guard lock(world.mutex);
        world.check_adapter_locked(*core_);
        const double now = clock.monotonic();
        // The plug is looked for before the time is tested, so a timeout of zero still finds one
        // that is advertising now.
        if (FakeSem6000* plug = world.plug_locked(address)) {
          const FakeSem6000::Model& m = plug->model_;
          if (world.heard_locked(m, now)) {
            return BleDevice{.address = plug->address_, .name = m.name, .handle = plug->address_};
          }
          if (m.advertising) {
            // Sleeps only until the plug starts: with a timeout of 10 s and advertising in 3 s,
            // the device is returned after 3 s. A later edit of the model is noticed when this
            // wait ends.
            until = std::min(until, m.advertises_from);
          }
        }
        if (now >= end) {
          return std::nullopt;
        }
        until -= now;
      }
      token.wait(until);
    }
  }

  std::shared_ptr<BleClient> make_client(const BleDevice& device, BleClient::DisconnectCallback on_disconnect) override {
    owner_check(*core_, "make_client");
    return std::make_shared<FakeBleClient>(core_, device, std::move(on_disconnect));
  }

  // Runs one callback per round and keeps going while anything is due, then returns as soon as at
  // least one was delivered. If nothing is due it waits for at most `max_wait_s`; zero or less
  // only delivers what is ready.
  void pump(double max_wait_s) override {
    owner_check(*core_, "pump");
    FakeBleCore& world = core_->world;
    Clock& clock = world.clock;
    const double deadline = clock.monotonic() + std::max(0.0, max_wait_s);
    bool delivered = false;
    std::unique_lock lock(world.mutex);
    for (;;) {
      const double now = clock.monotonic();
      std::optional<Pending> due;
      std::optional<BleAdvertisement> heard;
      BleCentral::DetectionCallback on_detection;
      // Queued callbacks go before advertisements. The map is sorted by due time, so looking at
      // the first entry is enough.
      if (!core_->inbox.empty() && core_->inbox.begin()->first.first <= now) {
        due = std::move(core_->inbox.begin()->second);
        core_->inbox.erase(core_->inbox.begin());
      } else {
        for (const auto& [address, plug] : world.plugs) {
          const FakeSem6000::Model& m = plug->model_;
          const std::optional<double> next = world.heard_next_locked(*core_, address, m);
          if (next && *next <= now) {
            // Noted before the callback runs, so the plug is not due again in the next round. The
            // interval counts from now: hearings missed while nobody pumped are not made up for.
            core_->heard_next[address] = now + FakeBleWorld::advertising_interval_s;
            heard = BleAdvertisement{.address = address, .name = m.name, .local_name = m.local_name, .rssi = m.rssi};
            on_detection = core_->on_detection;
            // The lock is released for the callback and the plugs may change meanwhile, so the
            // search starts over instead of continuing this loop.
            break;
          }
        }
      }
      if (due || heard) {
        std::function<void()> callback = callback_of(due, heard, std::move(on_detection));
        // Callbacks usually call the client or central again, which would deadlock with the lock
        // held.
        lock.unlock();
        if (callback) {
          callback();
        }
        // Both may hold the last reference to a client, which takes the lock as it goes.
        callback = nullptr;
        due.reset();
        lock.lock();
        delivered = true;
        continue;
      }
      if (delivered || now >= deadline) {
        return;
      }
      // Sleeps until the next known event or the deadline, whichever is earlier. Newly queued
      // callbacks and changes of the world end the wait early, and the loop then checks everything
      // again.
      clock.wait_for(core_->arrived, lock, std::min(deadline, next_due_locked()) - now);
    }
  }

 private:
  // Under the world's lock: what to call for a due callback (nothing for a notification whose
  // subscription has ended).
  using NotifyHandler = BleClient::NotifyHandler;

  static std::function<void()> callback_of(std::optional<Pending>& due, std::optional<BleAdvertisement>& heard,
                                           BleCentral::DetectionCallback on_detection) {
    // Takes over the contents of whichever argument is set, so neither may be used for its data
    // afterwards. `due` itself must stay alive until the callback has returned.
    if (heard) {
      if (!on_detection) {
        return {};
      }
      return [on_detection = std::move(on_detection), advertisement = std::move(*heard)] { on_detection(advertisement); };
    }
    if (due->kind == Pending::Kind::disconnect) {
      // A plain pointer is enough, since `due` holds the client until pump resets it after the
      // call.
      FakeBleClient* client = due->client.get();
      if (!client->on_disconnect_) {
        return {};
      }
      return [client] { client->on_disconnect_(*client); };
    }
    std::shared_ptr<FakeBleClient> target = due->target.lock();
    // The number shows whether the client is still on the subscription the notification was sent
    // to; a link dropped or a handler replaced since then makes them differ.
    if (!target || target->subscription != due->subscription || !target->handler) {
      // Not released here, under the lock: it goes with `due`.
      due->client = std::move(target);
      return {};
    }
    // A copy of the handler: the handler may end its own subscription.
    NotifyHandler handler = target->handler;
    return [target = std::move(target), handler = std::move(handler), sender = due->sender,
            data = std::move(due->data)] { handler(sender, data); };
  }

  // Under the world's lock: the earliest time something becomes due.
  double next_due_locked() const {
    // With nothing queued and no plug to hear, this stays the latest possible time and pump waits
    // until its own deadline.
    double next = Clock::forever;
    if (!core_->inbox.empty()) {
      next = core_->inbox.begin()->first.first;
    }
    for (const auto& [address, plug] : core_->world.plugs) {
      if (const std::optional<double> heard = core_->world.heard_next_locked(*core_, address, plug->model_)) {
        next = std::min(next, *heard);
      }
    }
    return next;
  }

  std::shared_ptr<CentralCore> core_;
};

// `address` must already be trimmed and in upper case, as add_plug passes it, because it is the
// plug's key in the map.
FakeSem6000::FakeSem6000(FakeBleCore& core, std::string address) : core_(core), address_(std::move(address)) {}

FakeSem6000::Model FakeSem6000::model() const {
  std::lock_guard lock(core_.mutex);
  return model_;
}

// `edit` runs with the world's lock held, so it must not call functions that take it, such as
// `records` or `drop_links`. It should only touch the model it is given.
void FakeSem6000::change(const std::function<void(Model&)>& edit) {
  bool was_on = false;
  bool on = false;
  {
    std::lock_guard lock(core_.mutex);
    was_on = model_.relay;
    edit(model_);
    on = model_.relay;
    core_.wake_centrals_locked();
  }
  // Compares the states before and after the edit, so a relay switched and switched back within
  // one edit is not reported. The observer runs after the lock is released.
  if (on != was_on) {
    core_.relay_changed(address_, on);
  }
}

FakeSem6000::Records FakeSem6000::records() const {
  std::lock_guard lock(core_.mutex);
  return records_;
}

void FakeSem6000::drop_links() {
  std::lock_guard lock(core_.mutex);
  // Acts as if the plug had gone out of reach: its clients lose their links and get a disconnect
  // callback at their next pump, but they may connect again at once.
  core_.drop_links_locked(this);
}

FakeBleWorld::FakeBleWorld(Clock& clock) : core_(std::make_shared<FakeBleCore>(clock)) {}

FakeBleWorld::~FakeBleWorld() = default;

std::unique_ptr<BleCentral> FakeBleWorld::open_central(const std::string& adapter) {
  std::lock_guard lock(core_->mutex);
  // An adapter without power can be opened; only the radio calls on it then fail.
  if (core_->adapter == Adapter::unavailable || adapter != core_->adapter_name) {
    throw BleAdapterUnavailable("no usable adapter (" + adapter + ")");
  }
  // Built on the calling thread, which thereby becomes the only one that may use the central.
  auto central = std::make_shared<CentralCore>(*core_, adapter, core_->epoch);
  // A plain pointer, removed by the destructor of the FakeBleCentral that owns the core.
  core_->centrals.insert(central.get());
  ++core_->opened;
  return std::make_unique<FakeBleCentral>(std::move(central));
}

FakeSem6000& FakeBleWorld::add_plug(const std::string& address, std::optional<std::string> name) {
  std::lock_guard lock(core_->mutex);
  const std::string key = upper_trimmed(address);
  std::unique_ptr<FakeSem6000> plug(new FakeSem6000(*core_, key));
  plug->model_.name = name;
  plug->model_.local_name = std::move(name);
  // A new plug starts with its factory PIN. Changing `factory_pin` later does not change the
  // current PIN until a reset is accepted.
  plug->model_.pin = plug->model_.factory_pin;
  // Taken before the pointer moves into the map. The object itself does not move, so the reference
  // stays valid until the same address is added again or the world ends.
  FakeSem6000& ref = *plug;
  core_->plugs[key] = std::move(plug);
  return ref;
}

FakeSem6000* FakeBleWorld::plug(std::string_view address) {
  std::lock_guard lock(core_->mutex);
  return core_->plug_locked(address);
}

void FakeBleWorld::set_adapter(Adapter state) {
  std::lock_guard lock(core_->mutex);
  if (state == core_->adapter) {
    return;
  }
  // Only a disappearance raises the epoch, so centrals survive a loss of power but not a removed
  // adapter.
  if (state == Adapter::unavailable) {
    ++core_->epoch;
  }
  core_->adapter = state;
  if (state != Adapter::available) {
    // Loss of power ends the links as well. This runs after the new state is stored, so a client
    // woken by its callback already sees it.
    core_->drop_links_locked(nullptr);
  }
  core_->wake_centrals_locked();
}

FakeBleWorld::Adapter FakeBleWorld::adapter() const {
  std::lock_guard lock(core_->mutex);
  return core_->adapter;
}

void FakeBleWorld::set_adapter_name(std::string name) {
  std::lock_guard lock(core_->mutex);
  // Affects only centrals opened from now on; existing ones keep the name they were opened with.
  core_->adapter_name = std::move(name);
}

int FakeBleWorld::centrals_opened() const {
  std::lock_guard lock(core_->mutex);
  return core_->opened;
}

void FakeBleWorld::set_relay_observer(std::function<void(const std::string&, bool)> observer) {
  std::lock_guard lock(core_->mutex);
  // The observer runs on the thread that caused the change, be it a client's write or an edit of
  // the model.
  core_->relay_observer = std::move(observer);
}

void FakeBleWorld::set_violation_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(core_->mutex);
  core_->violation_handler = std::move(handler);
}

std::vector<std::string> FakeBleWorld::violations() const {
  std::lock_guard lock(core_->mutex);
  // Returned as a copy, so the caller can go through it while other threads add to the list.
  return core_->violations;
}

}  // namespace damvex
