/*
 * Checks the internet check against scripted ping replies, a shared radio lock and a fake clock,
 * so that waits and pauses can be measured exactly. One fixture calls the check directly on the
 * test's thread and looks at its result, its pings and its log lines. The other runs the periodic
 * thread in virtual time and looks at its rhythm and at how fast a stop takes effect. Run flag,
 * stop event and connectivity are process-wide, so both fixtures set them before each test.
 */
#include "network/internet_check.hpp"

#include <gtest/gtest.h>

#include "foundation/process/threads.hpp"
#include "network/radio_lock.hpp"
#include "support/event_time_fixture.hpp"

namespace damvex {
namespace {

using testing::EventTimeTest;
using testing::LifecycleTest;

const FakeProcesses::Reply echo_reply{.out = "64 bytes from 1.1.1.1: icmp_seq=1 ttl=57 time=12.3 ms\n"};
const FakeProcesses::Reply echo_lost{.out = "1 packets transmitted, 0 received, 100% packet loss\n", .rc = 1};

class InternetCheck : public LifecycleTest {
 protected:
  // The stop event has to be cleared here because the thread fixture below leaves it set when it
  // is destroyed, and a set event breaks off a check.
  InternetCheck() {
    ausfuehrung_hauptprogramm = true;
    internet_check_stop_event.clear();
    internet_connectivity = false;
  }
  ~InternetCheck() override { internet_connectivity = false; }
};

TEST_F(InternetCheck, EveryPingSkippedWhileThePlugsHoldTheRadio) {
  root.runner().on("ping", echo_reply);
  // Held outside the radio lock's books, so that the lock waits for it on this thread too.
  ASSERT_TRUE(ble_antenne_lock.try_lock());
  const double start = root.clock().monotonic();
  const bool online = check_internet_online();
  ble_antenne_lock.unlock();

  EXPECT_FALSE(online);
  EXPECT_FALSE(internet_connectivity.load());
  EXPECT_TRUE(root.runner().calls_of("ping").empty());
  // 16 waits of 3 s for the radio, and the pause after each of the four passes.
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, 16 * 3.0 + 4 * 2.0);
  EXPECT_TRUE(logged("[Internetcheck]: Funk belegt (BLE) – ping 8.8.4.4 uebersprungen"));
  EXPECT_TRUE(logged("[Internetcheck]: 16 Ping(s) wegen Funk-Lock uebersprungen (ping_calls=0, versuche=4/4)"));
  EXPECT_TRUE(logged("Internetverbindung ist offline"));
}

TEST_F(InternetCheck, TheFirstTargetAnsweringEndsTheCheck) {
  root.runner().on("ping", echo_reply);
  const double start = root.clock().monotonic();
  EXPECT_TRUE(check_internet_online());
  EXPECT_TRUE(internet_connectivity.load());
  const std::vector<FakeProcesses::Call> pings = root.runner().calls_of("ping");
  ASSERT_EQ(pings.size(), 1U);
  EXPECT_EQ(pings[0].command(), (std::vector<std::string>{"/usr/bin/ping", "-c1", "-4", "-W2", internet_alive_ip1}));
  // The fake ping takes no clock time, so a difference of zero also shows that neither a radio
  // wait nor the pause after a pass was added.
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, 0.0);
  EXPECT_TRUE(logged("Host 1.1.1.1: ist erreichbar"));
  EXPECT_TRUE(logged("Internetverbindung ist online"));
  EXPECT_FALSE(logged("Ping(s) wegen Funk-Lock"));
  EXPECT_FALSE(radio.is_owned_by_current_thread());
}

TEST_F(InternetCheck, NoAnswerInFourPassesIsOffline) {
  root.runner().on("ping", echo_lost);
  EXPECT_FALSE(check_internet_online());
  // Each target twice per pass: one echo, then the slow mode's four.
  EXPECT_EQ(root.runner().calls_of("ping").size(), 4U * 4U * 2U);
  // This summary comes once per pass, after all four targets have failed, hence 4 and not 16.
  EXPECT_EQ(count_logged("Hosts 1.1.1.1, 9.9.9.9, 208.67.222.222, 8.8.4.4 sind nicht erreichbar"), 4);
  EXPECT_TRUE(logged("Host 208.67.222.222: Zeitueberschreitung, nicht erreichbar"));
  EXPECT_TRUE(logged("Internetverbindung ist offline"));
}

class InternetCheckThread : public EventTimeTest {
 protected:
  InternetCheckThread() {
    root.gpio().setup_output(wlanactivity_gpio, Level::low);
    ausfuehrung_hauptprogramm = true;
    internet_check_stop_event.clear();
    internet_connectivity = false;
  }
  // A failed ASSERT leaves a test before its own stop, so the event is set here to end a thread
  // that is still running.
  ~InternetCheckThread() override {
    internet_check_stop_event.set();
    internet_connectivity = false;
  }

  // Waits in virtual time, in small steps, until the thread has ended; the seconds it took.
  double await_end() {
    const double from = now();
    // Gives up after 1000 steps of 0.01 s, about 10 s of virtual time, so a thread that never ends
    // fails the expectation below instead of hanging the test.
    for (int i = 0; i < 1000 && check_internet_online_thread_running.load(); ++i) {
      sleep(0.01);
    }
    EXPECT_FALSE(check_internet_online_thread_running.load());
    return now() - from;
  }
};

TEST_F(InternetCheckThread, ChecksAtOnceAndThenEvery47Seconds) {
  root.runner().on("ping", echo_reply);
  start_thread("check_internet_online_thread", check_internet_online_thread);
  sleep(100.0);
  // At 0, 47 and 94 s.
  EXPECT_EQ(root.runner().calls_of("ping").size(), 3U);
  EXPECT_TRUE(internet_connectivity.load());
  internet_check_stop_event.set();
  // One polling step of await_end is the whole allowance: the stop must cut short the wait for the
  // check due at 141 s.
  EXPECT_LE(await_end(), 0.01);
}

TEST_F(InternetCheckThread, AStopWhileWaitingForTheRadioEndsTheThreadAtOnce) {
  root.runner().on("ping", echo_reply);
  ASSERT_TRUE(radio.acquire("Leistung Test"));
  start_thread("check_internet_online_thread", check_internet_online_thread);
  // The first target gives up after 3 s and the second waits from 3 to 6 s, so the stop at 4 s
  // falls inside that wait; the interrupted ping counts as skipped too, which makes 2 in the log.
  sleep(4.0);  // the second target's wait for the radio
  ASSERT_TRUE(check_internet_online_thread_running.load());
  internet_check_stop_event.set();
  EXPECT_LE(await_end(), 0.2);
  // Released only after the thread has ended, since a free radio could let it send a ping after
  // all.
  radio.release("Leistung Test");
  EXPECT_TRUE(root.runner().calls_of("ping").empty());
  EXPECT_FALSE(internet_connectivity.load());
  EXPECT_TRUE(logged("[Internetcheck]: 2 Ping(s) wegen Funk-Lock uebersprungen (ping_calls=0, versuche=1/4)"));
  // The activity light is out again.
  EXPECT_EQ(root.gpio().level(wlanactivity_gpio), Level::low);
}

}  // namespace
}  // namespace damvex
