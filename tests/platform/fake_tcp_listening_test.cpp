// The fake listening sockets: a peer's connect, bytes and close wake the listener's wait at the
// virtual moment they happen, and a peer is refused where a real host would refuse it.
#include "platform/fake/fake_tcp_listening.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fake/fake_clock.hpp"

namespace damvex {
namespace {

// The test's own thread takes part in event time, so virtual time stands still while it runs and
// can move only once it waits in the clock too. That is what makes the exact times below
// repeatable on a slow machine.
class FakeTcpListeningTest : public ::testing::Test {
 protected:
  FakeTcpListeningTest() {
    clock.set_mode(FakeClock::Mode::EventTime);
    self = clock.participate("test");
    self.bind();
  }
  // Leaves the clock before any of the members is destroyed.
  ~FakeTcpListeningTest() override { self = ClockParticipation(); }

  // A peer on a thread of its own that takes part in event time.
  std::jthread peer(const std::string& name, std::function<void()> body) {
    // `participate` runs in the capture, on the calling thread, so the peer counts as a
    // participant before its own thread has started and time cannot jump ahead without it. `bind`
    // has to run on the new thread itself.
    return std::jthread([p = clock.participate(name), body = std::move(body)]() mutable {
      p.bind();
      body();
    });
  }
  double now() { return clock.monotonic() - start; }

  // Comes before the members that are initialised from it: they are built after the clock and
  // destroyed before it.
  FakeClock clock;
  const double start = clock.monotonic();
  ClockParticipation self;
  FakeTcpListening sockets{clock};
};

TEST_F(FakeTcpListeningTest, APushWakesTheWaitAtItsVirtualMomentAndItsBytesAreThere) {
  // Port 0 leaves the choice to the fake; the station asks the listener for the port it got.
  std::unique_ptr<TcpListener> listener = sockets.listen("127.0.0.1", 0, 1);
  std::shared_ptr<FakeTcpListening::Peer> pushed;
  std::jthread station = peer("station", [&] {
    clock.sleep(7);
    pushed = sockets.connect("127.0.0.1", listener->port());
    ASSERT_NE(pushed, nullptr);
    pushed->send("GET /data/report/?tempf=70.0 HTTP/1.1\r\n\r\n");
    pushed->close();
  });

  // This thread has not waited yet, so virtual time is still at 0 and the station's connect at 7
  // cannot have happened.
  ASSERT_EQ(listener->accept_pending(), nullptr);
  // Both times are absolute and lie at 60, so a return at 7 can only come from the peer.
  ASSERT_TRUE(listener->wait(start + 60, start + 60));
  EXPECT_DOUBLE_EQ(now(), 7.0);
  std::unique_ptr<TcpConnection> connection = listener->accept_pending();
  ASSERT_NE(connection, nullptr);
  // The connect alone may end the wait, before the bytes and the close have followed. The join
  // makes sure of both, and that `pushed` is no longer being written. The station has no clock
  // wait left, so joining it outside the clock does not hold up time.
  station.join();
  const ReceivedBytes got = connection->receive_available(4096);
  EXPECT_EQ(got.data, "GET /data/report/?tempf=70.0 HTTP/1.1\r\n\r\n");
  // The request fits into 4096 bytes, so one read brings all of it together with the peer's close.
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(pushed->received_by_device(), got.data.size());
  // Tells only of the device's end: the peer's own close does not set it, the release of the
  // connection does.
  EXPECT_FALSE(pushed->closed_by_device());
  connection.reset();
  EXPECT_TRUE(pushed->closed_by_device());
  EXPECT_EQ(sockets.connections(), 1);
}

TEST_F(FakeTcpListeningTest, APushBetweenTheLookAndTheWaitEndsTheWaitAtOnce) {
  std::unique_ptr<TcpListener> listener = sockets.listen("0.0.0.0", 8123, 1);
  ASSERT_EQ(listener->accept_pending(), nullptr);
  // The peer connects after the look for connections and before the wait, as a push may on a
  // loaded machine: the wait must not sleep over it.
  std::shared_ptr<FakeTcpListening::Peer> pushed = sockets.connect("192.168.1.20", 8123);
  ASSERT_NE(pushed, nullptr);
  EXPECT_TRUE(listener->wait(start + 60, start + 60));
  // The connection already waits in the backlog, so none of the 60 seconds pass.
  EXPECT_DOUBLE_EQ(now(), 0.0);
  EXPECT_NE(listener->accept_pending(), nullptr);
}

TEST_F(FakeTcpListeningTest, AWaitEndsAtItsWakeAndReportsAPassedDeadline) {
  std::unique_ptr<TcpListener> listener = sockets.listen("127.0.0.1", 0, 1);
  ASSERT_EQ(listener->accept_pending(), nullptr);
  // The first time is the deadline, the second the wake. The wake at 20 comes first here; in the
  // next call the deadline at 45 does, and the wait still returns true on reaching it. Only the
  // third call, which starts with the deadline already passed, returns false, and time does not
  // move.
  EXPECT_TRUE(listener->wait(start + 45, start + 20));
  EXPECT_DOUBLE_EQ(now(), 20.0);
  EXPECT_TRUE(listener->wait(start + 45, start + 90));
  EXPECT_DOUBLE_EQ(now(), 45.0);
  EXPECT_FALSE(listener->wait(start + 45, start + 90));
  EXPECT_DOUBLE_EQ(now(), 45.0);
}

TEST_F(FakeTcpListeningTest, APeerIsRefusedWhereARealHostRefusesIt) {
  // `listens` and `reached` are separate because a full backlog refuses a peer although the
  // listener is there.
  struct Case {
    std::string what;
    std::string listen_address;  // empty: nothing listens
    int backlog;
    int waiting;  // connections already in the backlog
    bool stop_listening;
    std::string connect_address;
    bool listens;  // a listener is there for the address
    bool reached;  // the connection is made
  };
  // The backlog rows sit on either side of the limit: with room for 2, a third peer is refused
  // while a second still gets in.
  const std::vector<Case> cases = {
      {"nothing listens", "", 1, 0, false, "127.0.0.1", false, false},
      {"listener on the address", "127.0.0.1", 1, 0, false, "127.0.0.1", true, true},
      {"listener on another address", "127.0.0.1", 1, 0, false, "192.168.1.20", false, false},
      {"IPv4 any address", "0.0.0.0", 1, 0, false, "192.168.1.20", true, true},
      {"IPv6 any address", "::", 1, 0, false, "fe80::1", true, true},
      {"backlog full", "127.0.0.1", 2, 2, false, "127.0.0.1", true, false},
      {"room left in the backlog", "127.0.0.1", 2, 1, false, "127.0.0.1", true, true},
      {"listener gone", "127.0.0.1", 1, 0, true, "127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New sockets for each row, so port 8123 is free and the count of refusals starts at zero.
    FakeTcpListening here(clock);
    std::unique_ptr<TcpListener> listener;
    std::vector<std::shared_ptr<FakeTcpListening::Peer>> waiting;
    if (!c.listen_address.empty()) {
      listener = here.listen(c.listen_address, 8123, c.backlog);
      for (int i = 0; i < c.waiting; ++i) {
        std::shared_ptr<FakeTcpListening::Peer> peer =
            here.connect(c.listen_address == "::" ? "::1" : "127.0.0.1", 8123);
        ASSERT_NE(peer, nullptr);
        waiting.push_back(std::move(peer));
      }
    }
    if (c.stop_listening) {
      listener.reset();
    }
    EXPECT_EQ(here.listening(c.connect_address, 8123), c.listens);
    EXPECT_EQ(here.connect(c.connect_address, 8123) != nullptr, c.reached);
    // The peers that filled the backlog were accepted into it, so only the connect under test can
    // add a refusal.
    EXPECT_EQ(here.refused(), c.reached ? 0 : 1);
  }
}

TEST_F(FakeTcpListeningTest, ABindFailsWithTheStepAndItsReason) {
  struct Case {
    std::string what;
    std::string first;  // already listening on port 8123, empty: none
    std::string address;
    int port;
    // A failure set by the test, for the case where the host does not hold the address.
    std::optional<std::string> bind_error;
    std::string error;  // empty: the listen succeeds
  };
  // A listener on "::" takes the port for IPv4 addresses as well. The messages for a bad address
  // or port name that value instead of the bind step.
  const std::vector<Case> cases = {
      {"free port", "", "127.0.0.1", 8123, std::nullopt, ""},
      {"same address and port", "127.0.0.1", "127.0.0.1", 8123, std::nullopt,
       "bind 127.0.0.1:8123: Address already in use"},
      {"any address over a taken port", "127.0.0.1", "0.0.0.0", 8123, std::nullopt,
       "bind 0.0.0.0:8123: Address already in use"},
      {"an address under an any-address listener", "::", "192.168.1.20", 8123, std::nullopt,
       "bind 192.168.1.20:8123: Address already in use"},
      {"another address on the same port", "127.0.0.1", "192.168.1.20", 8123, std::nullopt, ""},
      {"address the host does not hold", "", "192.168.1.20", 8123,
       std::string("Cannot assign requested address"), "bind 192.168.1.20:8123: Cannot assign requested address"},
      {"no numeric address", "", "station.local", 8123, std::nullopt, "Adresse 'station.local': Invalid argument"},
      {"port out of range", "", "127.0.0.1", 70000, std::nullopt, "Port 70000: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTcpListening here(clock);
    std::unique_ptr<TcpListener> first;
    if (!c.first.empty()) {
      first = here.listen(c.first, 8123, 1);
    }
    // Set after the first listener is up, so that it can strike only the listen under test.
    here.set_bind_error(c.bind_error);
    std::string error;
    try {
      // A listen that throws skips the comparison and leaves its text in `error`; one that
      // succeeds leaves it empty, as the row then expects.
      EXPECT_EQ(here.listen(c.address, c.port, 1)->port(), c.port);
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(FakeTcpListeningTest, PortZeroPicksAFreePortForEachListener) {
  // Both listeners are alive at once, so the second cannot be given the port of the first.
  std::unique_ptr<TcpListener> a = sockets.listen("127.0.0.1", 0, 1);
  std::unique_ptr<TcpListener> b = sockets.listen("127.0.0.1", 0, 1);
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
  EXPECT_TRUE(sockets.listening("127.0.0.1", a->port()));
  EXPECT_TRUE(sockets.listening("127.0.0.1", b->port()));
}

TEST_F(FakeTcpListeningTest, ListeningStopsWithTheListenerAndResetsWhatWaitedInItsBacklog) {
  std::unique_ptr<TcpListener> listener = sockets.listen("127.0.0.1", 8123, 2);
  // Never accepted, so it is still in the backlog when the listener goes and has no connection
  // object that could close it.
  std::shared_ptr<FakeTcpListening::Peer> waiting = sockets.connect("127.0.0.1", 8123);
  ASSERT_NE(waiting, nullptr);
  EXPECT_FALSE(waiting->closed_by_device());
  listener.reset();
  EXPECT_TRUE(waiting->closed_by_device());
  EXPECT_FALSE(sockets.listening("127.0.0.1", 8123));
  // What the peer sends to a closed end goes nowhere.
  waiting->send("tempf=70.0");
  EXPECT_EQ(waiting->received_by_device(), 0u);
  // The port is free again.
  EXPECT_NO_THROW(sockets.listen("127.0.0.1", 8123, 1));
}

}  // namespace
}  // namespace damvex
