/*
 * Checks the text rules for mDNS service names and TXT strings, then the behaviour of the fake
 * mDNS facility that stands in for a network. The fake is shared state: a test announces peers or
 * sets faults on it, starts a responder through the platform interface, and observes the outcome
 * through browse listeners, resolve answers and the recorded registrations. Callbacks arrive on a
 * thread of the fake, so a test waits for them before it reads a listener's record. Resolve
 * time-outs are measured on the test root's clock. The last tests deal with threads: cancelling
 * during a callback, and peers changing while snapshots are taken.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/platform.hpp"
#include "support/recording_mdns_listener.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using Call = RecordingMdnsListener::Call;

// Written with the domain and the final dot, as browse() and mdns_full_name() take it; the split
// returns type and domain apart and without that dot.
constexpr const char* type = "_quarnivo._tcp.local.";

// The hardware id goes into the instance, the host and the device_id, so two ids give two distinct
// services. Equal arguments give equal records, which lets a test call this again for the expected
// TXT entries.
MdnsService quarnivo_service(const std::string& hwid, const std::string& ipv4 = "192.168.1.20") {
  return MdnsService{.type = type,
                     .instance = "Quarnivo-" + hwid,
                     .host = "quarnivo-" + hwid + ".local.",
                     .ipv4 = ipv4,
                     .port = 80,
                     .txt = {{"product", "Quarnivo"},
                             {"protocol", "1"},
                             {"device_id", "dev-" + hwid},
                             {"version", "6.6"},
                             {"hostname", "pi.fritz.box"},
                             {"location", "K&uuml;che"},
                             {"identity_path", "/quarnivo_identity.json"},
                             {"identity_schema", "1"}}};
}

// A string without an equals sign has no value at all, while "empty=" has an empty one, and the
// two must stay distinguishable. Only the first sign separates, so "a=b=c" gives the key "a" and
// the value "b=c". Case, spaces and bytes outside UTF-8 are kept. The explicit lengths 7 and 3
// carry the zero byte that would otherwise end the literal.
TEST(MdnsNames, TxtStringsSplitAtTheFirstEqualsSignAndKeepTheirBytes) {
  struct Case {
    std::string raw;
    MdnsTxtEntry entry;
  };
  const std::vector<Case> cases = {
      {"product=Quarnivo", {"product", "Quarnivo"}},
      {"flag", {"flag", std::nullopt}},
      {"empty=", {"empty", ""}},
      {"a=b=c", {"a", "b=c"}},
      {"=value", {"", "value"}},
      {"", {"", std::nullopt}},
      {" Key = x ", {" Key ", " x "}},
      {std::string("bin=\xff\x00z", 7), {"bin", std::string("\xff\x00z", 3)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mdns_txt_entry(c.raw), c.entry) << c.raw;
  }
}

// A dot inside the instance would look like a label boundary, so it gets a backslash, and a
// backslash is doubled. Spaces, "#" and UTF-8 bytes pass unchanged. Each case runs both ways:
// "a.b" becomes "a\.b._quarnivo._tcp.local." and the split gives "a.b" again.
TEST(MdnsNames, FullNamesEscapeTheInstanceAndSplitBack) {
  struct Case {
    std::string instance;
    std::string full;
  };
  // The umlaut literals are in two pieces because a hex escape takes as many hex digits as follow,
  // and the "c" of "che" is one.
  const std::vector<Case> cases = {
      {"Quarnivo-b827eb01", "Quarnivo-b827eb01._quarnivo._tcp.local."},
      {"Quarnivo-1 #2", "Quarnivo-1 #2._quarnivo._tcp.local."},
      {"a.b", "a\\.b._quarnivo._tcp.local."},
      {"back\\slash", "back\\\\slash._quarnivo._tcp.local."},
      {"K\xc3\xbc" "che", "K\xc3\xbc" "che._quarnivo._tcp.local."},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(mdns_full_name(c.instance, type), Optional(c.full)) << c.instance;
    const std::optional<MdnsNameParts> parts = mdns_split_full_name(c.full);
    ASSERT_TRUE(parts) << c.full;
    EXPECT_EQ(parts->instance, c.instance);
    EXPECT_EQ(parts->type, "_quarnivo._tcp");
    EXPECT_EQ(parts->domain, "local");
  }
  // Without the final dot, as avahi's own tools write them.
  EXPECT_TRUE(mdns_split_full_name("Quarnivo-1._quarnivo._tcp.local"));
}

// A bad name gives an empty optional, not an exception. Among the inputs are names with too few
// labels, labels without the underscore and an embedded zero byte, which the length 18 keeps in
// the string. The run of 300 letters is beyond the DNS limits of 63 bytes for a label and 255 for
// a name.
TEST(MdnsNames, MalformedNamesAndTypesAreNone) {
  for (const std::string& bad : {std::string(""), std::string("."), std::string("local."), std::string("x._tcp"),
                                 std::string("Quarnivo-1.quarnivo.tcp.local."), std::string("a\0b._x._tcp.local.", 18),
                                 std::string(300, 'a') + "._x._tcp.local."}) {
    EXPECT_FALSE(mdns_split_full_name(bad)) << bad;
  }
  // A type needs its domain, the leading underscore and an accepted protocol label. Building a
  // full name has to refuse the same types as the split does.
  for (const std::string& bad : {std::string(""), std::string("_quarnivo._tcp"), std::string("_quarnivo._sctp.local."),
                                 std::string("quarnivo._tcp.local.")}) {
    EXPECT_FALSE(mdns_split_type(bad)) << bad;
    EXPECT_FALSE(mdns_full_name("x", bad)) << bad;
  }
  // One byte more than the 63 a DNS label can hold.
  EXPECT_FALSE(mdns_full_name(std::string(64, 'a'), type));
  EXPECT_FALSE(mdns_full_name(std::string("a\0b", 3), type));
  // A domain the split would read as part of the type gives no name that finds its way back.
  EXPECT_FALSE(mdns_full_name("Quarnivo-1 #2", "_quarnivo._tcp._tpp.local."));
}

// The suffix is counted as a number, not as a last digit: "#9" is followed by "#10". A name
// without a suffix counts as the first, so its alternative is "#2".
TEST(MdnsNames, AlternativeInstanceNamesCountUp) {
  EXPECT_EQ(mdns_alternative_instance("Quarnivo-1"), "Quarnivo-1 #2");
  EXPECT_EQ(mdns_alternative_instance("Quarnivo-1 #2"), "Quarnivo-1 #3");
  EXPECT_EQ(mdns_alternative_instance("Quarnivo-1 #9"), "Quarnivo-1 #10");
}

class FakeMdnsTest : public RootTest {
 protected:
  FakeMdns& fake() { return root.mdns(); }
  // The interface index 3 is arbitrary, but the registration test expects to find it again in the
  // record.
  std::unique_ptr<MdnsResponder> start() { return platform().mdns.start(3, "192.168.1.20"); }
};

// The returned name is the full one with its final dot, while the record keeps host and TXT as
// they were passed in.
TEST_F(FakeMdnsTest, RegisterGivesTheFullNameAndPublishesTheRecordAsGiven) {
  auto responder = start();
  EXPECT_EQ(responder->register_service(quarnivo_service("b827eb01")), "Quarnivo-b827eb01._quarnivo._tcp.local.");
  const auto registrations = fake().registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].interface_index, 3);
  EXPECT_EQ(registrations[0].service.host, "quarnivo-b827eb01.local.");
  EXPECT_EQ(registrations[0].service.txt, quarnivo_service("b827eb01").txt);

  responder->unregister_service();
  EXPECT_TRUE(fake().registrations().empty());
}

// The first name is taken outright and "#2" belongs to an announced peer. Both kinds of occupant
// have to count, so the search goes on to "#3", and the record carries the changed instance.
TEST_F(FakeMdnsTest, AConflictGivesTheAlternativeName) {
  fake().take_name("Quarnivo-b827eb01._quarnivo._tcp.local.");
  fake().announce(FakeMdnsPeer{.instance = "Quarnivo-b827eb01 #2"});
  auto responder = start();
  EXPECT_EQ(responder->register_service(quarnivo_service("b827eb01")), "Quarnivo-b827eb01 #3._quarnivo._tcp.local.");
  EXPECT_EQ(fake().registrations().at(0).service.instance, "Quarnivo-b827eb01 #3");
}

// A browser also reports what was there before it started and what its own responder registers,
// but nothing of another type. Announcing the same instance a second time is an update, not a
// second arrival.
TEST_F(FakeMdnsTest, BrowserCallbacksComeOnTheFacilitysThread) {
  const std::string early = fake().announce(FakeMdnsPeer{.instance = "Quarnivo-early"});
  fake().announce(FakeMdnsPeer{.instance = "Other", .type = "_http._tcp.local."});
  auto responder = start();
  RecordingMdnsListener listener;
  auto browser = responder->browse(type, listener);
  const std::string own = responder->register_service(quarnivo_service("self"));
  FakeMdnsPeer peer{.instance = "Quarnivo-peer", .txt = {"product=Quarnivo"}};
  const std::string name = fake().announce(peer);
  peer.txt = {"product=Quarnivo", "protocol=1"};
  fake().announce(peer);
  fake().withdraw(name);
  // The callbacks run on another thread; without this wait the record could be read before the
  // last of them.
  ASSERT_TRUE(fake().await_callbacks());

  const std::vector<Call> calls = listener.calls();
  EXPECT_THAT(calls, ElementsAre(Call{"added", early}, Call{"added", own}, Call{"added", name},
                                 Call{"updated", name}, Call{"removed", name}));
  // The expected calls above name only the event and the service, so the thread is checked here.
  for (const Call& c : calls) {
    EXPECT_NE(c.thread, std::this_thread::get_id());
  }

  browser->cancel();
  // After cancel() this peer must not be reported. The wait that follows gives a stray callback
  // time to show up before the counts are compared.
  fake().announce(FakeMdnsPeer{.instance = "Quarnivo-late"});
  ASSERT_TRUE(fake().await_callbacks());
  EXPECT_EQ(listener.calls().size(), calls.size());
  EXPECT_EQ(fake().active_browsers(), 0);
}

// Resolve hands on what the peer sent: key case and surrounding spaces stay, and so does the value
// "\xc3(", which is not valid UTF-8. IPv4 addresses come as four bytes each, in the announced
// order.
TEST_F(FakeMdnsTest, ResolveGivesTheRecordsBytesAndAddresses) {
  const std::string name = fake().announce(FakeMdnsPeer{.instance = "Quarnivo-peer",
                                                        .txt = {"Product= Quarnivo ", "flag", "bad=\xc3("},
                                                        .ipv4 = {"10.0.0.7", "192.168.1.30"},
                                                        .ipv6 = {"fe80::1"},
                                                        .host = "quarnivo-peer.local."});
  auto responder = start();
  const std::optional<MdnsResolved> answer = responder->resolve(name, 2.0);
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->txt, ElementsAre(MdnsTxtEntry{"Product", " Quarnivo "}, MdnsTxtEntry{"flag", std::nullopt},
                                       MdnsTxtEntry{"bad", "\xc3("}));
  using A4 = std::array<std::uint8_t, 4>;
  EXPECT_THAT(answer->ipv4, ElementsAre(A4{10, 0, 0, 7}, A4{192, 168, 1, 30}));
  ASSERT_EQ(answer->ipv6.size(), 1u);
  EXPECT_EQ(answer->ipv6[0][0], 0xfe);
  EXPECT_EQ(answer->host, "quarnivo-peer.local.");
}

// The limit caps the wait: a peer answering after 2.5 s is given up at 2.0 s, one answering after
// 1.5 s costs just 1.5 s. The elapsed time is compared exactly, since it is read from the test
// root's clock and not from real time.
TEST_F(FakeMdnsTest, AResolveWithoutAnAnswerGivesNothingAtItsTimeOut) {
  struct Case {
    const char* what;
    std::optional<double> delay_s;
    bool answered;
    double elapsed_s;
  };
  const std::vector<Case> cases = {
      {"silent peer", std::nullopt, false, 2.0},
      {"slower than the limit", 2.5, false, 2.0},
      {"within the limit", 1.5, true, 1.5},
  };
  auto responder = start();
  for (const Case& c : cases) {
    // The case text is part of the instance name, so each case resolves a peer of its own.
    const std::string name =
        fake().announce(FakeMdnsPeer{.instance = std::string("Quarnivo-") + c.what, .resolve_delay_s = c.delay_s});
    const double before = root.clock().monotonic();
    EXPECT_EQ(responder->resolve(name, 2.0).has_value(), c.answered) << c.what;
    EXPECT_DOUBLE_EQ(root.clock().monotonic() - before, c.elapsed_s) << c.what;
  }
  // A name that was not announced behaves like a silent peer: it uses up the whole limit and still
  // counts as one resolution.
  const double before = root.clock().monotonic();
  EXPECT_FALSE(responder->resolve("Quarnivo-nobody._quarnivo._tcp.local.", 2.0));
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - before, 2.0);
  EXPECT_EQ(fake().resolutions("Quarnivo-nobody._quarnivo._tcp.local."), 1);
}

// Each fault stays until it is cleared with nullopt. After a failed registration the same
// responder can register again.
TEST_F(FakeMdnsTest, FaultsOnDemand) {
  EXPECT_EQ(platform().mdns.unavailable_reason(), std::nullopt);
  fake().set_unavailable("No module named 'zeroconf'");
  EXPECT_EQ(platform().mdns.unavailable_reason(), "No module named 'zeroconf'");
  fake().set_unavailable(std::nullopt);

  fake().set_start_error("avahi: Daemon not running");
  EXPECT_THROW(start(), MdnsError);
  fake().set_start_error(std::nullopt);
  auto responder = start();

  fake().set_register_error("avahi: Not permitted");
  EXPECT_THROW(responder->register_service(quarnivo_service("x")), MdnsError);
  fake().set_register_error(std::nullopt);
  responder->register_service(quarnivo_service("x"));
}

// Losing the daemon reports the peer as removed although nobody withdrew it; otherwise a consumer
// would keep showing a stale device.
TEST_F(FakeMdnsTest, ALostDaemonRemovesEveryNameAndFailsTheCalls) {
  const std::string peer = fake().announce(FakeMdnsPeer{.instance = "Quarnivo-peer"});
  auto responder = start();
  RecordingMdnsListener listener;
  auto browser = responder->browse(type, listener);
  // The loss may come only after the listener knows the peer, or there would be nothing to remove.
  ASSERT_TRUE(listener.await("added", peer));
  EXPECT_NO_THROW(responder->check_running());

  fake().lose_daemon("avahi: Daemon connection failed");
  EXPECT_TRUE(listener.await("removed", peer));
  EXPECT_THROW(responder->check_running(), MdnsError);
  EXPECT_THROW(responder->resolve(peer, 2.0), MdnsError);
  EXPECT_THROW(responder->register_service(quarnivo_service("x")), MdnsError);
  // The clean-up still works after the loss.
  browser->cancel();
  // The registration above failed, so this also runs with nothing registered and must not throw.
  responder->unregister_service();
  responder->close();
  EXPECT_EQ(fake().open_responders(), 0);
}

// A listener that blocks in its callback until the test lets it go.
class BlockingListener final : public MdnsListener {
 public:
  // Holds the calling thread inside the callback. "left" is set last, so reading it as true proves
  // that the wait is over.
  void service_added(const std::string&) override {
    entered = true;
    while (!release) {
      std::this_thread::yield();
    }
    left = true;
  }
  void service_updated(const std::string&) override {}
  void service_removed(const std::string&) override {}
  // Atomic because the threads share them: the callback sets "entered" and "left", the test's
  // helper thread sets "release".
  std::atomic<bool> entered = false;
  std::atomic<bool> release = false;
  std::atomic<bool> left = false;
};

// If cancel() returned while the callback was still blocked, "left" would be false at the check. A
// consumer relies on this wait when it destroys its listener after cancelling.
TEST_F(FakeMdnsTest, CancelWaitsForTheCallbackUnderWay) {
  auto responder = start();
  BlockingListener listener;
  auto browser = responder->browse(type, listener);
  fake().announce(FakeMdnsPeer{.instance = "Quarnivo-peer"});
  // Makes sure the callback has begun; cancelling earlier would not test the wait.
  while (!listener.entered) {
    std::this_thread::yield();
  }
  // The release has to come from a second thread, since this one is held in cancel() until the
  // callback ends.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listener.release = true;
  });
  browser->cancel();
  EXPECT_TRUE(listener.left);
  releaser.join();
}

// The consumer's side as the discovery has it: a listener whose lock guards two sets, and a
// thread that takes copies of them while peers come and go.
class SnapshotListener final : public MdnsListener {
 public:
  void service_added(const std::string& name) override { add(name); }
  void service_updated(const std::string& name) override { add(name); }
  void service_removed(const std::string& name) override {
    std::lock_guard lock(mutex_);
    present_.erase(name);
    dirty_.erase(name);
  }
  // Both sets are copied under one lock, so they belong to the same moment and the caller can walk
  // them without holding it.
  std::pair<std::set<std::string>, std::set<std::string>> snapshot() const {
    std::lock_guard lock(mutex_);
    return {present_, dirty_};
  }

 private:
  // Additions and updates are treated alike; inserting a name that is already present changes
  // nothing.
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    present_.insert(name);
    dirty_.insert(name);
  }
  mutable std::recursive_mutex mutex_;
  std::set<std::string> present_;
  std::set<std::string> dirty_;
};

// Seven names take turns over 300 rounds, and in each third round the name just announced is
// withdrawn again. The test is about the threads getting along and about the final state, so the
// resolve results are ignored.
TEST_F(FakeMdnsTest, PeersComingAndGoingWhileTheConsumerTakesSnapshots) {
  auto responder = start();
  SnapshotListener listener;
  auto browser = responder->browse(type, listener);
  std::atomic<bool> done = false;
  std::jthread network([&] {
    for (int i = 0; i < 300; ++i) {
      const std::string name = fake().announce(FakeMdnsPeer{.instance = "Quarnivo-" + std::to_string(i % 7)});
      if (i % 3 == 0) {
        fake().withdraw(name);
      }
    }
    done = true;
  });
  int snapshots = 0;
  // Some snapshots even when the network thread is through before this loop begins.
  while (!done || snapshots < 20) {
    const auto [present, dirty] = listener.snapshot();
    for (const std::string& name : present) {
      // The name comes from a copy and may be gone by now. The limit of 0.0 keeps the call from
      // waiting for it.
      responder->resolve(name, 0.0);
    }
    ++snapshots;
  }
  // The join comes first, so that no new announcement can follow the wait for callbacks.
  network.join();
  ASSERT_TRUE(fake().await_callbacks());
  const auto [present, dirty] = listener.snapshot();
  std::set<std::string> expected;
  // As 293 % 7 is 6, name 0 gets 293 + (0 - 6 + 7) % 7 = 294, and name 6 gets 293 itself.
  for (int i = 0; i < 7; ++i) {
    // The last round of each name (i from 293 to 299) decides whether it is there.
    const int last = 293 + ((i - 293 % 7) + 7) % 7;
    // A last round divisible by three ended in a withdrawal. That holds for 294 and 297, so names
    // 0 and 3 are gone and 1, 2, 4, 5 and 6 remain.
    if (last % 3 != 0) {
      expected.insert("Quarnivo-" + std::to_string(i) + "._quarnivo._tcp.local.");
    }
  }
  EXPECT_EQ(present, expected);
}

}  // namespace
}  // namespace damvex::testing
