/*
 * Checks the SNTP query at three levels: over real UDP against a server on loopback, as pure
 * arithmetic on composed answers, and as the local time text built from a server's answer. The
 * first runs on a free-running clock and therefore compares with tolerances. The other two use
 * given stamps or a scripted datagram layer and expect nearly exact values. Failures are expected
 * as a reason or a fixed text, not as an exception.
 */
#include "network/sntp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "controller/panel/operator_panel.hpp"
#include "platform/linux/linux_datagram.hpp"
#include "support/sntp_test_server.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::StartsWith;
using testing::SntpTestServer;
using testing::TempRoot;
using testing::sntp_answer;

double unix_now(FakeClock& clock) { return std::chrono::duration<double>(clock.wall().time_since_epoch()).count(); }

// The real UDP facility against a server on loopback, on a free-running clock.
class SntpOverUdp : public ::testing::Test {
 protected:
  // The code under test sends to ntp_port, so that port is led to the one the loopback server
  // really has.
  SntpOverUdp() {
    root.clock().set_mode(FakeClock::Mode::FreeRunning);
    udp.redirect_port(ntp_port, server.port());
    root.fake().use_datagram(&udp);
  }
  // udp is declared after root and destroyed before it, so root must let go of the pointer first.
  ~SntpOverUdp() override { root.fake().use_datagram(nullptr); }

  TempRoot root;
  // Three states: no value keeps the server silent, an empty string asks for an answer stamped on
  // the spot, and other bytes are sent unchanged.
  std::optional<std::string> reply_bytes;  // set by each test before it asks
  std::mutex reply_mutex;
  // Declared after the reply and its mutex, so that both exist for as long as the callback can
  // run.
  SntpTestServer server{[this](const std::string&) -> std::optional<std::string> {
    std::lock_guard lock(reply_mutex);
    if (!reply_bytes) {
      return std::nullopt;
    }
    // Stamped at the moment of the answer: the server is 3.5 s ahead.
    const double now = unix_now(root.clock()) + 3.5;
    return reply_bytes->empty() ? sntp_answer(now, now) : *reply_bytes;
  }};
  LinuxDatagram udp;

  void answer(std::optional<std::string> bytes) {
    std::lock_guard lock(reply_mutex);
    reply_bytes = std::move(bytes);
  }
};

TEST_F(SntpOverUdp, OffsetAndDelayOfAnAnswer) {
  answer(std::string());  // stamped by the server
  const NtpMeasurement m = _udp_ntp_measure("127.0.0.1");
  ASSERT_TRUE(m.ok) << m.reason;
  EXPECT_EQ(m.reason, "ok");
  // The answer is seen within one wait slice of its coming.
  EXPECT_NEAR(*m.offset_sec, 3.5, 0.06);
  EXPECT_GE(*m.delay_sec, 0.0);
  // Twice the tolerance of the offset: an answer noticed d seconds late adds d to the delay but
  // d/2 to the offset, so 0.12 s matches 0.06 s.
  EXPECT_LT(*m.delay_sec, 0.12);
  EXPECT_NEAR(*m.server_unix_time, unix_now(root.clock()) + 3.5, 0.5);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], sntp_request());
  EXPECT_EQ(sntp_request().size(), 48u);
  // In binary 00 011 011: no leap warning, version 3, client mode.
  EXPECT_EQ(static_cast<unsigned char>(sntp_request()[0]), 0x1B);
}

TEST_F(SntpOverUdp, ShortAnswerAndSilence) {
  // One byte short of the 48-byte header.
  answer(sntp_answer(1.7e9, 1.7e9).substr(0, 47));
  EXPECT_EQ(_udp_ntp_measure("127.0.0.1").reason, "NTP response too short");

  answer(std::nullopt);
  const double before = root.clock().monotonic();
  const NtpMeasurement m = _udp_ntp_measure("127.0.0.1", 0.3);
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.reason, "EXCEPTION: timed out");
  EXPECT_FALSE(m.offset_sec.has_value());
  EXPECT_NEAR(root.clock().monotonic() - before, 0.3, 0.1);
}

TEST_F(SntpOverUdp, NameThatDoesNotResolve) {
  // The top-level domain invalid is reserved and does not resolve, so the failure comes before a
  // packet is sent.
  const NtpMeasurement m = _udp_ntp_measure("ntp.invalid");
  EXPECT_FALSE(m.ok);
  EXPECT_THAT(m.reason, StartsWith("EXCEPTION: Name or service not known"));
  EXPECT_TRUE(server.requests().empty());
}

// T1 and T4 are the caller's; T2 and T3 come from the answer.
TEST(SntpAnswer, OffsetAndDelay) {
  struct Case {
    const char* name;
    double t1, t2, t3, t4;
    double offset, delay;
  };
  // The offset is the mean of T2-T1 and T3-T4, the delay is (T4-T1)-(T3-T2). For the second case
  // that is (-9.75 + -10) / 2 = -9.875 and 0.5 - 0.25 = 0.25.
  const Case cases[] = {
      {"clock behind", 1000.0, 1003.5, 1003.5, 1000.0, 3.5, 0.0},
      {"clock ahead, with a round trip", 1000.0, 990.25, 990.5, 1000.5, -9.875, 0.25},
      {"server held the request", 2000.0, 2000.1, 2000.4, 2000.6, -0.05, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NtpMeasurement m = sntp_measurement(sntp_answer(c.t2, c.t3), c.t1, c.t4);
    ASSERT_TRUE(m.ok);
    EXPECT_NEAR(*m.offset_sec, c.offset, 1e-6);
    EXPECT_NEAR(*m.delay_sec, c.delay, 1e-6);
    // The server time is T3 as sent, without half the delay added.
    EXPECT_NEAR(*m.server_unix_time, c.t3, 1e-6);
  }
  // Extensions after the header do not matter.
  EXPECT_TRUE(sntp_measurement(sntp_answer(5.0, 5.0) + std::string(100, 'x'), 5.0, 5.0).ok);
  // An empty transmit stamp would read as 1900.
  std::string unset = sntp_answer(5.0, 5.0);
  // The transmit stamp fills the last 8 of the 48 bytes, from offset 40.
  unset.replace(40, 8, std::string(8, '\0'));
  EXPECT_FALSE(sntp_measurement(unset, 5.0, 5.0).ok);
  EXPECT_FALSE(sntp_transmit_seconds(unset).has_value());
  EXPECT_EQ(sntp_measurement("", 5.0, 5.0).reason, "NTP response too short");
}

class NtpTimeText : public ::testing::Test {
 protected:
  NtpTimeText() { root.gpio().setup_output(wlanactivity_gpio, Level::low); }
  TempRoot root;
};

// The text comes from the transmit stamp, as the receive stamp is 0 throughout, and a fraction
// such as .75 is dropped. Unlike sntp_measurement, getNTPTime takes exactly 48 bytes: one more
// gives the same fallback text as silence.
TEST_F(NtpTimeText, ServerTimeInLocalTime) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: silence
    const char* text;
  };
  // 2024-01-02 02:04:05 UTC is 03:04:05 in Berlin; 2024-07-09 21:00:00 UTC is 23:00:00 there.
  const Case cases[] = {
      {"winter, day without leading zero", sntp_answer(0, 1704161045.75), "Tue Jan 2 03:04:05 2024"},
      {"summer", sntp_answer(0, 1720558800.0), "Tue Jul 9 23:00:00 2024"},
      {"47 bytes", sntp_answer(0, 1704161045.0).substr(0, 47), "Mon Jan 01 00:00:00 0000"},
      {"49 bytes", sntp_answer(0, 1704161045.0) + "x", "Mon Jan 01 00:00:00 0000"},
      {"silence", std::nullopt, "Mon Jan 01 00:00:00 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      root.fake().datagram.answer("ntp.example.org", *c.answer);
    } else {
      root.fake().datagram.silence("ntp.example.org");
    }
    const double before = root.clock().monotonic();
    EXPECT_EQ(getNTPTime("ntp.example.org"), c.text);
    // The pin has to be low again after a failure as well as after an answer.
    EXPECT_EQ(root.gpio().level(wlanactivity_gpio), Level::low);
    // On this clock an answer costs no time, while silence uses up the full wait of 5 s.
    EXPECT_DOUBLE_EQ(root.clock().monotonic() - before, c.answer ? 0.0 : 5.0);
  }
  EXPECT_EQ(testing::last_of(root.fake().datagram.requests()).port, 123);
}

}  // namespace
}  // namespace damvex
