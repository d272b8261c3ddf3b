/*
 * Runs LinuxMdns against a real Avahi daemon inside a network namespace. Each outer test starts
 * its scenario as a separate program run and judges it by exit code and output. Inside, a scenario
 * starts the daemon, then a responder, and then registers, browses or resolves, with a second
 * responder or a published peer as the other side.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/linux/linux_clock.hpp"
#include "platform/linux/linux_mdns.hpp"
#include "support/mdns_namespace.hpp"
#include "support/recording_mdns_listener.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using A4 = std::array<std::uint8_t, 4>;

constexpr const char* service_type = "_quarnivo._tcp.local.";

// Each scenario runs as `MdnsNamespaceScenario.<name>` inside a namespace of its own that the
// outer test `LinuxMdnsNamespace.<name>` makes; outside one the scenario skips.
class MdnsNamespaceScenario : public RootTest {
 protected:
  // The skip returns from SetUp with world still null, and the test body is then not run, so
  // scenarios may use world without a check.
  void SetUp() override {
    if (!inside_mdns_namespace()) {
      GTEST_SKIP() << "runs only inside the namespace that LinuxMdnsNamespace makes";
    }
    world = std::make_unique<MdnsNamespace>(root);
  }
  std::unique_ptr<MdnsResponder> start() { return mdns.start(world->interface_index(), MdnsNamespace::own_ipv4); }

  // The order of these members matters: mdns is built from clock, and world is destroyed last,
  // after both.
  std::unique_ptr<MdnsNamespace> world;
  LinuxClock clock;
  LinuxMdns mdns{clock};
};

class LinuxMdnsNamespace : public ::testing::Test {
 protected:
  void run(const std::string& scenario) {
    if (const auto reason = mdns_namespace_unavailable()) {
      GTEST_SKIP() << *reason;
    }
    const ProgramOutput out = run_in_mdns_namespace("MdnsNamespaceScenario." + scenario);
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    // Exit code 0 alone proves little, since a skipped scenario or a name that matches no test
    // ends with it too. Only a scenario that really ran prints one passed test.
    EXPECT_THAT(out.out, HasSubstr("[  PASSED  ] 1 test")) << out.out << out.err;
  }
};

// Builds a fresh value on each call, so a test may change its copy. The order of the TXT entries
// counts, because the tests compare them in sequence.
MdnsService own_service(const std::string& instance = "Quarnivo-b827eb01") {
  return MdnsService{.type = service_type,
                     .instance = instance,
                     .host = "quarnivo-b827eb01.local.",
                     .ipv4 = MdnsNamespace::own_ipv4,
                     .port = 80,
                     .txt = {{"product", "Quarnivo"},
                             {"protocol", "1"},
                             {"device_id", "b827eb01"},
                             {"version", "6.6"},
                             {"hostname", "10.77.0.1"},
                             {"location", "K&uuml;che"},
                             {"identity_path", "/quarnivo_identity.json"},
                             {"identity_schema", "1"}}};
}

// Looks at one registration from three sides: the avahi-browse tool, the responder's own resolve
// and a browser that sees it come and go.
TEST_F(MdnsNamespaceScenario, OwnServiceIsPublishedWithItsHostAddressAndTxtInOrder) {
  world->start_daemon();
  auto responder = start();
  const std::string name = responder->register_service(own_service());
  EXPECT_EQ(name, "Quarnivo-b827eb01._quarnivo._tcp.local.");

  std::vector<std::string> found;
  for (const auto& fields : world->browse_lines("_quarnivo._tcp")) {
    // Only resolved lines start with "=" and have ten fields, the last four being host, address,
    // port and TXT; lines that merely announce a name are shorter.
    if (fields.size() == 10 && fields[0] == "=" && fields[3] == "Quarnivo-b827eb01") {
      EXPECT_EQ(fields[1], "dmx0");
      EXPECT_EQ(fields[2], "IPv4");
      EXPECT_EQ(fields[6], "quarnivo-b827eb01.local");
      EXPECT_EQ(fields[7], MdnsNamespace::own_ipv4);
      EXPECT_EQ(fields[8], "80");
      found.push_back(fields[9]);
    }
  }
  // avahi-browse lists a record's strings last first (as it does with avahi-publish's own).
  EXPECT_THAT(found, ElementsAre("\"identity_schema=1\" \"identity_path=/quarnivo_identity.json\" "
                                 "\"location=K&uuml;che\" \"hostname=10.77.0.1\" \"version=6.6\" "
                                 "\"device_id=b827eb01\" \"protocol=1\" \"product=Quarnivo\""));

  const auto answer = responder->resolve(name, 2.0);
  ASSERT_TRUE(answer);
  std::vector<MdnsTxtEntry> expected;
  // The loop refers to a member of the temporary service, which keeps the whole service alive
  // until the loop ends.
  for (const auto& [key, value] : own_service().txt) {
    expected.push_back(MdnsTxtEntry{key, value});
  }
  EXPECT_THAT(answer->txt, ElementsAreArray(expected));

  RecordingMdnsListener listener;
  // The listener is declared before the browser that reports to it, so it is destroyed after it.
  auto browser = responder->browse(service_type, listener);
  ASSERT_TRUE(listener.await("added", name));
  responder->unregister_service();
  EXPECT_TRUE(listener.await("removed", name));
}

TEST_F(MdnsNamespaceScenario, APeerIsBrowsedResolvedAndRemoved) {
  world->start_daemon();
  auto responder = start();
  RecordingMdnsListener listener;
  auto browser = responder->browse(service_type, listener);
  // "flag" has no "=", so it must come back without a value, and the spaces around the location
  // must survive. The literal is split after \xbc because the c of "che" would otherwise be read
  // as another hex digit.
  auto peer = world->publish_peer("Quarnivo-peer", "quarnivo-peer.local", MdnsNamespace::peer_ipv4, 80,
                                  {"product=Quarnivo", "protocol=1", "device_id=peer01", "flag", "location= K\xc3\xbc" "che "});
  const std::string name = "Quarnivo-peer._quarnivo._tcp.local.";
  ASSERT_TRUE(listener.await("added", name));
  // Listener calls arrive on a thread other than the one that called browse, so a listener has to
  // guard its own state.
  EXPECT_NE(listener.calls().at(0).thread, std::this_thread::get_id());

  const auto answer = responder->resolve(name, 2.0);
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->txt, ElementsAre(MdnsTxtEntry{"product", "Quarnivo"}, MdnsTxtEntry{"protocol", "1"},
                                       MdnsTxtEntry{"device_id", "peer01"}, MdnsTxtEntry{"flag", std::nullopt},
                                       MdnsTxtEntry{"location", " K\xc3\xbc" "che "}));
  EXPECT_THAT(answer->ipv4, ElementsAre(A4{10, 77, 0, 2}));
  EXPECT_EQ(answer->host, "quarnivo-peer.local");

  peer.reset();
  EXPECT_TRUE(listener.await("removed", name));
}

TEST_F(MdnsNamespaceScenario, AResolveWithoutAnAnswerEndsAtItsOwnTimeOut) {
  world->start_daemon();
  auto responder = start();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(responder->resolve("Quarnivo-nobody._quarnivo._tcp.local.", 0.5));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  // The lower bound shows that the full time is waited for; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(elapsed, 0.5);
  EXPECT_LT(elapsed, 4.0);
}

TEST_F(MdnsNamespaceScenario, AStartBeforeTheDaemonRunsFailsAndSucceedsOnceItRuns) {
  try {
    start();
    ADD_FAILURE() << "started without a daemon";
  } catch (const MdnsError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Daemon not running"));
  }
  world->start_daemon();
  // The same LinuxMdns object is used again, so a failed start must leave it usable.
  auto responder = start();
  EXPECT_EQ(responder->register_service(own_service()), "Quarnivo-b827eb01._quarnivo._tcp.local.");

  // The daemon goes away: what the browser knew is removed and the next call fails.
  RecordingMdnsListener listener;
  auto browser = responder->browse(service_type, listener);
  ASSERT_TRUE(listener.await("added", "Quarnivo-b827eb01._quarnivo._tcp.local."));
  EXPECT_NO_THROW(responder->check_running());
  world->stop_daemon();
  EXPECT_TRUE(listener.await("removed", "Quarnivo-b827eb01._quarnivo._tcp.local."));
  EXPECT_THROW(responder->check_running(), MdnsError);
  // With the daemon gone, resolve throws; an empty result is kept for a name that nobody answers
  // for.
  EXPECT_THROW(responder->resolve("Quarnivo-b827eb01._quarnivo._tcp.local.", 2.0), MdnsError);
  // Ending the browser and the responder must also work without a daemon: an exception here would
  // fail the scenario.
  browser->cancel();
  responder->close();
}

TEST_F(MdnsNamespaceScenario, ASecondRegistrationOfTheSameNameGetsAnAlternative) {
  world->start_daemon();
  auto first = start();
  auto second = mdns.start(world->interface_index(), MdnsNamespace::peer_ipv4);
  EXPECT_EQ(first->register_service(own_service("Quarnivo-dup")), "Quarnivo-dup._quarnivo._tcp.local.");
  MdnsService other = own_service("Quarnivo-dup");
  // Host and address differ from the first service, so the instance name is the only thing in
  // conflict.
  other.host = "quarnivo-other.local.";
  other.ipv4 = MdnsNamespace::peer_ipv4;
  // The returned name is the one really published, which may differ from the one asked for, so
  // callers have to go on with the result.
  EXPECT_EQ(second->register_service(other), "Quarnivo-dup #2._quarnivo._tcp.local.");

  // A peer that announces the name first: ours takes the next one too.
  auto peer = world->publish_peer("Quarnivo-taken", "quarnivo-peer.local", MdnsNamespace::peer_ipv4, 80, {});
  EXPECT_EQ(first->register_service(own_service("Quarnivo-taken")), "Quarnivo-taken #2._quarnivo._tcp.local.");
}

// The string must match the scenario's name exactly; with a typo no test would run and the check
// for one passed test would fail.
TEST_F(LinuxMdnsNamespace, OwnServiceIsPublishedWithItsHostAddressAndTxtInOrder) {
  run("OwnServiceIsPublishedWithItsHostAddressAndTxtInOrder");
}
TEST_F(LinuxMdnsNamespace, APeerIsBrowsedResolvedAndRemoved) { run("APeerIsBrowsedResolvedAndRemoved"); }
TEST_F(LinuxMdnsNamespace, AResolveWithoutAnAnswerEndsAtItsOwnTimeOut) {
  run("AResolveWithoutAnAnswerEndsAtItsOwnTimeOut");
}
TEST_F(LinuxMdnsNamespace, AStartBeforeTheDaemonRunsFailsAndSucceedsOnceItRuns) {
  run("AStartBeforeTheDaemonRunsFailsAndSucceedsOnceItRuns");
}
TEST_F(LinuxMdnsNamespace, ASecondRegistrationOfTheSameNameGetsAnAlternative) {
  run("ASecondRegistrationOfTheSameNameGetsAnAlternative");
}

}  // namespace
}  // namespace damvex::testing
