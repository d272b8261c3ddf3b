// NetworkManager's answers on the bus as the WiFi administration reads them: a device, an access
// point, a saved connection and its activation, whose properties (and the saved SSID) the input
// replaces by values of any D-Bus type. The input is a list of replacements: one byte picks the
// property, the bytes after it build the value (a type byte, then its content; containers nest up
// to four levels). Whatever NetworkManager answers, the readers take a value of another type as
// none or fail with NetworkManager's error, and what they read is UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "network/wifi_administration.hpp"
#include "platform/dbus_value.hpp"
#include "platform/errors.hpp"
#include "platform/fake/fake_network_manager.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr int nm_value_depth_limit = 4;
constexpr std::size_t nm_items_limit = 4;
constexpr std::size_t nm_replacements_limit = 16;

class NmAnswerBytes {
 public:
  explicit NmAnswerBytes(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::uint8_t next() { return done() ? 0 : static_cast<std::uint8_t>(bytes_[at_++]); }
  std::string text() {
    const std::size_t n = next() % 24;
    std::string out(bytes_.substr(std::min(at_, bytes_.size()), n));
    at_ += n;
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The texts D-Bus can carry: a string holds UTF-8 without NUL, a path is a valid object path.
std::string nm_dbus_text(std::string text) {
  std::string out = repair_utf8(text);
  std::erase(out, '\0');
  return out;
}

DbusValue nm_value(NmAnswerBytes& in, int depth) {
  const std::uint8_t type = in.next() % (depth >= nm_value_depth_limit ? 9 : 14);
  switch (type) {
    case 0:
      return DbusValue::byte(in.next());
    case 1:
      return DbusValue::boolean((in.next() & 1U) != 0);
    case 2:
      {
      const std::uint32_t high = in.next();
      return DbusValue::int32(static_cast<std::int32_t>(high << 24 | in.next()));
    }
    case 3:
      return DbusValue::uint32(static_cast<std::uint32_t>(in.next()) * 0x01010101U);
    case 4:
      return DbusValue::int64(-static_cast<std::int64_t>(in.next()));
    case 5:
      return DbusValue::float64(static_cast<double>(in.next()) / 3.0);
    case 6:
      return DbusValue::string(nm_dbus_text(in.text()));
    case 7: {
      const std::string t = in.text();
      return DbusValue::object_path(valid_dbus_name(DbusName::object_path, t) ? t : NM_NO_OBJECT);
    }
    case 8: {
      const std::string t = in.text();
      return DbusValue::bytes(std::vector<std::uint8_t>(t.begin(), t.end()));
    }
    case 9: {
      std::vector<std::string> paths;
      for (std::size_t n = in.next() % nm_items_limit; n > 0; --n) {
        const std::string t = in.text();
        paths.push_back(valid_dbus_name(DbusName::object_path, t) ? t : NM_NO_OBJECT);
      }
      std::vector<DbusValue> items;
      for (const std::string& p : paths) {
        items.push_back(DbusValue::object_path(p));
      }
      return DbusValue::array("o", std::move(items));
    }
    case 10: {
      std::vector<std::string> texts;
      for (std::size_t n = in.next() % nm_items_limit; n > 0; --n) {
        texts.push_back(nm_dbus_text(in.text()));
      }
      return DbusValue::strings(texts);
    }
    case 11:
      return DbusValue::variant(nm_value(in, depth + 1));
    case 12: {
      std::vector<DbusValue> fields;
      for (std::size_t n = 1 + in.next() % nm_items_limit; n > 0; --n) {
        fields.push_back(nm_value(in, depth + 1));
      }
      return DbusValue::structure(std::move(fields));
    }
    default: {
      std::vector<DbusDictEntry> entries;
      for (std::size_t n = in.next() % nm_items_limit; n > 0; --n) {
        entries.push_back({DbusValue::string(nm_dbus_text(in.text())), DbusValue::variant(nm_value(in, depth + 1))});
      }
      return DbusValue::dict("s", "v", std::move(entries));
    }
  }
}

struct NmWorld {
  std::string device;
  std::string access_point;
  std::string connection;
  std::string active;
};

struct NmProperty {
  int object;  // 0 device, 1 access point, 2 active connection, 3 NetworkManager
  const char* interface;
  const char* name;
};

const NmProperty nm_properties[] = {
    {0, NM_DEVICE_IFACE, "DeviceType"},      {0, NM_DEVICE_IFACE, "Interface"},
    {0, NM_DEVICE_IFACE, "State"},           {0, NM_DEVICE_IFACE, "Ip4Config"},
    {0, NM_WIRELESS_IFACE, "ActiveAccessPoint"}, {1, NM_ACCESS_POINT_IFACE, "Ssid"},
    {2, NM_ACTIVE_CONN_IFACE, "Type"},       {2, NM_ACTIVE_CONN_IFACE, "Uuid"},
    {2, NM_ACTIVE_CONN_IFACE, "Id"},         {2, NM_ACTIVE_CONN_IFACE, "State"},
    {2, NM_ACTIVE_CONN_IFACE, "Devices"},    {2, NM_ACTIVE_CONN_IFACE, "Connection"},
    {3, NM_IFACE, "PrimaryConnection"},      {3, NM_IFACE, "ActiveConnections"},
};

bool nm_text_ok(const std::optional<std::string>& t) { return !t || repair_utf8(*t) == *t; }

// The readers' own errors: NetworkManager's (a failed call, an answer of another type on its root
// object) and the documented refusals of an empty SSID or a missing device.
template <class Body>
void nm_documented_errors_allowed(Body&& body) {
  try {
    body();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  NmAnswerBytes in(as_text(data, size));
  FakeNetworkManager nm;
  NmWorld world;
  world.device = nm.add_device("wlan0");
  world.access_point = nm.add_access_point("Zuhause");
  const DbusValue saved_ssid = (in.next() & 1U) != 0 ? nm_value(in, 1) : DbusValue::bytes({'Z', 'u', 'h', 'a', 'u', 's', 'e'});
  world.connection = nm.add_connection({{"connection", {{"id", DbusValue::string("wifi-Zuhause")},
                                                        {"type", DbusValue::string("802-11-wireless")}}},
                                        {"802-11-wireless", {{"ssid", saved_ssid}}},
                                        {"802-11-wireless-security", {{"key-mgmt", DbusValue::string("wpa-psk")},
                                                                      {"psk", DbusValue::string("geheim123")}}}});
  world.active = nm.activate(world.connection, {.device = world.device, .access_point_ssid = "Zuhause"});
  for (std::size_t n = 0; n < nm_replacements_limit && !in.done(); ++n) {
    const NmProperty& p = nm_properties[in.next() % std::size(nm_properties)];
    const std::string* object[] = {&world.device, &world.access_point, &world.active, nullptr};
    const std::string path = object[p.object] != nullptr ? *object[p.object] : std::string(NM_PATH);
    if ((in.next() & 7U) == 0) {
      nm.remove_property(path, p.interface, p.name);
    } else {
      nm.set_property(path, p.interface, p.name, nm_value(in, 0));
    }
  }
  root.fake().use_network_manager(&nm);
  no_exception_escapes("NetworkManager answers", [&] {
    nm_documented_errors_allowed([&] {
      const std::optional<ActiveWifiConnection> c = get_active_wifi_connection(std::string("wlan0"));
      if (c && (!nm_text_ok(c->ssid) || !nm_text_ok(c->id) || !nm_text_ok(c->uuid) || !nm_text_ok(c->interface))) {
        fuzz_fail("an active connection's text is not UTF-8");
      }
    });
    nm_documented_errors_allowed([&] {
      const WifiCredentials w = get_wifi_credentials();
      if (repair_utf8(w.ssid) != w.ssid) {
        fuzz_fail("the SSID read is not UTF-8");
      }
    });
    nm_documented_errors_allowed([&] { set_wifi_credentials_dbus("Zuhause", "geheim456", std::string("wlan0")); });
  });
  root.fake().use_network_manager(nullptr);
  return 0;
}
