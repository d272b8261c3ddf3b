/*
 * Exercises the simulated plug over a BLE central and client, comparing its replies, relay
 * changes, reported faults and records with expected values. `link()` finds the plug, connects and
 * subscribes; `send()` writes one frame and pumps the central for 3 s of the root's clock while
 * the subscription callback collects notifications; `exchange()` wraps a payload into a frame and
 * joins the chunks back into a reply payload. The tests share the fixture's `chunks` and
 * `arrivals`, which every `send()` empties first.
 */
#include "platform/fake/fake_ble.hpp"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugs/sem6000_protocol.hpp"
#include "support/temp_root.hpp"

// The fake plug against the program's own frames: what the one builds, the other must accept and
// answer as the plug's documentation says.

namespace damvex {
namespace {

using Bytes = Sem6000Bytes;

// These are reply payloads, without start byte, length, checksum and end bytes. The third byte
// carries the verdict: 0 for accepted, 1 for rejected.
const Bytes accepted{0x17, 0x00, 0x00, 0x00, 0x00};
const Bytes rejected{0x17, 0x00, 0x01, 0x00, 0x00};
const Bytes switched{0x03, 0x00, 0x00};

class FakeSem6000Test : public testing::RootTest {
 public:
  // The address goes in as lower case, while relay changes and fault texts are expected to name it
  // in upper case.
  FakeSem6000Test() : plug(root.ble().add_plug("aa:bb:cc:dd:ee:01")), central(root.ble().open_central("hci0")) {
    root.ble().set_relay_observer([this](const std::string& address, bool on) { relay_changes.emplace_back(address, on); });
  }

  // Collects faults in place of the default handling, which fails the test. A test that calls this
  // must check `violations` itself, or a malformed frame goes unnoticed.
  void capture_violations() {
    root.ble().set_violation_handler([this](const std::string& what) { violations.push_back(what); });
  }

  // A link to the plug that hears its notifications.
  std::shared_ptr<BleClient> link() {
    const std::optional<BleDevice> device = central->find_device(plug.address(), 1.0, token);
    EXPECT_TRUE(device);
    std::shared_ptr<BleClient> client = central->make_client(*device);
    client->connect(5.0, token);
    client->subscribe(SEM6000_NOTIFY_UUID,
                      [this](const std::string& sender, std::span<const std::uint8_t> data) {
                        // The span is only a view, so the bytes are copied. The three vectors grow
                        // together, one entry per notification; `senders` is not emptied by
                        // `send()`.
                        chunks.emplace_back(data.begin(), data.end());
                        arrivals.push_back(root.clock().monotonic());
                        senders.push_back(sender);
                      },
                      token);
    return client;
  }

  // What arrives within 3 s of writing `frame`.
  std::vector<Bytes> send(BleClient& client, const Bytes& frame) {
    chunks.clear();
    arrivals.clear();
    written_at = root.clock().monotonic();
    client.write_without_response(SEM6000_COMMAND_UUID, frame, token);
    // The remaining time is worked out anew on each turn, so a `pump` that returns early does not
    // shorten the window. A silent plug uses up the full 3 s as well.
    while (root.clock().monotonic() < written_at + 3.0) {
      central->pump(written_at + 3.0 - root.clock().monotonic());
    }
    return chunks;
  }

  // The reply to `payload` as the reassembly joins it; none when the plug stays silent.
  std::optional<Bytes> exchange(BleClient& client, const Bytes& payload) {
    // A fresh assembler for each exchange keeps leftovers of an earlier reply out of this one.
    Sem6000ReplyAssembler assembler;
    std::optional<Bytes> reply;
    for (const Bytes& chunk : send(client, _sem6000_build_command_frame(payload))) {
      Sem6000ReplyAssembler::Step step = assembler.feed(chunk);
      // If several frames complete within the window, the last one wins; chunks that never
      // complete a frame give nullopt.
      if (step.kind == Sem6000ReplyAssembler::Kind::complete) {
        reply = std::move(step.payload);
      }
    }
    return reply;
  }

  FakeSem6000& plug;
  std::unique_ptr<BleCentral> central;
  CancelToken token;
  std::vector<Bytes> chunks;
  std::vector<double> arrivals;
  std::vector<std::string> senders;
  // Start of the latest `send()` on the root's clock, the zero point for the delays in `arrivals`.
  double written_at = 0.0;
  std::vector<std::pair<std::string, bool>> relay_changes;
  std::vector<std::string> violations;
};

// EXPECT_NONFATAL_FAILURE runs its statement in a static function, which can reach neither `this`
// nor local variables; the fixture is therefore passed through this global.
FakeSem6000Test* current = nullptr;

// A frame the plug's documentation does not allow is the program's fault: it fails the test.
TEST_F(FakeSem6000Test, AMalformedFrameFailsTheTest) {
  current = this;
  // The payload 04 00 00 00 needs the checksum 05; the frame carries 06 and is otherwise well
  // formed.
  EXPECT_NONFATAL_FAILURE(
      {
        const std::shared_ptr<BleClient> client = current->link();
        current->send(*client, {0x0F, 0x05, 0x04, 0x00, 0x00, 0x00, 0x06, 0xFF, 0xFF});
      },
      "BLE: plug AA:BB:CC:DD:EE:01: checksum is wrong");
}

// Each fault by name, never by its bytes; the plug does not answer it.
TEST_F(FakeSem6000Test, EveryPartOfAFrameIsChecked) {
  capture_violations();
  // The character '1' is the byte 0x31, not the digit value 1. The frame around it is built
  // correctly, so only the digit check can object.
  Bytes ascii_pin = _sem6000_build_command_frame(Bytes{0x17, 0x00, 0x00, '1', '2', '3', '4', 0x00, 0x00, 0x00, 0x00});
  struct Case {
    const char* name;
    Bytes frame;
    std::string fault;
  };
  // The length byte counts payload and checksum: 4 + 1 = 5, and start byte, length byte and two
  // end bytes make 9 in all. A length of 6 would need 10 bytes, and two joined frames make 18, not
  // 9. A command is recognised together with its payload length, so a measure request with one
  // extra byte is unknown.
  const std::vector<Case> cases = {
      {"short", {0x0F, 0x01, 0x01, 0xFF}, "frame of 4 bytes is too short"},
      {"start byte", {0x0E, 0x05, 0x04, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF}, "does not begin with the start byte"},
      {"length byte", {0x0F, 0x06, 0x04, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF}, "length byte 6 does not fit a frame of 9"},
      {"length byte 0", {0x0F, 0x00, 0x04, 0x00, 0xFF}, "length byte 0"},
      {"checksum", {0x0F, 0x05, 0x04, 0x00, 0x00, 0x00, 0x04, 0xFF, 0xFF}, "checksum is wrong"},
      {"end bytes", {0x0F, 0x05, 0x04, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x00}, "does not end in FF FF"},
      {"two frames in one write", {0x0F, 0x05, 0x04, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0x0F, 0x05, 0x04, 0x00, 0x00,
                                   0x00, 0x05, 0xFF, 0xFF}, "length byte 5 does not fit a frame of 18"},
      {"unknown command", _sem6000_build_command_frame(Bytes{0x05, 0x00, 0x00, 0x00}), "unknown command 5 of 4 bytes"},
      {"measure with a tail", _sem6000_build_command_frame(Bytes{0x04, 0x00, 0x00, 0x00, 0x00}), "unknown command 4"},
      {"PIN digits as characters", ascii_pin, "digit values 0-9"},
      {"reset with a digit", _sem6000_build_command_frame(Bytes{0x17, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0}), "digit values"},
  };
  const std::shared_ptr<BleClient> client = link();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    violations.clear();
    EXPECT_TRUE(send(*client, c.frame).empty());
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find(c.fault), std::string::npos) << violations[0];
    // 31 is how the PIN character '1' reads in hex; a fault text containing it would put PIN
    // digits into the logs.
    EXPECT_EQ(violations[0].find("31"), std::string::npos) << "names bytes: " << violations[0];
  }
  violations.clear();
  // A well-formed frame, but written to the characteristic meant for notifications.
  client->write_without_response(SEM6000_NOTIFY_UUID, _sem6000_build_command_frame(_payload_measurement()), token);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("not the command characteristic"), std::string::npos);
  // Malformed frames are recorded too, all under the first link; the write to the wrong
  // characteristic is not, so the count equals the number of cases.
  EXPECT_EQ(plug.records().frames[0].size(), cases.size());
}

// The PIN opens a link: only then does the plug switch or take a new PIN. A reset needs none.
TEST_F(FakeSem6000Test, ThePinGuardsSwitchingAndPinChanges) {
  plug.change([](FakeSem6000::Model& m) { m.pin = "2580"; });
  {
    const std::shared_ptr<BleClient> client = link();
    // Without a PIN the plug stays silent rather than answering `rejected`, hence nullopt.
    EXPECT_EQ(exchange(*client, _payload_switch(true)), std::nullopt);
    EXPECT_EQ(exchange(*client, _payload_change_pin("1357")), std::nullopt);
    EXPECT_EQ(exchange(*client, _payload_auth("1111")), rejected);
    // A rejected PIN leaves the link as closed as before.
    EXPECT_EQ(exchange(*client, _payload_switch(true)), std::nullopt);
    EXPECT_FALSE(plug.model().relay);
    EXPECT_EQ(plug.model().pin, "2580");
    EXPECT_EQ(exchange(*client, _payload_auth("2580")), accepted);
    EXPECT_EQ(exchange(*client, _payload_switch(true)), switched);
    EXPECT_TRUE(plug.model().relay);
    EXPECT_EQ(exchange(*client, _payload_change_pin("1357")), accepted);
    EXPECT_EQ(plug.model().pin, "1357");
    client->disconnect(token);
  }
  {
    // A new link starts unauthenticated.
    const std::shared_ptr<BleClient> client = link();
    EXPECT_EQ(exchange(*client, _payload_switch(false)), std::nullopt);
    EXPECT_TRUE(plug.model().relay);
    // 2580 was replaced by 1357 on the previous link, and that change outlives the link.
    EXPECT_EQ(exchange(*client, _payload_auth("2580")), rejected);
    // The reset is not answered and gives the factory PIN back.
    plug.change([](FakeSem6000::Model& m) { m.factory_pin = "4826"; });
    EXPECT_EQ(exchange(*client, _payload_reset_pin()), std::nullopt);
    EXPECT_EQ(plug.model().pin, "4826");
    EXPECT_EQ(exchange(*client, _payload_auth("1357")), rejected);
    EXPECT_EQ(exchange(*client, _payload_auth("4826")), accepted);
    client->disconnect(token);
  }
  // One entry only: the unauthenticated switch requests must not have reached the relay.
  EXPECT_EQ(relay_changes, (std::vector<std::pair<std::string, bool>>{{"AA:BB:CC:DD:EE:01", true}}));
}

// The measurement reply byte for byte, as the program reads it; power flows only while the relay
// is on, and a function can stand for the load.
TEST_F(FakeSem6000Test, MeasurementsFollowTheRelayAndTheLoad) {
  plug.change([](FakeSem6000::Model& m) {
    m.milliwatt = 100000;
    m.milliampere = 500;
  });
  const std::shared_ptr<BleClient> client = link();
  // Measuring needs no PIN. With the relay off, power and current read 0 although the model has a
  // load, while 0xE6 (230 V) and 0x32 (50 Hz) are still reported.
  EXPECT_EQ(exchange(*client, _payload_measurement()),
            (Bytes{0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE6, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_EQ(exchange(*client, _payload_auth("7391")), accepted);
  ASSERT_EQ(exchange(*client, _payload_switch(true)), switched);
  // Big-endian fields: 01 86 A0 is 100000 mW and 01 F4 is 500 mA; the third byte is the relay.
  EXPECT_EQ(exchange(*client, _payload_measurement()),
            (Bytes{0x04, 0x00, 0x01, 0x01, 0x86, 0xA0, 0xE6, 0x01, 0xF4, 0x32, 0x00, 0x00, 0x00, 0x00}));
  // 100 W / (230 V * 0.5 A) = 100 / 115 = 0.8696, rounded to two places.
  EXPECT_EQ(_parse_measurement_bytes(*exchange(*client, _payload_measurement())).power_factor, "0.87");

  double load = 512.25;
  // `load` is captured by reference, so assigning to it changes the next reading without another
  // `change()`. 512.25 W is 512250 mW, which needs all three power bytes.
  plug.change([&load](FakeSem6000::Model& m) { m.watt_function = [&load](bool on) { return on ? load : 0.0; }; });
  EXPECT_EQ(_parse_measurement_bytes(*exchange(*client, _payload_measurement())).watt, 512.25);
  load = 3.5;
  const Measurement m = _parse_measurement_bytes(*exchange(*client, _payload_measurement()));
  EXPECT_EQ(m.watt, 3.5);
  // The current follows from the function's watts, not from the 500 mA set earlier: 3.5 / 230 =
  // 0.0152 A, sent as 15 mA.
  EXPECT_EQ(m.ampere, 0.015);  // 3.5 W at 230 V
  ASSERT_EQ(exchange(*client, _payload_switch(false)), switched);
  EXPECT_EQ(_parse_measurement_bytes(*exchange(*client, _payload_measurement())).watt, 0.0);
  // Already off: the plug still acknowledges, but no relay change is reported. The second of the
  // two model changes below is likewise not heard.
  EXPECT_EQ(exchange(*client, _payload_switch(false)), switched);
  plug.change([](FakeSem6000::Model& m) { m.relay = true; });
  plug.change([](FakeSem6000::Model& m) { m.relay = true; });
  // Each change heard once, whoever made it.
  EXPECT_EQ(relay_changes, (std::vector<std::pair<std::string, bool>>{
                               {"AA:BB:CC:DD:EE:01", true}, {"AA:BB:CC:DD:EE:01", false}, {"AA:BB:CC:DD:EE:01", true}}));

  // The usual payload has 14 bytes; shorter and longer ones must keep the relay byte in its place.
  for (const std::size_t length : {9u, 15u, 16u}) {
    SCOPED_TRACE(length);
    plug.change([length](FakeSem6000::Model& model) { model.measurement_length = length; });
    const std::optional<Bytes> reply = exchange(*client, _payload_measurement());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), length);
    EXPECT_EQ((*reply)[2], 0x01);
  }
}

// The answer knobs: what a plug may do instead of the documented answer.
TEST_F(FakeSem6000Test, AnswersCanBeChanged) {
  struct Case {
    const char* name;
    std::function<void(FakeSem6000::Model&)> knob;
    Bytes payload;
    std::optional<Bytes> reply;
    bool relay_after;
  };
  // One byte longer than the usual PIN reply.
  const Bytes six{0x17, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::vector<Case> cases = {
      {"auth accepts any PIN", [](auto& m) { m.auth = FakeSem6000::Auth::accept; }, _payload_auth("0000"), accepted,
       false},
      {"auth rejects the right PIN", [](auto& m) { m.auth = FakeSem6000::Auth::reject; }, _payload_auth("7391"),
       rejected, false},
      {"auth silent", [](auto& m) { m.auth = FakeSem6000::Auth::silent; }, _payload_auth("7391"), std::nullopt, false},
      {"auth custom", [six](auto& m) { m.auth = FakeSem6000::Auth::custom; m.auth_reply = six; }, _payload_auth("7391"),
       six, false},
      {"switch obeys", [](auto&) {}, _payload_switch(true), switched, true},
      {"switch ignored", [](auto& m) { m.switching = FakeSem6000::Switching::ignore; }, _payload_switch(true), switched,
       false},
      {"switch silent", [](auto& m) { m.switching = FakeSem6000::Switching::silent; }, _payload_switch(true),
       std::nullopt, false},
      {"measure silent", [](auto& m) { m.measure = FakeSem6000::Measure::silent; }, _payload_measurement(),
       std::nullopt, false},
      {"measure custom", [](auto& m) { m.measure = FakeSem6000::Measure::custom; m.measure_reply = {0x04, 0x00, 0x01}; },
       _payload_measurement(), Bytes{0x04, 0x00, 0x01}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address is reused in every case, so each `add_plug` has to yield a plug with default
    // settings; a knob carried over would spoil the next case.
    FakeSem6000& p = root.ble().add_plug("AA:BB:CC:DD:EE:02");
    p.change(c.knob);
    const std::optional<BleDevice> device = central->find_device(p.address(), 1.0, token);
    const std::shared_ptr<BleClient> client = central->make_client(*device);
    client->connect(5.0, token);
    client->subscribe(SEM6000_NOTIFY_UUID, [this](const std::string&, std::span<const std::uint8_t> data) {
      chunks.emplace_back(data.begin(), data.end());
    }, token);
    // Switching without a PIN would be met with silence and hide the knob under test, so every
    // payload that is not itself a PIN command authenticates first.
    if (c.payload[0] != 0x17) {
      ASSERT_TRUE(exchange(*client, _payload_auth("7391")));
    }
    EXPECT_EQ(exchange(*client, c.payload), c.reply);
    // Checked apart from the reply because an ignored switch is still acknowledged.
    EXPECT_EQ(p.model().relay, c.relay_after);
    client->disconnect(token);
  }
}

// How an answer reaches the program: garbage first, cut into chunks, trailing bytes, delays.
TEST_F(FakeSem6000Test, AnswersArriveAsTheModelCutsThem) {
  // The 10-byte reply splits into 3, 4 and the remaining 3 bytes, and the trailing bytes join that
  // last chunk. The garbage travels as a notification of its own.
  plug.change([](FakeSem6000::Model& m) {
    m.garbage_first = {0xAA, 0xBB};
    m.chunk_sizes = {3, 4};
    m.trailing = {0xDE, 0xAD};
    m.chunk_delay_s = 0.25;
  });
  const std::shared_ptr<BleClient> client = link();
  const std::vector<Bytes> got = send(*client, _sem6000_build_command_frame(_payload_auth("7391")));
  // 0F 06 17 00 00 00 00 18 FF FF, then DE AD
  EXPECT_EQ(got, (std::vector<Bytes>{{0xAA, 0xBB}, {0x0F, 0x06, 0x17}, {0x00, 0x00, 0x00, 0x00}, {0x18, 0xFF, 0xFF, 0xDE, 0xAD}}));
  ASSERT_EQ(arrivals.size(), 4u);
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    // The delay comes before each notification, the garbage included: 0.25, 0.5, 0.75 and 1.0 s,
    // well inside the 3 s window.
    EXPECT_DOUBLE_EQ(arrivals[i] - written_at, 0.25 * static_cast<double>(i + 1));
  }
  EXPECT_EQ(senders, std::vector<std::string>(4, "0x2E"));
}

// What the plug saw, link by link.
TEST_F(FakeSem6000Test, TheRecordsCountLinksFramesAndSubscriptions) {
  const std::shared_ptr<BleClient> first = link();
  const std::shared_ptr<BleClient> second = link();
  exchange(*first, _payload_auth("7391"));
  exchange(*second, _payload_measurement());
  exchange(*second, _payload_measurement());
  second->unsubscribe(SEM6000_NOTIFY_UUID, token);
  second->unsubscribe(SEM6000_NOTIFY_UUID, token);  // nothing left to end
  second->disconnect(token);
  second->disconnect(token);
  // Only the first link is still open, so this counts one drop and no disconnect.
  plug.drop_links();
  const FakeSem6000::Records r = plug.records();
  // Frames are grouped by link in the order of connecting, so index 0 is `first` and index 1 is
  // `second`.
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0], std::vector<Bytes>{_sem6000_build_command_frame(_payload_auth("7391"))});
  EXPECT_EQ(r.frames[1], std::vector<Bytes>(2, _sem6000_build_command_frame(_payload_measurement())));
  EXPECT_EQ(r.connect_attempts, 2);
  EXPECT_EQ(r.connects, 2);
  EXPECT_EQ(r.disconnects, 1);
  EXPECT_EQ(r.drops, 1);
  EXPECT_EQ(r.subscribes, 2);
  // Repeating an unsubscribe or disconnect adds nothing, and dropping the first link does not
  // count as an unsubscribe.
  EXPECT_EQ(r.unsubscribes, 1);
  EXPECT_EQ(r.connected, 0);
  // The peak is kept after both links have ended, unlike `connected`.
  EXPECT_EQ(r.max_connected, 2);
}

}  // namespace
}  // namespace damvex
