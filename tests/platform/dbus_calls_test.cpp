/*
 * Exercises blocking method calls over a DbusConnection: replies, error replies, timeouts,
 * cancellation, mistyped replies, a stopped bus, invalid input, concurrent threads and what error
 * texts and logs contain. The fixture starts a bus and runs t.Service on it, and the tests open
 * client connections of their own to that bus's address. Failures arrive as DbusCallError, which a
 * helper turns into a return value so that name and message can be compared. A second peer, idle
 * until a test pumps it, plays the service that does not answer. The invalid-input test does
 * without the fixture and runs in a child process with its own bus.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/dbus_connection.hpp"
#include "platform/platform.hpp"
#include "support/dbus_test_bus.hpp"

namespace damvex::testing {
namespace {

using V = DbusValue;
using ::testing::HasSubstr;
using ::testing::Not;

double now() { return platform().clock.monotonic(); }

// Scheduling slack of a loaded test machine on top of the layer's one slice.
constexpr double slack_s = 0.25;

// Path and interface are fixed because t.Service and t.Silent both export t.Iface at /t. Calls
// expected to fail before the reply's type matters can leave reply_signature empty.
DbusCall to(const std::string& destination, const std::string& member, std::vector<V> args = {},
            const std::string& reply_signature = "") {
  return {.destination = destination,
          .path = "/t",
          .interface = "t.Iface",
          .member = member,
          .args = std::move(args),
          .reply_signature = reply_signature};
}

// Returns the DbusCallError that the call threw; other exceptions pass through. If the call
// succeeds, the test is marked as failed and an error with an empty name comes back, so the
// caller's comparison of names fails too.
DbusCallError call_error(DbusConnection& c, const DbusCall& call, double limit_s, const DbusStopTest& stop = {}) {
  try {
    c.call(call, limit_s, stop);
  } catch (const DbusCallError& e) {
    return e;
  }
  // A fatal assertion would not compile here, since gtest's fatal macros return void from the
  // enclosing function.
  ADD_FAILURE() << call.member << " did not fail";
  return DbusCallError("", "");
}

// A service "t.Service" at /t: Echo (s -> s), Refuse (s -> "", an error reply), Wrong (s -> s,
// which callers expect as u).
class DbusCallsTest : public RootTest {
 protected:
  void SetUp() override {
    service.run([this](DbusConnection& bus) {
      std::map<std::string, DbusMethod> methods;
      methods["Echo"] = {"s", "s", [](const DbusIncoming& c) { return c.args; }};
      methods["Refuse"] = {"s", "", [](const DbusIncoming&) -> std::vector<V> {
                             // A handler reports failure by throwing; the name and message given
                             // here are what the caller finds in its own DbusCallError.
                             throw DbusCallError("t.Error.Refused", "nicht erlaubt");
                           }};
      // Declared and sent type agree here, so the exporting side has nothing to object to and the
      // mismatch shows only at a client that asks for u.
      methods["Wrong"] = {"s", "s", [](const DbusIncoming& c) { return c.args; }};
      // Puts the caller's argument into the nested reply, so that a passphrase crosses the bus in
      // both directions.
      methods["Secrets"] = {"s", "a{sa{sv}}", [](const DbusIncoming& c) {
                              return std::vector<V>{to_dbus(
                                  DbusVardicts{{"802-11-wireless-security", {{"psk", c.args[0]}}}})};
                            }};
      service.make<DbusExport>(bus.export_interface("/t", "t.Iface", std::move(methods)));
      // Requested after the export, so that whoever finds the name owned also finds the methods.
      bus.request_name("t.Service", 5);
    });
  }

  // A peer that owns "t.Silent" and exports Wait (s -> s) but is only pumped when the test says.
  DbusConnection silent_peer() {
    DbusConnection peer(bus.address());
    // Kept in the fixture because a local handle would end with this function. The test's local
    // connection is destroyed before the fixture, so the handle outlives the connection it came
    // from.
    silent_export = peer.export_interface(
        "/t", "t.Iface", {{"Wait", {"s", "s", [](const DbusIncoming& c) { return c.args; }}}});
    // Once this has returned the name has an owner, so a call to it waits for a reply instead of
    // failing with ServiceUnknown.
    peer.request_name("t.Silent", 5);
    return peer;
  }

  // Order matters: the bus is built on root and the service on the bus, and destruction runs in
  // reverse, so the service ends while its bus still exists.
  DbusTestBus bus{root};
  DbusTestService service{bus};
  DbusExport silent_export;
};

TEST_F(DbusCallsTest, RepliesAndErrorRepliesReachTheCaller) {
  DbusConnection client(bus.address());
  EXPECT_EQ(client.call(to("t.Service", "Echo", {V::string("Grüße")}, "s"), 5), std::vector<V>{V::string("Grüße")});
  const DbusCallError refused = call_error(client, to("t.Service", "Refuse", {V::string("x")}), 5);
  EXPECT_EQ(refused.name(), "t.Error.Refused");
  EXPECT_EQ(refused.message(), "nicht erlaubt");
  const DbusCallError unknown = call_error(client, to("t.Service", "Missing"), 5);
  EXPECT_EQ(unknown.name(), dbus_error_unknown_method);
}

TEST_F(DbusCallsTest, ANameWithoutOwnerFailsAtOnce) {
  DbusConnection client(bus.address());
  // Pumped before the clock is read, so its cost is not part of the measured time.
  client.pump(1);
  const double start = now();
  const DbusCallError e = call_error(client, to("t.Nobody", "Echo", {V::string("x")}, "s"), 10);
  EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.ServiceUnknown");
  // Far below the call's limit of 10 s, so the error cannot have come from the limit running out.
  EXPECT_LT(now() - start, 1.0);
  EXPECT_EQ(client.name_owner("t.Nobody", 5), "");
}

TEST_F(DbusCallsTest, APeerThatNeverAnswersTimesOutAtTheLimitAndTheConnectionStaysUsable) {
  DbusConnection peer = silent_peer();
  DbusConnection client(bus.address());
  client.pump(1);
  const double start = now();
  const DbusCallError e = call_error(client, to("t.Silent", "Wait", {V::string("spät")}, "s"), 0.3);
  const double took = now() - start;
  EXPECT_EQ(e.name(), dbus_error_timeout);
  EXPECT_THAT(e.message(), HasSubstr("Wait"));
  // The lower bound shows that the call did not give up early. The upper one allows one wait slice
  // past the limit plus the slack: 0.3 + 0.25 = 0.55 s, plus the slice.
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 0.3 + dbus_wait_slice_s + slack_s);
  // The late answer comes when the peer is served at last; the next call still gets its own.
  peer.pump(1);
  EXPECT_EQ(client.call(to("t.Service", "Echo", {V::string("danach")}, "s"), 5)[0], V::string("danach"));
}

TEST_F(DbusCallsTest, AStopTestEndsACallWithinOneSlice) {
  DbusConnection peer = silent_peer();
  DbusConnection client(bus.address());
  client.pump(1);
  const double stop_at = now() + 0.2;
  int asked = 0;
  // The limit of 10 s is far away, so what ends the call is the test turning true after 0.2 s.
  const DbusCallError e = call_error(client, to("t.Silent", "Wait", {V::string("x")}, "s"), 10, [&] {
    ++asked;
    return now() >= stop_at;
  });
  EXPECT_EQ(e.name(), dbus_error_cancelled);
  EXPECT_LT(now() - stop_at, dbus_wait_slice_s + slack_s);
  // More than one question shows that the stop test is polled during the wait and not just before
  // it.
  EXPECT_GT(asked, 1);
  // A stop that has already fired sends nothing.
  EXPECT_EQ(call_error(client, to("t.Service", "Echo", {V::string("x")}, "s"), 5, [] { return true; }).name(),
            dbus_error_cancelled);
}

TEST_F(DbusCallsTest, AReplyOfAnotherTypeIsRefusedNamingBothSignatures) {
  DbusConnection client(bus.address());
  // The service answers with the string "7" where the client expects a uint32; the text is not
  // converted, the differing signature alone decides.
  const DbusCallError e = call_error(client, to("t.Service", "Wrong", {V::string("7")}, "u"), 5);
  EXPECT_EQ(e.name(), dbus_error_invalid_signature);
  EXPECT_THAT(e.message(), HasSubstr("Wrong"));
  EXPECT_THAT(e.message(), HasSubstr("'s'"));
  EXPECT_THAT(e.message(), HasSubstr("'u'"));
  // Arguments of another type than the method's are refused by the exporting side.
  EXPECT_EQ(call_error(client, to("t.Service", "Echo", {V::uint32(7)}, "s"), 5).name(), dbus_error_invalid_args);
}

TEST_F(DbusCallsTest, AKilledDaemonFailsTheCallAndTheNextUseConnectsAgain) {
  DbusConnection peer = silent_peer();
  DbusConnection client(bus.address());
  std::vector<std::string> owners;
  DbusSubscription watch =
      client.watch_name_owner("t.Service", [&](const std::string& owner) { owners.push_back(owner); }, 5);
  bool killed = false;
  // The stop test serves as a hook that runs while the call is waiting. It stops the bus once,
  // guarded by the flag because it may be asked again, and returns false throughout, so the call
  // cannot end as cancelled.
  const DbusCallError e = call_error(client, to("t.Silent", "Wait", {V::string("x")}, "s"), 10, [&] {
    if (!killed) {
      killed = true;
      bus.stop();
    }
    return false;
  });
  EXPECT_EQ(e.name(), dbus_error_disconnected);
  EXPECT_FALSE(client.is_open());
  EXPECT_EQ(owners, std::vector<std::string>{""});  // the bus took every name with it
  EXPECT_THROW(client.call(to("t.Service", "Echo", {V::string("x")}, "s"), 1), DbusCallError);

  bus.restart();
  // Asks for the bus's own name, which has an owner as soon as the daemon is up, so reconnecting
  // is checked without depending on the service being back.
  EXPECT_EQ(client.name_owner("org.freedesktop.DBus", 5), "org.freedesktop.DBus");
  EXPECT_TRUE(client.is_open());
  EXPECT_NE(client.unique_name(), "");
  // The service comes back on its own; the watch, set up again with the connection, sees it.
  const double until = now() + 10;
  // The deadline keeps the test from hanging if the service does not return; the assertion after
  // the loop then fails before owners[1] is read.
  while (owners.size() < 2 && now() < until) {
    client.pump(0.1);
  }
  ASSERT_EQ(owners.size(), 2U);
  EXPECT_NE(owners[1], "");
  EXPECT_EQ(client.call(to("t.Service", "Echo", {V::string("wieder da")}, "s"), 5)[0], V::string("wieder da"));
}

// Tries every kind of value and name that libdbus would end the process for, on a bus of its own;
// the number of them that gave the expected DbusCallError.
int refused_invalid_input(const std::string& address) {
  DbusConnection c(address);
  // Exported on the same connection that makes the calls below. Bad returns bytes that are not
  // UTF-8, as 0xc3 needs a continuation byte and 0x28 is none; BadError throws an error name with
  // a space in it.
  DbusExport self = c.export_interface(
      "/t", "t.Iface",
      {{"Bad", {"", "s", [](const DbusIncoming&) { return std::vector<V>{V::string("\xc3\x28")}; }}},
       {"BadError", {"", "", [](const DbusIncoming&) -> std::vector<V> {
                       throw DbusCallError("kein Name", "\xff");
                     }}}});
  // The explicit length 3 keeps the NUL inside "a\0b", which a plain literal would cut to "a". The
  // bad object path and the unfinished signature sit inside a dictionary and a variant, so the
  // check has to reach nested values.
  const std::vector<std::function<void()>> refused = {
      [&] { c.call({.destination = "t.Service", .path = "kein/pfad", .interface = "t.Iface", .member = "Echo"}, 5); },
      [&] { c.call(to("t.Service", "Bad-Member"), 5); },
      [&] { c.call(to("kein name", "Echo"), 5); },
      [&] { c.call({.destination = "t.Service", .path = "/t", .interface = "t..Iface", .member = "Echo"}, 5); },
      [&] { c.call(to("t.Service", "Echo", {V::string("\xff\xfe")}, "s"), 5); },
      [&] { c.call(to("t.Service", "Echo", {V::string(std::string("a\0b", 3))}, "s"), 5); },
      [&] { c.call(to("t.Service", "Echo", {to_dbus(DbusVardict{{"p", V::object_path("/a//b")}})}), 5); },
      [&] { c.call(to("t.Service", "Echo", {V::variant(V::type_signature("a{"))}), 5); },
      [&] { c.emit_signal("/t/", "t.Iface", "Changed", {}); },
      [&] { c.subscribe({.path_namespace = "/t/"}, [](const DbusIncoming&) {}, 5); },
      [&] { c.subscribe({.arg0 = "\xff"}, [](const DbusIncoming&) {}, 5); },
  };
  int errors = 0;
  for (const auto& attempt : refused) {
    try {
      attempt();
    } catch (const DbusCallError& e) {
      // An attempt that succeeds or fails under another name adds nothing, and the total then
      // falls short.
      errors += e.name() == dbus_error_invalid_args ? 1 : 0;
    }
  }
  // What the exporting side cannot send becomes an error reply (here to itself).
  c.pump(1);
  for (const auto& [member, error] : {std::pair{"Bad", dbus_error_invalid_args}, std::pair{"BadError", dbus_error_failed}}) {
    try {
      c.call({.destination = c.unique_name(), .path = "/t", .interface = "t.Iface", .member = member,
              .reply_signature = "s"},
             5);
    } catch (const DbusCallError& e) {
      errors += e.name() == error ? 1 : 0;
    }
  }
  // The result becomes the child's exit code, so 0 means success: 11 attempts and 2 error replies
  // must add up to 13, and any other total gives 1.
  return errors == static_cast<int>(refused.size()) + 2 ? 0 : 1;
}

// The child process makes its own root and bus and ends both before it exits, so that no daemon
// outlives it.
[[noreturn]] void exit_after_invalid_input() {
  int code = 2;
  {
    // The inner block ends the bus and then the root, because _exit runs no destructors.
    TempRoot root;
    DbusTestBus bus(root);
    code = refused_invalid_input(bus.address());
  }
  _exit(code);
}

TEST(DbusInvalidInputTest, InvalidNamesAndTextsFromACallerGiveErrorsAndNeverEndTheProcess) {
  // In this style gtest starts the test program afresh for the child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An abort inside libdbus would end the child by a signal, which ExitedWithCode does not accept;
  // anything on its stderr fails the test too.
  EXPECT_EXIT(exit_after_invalid_input(), ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

TEST_F(DbusCallsTest, TwoThreadsWithConnectionsOfTheirOwnCallAndPumpAtOnce) {
  std::atomic<int> answered{0};
  // Each thread opens its own connection. The tag makes texts differ between the threads, "eins-0"
  // against "zwei-0", so a reply that reached the wrong one would not be counted.
  const auto work = [&](const std::string& tag) {
    DbusConnection c(bus.address());
    DbusSubscription sub = c.subscribe({.sender = "org.freedesktop.DBus", .member = "NameOwnerChanged"},
                                       [](const DbusIncoming&) {}, 5);
    for (int i = 0; i < 30; ++i) {
      const std::string text = tag + "-" + std::to_string(i);
      if (c.call(to("t.Service", "Echo", {V::string(text)}, "s"), 5)[0] == V::string(text)) {
        ++answered;
      }
      c.pump(0);
    }
  };
  std::jthread one(work, "eins");
  std::jthread two(work, "zwei");
  // Joined explicitly because the destructors would join only after the count had been read; 2
  // threads with 30 calls each give 60.
  one.join();
  two.join();
  EXPECT_EQ(answered.load(), 60);
}

TEST_F(DbusCallsTest, APassphraseInCallsRepliesAndErrorsReachesNoLogAndNoStream) {
  const std::string passphrase = "Pass-Wort+Geheim-4711";
  DbusConnection peer = silent_peer();
  DbusConnection client(bus.address());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::vector<V> reply = client.call(to("t.Service", "Secrets", {V::string(passphrase)}, "a{sa{sv}}"), 5);
  EXPECT_EQ(vardicts_of(reply[0]).at("802-11-wireless-security").at("psk"), V::string(passphrase));
  std::vector<std::string> texts;
  // Each of these calls fails in another way: a reply of the wrong type, a timeout, a stop that
  // has already fired, and an error reply.
  texts.push_back(call_error(client, to("t.Service", "Secrets", {V::string(passphrase)}, "a{sv}"), 5).what());
  texts.push_back(call_error(client, to("t.Silent", "Wait", {V::string(passphrase)}, "s"), 0.2).what());
  texts.push_back(call_error(client, to("t.Silent", "Wait", {V::string(passphrase)}, "s"), 5, [] { return true; }).what());
  texts.push_back(call_error(client, to("t.Service", "Refuse", {V::string(passphrase)}), 5).what());
  // The value is a dictionary, so reading it as a string throws, and that text is searched as
  // well.
  try {
    (void)reply[0].as_string();
  } catch (const DbusCallError& e) {
    texts.push_back(e.what());
  }
  texts.push_back(::testing::internal::GetCapturedStdout());
  texts.push_back(::testing::internal::GetCapturedStderr());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.dir())) {
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      texts.push_back(content.str());
    }
  }
  // Five error texts and two captured streams make seven, so an eighth must come from a file under
  // root. A directory scan that found nothing cannot pass unnoticed.
  ASSERT_GT(texts.size(), 7U);
  for (const std::string& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr(passphrase)));
  }
}

}  // namespace
}  // namespace damvex::testing
