/*
 * Plays the BlueZ daemon on a test bus, with simulated plugs behind it. Method calls arrive on the
 * service's thread, are recorded, may be refused with an error the test has set, and otherwise
 * drive a BLE central and its clients; adverts, link changes and notifications go back out as
 * property changes. The daemon's state belongs to that thread, so the test's setters reach it
 * through `service_.run`, while the list of received calls is shared under `mutex_`. Stopping
 * takes the bus name and objects away but keeps the plugs, and starting builds the objects again.
 */
#include "support/fake_bluez_service.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "platform/dbus_property_table.hpp"
#include "platform/platform.hpp"

namespace damvex::testing {

namespace {

using V = DbusValue;

constexpr const char* bus_name = "org.bluez";
constexpr const char* adapter_interface = "org.bluez.Adapter1";
constexpr const char* device_interface = "org.bluez.Device1";
constexpr const char* service_interface = "org.bluez.GattService1";
constexpr const char* characteristic_interface = "org.bluez.GattCharacteristic1";
constexpr const char* command_uuid = "0000fff3-0000-1000-8000-00805f9b34fb";
constexpr const char* notify_uuid = "0000fff4-0000-1000-8000-00805f9b34fb";
constexpr double name_limit_s = 5.0;

std::string upper(std::string text) {
  // The character goes through unsigned char because std::toupper is undefined for negative
  // values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

DbusCallError bluez_error(const std::string& name, const std::string& message) { return DbusCallError(name, message); }

}  // namespace

// The daemon's side of the fake, used on the service's thread only and therefore without a lock.
// The service keeps it and drops it before its connection, so the `bus` reference stays valid for
// its whole life.
struct FakeBluezService::State {
  // What the test sets (address, name, cached, layout, RSSI form) outlasts a stop of the daemon;
  // the link, the exports and the GATT paths do not.
  struct Plug {
    std::string address;
    std::optional<std::string> name;
    bool cached = false;
    Layout layout;
    bool rssi_as_text = false;
    // Decides whether the device is on the bus; `path` cannot, since it keeps its text after a
    // stop.
    bool has_object = false;
    std::string path;
    std::shared_ptr<BleClient> client;
    // A Connect call left unanswered on purpose, until a Disconnect or the daemon's stop fails it.
    DbusReply pending_connect;
    // Monotonic time at which ServicesResolved turns true; empty when no link is waiting for that.
    std::optional<double> resolve_at;
    std::vector<std::string> gatt_paths;  // in the order they were added
    std::string command_path;
    std::string notify_path;
    std::vector<DbusExport> exports;      // the device's
    // Apart from `exports` because these go with the link, while the device's own stay until the
    // daemon stops.
    std::vector<DbusExport> gatt_exports;
  };

  State(FakeBluezService& o, DbusConnection& b) : owner(o), bus(b) {}

  FakeBluezService& owner;
  DbusConnection& bus;
  std::unique_ptr<DbusPropertyTable> table;
  DbusExport adapter_export;
  // Opened at the first start and kept across stops, so a running scan has to be ended by `stop`
  // itself.
  std::unique_ptr<BleCentral> central;
  bool running = false;
  bool powered = true;
  // Starts at -1 so that the first `start` makes it 0 and leaves the GATT numbers unshifted.
  int generation = -1;
  double resolve_delay_s = 0.1;
  // Bus names of the clients with a discovery; the scan runs while this is not empty.
  std::set<std::string> discoverers;
  std::map<std::string, Plug> plugs;  // by upper-case address
  std::map<std::string, std::pair<std::string, std::string>> failures;  // by member

  std::string adapter_path() const { return "/org/bluez/" + owner.adapter_; }

  // Keeps the call and answers it with the error the test has set for it.
  void record(const DbusIncoming& call) {
    {
      // The test's thread reads this list through `received` and `count`, hence the lock;
      // `failures` below stays on the service's thread.
      std::lock_guard lock(owner.mutex_);
      owner.received_.push_back(call);
    }
    const auto failure = failures.find(call.member);
    if (failure != failures.end()) {
      // The error is copied before the erase, which ends the iterator. Erasing makes the failure
      // count for one call only.
      const DbusCallError error = bluez_error(failure->second.first, failure->second.second);
      failures.erase(failure);
      throw error;
    }
  }

  // Searches by object path. The reference stays good because map nodes do not move and plugs are
  // not erased.
  Plug& plug_at(const std::string& path) {
    for (auto& [address, plug] : plugs) {
      if (plug.has_object && plug.path == path) {
        return plug;
      }
    }
    throw bluez_error("org.freedesktop.DBus.Error.UnknownObject", "no device at " + path);
  }

  // Finds a plug only while it has a link, because the GATT paths are cleared when the link ends.
  // `connect` sets the client before it adds these paths, so the callers may use `plug.client`
  // after a hit. The result does not say which characteristic was meant; callers compare the path
  // themselves.
  Plug& plug_with_characteristic(const std::string& path) {
    for (auto& [address, plug] : plugs) {
      if (std::find(plug.gatt_paths.begin(), plug.gatt_paths.end(), path) != plug.gatt_paths.end()) {
        return plug;
      }
    }
    throw bluez_error("org.freedesktop.DBus.Error.UnknownObject", "no characteristic at " + path);
  }

  void start() {
    ++generation;
    table = std::make_unique<DbusPropertyTable>(bus, "/");
    table->add_interface(adapter_path(), adapter_interface,
                         {{"Address", V::string("00:1A:7D:DA:71:13")},
                          {"Name", V::string("damvex")},
                          {"Alias", V::string("damvex")},
                          {"Powered", V::boolean(powered)},
                          {"Discovering", V::boolean(false)}});
    adapter_export = bus.export_interface(
        adapter_path(), adapter_interface,
        {{"SetDiscoveryFilter", {"a{sv}", "", [this](const DbusIncoming& call) {
            record(call);
            return std::vector<V>{};
          }}},
         {"StartDiscovery", {"", "", [this](const DbusIncoming& call) { return start_discovery(call); }}},
         {"StopDiscovery", {"", "", [this](const DbusIncoming& call) { return stop_discovery(call); }}}});
    if (!central) {
      central = owner.world_.open_central(owner.adapter_);
    }
    // Only cached devices are there from the start; the others get an object when a discovery
    // first hears them.
    for (auto& [address, plug] : plugs) {
      if (plug.cached) {
        add_device(plug, std::nullopt);
      }
    }
    // The name comes last, so a client that sees it appear finds the adapter and the cached
    // devices in place.
    bus.request_name(bus_name, name_limit_s);
    running = true;
  }

  void stop() {
    // Cleared first, so adverts that still come in do not create or change objects.
    running = false;
    bus.release_name(bus_name, name_limit_s);
    if (!discoverers.empty()) {
      CancelToken t;
      central->stop_scan(t);
      discoverers.clear();
    }
    for (auto& [address, plug] : plugs) {
      // The bus answers a call whose recipient went away.
      plug.pending_connect.fail("org.freedesktop.DBus.Error.NoReply",
                                "Message recipient disconnected from message bus without replying");
      // A `link_ended` that comes after this reset finds no matching client and does nothing.
      if (plug.client) {
        owner.world_.plug(address)->drop_links();
        plug.client.reset();
      }
      plug.gatt_exports.clear();
      plug.exports.clear();
      plug.gatt_paths.clear();
      plug.command_path.clear();
      plug.notify_path.clear();
      plug.resolve_at.reset();
      plug.has_object = false;
    }
    adapter_export.reset();
    // The table goes after the links, since `end_link` writes to it, and takes the remaining
    // properties along.
    table.reset();
  }

  // For AA:BB:CC:DD:EE:FF on hci0 the path is /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF and the alias
  // AA-BB-CC-DD-EE-FF. An empty `rssi` leaves the property out, as for a cached device that has
  // not been heard.
  void add_device(Plug& plug, std::optional<V> rssi) {
    plug.path = adapter_path() + "/dev_" + replaced(plug.address, ':', '_');
    DbusVardict properties{{"Address", V::string(plug.address)},
                           {"AddressType", V::string("public")},
                           {"Alias", V::string(replaced(plug.address, ':', '-'))},
                           {"Adapter", V::object_path(adapter_path())},
                           {"Paired", V::boolean(false)},
                           {"Connected", V::boolean(false)},
                           {"ServicesResolved", V::boolean(false)}};
    // A plug without a name has no Name property at all, rather than an empty one.
    if (plug.name) {
      properties["Name"] = V::string(*plug.name);
    }
    if (rssi) {
      properties["RSSI"] = *rssi;
    }
    table->add_interface(plug.path, device_interface, std::move(properties));
    plug.has_object = true;
    // Connect is deferred so that its reply can be held back after the handler returns; Disconnect
    // answers on return.
    plug.exports.push_back(bus.export_interface(
        plug.path, device_interface,
        {{"Connect", {.in_signature = "",
                      .out_signature = "",
                      .handler = {},
                      .deferred = [this](const DbusIncoming& call, DbusReply reply) { connect(call, std::move(reply)); }}},
         {"Disconnect", {"", "", [this](const DbusIncoming& call) { return disconnect(call); }}}}));
  }

  std::vector<V> start_discovery(const DbusIncoming& call) {
    record(call);
    if (!powered) {
      throw bluez_error("org.bluez.Error.NotReady", "Resource Not Ready");
    }
    // BlueZ keeps one discovery per client.
    if (!discoverers.insert(call.sender).second) {
      throw bluez_error("org.bluez.Error.InProgress", "Operation already in progress");
    }
    // Only the first client starts the scan: with A the size is 1 and it starts, with B it is 2
    // and the running scan serves both.
    if (discoverers.size() == 1) {
      CancelToken t;
      central->start_scan([this](const BleAdvertisement& a) { heard(a); }, t);
      table->set(adapter_path(), adapter_interface, "Discovering", V::boolean(true));
    }
    return {};
  }

  std::vector<V> stop_discovery(const DbusIncoming& call) {
    record(call);
    if (discoverers.erase(call.sender) == 0) {
      throw bluez_error("org.bluez.Error.Failed", "No discovery started");
    }
    // The scan ends with its last client; until then a StopDiscovery only takes the caller off the
    // list.
    if (discoverers.empty()) {
      CancelToken t;
      central->stop_scan(t);
      table->set(adapter_path(), adapter_interface, "Discovering", V::boolean(false));
      // BlueZ keeps an RSSI only while a discovery hears the device.
      for (auto& [address, plug] : plugs) {
        if (plug.has_object) {
          table->remove_property(plug.path, device_interface, "RSSI");
        }
      }
    }
    return {};
  }

  // Turns an advert into a device object the first time and into an RSSI change afterwards.
  // Adverts from addresses not in `plugs` are ignored.
  void heard(const BleAdvertisement& a) {
    const auto it = plugs.find(upper(a.address));
    if (!running || it == plugs.end()) {
      return;
    }
    Plug& plug = it->second;
    // An advert without a signal strength counts as -127.
    const int rssi = a.rssi.value_or(-127);
    // With `rssi_as_text` a value of -60 goes out as the string "-60" instead of an int16, so a
    // client meets a property of the wrong type.
    const V value = plug.rssi_as_text ? V::string(std::to_string(rssi)) : V::int16(static_cast<std::int16_t>(rssi));
    if (!plug.has_object) {
      add_device(plug, value);
    } else {
      table->set(plug.path, device_interface, "RSSI", value);
    }
  }

  // Must answer through `reply` on every path, so errors that other handlers throw are caught and
  // sent here. Power is checked first, then an existing link, which counts as success, then a
  // Connect still waiting.
  void connect(const DbusIncoming& call, DbusReply reply) {
    Plug* found = nullptr;
    try {
      record(call);
      found = &plug_at(call.path);
    } catch (const DbusCallError& e) {
      reply.fail(e.name(), e.message());
      return;
    }
    Plug& plug = *found;
    if (!powered) {
      reply.fail("org.bluez.Error.NotReady", "Resource Not Ready");
      return;
    }
    if (plug.client) {
      reply.send({});
      return;
    }
    if (plug.pending_connect.pending()) {
      reply.fail("org.bluez.Error.InProgress", "In Progress");
      return;
    }
    FakeSem6000* model = owner.world_.plug(plug.address);
    // No link is tried: the reply is kept, and a second Connect meanwhile gets InProgress.
    if (model->model().connect == FakeSem6000::Connect::time_out) {
      plug.pending_connect = std::move(reply);
      return;
    }
    // The callback carries the address, not a reference, and looks the plug up again when the link
    // ends.
    std::shared_ptr<BleClient> client = central->make_client(
        BleDevice{.address = plug.address, .name = plug.name, .handle = plug.address},
        [this, address = plug.address](BleClient& c) { link_ended(address, c); });
    try {
      CancelToken t;
      // Runs on the service's thread, so other calls wait until it returns. `plug.client` is still
      // empty, so an end reported during a failed attempt is ignored.
      client->connect(3600.0, t);
    } catch (const std::exception& e) {
      // "org.bluez.Error.NotReady Resource Not Ready": an error name first is answered as such.
      const std::string text = e.what();
      // Splits at the first blank: "org.bluez.Error.NotReady Resource Not Ready" gives that name
      // and "Resource Not Ready". Without a blank the name is also the message; a text that starts
      // otherwise is sent whole under Failed.
      const std::size_t blank = text.find(' ');
      const std::string first = text.substr(0, blank);
      if (first.starts_with("org.bluez.Error.") && valid_dbus_name(DbusName::error_name, first)) {
        reply.fail(first, blank == std::string::npos ? first : text.substr(blank + 1));
      } else {
        reply.fail("org.bluez.Error.Failed", text);
      }
      return;
    }
    plug.client = std::move(client);
    // The GATT objects are added before Connected and ServicesResolved change, so a client that
    // reacts to either finds them.
    add_gatt(plug);
    table->set(plug.path, device_interface, "Connected", V::boolean(true));
    // The reply below goes out before this time comes; a client has to wait for ServicesResolved,
    // which `tick` sets.
    plug.resolve_at = platform().clock.monotonic() + resolve_delay_s;
    reply.send({});
  }

  std::vector<V> disconnect(const DbusIncoming& call) {
    record(call);
    Plug& plug = plug_at(call.path);
    // A Connect still waiting is answered before this call is. Without a link the rest is skipped
    // and Disconnect succeeds.
    plug.pending_connect.fail("org.bluez.Error.Failed", "Operation aborted");
    if (plug.client) {
      CancelToken t;
      plug.client->disconnect(t);
      end_link(plug);
    }
    return {};
  }

  // The plug ended the link (or the model dropped it).
  void link_ended(const std::string& address, BleClient& client) {
    const auto it = plugs.find(address);
    // Compares the client itself, so a late report from an earlier link does not tear down the
    // present one.
    if (it != plugs.end() && it->second.client.get() == &client) {
      end_link(it->second);
    }
  }

  void end_link(Plug& plug) {
    plug.client.reset();
    plug.resolve_at.reset();
    plug.gatt_exports.clear();
    // Backwards through the order of adding, so characteristics go before the service that holds
    // them.
    for (auto path = plug.gatt_paths.rbegin(); path != plug.gatt_paths.rend(); ++path) {
      const auto object = table->objects().find(*path);
      if (object != table->objects().end()) {
        // The names are copied first because removing an interface changes the map they come from.
        std::vector<std::string> interfaces;
        for (const auto& [interface, properties] : object->second) {
          interfaces.push_back(interface);
        }
        for (const std::string& interface : interfaces) {
          table->remove_interface(*path, interface);
        }
      }
    }
    plug.gatt_paths.clear();
    plug.command_path.clear();
    plug.notify_path.clear();
    if (plug.has_object) {
      table->set(plug.path, device_interface, "ServicesResolved", V::boolean(false));
      table->set(plug.path, device_interface, "Connected", V::boolean(false));
    }
  }

  void add_gatt(Plug& plug) {
    // Moves the numbers by 0x10 per restart: a service number 0x0020 gives service0020 after the
    // first start and service0030 after the next, so paths kept from before a restart no longer
    // name the same object.
    const int shift = 0x10 * generation;
    const auto add_service = [&](int number, const char* uuid) {
      const std::string path = plug.path + fmt::format("/service{:04x}", number);
      table->add_interface(path, service_interface,
                           {{"UUID", V::string(uuid)}, {"Device", V::object_path(plug.path)}, {"Primary", V::boolean(true)}});
      plug.gatt_paths.push_back(path);
      return path;
    };
    const auto add_characteristic = [&](const std::string& service, int number, const char* uuid,
                                        std::vector<std::string> flags) {
      const std::string path = service + fmt::format("/char{:04x}", number);
      table->add_interface(path, characteristic_interface,
                           {{"UUID", V::string(uuid)},
                            {"Service", V::object_path(service)},
                            {"Flags", V::strings(flags)},
                            {"Value", V::bytes({})},
                            {"Notifying", V::boolean(false)}});
      plug.gatt_paths.push_back(path);
      // Every characteristic gets the same three methods; the handlers refuse or ignore the wrong
      // one by its path.
      plug.gatt_exports.push_back(bus.export_interface(
          path, characteristic_interface,
          {{"WriteValue", {"aya{sv}", "", [this](const DbusIncoming& call) { return write_value(call); }}},
           {"StartNotify", {"", "", [this](const DbusIncoming& call) { return start_notify(call); }}},
           {"StopNotify", {"", "", [this](const DbusIncoming& call) { return stop_notify(call); }}}}));
      return path;
    };
    // An optional Generic Attribute service with Service Changed, added ahead of the plug's own,
    // so a client has to choose by UUID and not take the first service.
    if (plug.layout.other_service) {
      const std::string other = add_service(0x0001 + shift, "00001801-0000-1000-8000-00805f9b34fb");
      add_characteristic(other, 0x0002 + shift, "00002a05-0000-1000-8000-00805f9b34fb", {"indicate"});
    }
    const std::string service = add_service(plug.layout.service + shift, "0000fff0-0000-1000-8000-00805f9b34fb");
    plug.command_path =
        add_characteristic(service, plug.layout.command + shift, command_uuid, {"write-without-response", "write"});
    plug.notify_path = add_characteristic(service, plug.layout.notify + shift, notify_uuid, {"notify"});
  }

  std::vector<V> write_value(const DbusIncoming& call) {
    record(call);
    Plug& plug = plug_with_characteristic(call.path);
    if (call.path != plug.command_path) {
      throw bluez_error("org.bluez.Error.NotSupported", "Operation is not supported");
    }
    bool command = false;
    // The option is a variant, so its inner value is checked to be a string before it is read. A
    // missing type, or "request", leaves `command` false and the write is refused.
    for (const DbusDictEntry& option : call.args[1].entries()) {
      if (option.key.as_string() == "type" && option.value.inner().signature() == "s" &&
          option.value.inner().as_string() == "command") {
        command = true;
      }
    }
    // The plug's FFF3 takes writes without response only.
    if (!command) {
      throw bluez_error("org.bluez.Error.NotPermitted", "Write not permitted");
    }
    CancelToken t;
    plug.client->write_without_response(command_uuid, call.args[0].as_bytes(), t);
    return {};
  }

  std::vector<V> start_notify(const DbusIncoming& call) {
    record(call);
    Plug& plug = plug_with_characteristic(call.path);
    if (call.path != plug.notify_path) {
      throw bluez_error("org.bluez.Error.NotSupported", "Operation is not supported");
    }
    // The property itself is the state, one per characteristic and not per client, so a second
    // client is refused too.
    if (table->get(call.path, characteristic_interface, "Notifying").as_bool()) {
      throw bluez_error("org.bluez.Error.InProgress", "Operation already in progress");
    }
    CancelToken t;
    plug.client->subscribe(
        notify_uuid,
        [this, address = plug.address](const std::string&, std::span<const std::uint8_t> data) {
          // Looked up again for each notification: after the link has ended `notify_path` is empty
          // and late data is dropped.
          const auto it = plugs.find(address);
          if (it != plugs.end() && !it->second.notify_path.empty()) {
            table->announce(it->second.notify_path, characteristic_interface, "Value",
                            V::bytes(BleBytes(data.begin(), data.end())));
          }
        },
        t);
    // Set only after the subscription succeeded; if that throws, Notifying stays false and the
    // call can be repeated.
    table->set(call.path, characteristic_interface, "Notifying", V::boolean(true));
    return {};
  }

  std::vector<V> stop_notify(const DbusIncoming& call) {
    record(call);
    Plug& plug = plug_with_characteristic(call.path);
    // Milder than StartNotify: for another characteristic the call changes nothing and still
    // succeeds.
    if (call.path == plug.notify_path && plug.client) {
      CancelToken t;
      plug.client->unsubscribe(notify_uuid, t);
      table->set(call.path, characteristic_interface, "Notifying", V::boolean(false));
    }
    return {};
  }

  // Runs after every pump of the bus. With a link made at 10.0 and a delay of 0.1, the first pass
  // at or after 10.1 reports the services, so the change can come a little late.
  void tick() {
    if (central) {
      central->pump(0.0);
    }
    const double now = platform().clock.monotonic();
    for (auto& [address, plug] : plugs) {
      if (plug.resolve_at && *plug.resolve_at <= now && plug.client) {
        plug.resolve_at.reset();
        table->set(plug.path, device_interface, "ServicesResolved", V::boolean(true));
      }
    }
  }
};

FakeBluezService::FakeBluezService(const DbusTestBus& bus, std::string adapter)
    : world_(platform().clock), adapter_(std::move(adapter)), service_(bus) {
  world_.set_adapter_name(adapter_);
  world_.set_violation_handler([](const std::string& what) { ADD_FAILURE() << "fake plug: " << what; });
  // `run` waits, so the bus name is taken and `state_` is set when the constructor returns; an
  // error in `start` comes out of it.
  service_.run([this](DbusConnection& bus) {
    state_ = &service_.make<State>(*this, bus);
    service_.every_pass([this](DbusConnection&) { state_->tick(); });
    state_->start();
  });
}

FakeBluezService::~FakeBluezService() = default;

FakeSem6000& FakeBluezService::add_plug(const std::string& address, std::optional<std::string> name, bool cached,
                                        Layout layout) {
  // The world knows the plug before `plugs` does; an advert heard in between is ignored.
  FakeSem6000& plug = world_.add_plug(address, name);
  service_.run([&](DbusConnection&) {
    State::Plug& p = state_->plugs[plug.address()];
    p.address = plug.address();
    p.name = name;
    p.cached = cached;
    p.layout = layout;
    // While the daemon is stopped only the entry is made, and the next `start` adds the object.
    if (cached && state_->running) {
      state_->add_device(p, std::nullopt);
    }
  });
  if (cached) {
    // Known to BlueZ, not heard: it does not advertise unless the test says so.
    plug.change([](FakeSem6000::Model& m) { m.advertising = false; });
  }
  return plug;
}

std::string FakeBluezService::device_path(const std::string& address) const {
  // Built the same way as in `add_device` and must stay in step with it; the device need not be on
  // the bus.
  return "/org/bluez/" + adapter_ + "/dev_" + replaced(upper(address), ':', '_');
}

void FakeBluezService::send_rssi_as_text(const std::string& address) {
  // Takes effect with the next advert and holds across restarts. An unknown address makes `at`
  // throw, which `run` passes to the test.
  service_.run([&](DbusConnection&) { state_->plugs.at(upper(address)).rssi_as_text = true; });
}

void FakeBluezService::set_resolve_delay(double seconds) {
  // Counts for later connects; a link already waiting keeps its time.
  service_.run([&](DbusConnection&) { state_->resolve_delay_s = seconds; });
}

void FakeBluezService::fail_next(const std::string& member, const std::string& error_name, const std::string& message) {
  // Waits until `member` is called; setting it again before that replaces the first error.
  service_.run([&](DbusConnection&) { state_->failures[member] = {error_name, message}; });
}

void FakeBluezService::set_powered(bool on) {
  service_.run([&](DbusConnection&) {
    state_->powered = on;
    // While the daemon is stopped there is no table, and `start` publishes the kept flag.
    // Switching off refuses new connects and discoveries but leaves running ones as they are.
    if (state_->table) {
      state_->table->set(state_->adapter_path(), adapter_interface, "Powered", V::boolean(on));
    }
  });
}

void FakeBluezService::stop_daemon() {
  service_.run([&](DbusConnection&) { state_->stop(); });
}

void FakeBluezService::start_daemon() {
  // Expects a stopped daemon, as it builds the table and the exports anew.
  service_.run([&](DbusConnection&) { state_->start(); });
}

std::vector<DbusIncoming> FakeBluezService::received() const {
  // Returns a copy made under the lock, so the test can go through it while more calls arrive.
  std::lock_guard lock(mutex_);
  return received_;
}

int FakeBluezService::count(const std::string& member) const {
  std::lock_guard lock(mutex_);
  // Refused calls count as well, since a call is recorded before its error is thrown.
  return static_cast<int>(std::count_if(received_.begin(), received_.end(),
                                        [&](const DbusIncoming& c) { return c.member == member; }));
}

}  // namespace damvex::testing
