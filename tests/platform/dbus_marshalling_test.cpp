/*
 * Checks that D-Bus values keep their type and content in both directions, once against the gdbus
 * program and once against the layer's own client. A table gives each shape its signature, the
 * value to send, the value to answer and the text gdbus uses for both. The fixture exports one
 * method per shape, which records its argument and returns the fixed answer; the tests walk the
 * table, call, and compare both the record and the reply. The gdbus half matters because a layer
 * that encoded and decoded with the same mistake would still agree with itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "platform/dbus_connection.hpp"
#include "support/dbus_test_bus.hpp"

namespace damvex::testing {
namespace {

using V = DbusValue;

V s(std::string text) { return V::string(std::move(text)); }

// One shape that the BlueZ and NetworkManager clients send or get, as gdbus writes it and as the
// layer holds it.
struct Shape {
  // Names the exported method and is the key of its record, so it must be unique in the table; a
  // duplicate would replace the earlier shape's method.
  const char* member;
  // Used for the argument and the result alike, so sent and reply must have the same type.
  const char* signature;
  // Must describe the same value as sent. Where the text alone leaves the type open it carries a
  // prefix: "@ay []" says what an empty array would hold.
  const char* gdbus_argument;
  V sent;
  V reply;
  // The reply as gdbus prints it, a tuple even for one value, hence the trailing comma in
  // "(21.5,)". The line end is added by the test.
  const char* gdbus_reply;
};

// The integer rows sit at the limits of their types, such as 18446744073709551615 for t and
// INT64_MIN for x, where a wrong width or sign would show. The doubles -0.125 and 21.5 are exact
// in binary, so plain equality is enough. Apart from the empty byte array, the reply differs from
// the value sent, so a method that merely echoed would fail.
std::vector<Shape> shapes() {
  return {
      {"Bytes", "ay", "@ay [0, 1, 127, 255]", V::bytes({0, 1, 127, 255}), V::bytes({0x0f, 0x00, 0xff}),
       "([byte 0x0f, 0x00, 0xff],)"},
      {"NoBytes", "ay", "@ay []", V::bytes({}), V::bytes({}), "(@ay [],)"},
      {"Vardict", "a{sv}",
       "{'Class': <uint32 7936>, 'Name': <'Stecker Küche'>, 'Powered': <true>, 'RSSI': <int16 -70>, "
       "'UUIDs': <['0000fff0-0000-1000-8000-00805f9b34fb', '0000180a-0000-1000-8000-00805f9b34fb']>}",
       to_dbus(DbusVardict{{"Class", V::uint32(7936)},
                           {"Name", s("Stecker Küche")},
                           {"Powered", V::boolean(true)},
                           {"RSSI", V::int16(-70)},
                           {"UUIDs", V::strings({"0000fff0-0000-1000-8000-00805f9b34fb",
                                                 "0000180a-0000-1000-8000-00805f9b34fb"})}}),
       to_dbus(DbusVardict{{"Alias", s("Entfeuchter")}, {"Connected", V::boolean(false)}, {"TxPower", V::int16(-4)}}),
       "({'Alias': <'Entfeuchter'>, 'Connected': <false>, 'TxPower': <int16 -4>},)"},
      {"Settings", "a{sa{sv}}",
       "{'802-11-wireless': {'mode': <'infrastructure'>, 'ssid': <[byte 0x48, 0x61, 0x75, 0x73]>}, "
       "'802-11-wireless-security': {'key-mgmt': <'wpa-psk'>, 'psk-flags': <uint32 0>}, "
       "'connection': {'autoconnect': <true>, 'id': <'wifi-Haus'>}}",
       to_dbus(DbusVardicts{
           {"802-11-wireless", {{"mode", s("infrastructure")}, {"ssid", V::bytes({'H', 'a', 'u', 's'})}}},
           {"802-11-wireless-security", {{"key-mgmt", s("wpa-psk")}, {"psk-flags", V::uint32(0)}}},
           {"connection", {{"autoconnect", V::boolean(true)}, {"id", s("wifi-Haus")}}}}),
       to_dbus(DbusVardicts{{"ipv4", {{"method", s("auto")}}}}), "({'ipv4': {'method': <'auto'>}},)"},
      {"Objects", "a{oa{sa{sv}}}",
       "{objectpath '/org/bluez/hci0': {'org.bluez.Adapter1': {'Powered': <true>}}, "
       "objectpath '/org/bluez/hci0/dev_AA_BB': {'org.bluez.Device1': {'Address': <'AA:BB'>, 'RSSI': <int16 -60>}, "
       "'org.freedesktop.DBus.Properties': {}}}",
       to_dbus(DbusManagedObjects{
           {"/org/bluez/hci0", {{"org.bluez.Adapter1", {{"Powered", V::boolean(true)}}}}},
           {"/org/bluez/hci0/dev_AA_BB",
            {{"org.bluez.Device1", {{"Address", s("AA:BB")}, {"RSSI", V::int16(-60)}}},
             {"org.freedesktop.DBus.Properties", {}}}}}),
       to_dbus(DbusManagedObjects{{"/org/freedesktop/NetworkManager/Devices/3",
                                   {{"org.freedesktop.NetworkManager.Device", {{"DeviceType", V::uint32(2)}}}}}}),
       "({objectpath '/org/freedesktop/NetworkManager/Devices/3': "
       "{'org.freedesktop.NetworkManager.Device': {'DeviceType': <uint32 2>}}},)"},
      {"Dicts", "aa{sv}", "[{'a': <int32 1>}, {}]",
       V::array("a{sv}", {to_dbus(DbusVardict{{"a", V::int32(1)}}), to_dbus(DbusVardict{})}),
       V::array("a{sv}", {to_dbus(DbusVardict{{"b", s("x")}})}), "([{'b': <'x'>}],)"},
      {"Lists", "aau", "[[uint32 1, 2], []]",
       V::array("au", {V::array("u", {V::uint32(1), V::uint32(2)}), V::array("u", {})}),
       V::array("au", {V::array("u", {V::uint32(7)}), V::array("u", {})}), "([[uint32 7], []],)"},
      {"Path", "o", "objectpath '/org/freedesktop/NetworkManager/ActiveConnection/12'",
       V::object_path("/org/freedesktop/NetworkManager/ActiveConnection/12"), V::object_path("/"),
       "(objectpath '/',)"},
      {"Unsigned64", "t", "uint64 18446744073709551615", V::uint64(18446744073709551615ULL), V::uint64(0),
       "(uint64 0,)"},
      {"Signed64", "x", "int64 -9223372036854775808", V::int64(INT64_MIN), V::int64(INT64_MAX),
       "(int64 9223372036854775807,)"},
      {"Double", "d", "@d -0.125", V::float64(-0.125), V::float64(21.5), "(21.5,)"},
  };
}

// An object that records what each method received and answers with the shape's reply.
class ShapesTest : public RootTest {
 protected:
  void SetUp() override {
    service.run([&](DbusConnection& bus) {
      std::map<std::string, DbusMethod> methods;
      for (const Shape& shape : shapes()) {
        // The reply is copied into the handler because the table is a temporary that is gone after
        // this loop, while the handler is called much later.
        methods[shape.member] = {.in_signature = shape.signature,
                                 .out_signature = shape.signature,
                                 .handler = [this, reply = shape.reply](const DbusIncoming& call) {
                                   received[call.member] = call.args.at(0);
                                   return std::vector<DbusValue>{reply};
                                 }};
      }
      service.make<DbusExport>(bus.export_interface("/t/shapes", "t.Shapes", std::move(methods)));
      // The name comes last, so a client that can reach t.Shapes finds the methods in place.
      bus.request_name("t.Shapes", 5);
    });
  }

  // Reads the record through the service, since the map belongs to its thread. If the method has
  // not been called, at() throws instead of inserting an empty value.
  V received_by(const std::string& member) {
    return service.get<V>([&](DbusConnection&) { return received.at(member); });
  }

  DbusTestBus bus{root};
  // Declared before the service and therefore destroyed after it, so a handler cannot write to a
  // map that is already gone.
  std::map<std::string, V> received;  // the service's thread only
  DbusTestService service{bus};
};

TEST_F(ShapesTest, GdbusAndTheLayerAgreeOnEveryShapeTheClientsUse) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.member);
    // The arguments go to gdbus as a list, one element each, so the quotes and spaces in a shape's
    // text need no escaping.
    const ProgramOutput gdbus =
        capture_program({"/usr/bin/gdbus", "call", "--address", bus.address(), "--dest", "t.Shapes", "--object-path",
                         "/t/shapes", "--method", std::string("t.Shapes.") + shape.member, shape.gdbus_argument});
    // Fatal, because after a failed call there may be no record to compare; the program's error
    // output explains why.
    ASSERT_EQ(gdbus.exit_code, 0) << gdbus.err;
    EXPECT_EQ(received_by(shape.member), shape.sent);
    EXPECT_EQ(gdbus.out, std::string(shape.gdbus_reply) + "\n");
  }
}

TEST_F(ShapesTest, TheSameValuesRoundTripThroughTheLayersOwnClient) {
  DbusConnection client(bus.address());
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.member);
    const std::vector<V> reply = client.call({.destination = "t.Shapes",
                                              .path = "/t/shapes",
                                              .interface = "t.Shapes",
                                              .member = shape.member,
                                              .args = {shape.sent},
                                              .reply_signature = shape.signature},
                                             5);
    // The fixture is new for each test, so this record comes from the call just made and not from
    // the gdbus test.
    EXPECT_EQ(received_by(shape.member), shape.sent);
    // Fatal, since reply[0] must exist for the next comparison.
    ASSERT_EQ(reply.size(), 1U);
    EXPECT_EQ(reply[0], shape.reply);
  }
}

}  // namespace
}  // namespace damvex::testing
