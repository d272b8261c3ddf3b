/*
 * Checks how signals reach subscribers: which ones a match rule lets through, how quotes in a rule
 * are treated, what happens to a signal of the wrong type, and how name owners and property
 * changes are followed. Emitters and subscriber are separate connections to one bus, and handlers
 * run while the subscriber is pumped, so the tests pump until an expected state is reached. To
 * show that something did not arrive, several tests send a closing Done signal after the others
 * and wait for that. The property table runs on a service of its own and is changed only from
 * there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/dbus_connection.hpp"
#include "platform/dbus_property_table.hpp"
#include "platform/platform.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/checked.hpp"

namespace damvex::testing {
namespace {

using V = DbusValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Pumps `c` until `done` holds, for at most `limit_s` seconds.
bool pump_until(DbusConnection& c, const std::function<bool()>& done, double limit_s = 5) {
  // The condition is tested before the clock, so one that already holds returns without pumping,
  // and what the last pump delivered still counts. The wait can overrun the limit by about one
  // pump of 0.1 s.
  const double until = platform().clock.monotonic() + limit_s;
  while (!done()) {
    if (platform().clock.monotonic() >= until) {
      return false;
    }
    c.pump(0.1);
  }
  return true;
}

class DbusSignalsTest : public RootTest {
 protected:
  // The connection owns the name when it is returned, so signals it sends can be matched by that
  // name as their sender.
  DbusConnection peer(const std::string& name) {
    DbusConnection c(bus.address());
    c.request_name(name, 5);
    return c;
  }

  DbusTestBus bus{root};
};

TEST_F(DbusSignalsTest, ASubscriptionGetsOnlyTheSignalsOfItsRule) {
  DbusConnection a = peer("t.EmitterA");
  DbusConnection b = peer("t.EmitterB");
  DbusConnection c(bus.address());
  std::map<std::string, std::vector<int>> got;
  int done = 0;
  // The handler takes its own copy of the name, because the parameter is gone when the signal
  // arrives. The id is read from the last argument since some rows put a text before it: row 9
  // sends "ja", 9.
  const auto record = [&](const std::string& sub) {
    return [&got, sub](const DbusIncoming& s) { got[sub].push_back(testing::last_of(s.args).as_int32()); };
  };
  DbusSubscription from_a = c.subscribe(
      {.sender = "t.EmitterA", .path_namespace = "/t/dev", .interface = "t.Iface", .member = "Changed"},
      record("a"), 5);
  DbusSubscription from_b = c.subscribe(
      {.sender = "t.EmitterB", .path_namespace = "/t/dev", .interface = "t.Iface", .member = "Changed"},
      record("b"), 5);
  DbusSubscription by_arg = c.subscribe({.sender = "t.EmitterA", .member = "Arg", .arg0 = "ja"}, record("arg"), 5);
  // The rule names no sender, so the closing signals of both emitters are counted.
  DbusSubscription ends = c.subscribe({.member = "Done"}, [&](const DbusIncoming&) { ++done; }, 5);

  struct Row {
    DbusConnection* from;
    const char* path;
    const char* interface;
    const char* member;
    const char* arg0;  // nullptr: none
  };
  const Row rows[] = {
      {&a, "/t/dev", "t.Iface", "Changed", nullptr},      // 1: a
      {&a, "/t/dev/sub", "t.Iface", "Changed", nullptr},  // 2: a, below the namespace
      {&a, "/t/devices", "t.Iface", "Changed", nullptr},  // 3: a namespace is no prefix of a name
      {&a, "/t", "t.Iface", "Changed", nullptr},          // 4: above it
      {&a, "/t/dev", "t.Other", "Changed", nullptr},      // 5: interface
      {&a, "/t/dev", "t.Iface", "Other", nullptr},        // 6: member
      {&b, "/t/dev", "t.Iface", "Changed", nullptr},      // 7: b
      {&b, "/t/dev/x", "t.Iface", "Changed", nullptr},    // 8: b
      {&a, "/t/x", "t.Iface", "Arg", "ja"},               // 9: arg
      {&a, "/t/x", "t.Iface", "Arg", "nein"},             // 10: arg0
      {&b, "/t/x", "t.Iface", "Arg", "ja"},               // 11: sender
  };
  int id = 0;
  for (const Row& row : rows) {
    std::vector<V> args;
    if (row.arg0 != nullptr) {
      args.push_back(V::string(row.arg0));
    }
    // Incremented before use, so the first row sends 1 and the ids match the numbers in the
    // table's comments.
    args.push_back(V::int32(++id));
    row.from->emit_signal(row.path, row.interface, row.member, args);
  }
  // The bus keeps the order of messages from one sender but promises none between two, so each
  // emitter sends its own Done. Once both have arrived, whatever the rows could deliver has been
  // delivered.
  a.emit_signal("/t", "t.Iface", "Done", {});
  b.emit_signal("/t", "t.Iface", "Done", {});
  ASSERT_TRUE(pump_until(c, [&] { return done == 2; }));
  EXPECT_EQ(got["a"], (std::vector<int>{1, 2}));
  EXPECT_EQ(got["b"], (std::vector<int>{7, 8}));
  EXPECT_EQ(got["arg"], (std::vector<int>{9}));

  // Once a subscription has ended, nothing more reaches it; the others go on.
  from_a.reset();
  // 12 is sent ahead of the same emitter's Done, so if it still reached the handler it would be in
  // the list by the time done is 4. 13 shows that the other subscription is unaffected.
  a.emit_signal("/t/dev", "t.Iface", "Changed", {V::int32(12)});
  b.emit_signal("/t/dev", "t.Iface", "Changed", {V::int32(13)});
  a.emit_signal("/t", "t.Iface", "Done", {});
  b.emit_signal("/t", "t.Iface", "Done", {});
  ASSERT_TRUE(pump_until(c, [&] { return done == 4; }));
  EXPECT_EQ(got["a"], (std::vector<int>{1, 2}));
  EXPECT_EQ(got["b"], (std::vector<int>{7, 8, 13}));
}

// A quote in a value stays inside the value: it can neither break the rule nor add a key to it.
TEST_F(DbusSignalsTest, AQuoteInAMatchValueMatchesOnlyThatValue) {
  DbusConnection a = peer("t.EmitterA");
  DbusConnection c(bus.address());
  std::vector<int> got;
  int done = 0;
  // Put into the rule unescaped, this text would close the quoted value after "it" or "it's" and
  // add a member key of its own.
  DbusSubscription sub = c.subscribe({.sender = "t.EmitterA", .member = "Arg", .arg0 = "it's',member='Done"},
                                     [&](const DbusIncoming& s) { got.push_back(s.args[1].as_int32()); }, 5);
  DbusSubscription ends = c.subscribe({.member = "Done"}, [&](const DbusIncoming&) { ++done; }, 5);
  a.emit_signal("/t", "t.Iface", "Arg", {V::string("it's',member='Done"), V::int32(1)});
  a.emit_signal("/t", "t.Iface", "Arg", {V::string("it"), V::int32(2)});
  a.emit_signal("/t", "t.Iface", "Arg", {V::string("it's"), V::int32(3)});
  // Has the member and the shorter text that a rule broken open by the quote could match, so 4 in
  // the result would reveal it.
  a.emit_signal("/t", "t.Iface", "Done", {V::string("it's"), V::int32(4)});
  ASSERT_TRUE(pump_until(c, [&] { return done == 1; }));
  EXPECT_EQ(got, std::vector<int>{1});
}

TEST_F(DbusSignalsTest, ASignalOfAnotherTypeIsDroppedAndReportedByThePump) {
  DbusConnection a = peer("t.EmitterA");
  DbusConnection c(bus.address());
  std::vector<int> got;
  DbusSubscription sub = c.subscribe({.sender = "t.EmitterA", .member = "Level", .signature = "i"},
                                     [&](const DbusIncoming& s) { got.push_back(s.args[0].as_int32()); }, 5);
  // The mistyped signal goes first, so the valid one behind it shows whether the subscription
  // survives the error.
  a.emit_signal("/t", "t.Iface", "Level", {V::string("geheim")});
  a.emit_signal("/t", "t.Iface", "Level", {V::int32(3)});
  try {
    // The error is thrown out of the pump, so the failure below is reached only if nothing was
    // reported.
    pump_until(c, [&] { return !got.empty(); });
    ADD_FAILURE() << "the pump did not report the signal";
  } catch (const DbusCallError& e) {
    EXPECT_EQ(e.name(), dbus_error_invalid_signature);
    EXPECT_THAT(e.message(), HasSubstr("Level"));
    EXPECT_THAT(e.message(), HasSubstr("'s'"));
    EXPECT_THAT(e.message(), HasSubstr("'i'"));
    // The message may name both types, but the content of the signal must not appear in it.
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("geheim")));
  }
  // Pumping goes on after the exception. That 3 alone arrives shows that the bad signal was
  // dropped and the good one was not lost with it.
  ASSERT_TRUE(pump_until(c, [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<int>{3});
}

TEST_F(DbusSignalsTest, TheOwnerWatchFollowsAPeersName) {
  DbusConnection c(bus.address());
  std::vector<std::string> owners;
  DbusSubscription watch = c.watch_name_owner("t.Peer", [&](const std::string& o) { owners.push_back(o); }, 5);
  std::string unique;
  {
    // Lives only in this block; when its connection closes the bus releases the name, which the
    // watch reports as an empty owner.
    DbusConnection p = peer("t.Peer");
    unique = p.unique_name();
    ASSERT_TRUE(pump_until(c, [&] { return owners.size() == 1; }));
    EXPECT_EQ(c.name_owner("t.Peer", 5), unique);
  }
  ASSERT_TRUE(pump_until(c, [&] { return owners.size() == 2; }));
  EXPECT_THAT(owners, ElementsAre(unique, ""));
  watch.reset();
  DbusConnection again = peer("t.Peer");
  // With the watch ended a third entry must not come, so this wait is expected to run out, hence
  // the short limit.
  EXPECT_FALSE(pump_until(c, [&] { return owners.size() == 3; }, 0.3));
}

TEST_F(DbusSignalsTest, APropertyTableAnswersPropertiesAndObjectsAndAnnouncesItsChanges) {
  DbusTestService service(bus);
  // Points to the table that make creates on the service; it stays usable after the lambda has
  // returned. Later changes go through service.run as well, so the table is used only together
  // with its own connection.
  DbusPropertyTable* table = nullptr;
  service.run([&](DbusConnection& b) {
    table = &service.make<DbusPropertyTable>(b, "/t");
    table->add_interface("/t/dev1", "t.Device", {{"Name", V::string("Stecker")}, {"RSSI", V::int16(-60)}});
    b.request_name("t.Props", 5);
  });
  const DbusTarget dev1{"t.Props", "/t/dev1"};
  DbusConnection c(bus.address());
  // The signature n stands for int16, the type the property was added with.
  EXPECT_EQ(c.get_property(dev1, "t.Device", "RSSI", "n", 5), V::int16(-60));
  EXPECT_EQ(c.get_all_properties(dev1, "t.Device", 5),
            (DbusVardict{{"Name", V::string("Stecker")}, {"RSSI", V::int16(-60)}}));
  EXPECT_EQ(c.get_managed_objects({"t.Props", "/t"}, 5),
            (DbusManagedObjects{{"/t/dev1", {{"t.Device", {{"Name", V::string("Stecker")}, {"RSSI", V::int16(-60)}}}}}}));

  std::vector<DbusIncoming> changes;
  // Shared by three subscriptions, so changes holds their signals in order of arrival and the
  // indexes below check that order too.
  const auto keep = [&](const DbusIncoming& s) { changes.push_back(s); };
  // The first argument of PropertiesChanged is the interface whose properties changed, so arg0
  // narrows the rule to t.Device.
  DbusSubscription changed = c.subscribe({.sender = "t.Props",
                                          .path_namespace = "/t",
                                          .interface = "org.freedesktop.DBus.Properties",
                                          .member = "PropertiesChanged",
                                          .arg0 = "t.Device",
                                          .signature = "sa{sv}as"},
                                         keep, 5);
  DbusSubscription added = c.subscribe(
      {.sender = "t.Props", .interface = "org.freedesktop.DBus.ObjectManager", .member = "InterfacesAdded",
       .signature = "oa{sa{sv}}"},
      keep, 5);
  DbusSubscription removed = c.subscribe(
      {.sender = "t.Props", .interface = "org.freedesktop.DBus.ObjectManager", .member = "InterfacesRemoved",
       .signature = "oas"},
      keep, 5);

  c.set_property(dev1, "t.Device", "RSSI", V::int16(-40), 5);
  ASSERT_TRUE(pump_until(c, [&] { return changes.size() == 1; }));
  EXPECT_EQ(changes[0].path, "/t/dev1");
  EXPECT_EQ(changes[0].args[0], V::string("t.Device"));
  EXPECT_EQ(vardict_of(changes[0].args[1]), (DbusVardict{{"RSSI", V::int16(-40)}}));
  // The third argument lists properties announced without their new value; it is empty because the
  // value itself is sent.
  EXPECT_EQ(changes[0].args[2], V::strings({}));
  EXPECT_EQ(c.get_property(dev1, "t.Device", "RSSI", "n", 5), V::int16(-40));

  service.run([&](DbusConnection&) {
    // Added first and removed second, so InterfacesAdded must be changes[1] and InterfacesRemoved
    // changes[2].
    table->add_interface("/t/dev2", "t.Device", {{"Name", V::string("Zweiter")}});
    table->remove_interface("/t/dev1", "t.Device");
  });
  ASSERT_TRUE(pump_until(c, [&] { return changes.size() == 3; }));
  EXPECT_EQ(changes[1].member, "InterfacesAdded");
  EXPECT_EQ(changes[1].args[0], V::object_path("/t/dev2"));
  EXPECT_EQ(vardicts_of(changes[1].args[1]), (DbusVardicts{{"t.Device", {{"Name", V::string("Zweiter")}}}}));
  EXPECT_EQ(changes[2].member, "InterfacesRemoved");
  EXPECT_EQ(changes[2].args[0], V::object_path("/t/dev1"));
  EXPECT_EQ(changes[2].args[1], V::strings({"t.Device"}));
  // /t/dev1 had a single interface and vanishes with it, which leaves /t/dev2.
  EXPECT_EQ(c.get_managed_objects({"t.Props", "/t"}, 5).size(), 1U);

  // What the table lacks, and a value of another type, are error replies.
  const auto error_of = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (const DbusCallError& e) {
      return e.name();
    }
    return std::string("none");
  };
  EXPECT_EQ(error_of([&] { c.set_property({"t.Props", "/t/dev2"}, "t.Device", "Name", V::int32(1), 5); }),
            dbus_error_invalid_args);
  EXPECT_EQ(error_of([&] { c.get_property({"t.Props", "/t/dev2"}, "t.Device", "Alias", "s", 5); }),
            dbus_error_unknown_property);
  EXPECT_EQ(error_of([&] { c.get_all_properties({"t.Props", "/t/dev2"}, "t.Adapter", 5); }),
            dbus_error_unknown_interface);
  // The whole object is gone here, so the error is an unknown method, not the unknown interface
  // that an existing object reports just above.
  EXPECT_EQ(error_of([&] { c.get_property({"t.Props", "/t/dev1"}, "t.Device", "Name", "s", 5); }),
            dbus_error_unknown_method);
  // A property of another type than the caller expects names both.
  EXPECT_EQ(error_of([&] { c.get_property({"t.Props", "/t/dev2"}, "t.Device", "Name", "ay", 5); }),
            dbus_error_invalid_signature);
}

}  // namespace
}  // namespace damvex::testing
