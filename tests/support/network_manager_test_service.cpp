/*
 * Answers D-Bus calls on the test bus in NetworkManager's place, with an in-memory model behind
 * the exported methods. A call passes through a wrapper that records it under a lock and then asks
 * the model, whose result is turned into D-Bus values of the declared type. Tests prepare the
 * model and read the recorded calls afterwards, from a thread other than the one that serves. The
 * object paths are exported in advance, and the bus name is requested after them.
 */
#include "support/network_manager_test_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace damvex::testing {

namespace {

// A reply is a list with one entry per returned value, so a whole array still counts as one.
std::vector<DbusValue> one(DbusValue v) { return {std::move(v)}; }

// The element type "o" is given explicitly, because an empty list has no item to tell it from.
DbusValue paths(const std::vector<std::string>& list) {
  std::vector<DbusValue> items;
  for (const std::string& p : list) {
    items.push_back(DbusValue::object_path(p));
  }
  return DbusValue::array("o", std::move(items));
}

constexpr int objects_per_kind = 16;

}  // namespace

// Wraps an answer so that the call is recorded before the model sees it; a call whose answer
// throws is therefore on record too. The inner block ends the lock before answer runs, so
// received() and last() do not wait for the model. The wrapper holds this, so it must not outlive
// the object.
DbusMethod NetworkManagerTestService::method(std::string in, std::string out,
                                             std::function<std::vector<DbusValue>(const DbusIncoming&)> answer) {
  return {std::move(in), std::move(out), [this, answer = std::move(answer)](const DbusIncoming& call) {
            {
              std::lock_guard lock(mutex_);
              received_.push_back(call);
            }
            return answer(call);
          }};
}

NetworkManagerTestService::NetworkManagerTestService(const DbusTestBus& bus) : service_(bus) {
  service_.run([this](DbusConnection& c) {
    // The export is handed to service_ instead of staying a local of this lambda, which ends when
    // the setup is done.
    const auto keep = [&](DbusExport e) { service_.make<DbusExport>(std::move(e)); };
    keep(c.export_interface(
        NM_PATH, NM_IFACE,
        {{"GetDevices", method("", "ao", [this](const DbusIncoming&) { return one(paths(model_.get_devices())); })},
         {"ActivateConnection",
          method("ooo", "o", [this](const DbusIncoming& call) {
            // The declared signature "ooo" means three object paths, so the three arguments are
            // read without a check of their number.
            return one(DbusValue::object_path(model_.activate_connection(
                call.args[0].as_string(), call.args[1].as_string(), call.args[2].as_string())));
          })}}));
    keep(c.export_interface(
        NM_SETTINGS_PATH, NM_SETTINGS_IFACE,
        {{"ListConnections",
          method("", "ao", [this](const DbusIncoming&) { return one(paths(model_.list_connections())); })},
         {"AddConnection", method("a{sa{sv}}", "o", [this](const DbusIncoming& call) {
            return one(DbusValue::object_path(model_.add_connection(vardicts_of(call.args[0]))));
          })}}));
    // The paths are exported whether or not the model has an object there yet, so something the
    // test adds later is reachable at once, as long as its number is at most 16.
    std::vector<std::string> objects = {NM_PATH, NM_SETTINGS_PATH};
    for (const char* kind : {"Devices", "AccessPoint", "ActiveConnection", "Settings"}) {
      for (int n = 1; n <= objects_per_kind; ++n) {
        objects.push_back(std::string(NM_PATH) + "/" + kind + "/" + std::to_string(n));
      }
    }
    for (const std::string& path : objects) {
      // One handler serves every path: call.path tells the model which object is meant. The result
      // is wrapped in a variant, as the signature "v" requires.
      keep(c.export_interface(path, "org.freedesktop.DBus.Properties",
                              {{"Get", method("ss", "v", [this](const DbusIncoming& call) {
                                  return one(DbusValue::variant(model_.get_property(
                                      call.path, call.args[0].as_string(), call.args[1].as_string(), "")));
                                })}}));
      // The slash after Settings matters: it picks paths such as /Settings/3 and passes over one
      // that merely ends in /Settings.
      if (path.find("/Settings/") == std::string::npos) {
        continue;
      }
      keep(c.export_interface(
          path, NM_SETTINGS_CONN_IFACE,
          {{"GetSettings",
            method("", "a{sa{sv}}", [this](const DbusIncoming& call) { return one(to_dbus(model_.get_settings(call.path))); })},
           {"GetSecrets", method("s", "a{sa{sv}}", [this](const DbusIncoming& call) {
              return one(to_dbus(model_.get_secrets(call.path, call.args[0].as_string())));
            })},
           {"Delete", method("", "", [this](const DbusIncoming& call) {
              // The output signature is empty, so the reply must be a list without values.
              model_.delete_connection(call.path);
              return std::vector<DbusValue>{};
            })}}));
    }
    // Requested last, so that a client that waits for the name finds the objects already exported.
    c.request_name(NM_BUS, 5);
  });
}

// Returns a copy made under the lock, so the caller can walk through it while further calls
// arrive.
std::vector<DbusIncoming> NetworkManagerTestService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Searches from the newest call backwards. ADD_FAILURE marks the test as failed but does not stop
// it, so a caller gets a default DbusIncoming and must not count on its arguments.
DbusIncoming NetworkManagerTestService::last(const std::string& member) const {
  std::lock_guard lock(mutex_);
  for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
    if (it->member == member) {
      return *it;
    }
  }
  ADD_FAILURE() << "no call of " << member;
  return {};
}

}  // namespace damvex::testing
