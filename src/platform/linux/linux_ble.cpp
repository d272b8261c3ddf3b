/*
 * Drives Bluetooth LE through BlueZ over D-Bus: scanning, finding, connecting, notifications and
 * writes without response. One core, shared by the central and its clients, holds the bus
 * connection, the running discovery and a queue of user callbacks, and belongs to the thread that
 * made it. Signals from BlueZ update the core and the clients while a bus call or a wait is
 * served; what the user must hear of is only queued then, and pump() runs it later. So user
 * callbacks do not run in the middle of a connect or a find. Signal subscriptions are made before
 * the object tree is read or a device is connected.
 */
#include "platform/linux/linux_ble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/dbus_connection.hpp"
#include "platform/linux/bluez_objects.hpp"
#include "platform/platform.hpp"
#include "platform/platform_notes.hpp"

namespace damvex {

namespace {

constexpr const char* bluez_root = "/org/bluez";

// Each call's own limit: BlueZ answers the discovery calls at once; a write or the start of
// notifications waits for the radio.
constexpr double discovery_call_limit_s = 3.0;
constexpr double write_limit_s = 5.0;
constexpr double start_notify_limit_s = 5.0;
constexpr double stop_notify_limit_s = 3.0;
constexpr double disconnect_limit_s = 5.0;

// The error names by which the bus says org.bluez is not there, or the bus itself is not.
bool bluez_absent(const std::string& name) {
  static const std::set<std::string> names = {
      dbus_error_service_unknown, "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.NoServer",
      "org.freedesktop.DBus.Error.FileNotFound", dbus_error_disconnected};
  return names.contains(name);
}

// Lets a bus call poll the token: both of its exceptions become a plain "stop". Which of the two
// it was is lost here, so raise() asks the token again. The test keeps a reference, so the token
// must outlive the call it is given to.
DbusStopTest stop_of(const CancelToken& token) {
  return [&token] {
    try {
      token.check();
      return false;
    } catch (const OperationCancelled&) {
      return true;
    } catch (const OperationTimedOut&) {
      return true;
    }
  };
}

// A call's own limit, cut to the operation's deadline.
double limit_for(const CancelToken& token, double own_s) {
  // With an own limit of 5 s and a deadline 2 s away the call gets 2 s; with the deadline passed
  // it gets 0, never a negative time; with no deadline it gets the full 5 s.
  if (const std::optional<double> deadline = token.deadline()) {
    return std::clamp(*deadline - monotonic_now(), 0.0, own_s);
  }
  return own_s;
}

class LinuxBleClient;

// The central's state, shared with its clients, which may outlive the central object. Everything
// in it belongs to the central's thread: the D-Bus handlers run inside that thread's calls and
// pumps.
struct CentralCore {
  CentralCore(std::string bus_address, std::string name)
      : adapter(std::move(name)),
        bus(bus_address.empty() ? DbusConnection::system_bus() : DbusConnection(std::move(bus_address))) {}

  // The discovery of a running scan or find.
  struct Discovery {
    // Taken from `discoveries`, which only counts up. A queued detection carries the id of its
    // scan, so it can tell whether that scan is still the running one.
    long id = 0;
    std::string adapter_path;
    std::map<std::string, BluezDeviceProperties> devices;  // by path, as far as heard of
    BleCentral::DetectionCallback on_detection;            // a scan's
    // Empty for a scan, which is how heard() knows that no address is to be matched.
    std::string wanted;                                    // a find's address
    std::optional<BleDevice> found;
  };

  const std::thread::id owner = std::this_thread::get_id();
  const std::string adapter;
  DbusConnection bus;
  // Set when the central is destroyed. A client that outlives it still holds this core, and its
  // calls are then refused by owner_only().
  bool closed = false;
  // Empty until the first discovery or connect needs signals; then either the full set or nothing,
  // see watch().
  std::vector<DbusSubscription> watches;
  std::deque<std::function<void()>> queue;  // callbacks for the next pump
  // Plain pointers without ownership: each client enters itself in its constructor and leaves in
  // its destructor.
  std::set<LinuxBleClient*> clients;
  std::optional<Discovery> discovery;
  long discoveries = 0;

  // The thread is checked before `closed`, since that flag has no lock and may be read by the
  // owning thread only.
  void owner_only(const char* call) const {
    if (std::this_thread::get_id() != owner) {
      throw std::logic_error(std::string("BLE ") + call + " from a thread that did not open the central");
    }
    if (closed) {
      throw BleClientError("the central of this client is closed");
    }
  }

  // Turns a bus error into the exception the caller of the BLE interface expects. For a stop or a
  // time-out the token speaks first and throws its own reason. If it has none, the call's own
  // limit ran out: a write that got no answer in 5 s under a deadline 60 s away passes the check
  // and ends as OperationTimedOut below. The remaining names are sorted into "no adapter" and
  // "client error".
  [[noreturn]] void raise(const DbusCallError& e, const CancelToken& token, const std::string& what) const {
    if (e.name() == dbus_error_cancelled || e.name() == dbus_error_timeout) {
      token.check();
    }
    if (e.name() == dbus_error_cancelled) {
      throw OperationCancelled(what + ": cancelled");
    }
    if (e.name() == dbus_error_timeout || e.name() == "org.freedesktop.DBus.Error.NoReply") {
      throw OperationTimedOut(what + ": no reply from org.bluez");
    }
    if (bluez_absent(e.name())) {
      throw BleAdapterUnavailable("no usable adapter (" + adapter + "): org.bluez is not on the bus");
    }
    // BlueZ's own text ("Resource Not Ready") says nothing of the power, which is what it means.
    if (e.name() == "org.bluez.Error.NotReady") {
      throw BleClientError(what + ": adapter " + adapter + " not powered (" + e.name() + ": " + e.message() + ")");
    }
    throw BleClientError(e.name() + ": " + e.message());
  }

  // `done_already`: an error that says the call's end stands already (a discovery or a
  // notification session of this connection that an earlier stop did not reach), taken as success.
  std::vector<DbusValue> call(const std::string& path, const char* interface, const char* member,
                              std::vector<DbusValue> args, const char* reply, double own_limit_s,
                              const CancelToken& token, const char* done_already = nullptr) {
    // A token that is already cancelled or past its deadline throws here, so that nothing is sent
    // to BlueZ on its behalf.
    token.check();
    try {
      return bus.call({.destination = bluez_service,
                       .path = path,
                       .interface = interface,
                       .member = member,
                       .args = std::move(args),
                       .reply_signature = reply},
                      limit_for(token, own_limit_s), stop_of(token));
    } catch (const DbusCallError& e) {
      if (done_already != nullptr && e.name() == done_already) {
        return {};
      }
      raise(e, token, member);
    }
  }

  // A clean-up call that must reach BlueZ whatever the operation's token says; its errors are
  // of no use to anybody.
  void call_quietly(const std::string& path, const char* interface, const char* member, double limit_s) {
    // No token and no stop test are passed, so the call is bounded by `limit_s` alone. That lets
    // it run after a cancel, which is just when the clean-up is needed.
    try {
      bus.call({.destination = bluez_service, .path = path, .interface = interface, .member = member, .args = {},
                .reply_signature = ""},
               limit_s);
    } catch (const DbusCallError&) {
    }
  }

  // Serves the connection for up to `wait_s`; what arrives goes to the handlers. A lost bus is
  // found again by the next call.
  void serve(double wait_s) {
    // With no connection there is nothing to wait on, so the time is slept instead. Without that,
    // the loops of find_device() and connect() would spin until their deadline.
    if (!bus.is_open()) {
      platform().clock.sleep(std::max(wait_s, 0.0));
      return;
    }
    try {
      bus.pump(wait_s);
    } catch (const DbusCallError& e) {
      // One message of an unexpected shape costs only that message: it is noted and the wait ends
      // early. The callers loop or are called again, so a short wait does no harm.
      if (e.name() == dbus_error_invalid_signature) {
        platform_note("[bluez]: " + e.message() + " ignored");
      } else if (!bus.is_open()) {
        platform().clock.sleep(std::max(wait_s, 0.0));
      }
    }
  }

  void watch(const CancelToken& token);
  DbusManagedObjects objects(const CancelToken& token) {
    token.check();
    try {
      return bus.get_managed_objects({bluez_service, "/"}, limit_for(token, discovery_call_limit_s), stop_of(token));
    } catch (const DbusCallError& e) {
      raise(e, token, "GetManagedObjects");
    }
  }
  BluezAdapter resolve_adapter(const CancelToken& token, DbusManagedObjects& objects);
  void begin_discovery(const CancelToken& token, BleCentral::DetectionCallback on_detection, std::string wanted);
  void end_discovery();
  void heard(const std::string& path);

  void on_interfaces_added(const DbusIncoming& signal);
  void on_interfaces_removed(const DbusIncoming& signal);
  void on_properties_changed(const DbusIncoming& signal);
  void on_owner_changed();
};

// One device's link and its subscriptions. `linked_` turns true only in connect(), once the
// services are resolved; `resolved_` follows BlueZ's signals and is what connect() waits for. The
// object must be held by a shared_ptr, as make_client() does, because the queued callbacks take
// shared or weak references to it.
class LinuxBleClient final : public BleClient, public std::enable_shared_from_this<LinuxBleClient> {
 public:
  LinuxBleClient(std::shared_ptr<CentralCore> core, const BleDevice& device, DisconnectCallback on_disconnect)
      : core_(std::move(core)), address_(device.address), path_(device.handle), on_disconnect_(std::move(on_disconnect)) {
    core_->clients.insert(this);
  }
  ~LinuxBleClient() override { core_->clients.erase(this); }

  std::string address() const override { return address_; }
  bool is_connected() const override { return linked_; }
  void connect(double timeout_s, CancelToken& token) override;
  void disconnect(CancelToken& token) override;
  void subscribe(std::string_view characteristic, NotifyHandler handler, CancelToken& token) override;
  void unsubscribe(std::string_view characteristic, CancelToken& token) override;
  void write_without_response(std::string_view characteristic, std::span<const std::uint8_t> data,
                              CancelToken& token) override;

  const std::string& path() const { return path_; }

  // The link ended without this client asking: BlueZ says so, or it went away.
  void dropped() {
    // Several signals can tell of the same loss, for example Connected going false and then the
    // removal of the device object. Only the first finds `linked_` set, so the disconnect callback
    // is queued once. During a connect the link is not up yet, and just `resolved_` is cleared.
    if (linked_) {
      unlink();
    }
    resolved_ = false;
  }
  void on_device_change(const BluezDeviceProperties& d) {
    // A signal carries only what changed, so an absent property leaves the state as it is.
    // Connected is looked at second: if one signal says both "resolved" and "not connected", the
    // loss wins.
    if (d.services_resolved) {
      resolved_ = *d.services_resolved;
    }
    if (d.connected && !*d.connected) {
      dropped();
    }
  }
  void on_value(const std::string& path, const BleBytes& data) {
    if (!linked_) {
      return;
    }
    for (const auto& [uuid, s] : subscriptions_) {
      if (s.path == path) {
        // The weak reference keeps a waiting value from prolonging the client's life. The id ties
        // the value to this very subscription: after an unsubscribe, or a new subscribe for the
        // same UUID, deliver() finds no such id and drops it.
        core_->queue.emplace_back([weak = weak_from_this(), id = s.id, path, data] {
          if (const std::shared_ptr<LinuxBleClient> client = weak.lock()) {
            client->deliver(id, path, data);
          }
        });
      }
    }
  }

 private:
  struct Subscription {
    long id = 0;
    std::string path;
    NotifyHandler handler;
  };

  // Ends the link on this side, for a loss as well as for a disconnect that was asked for.
  // Subscriptions go at once, so values still queued find no handler. The queued callback holds a
  // strong reference, so the client lives at least until pump() has told the user, even if the
  // user has let go of it.
  void unlink() {
    linked_ = false;
    subscriptions_.clear();
    characteristics_.clear();
    core_->queue.emplace_back([client = shared_from_this()] {
      if (client->on_disconnect_) {
        client->on_disconnect_(*client);
      }
    });
  }
  void deliver(long id, const std::string& sender, const BleBytes& data) {
    for (const auto& [uuid, s] : subscriptions_) {
      if (s.id == id) {
        // A copy: the handler may end its own subscription.
        const NotifyHandler handler = s.handler;
        handler(sender, data);
        // The loop must not go on: the handler may have subscribed or unsubscribed, which can
        // invalidate the iterator.
        return;
      }
    }
  }
  const std::string& characteristic_path(std::string_view uuid) const {
    // UUIDs are looked up in lower case, so the caller may write them in either case. The map is
    // filled by connect() and emptied by unlink(), so without a link nothing is found.
    const auto it = characteristics_.find(lower_ascii(uuid));
    if (it == characteristics_.end()) {
      throw BleClientError("Characteristic " + std::string(uuid) + " was not found on " + address_);
    }
    return it->second;
  }

  std::shared_ptr<CentralCore> core_;
  const std::string address_;
  const std::string path_;
  const DisconnectCallback on_disconnect_;
  bool linked_ = false;
  bool resolved_ = false;
  std::map<std::string, std::string> characteristics_;  // by UUID in lower case
  std::map<std::string, Subscription> subscriptions_;   // by UUID in lower case
  // Counts up and is not reset by a reconnect, so a value queued on an earlier link cannot match a
  // later subscription.
  long next_subscription_ = 0;
};

void CentralCore::watch(const CancelToken& token) {
  // The subscriptions are made once and serve all later discoveries and clients.
  if (!watches.empty()) {
    return;
  }
  token.check();
  const double limit = limit_for(token, discovery_call_limit_s);
  try {
    // Collected in a local list first: if the third subscription fails, `watches` is still empty
    // and the next call starts again from the first, instead of taking a partial set for a
    // complete one.
    std::vector<DbusSubscription> made;
    made.push_back(bus.subscribe({.sender = bluez_service,
                                  .path = "/",
                                  .interface = object_manager_interface,
                                  .member = "InterfacesAdded",
                                  .signature = "oa{sa{sv}}"},
                                 [this](const DbusIncoming& s) { on_interfaces_added(s); }, limit));
    made.push_back(bus.subscribe({.sender = bluez_service,
                                  .path = "/",
                                  .interface = object_manager_interface,
                                  .member = "InterfacesRemoved",
                                  .signature = "oas"},
                                 [this](const DbusIncoming& s) { on_interfaces_removed(s); }, limit));
    // One rule for the whole tree below the root covers devices and characteristics alike; the
    // handler sorts them by interface.
    made.push_back(bus.subscribe({.sender = bluez_service,
                                  .path_namespace = bluez_root,
                                  .interface = properties_interface,
                                  .member = "PropertiesChanged",
                                  .signature = "sa{sv}as"},
                                 [this](const DbusIncoming& s) { on_properties_changed(s); }, limit));
    made.push_back(bus.watch_name_owner(bluez_service, [this](const std::string&) { on_owner_changed(); }, limit));
    watches = std::move(made);
  } catch (const DbusCallError& e) {
    raise(e, token, "AddMatch");
  }
}

// Asks for the owner of the bus name before reading the tree, so that a missing BlueZ and a
// missing adapter give different messages. The tree read on the way is handed back through `tree`,
// and begin_discovery() takes its first devices from that same snapshot.
BluezAdapter CentralCore::resolve_adapter(const CancelToken& token, DbusManagedObjects& tree) {
  std::string owner;
  try {
    owner = bus.name_owner(bluez_service, limit_for(token, discovery_call_limit_s), stop_of(token));
  } catch (const DbusCallError& e) {
    raise(e, token, "GetNameOwner");
  }
  if (owner.empty()) {
    throw BleAdapterUnavailable("no usable adapter (" + adapter + "): org.bluez is not on the bus");
  }
  tree = objects(token);
  const std::optional<BluezAdapter> found = find_bluez_adapter(tree, adapter);
  if (!found) {
    throw BleAdapterUnavailable("no usable adapter (" + adapter + ")");
  }
  if (!found->powered) {
    throw BleAdapterUnavailable("Bluetooth adapter " + adapter + " is not powered");
  }
  return *found;
}

void CentralCore::begin_discovery(const CancelToken& token, BleCentral::DetectionCallback on_detection,
                                  std::string wanted) {
  if (discovery) {
    throw BleClientError("a discovery of this central is running");
  }
  // Signals first, then the tree, so that nothing falls between the two.
  watch(token);
  DbusManagedObjects tree;
  const BluezAdapter found = resolve_adapter(token, tree);
  // In place before the calls below, because signals may be handled while those calls wait, and
  // the handlers drop device news when no discovery is set.
  discovery.emplace(Discovery{.id = ++discoveries,
                              .adapter_path = found.path,
                              .devices = bluez_devices_below(tree, found.path),
                              .on_detection = std::move(on_detection),
                              .wanted = std::move(wanted),
                              .found = std::nullopt});
  try {
    // The filter goes first so that the discovery starts with it: LE devices only, and repeated
    // advertisements are reported too, which a caller following the signal strength needs.
    call(found.path, bluez_adapter_interface, "SetDiscoveryFilter",
         {to_dbus(DbusVardict{{"Transport", DbusValue::string("le")}, {"DuplicateData", DbusValue::boolean(true)}})},
         "", discovery_call_limit_s, token);
    call(found.path, bluez_adapter_interface, "StartDiscovery", {}, "", discovery_call_limit_s, token,
         "org.bluez.Error.InProgress");
  } catch (...) {
    // Also clears `discovery`, without which each later attempt would be refused as already
    // running. StopDiscovery is sent even if the start failed; its error is dropped.
    end_discovery();
    throw;
  }
  // BlueZ keeps an RSSI only while a discovery hears the device: one that has it now is heard.
  std::vector<std::string> with_rssi;
  for (const auto& [path, d] : discovery->devices) {
    if (d.rssi) {
      with_rssi.push_back(path);
    }
  }
  // These take the same way as a signal would, so a find can already have its answer when this
  // function returns.
  for (const std::string& path : with_rssi) {
    heard(path);
  }
}

// Harmless when nothing runs, so stop_scan() may be called twice. The state is cleared before the
// call: signals handled while StopDiscovery waits then find no discovery and report nothing. The
// path is copied first because the reset destroys it.
void CentralCore::end_discovery() {
  if (!discovery) {
    return;
  }
  const std::string path = discovery->adapter_path;
  discovery.reset();
  call_quietly(path, bluez_adapter_interface, "StopDiscovery", discovery_call_limit_s);
}

// Records or reports one sign of life from a device. The caller must have made sure that a
// discovery is set. A path not in the list, or a device whose address is not known yet, is passed
// over. A find has a wanted address and no callback, a scan the reverse, so one of the two parts
// below applies.
void CentralCore::heard(const std::string& path) {
  const auto it = discovery->devices.find(path);
  if (it == discovery->devices.end() || !it->second.address) {
    return;
  }
  const BluezDeviceProperties& d = it->second;
  if (!discovery->wanted.empty() && !discovery->found && same_ble_address(*d.address, discovery->wanted)) {
    discovery->found = BleDevice{.address = *d.address, .name = d.name, .handle = path};
  }
  if (discovery->on_detection) {
    // The name is the device's own; BlueZ's alias would stand in the dashed address for a
    // device without one.
    queue.emplace_back([this, id = discovery->id, heard = BleAdvertisement{.address = *d.address,
                                                                           .name = d.name,
                                                                           .local_name = std::nullopt,
                                                                           .rssi = d.rssi}] {
      // By the time pump() runs this, the scan may have ended. If scan 3 was stopped and scan 4
      // started meanwhile, a detection left from 3 fails the id test and is not given to the
      // callback of 4.
      if (discovery && discovery->id == id && discovery->on_detection) {
        // A copy, since the callback may stop the scan and thereby destroy the original while it
        // runs.
        const BleCentral::DetectionCallback callback = discovery->on_detection;
        callback(heard);
      }
    });
  }
}

void CentralCore::on_interfaces_added(const DbusIncoming& signal) {
  const auto added = read_interfaces_added(signal.args);
  if (!added || !discovery) {
    return;
  }
  const auto& [path, interfaces] = *added;
  const auto device = interfaces.find(bluez_device_interface);
  if (device == interfaces.end() || !bluez_path_below(path, discovery->adapter_path)) {
    return;
  }
  const BluezDeviceProperties d = read_bluez_device(path, device->second);
  // Stored even without an RSSI, though not reported: a later signal may bring just the RSSI, and
  // the address and name must then come from this entry.
  discovery->devices[path] = d;
  if (d.rssi) {
    heard(path);
  }
}

void CentralCore::on_interfaces_removed(const DbusIncoming& signal) {
  const auto removed = read_interfaces_removed(signal.args);
  if (!removed) {
    return;
  }
  const auto& [path, interfaces] = *removed;
  // An object can lose some interfaces and stay; only the loss of the device interface means that
  // the device is gone.
  if (std::find(interfaces.begin(), interfaces.end(), bluez_device_interface) == interfaces.end()) {
    return;
  }
  if (discovery) {
    discovery->devices.erase(path);
  }
  for (LinuxBleClient* client : std::vector<LinuxBleClient*>(clients.begin(), clients.end())) {
    if (client->path() == path) {
      client->dropped();
    }
  }
}

void CentralCore::on_properties_changed(const DbusIncoming& signal) {
  const auto change = read_properties_changed(signal.args);
  if (!change) {
    return;
  }
  if (change->interface == bluez_device_interface) {
    const BluezDeviceProperties d = read_bluez_device(signal.path, change->changed);
    if (discovery) {
      const auto it = discovery->devices.find(signal.path);
      // A device not listed is skipped, as the signal holds only the changes and would leave its
      // address unknown. A new name is just stored and goes out with the next RSSI, which is what
      // counts as being heard.
      if (it != discovery->devices.end()) {
        if (d.name) {
          it->second.name = d.name;
        }
        if (d.rssi) {
          it->second.rssi = d.rssi;
          heard(signal.path);
        }
      }
    }
    // Outside the discovery test, because links must be followed whether or not a scan runs.
    for (LinuxBleClient* client : std::vector<LinuxBleClient*>(clients.begin(), clients.end())) {
      if (client->path() == signal.path) {
        client->on_device_change(d);
      }
    }
  } else if (change->interface == bluez_characteristic_interface) {
    // Only the value is a notification; other properties of the characteristic mean nothing here.
    if (!change->changed.contains("Value")) {
      return;
    }
    const std::optional<BleBytes> value = read_bluez_value(signal.path, change->changed);
    if (!value) {
      return;
    }
    // No copy of the set is needed here: on_value() only queues, so no client can come or go
    // during the loop.
    for (LinuxBleClient* client : clients) {
      client->on_value(signal.path, *value);
    }
  }
}

void CentralCore::on_owner_changed() {
  // bluetoothd went or came back: its object paths are gone, and with them every link.
  if (discovery) {
    discovery->devices.clear();
  }
  for (LinuxBleClient* client : std::vector<LinuxBleClient*>(clients.begin(), clients.end())) {
    client->dropped();
  }
}

// Asks BlueZ to connect, then serves the bus until the services are resolved, since the
// characteristics can be listed only after that. Returns at once if the link is up. On failure the
// client is left unlinked and the exception is the only report; no disconnect callback is queued.
void LinuxBleClient::connect(double timeout_s, CancelToken& token) {
  core_->owner_only("connect");
  token.check();
  if (linked_) {
    return;
  }
  core_->watch(token);
  // `timeout_s` counts from here, after the signal set-up, and covers Connect and the wait for the
  // services together: if Connect takes 4 of 10 s, 6 are left. The token's own deadline applies
  // besides.
  const double end = monotonic_now() + std::max(0.0, timeout_s);
  const auto left = [&] { return std::max(0.0, end - monotonic_now()); };
  // Cleared before the call and not after it, as the signal that sets it may be handled while
  // Connect is still waiting.
  resolved_ = false;
  bool aborted_by_bluez = false;
  try {
    try {
      core_->call(path_, bluez_device_interface, "Connect", {}, "", left(), token, "org.bluez.Error.AlreadyConnected");
    } catch (const BleClientError&) {
      // Connect itself was refused, so there is no attempt to call off and the clean-up below
      // sends no Disconnect. If instead the wait for the services runs out, the flag stays false
      // and the link is taken down.
      aborted_by_bluez = true;
      throw;
    } catch (const BleAdapterUnavailable&) {
      aborted_by_bluez = true;
      throw;
    }
    if (!resolved_) {
      // A link that stood already announces nothing.
      try {
        const DbusValue v = core_->bus.get_property({bluez_service, path_}, bluez_device_interface, "ServicesResolved",
                                                    "b", limit_for(token, left()), stop_of(token));
        // A signal handled during this very call may have set the flag already; a reply of false
        // that is older must not undo it.
        resolved_ = resolved_ || v.as_bool();
      } catch (const DbusCallError& e) {
        core_->raise(e, token, "Get ServicesResolved");
      }
    }
    while (!resolved_) {
      token.check();
      if (left() <= 0) {
        throw OperationTimedOut(fmt::format("connect to {}: services not resolved within {:g} s", address_, timeout_s));
      }
      // Waits in slices so that the token is checked in between. The flag changes inside this
      // call, through on_device_change().
      core_->serve(std::min(left(), CancelToken::slice_s));
    }
    // Set before the tree is read, so that a loss noticed during that call is treated as the loss
    // of a link and reported to the user.
    linked_ = true;
    characteristics_ = bluez_characteristics_below(core_->objects(token), path_);
  } catch (...) {
    if (linked_) {
      linked_ = false;
      characteristics_.clear();
    }
    // BlueZ documents that a Disconnect also ends a connect that is still under way.
    if (!aborted_by_bluez) {
      core_->call_quietly(path_, bluez_device_interface, "Disconnect", disconnect_limit_s);
    }
    throw;
  }
}

void LinuxBleClient::disconnect(CancelToken& token) {
  core_->owner_only("disconnect");
  if (!linked_) {
    return;
  }
  // The local end comes first and holds even if the call below throws. BlueZ's signal about the
  // lost link then finds `linked_` false and queues no second callback. The one queued here runs
  // at the next pump().
  unlink();
  core_->call(path_, bluez_device_interface, "Disconnect", {}, "", disconnect_limit_s, token);
}

void LinuxBleClient::subscribe(std::string_view characteristic, NotifyHandler handler, CancelToken& token) {
  core_->owner_only("subscribe");
  token.check();
  if (!linked_) {
    throw BleClientError("Not connected");
  }
  const std::string path = characteristic_path(characteristic);
  const std::string key = lower_ascii(characteristic);
  // Registered before the call: a value may come while StartNotify is answered.
  subscriptions_[key] = Subscription{.id = ++next_subscription_, .path = path, .handler = std::move(handler)};
  try {
    core_->call(path, bluez_characteristic_interface, "StartNotify", {}, "", start_notify_limit_s, token,
                "org.bluez.Error.InProgress");
  } catch (...) {
    subscriptions_.erase(key);
    throw;
  }
}

void LinuxBleClient::unsubscribe(std::string_view characteristic, CancelToken& token) {
  core_->owner_only("unsubscribe");
  const auto it = subscriptions_.find(lower_ascii(characteristic));
  if (it == subscriptions_.end()) {
    return;
  }
  const std::string path = it->second.path;
  // Taken out before the call, so that values arriving while StopNotify waits have no handler. The
  // path was copied because this destroys the entry.
  subscriptions_.erase(it);
  if (!linked_) {
    return;  // the link took the notifications with it
  }
  core_->call(path, bluez_characteristic_interface, "StopNotify", {}, "", stop_notify_limit_s, token);
}

void LinuxBleClient::write_without_response(std::string_view characteristic, std::span<const std::uint8_t> data,
                                            CancelToken& token) {
  core_->owner_only("write");
  token.check();
  if (!linked_) {
    throw BleClientError("Not connected");
  }
  // "command" is the write that the device does not acknowledge. The call still waits for BlueZ's
  // own reply, so a refusal by BlueZ is thrown.
  core_->call(characteristic_path(characteristic), bluez_characteristic_interface, "WriteValue",
              {DbusValue::bytes(BleBytes(data.begin(), data.end())),
               to_dbus(DbusVardict{{"type", DbusValue::string("command")}})},
              "", write_limit_s, token);
}

// The face of the core for the user. It adds the thread checks, the waiting of a find and the
// running of queued callbacks; the state itself stays in the core, so that clients can outlive
// this object.
class LinuxBleCentral final : public BleCentral {
 public:
  explicit LinuxBleCentral(std::shared_ptr<CentralCore> core) : core_(std::move(core)) {}
  // The discovery is ended while the bus is still in use; after that the core is marked closed for
  // any client that remains. Callbacks still queued are dropped without being run.
  ~LinuxBleCentral() override {
    if (core_->discovery) {
      core_->end_discovery();
    }
    core_->closed = true;
    core_->watches.clear();
    // Queued callbacks hold clients, which hold the core.
    std::deque<std::function<void()>> left;
    // Moved out and not cleared in place: destroying a callback can destroy a client, whose
    // destructor reaches into the core, and the core's queue is by then already empty.
    left.swap(core_->queue);
  }

  std::string adapter() const override { return core_->adapter; }
  // A new bluetoothd is found again by the next call: the central itself is never lost.
  bool lost() const override { return false; }

  void start_scan(DetectionCallback on_detection, CancelToken& token) override {
    core_->owner_only("start_scan");
    token.check();
    core_->begin_discovery(token, std::move(on_detection), "");
  }

  void stop_scan(CancelToken&) override {
    core_->owner_only("stop_scan");
    core_->end_discovery();
  }

  // Runs a discovery of its own, so it throws if a scan is running, and ends it on each way out.
  // An empty address is replaced by "-", because an empty `wanted` would mean a scan and match
  // nothing. Returns nothing if the time runs out.
  std::optional<BleDevice> find_device(std::string_view address, double timeout_s, CancelToken& token) override {
    core_->owner_only("find_device");
    token.check();
    const double end = monotonic_now() + std::max(0.0, timeout_s);
    // An address that names nothing (empty, malformed) is simply not heard.
    core_->begin_discovery(token, {}, std::string(address).empty() ? std::string("-") : std::string(address));
    std::optional<BleDevice> found;
    try {
      for (;;) {
        // Looked at before the time and the token, so a device that BlueZ was already hearing is
        // returned even with a `timeout_s` of 0.
        found = core_->discovery ? core_->discovery->found : std::nullopt;
        if (found) {
          break;
        }
        token.check();
        const double left = end - monotonic_now();
        if (left <= 0) {
          break;
        }
        core_->serve(std::min(left, CancelToken::slice_s));
      }
    } catch (...) {
      core_->end_discovery();
      throw;
    }
    core_->end_discovery();
    return found;
  }

  // Sends nothing to BlueZ. The client takes the device's handle as its object path, so the device
  // should be one that find_device() returned.
  std::shared_ptr<BleClient> make_client(const BleDevice& device, BleClient::DisconnectCallback on_disconnect) override {
    core_->owner_only("make_client");
    return std::make_shared<LinuxBleClient>(core_, device, std::move(on_disconnect));
  }

  void pump(double max_wait_s) override {
    if (std::this_thread::get_id() != core_->owner) {
      throw std::logic_error("BLE pump from a thread that did not open the central");
    }
    // Waits only if nothing is due; callbacks left by an earlier call, such as a connect, run
    // without delay.
    if (core_->queue.empty()) {
      core_->serve(std::max(max_wait_s, 0.0));
    }
    std::deque<std::function<void()>> due;
    // The batch is taken out first, since callbacks may queue more. A handler that disconnects its
    // client, for example, gets the disconnect callback at the next pump, not within this one.
    due.swap(core_->queue);
    for (std::function<void()>& callback : due) {
      callback();
    }
  }

 private:
  std::shared_ptr<CentralCore> core_;
};

}  // namespace

LinuxBle::LinuxBle(std::string bus_address) : bus_address_(std::move(bus_address)) {}

// The calling thread becomes the owner of the central. Only an empty adapter name is refused here;
// whether the adapter exists and is powered is found out when a discovery begins.
std::unique_ptr<BleCentral> LinuxBle::open_central(const std::string& adapter) {
  if (adapter.empty()) {
    throw BleAdapterUnavailable("no usable adapter ()");
  }
  return std::make_unique<LinuxBleCentral>(std::make_shared<CentralCore>(bus_address_, adapter));
}

}  // namespace damvex
