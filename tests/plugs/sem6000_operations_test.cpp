/*
 * Runs the plug operations against simulated SEM6000 plugs and checks three things: the returned
 * result, the plug's own state and records, and the verbose log. A test adds a plug under its own
 * address, shapes its model to obey, ignore, stay silent or refuse, and then calls the operation
 * with the fixture's context or through a BleLoop. Time is read from the platform clock, so
 * durations are compared to a microsecond. The slot is drained, or the loop stopped, before a link
 * is checked as closed.
 */
#include "plugs/sem6000_operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugs/sem6000_fixture.hpp"

namespace damvex {
namespace {

using testing::new_pin;
using testing::plug_pin;
using Bytes = Sem6000Bytes;

class Sem6000OperationsTest : public testing::Sem6000Test {};

// The status read, the verified switch and the energy reading over the reply's length and the
// plug's obedience.
TEST_F(Sem6000OperationsTest, ReadsByReplyLength) {
  struct Case {
    const char* name;
    std::size_t length;
    FakeSem6000::Switching switching;
    Sem6000Status status;  // of a plug that is on
    Sem6000Switch switched_on;
    bool energy_ok;
  };
  // The three flags are on, off and failed, in that order; a failed read sets neither on nor off.
  const Sem6000Status on{true, false, false};
  const Sem6000Status failed{false, false, true};
  // The status read takes 14 or 16 bytes and refuses 15, while the energy reading still accepts 15
  // and fails only at 9. The order of the rows matters: the fourth gets the address ending in 04
  // that the log check below expects.
  const std::vector<Case> cases = {
      {"14 bytes", 14, FakeSem6000::Switching::obey, on, {true, BLE_OK}, true},
      {"16 bytes", 16, FakeSem6000::Switching::obey, on, {true, BLE_OK}, true},
      {"15 bytes", 15, FakeSem6000::Switching::obey, failed, {false, BLE_COMM_ERROR}, true},
      {"9 bytes", 9, FakeSem6000::Switching::obey, failed, {false, BLE_COMM_ERROR}, false},
      {"read-back disagrees", 14, FakeSem6000::Switching::ignore, on, {false, BLE_COMM_ERROR}, true},
      {"switch unanswered", 14, FakeSem6000::Switching::silent, on, {false, BLE_COMM_ERROR}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "A1:00:00:00:00:0" + std::to_string(++n);
    FakeSem6000& plug = add_plug(address, [&](FakeSem6000::Model& m) {
      m.measurement_length = c.length;
      m.switching = c.switching;
      m.milliwatt = 12500;
    });
    // This must come before the relay is set by hand: the plug still starts off here, so a switch
    // that is ignored or unanswered shows up as a failure.
    EXPECT_EQ(_set_onoff_verified_async(ctx, address, plug_pin, true), c.switched_on);
    // Sets the relay directly in the model, so the status read expects a plug that is on even in
    // the rows where switching had no effect.
    plug.change([](FakeSem6000::Model& m) { m.relay = true; });
    EXPECT_EQ(_ble_device_status_async(ctx, address, plug_pin), c.status);
    const Sem6000Energy energy = _energymeter_async(ctx, address, plug_pin);
    // 12500 mW is 12.5 W, which rounds to the even 12.
    EXPECT_EQ(energy, (c.energy_ok ? Sem6000Energy{12, true, BLE_OK} : Sem6000Energy{0, false, BLE_COMM_ERROR}));
    slot.drain();
    expect_closed(plug);
  }
  EXPECT_TRUE(holds(verbose(), "[_energymeter_async] : invalid response fuer A1:00:00:00:00:04 (len=9)"));
  EXPECT_TRUE(holds(verbose(), "[_set_onoff_verified_async] disconnect A1:00:00:00:00:01 dauerte 0.000s"));

  // Off, and with a plug that cannot be reached.
  FakeSem6000& off = add_plug("A1:00:00:00:00:10");
  EXPECT_EQ(_ble_device_status_async(ctx, off.address(), plug_pin), (Sem6000Status{false, true, false}));
  EXPECT_TRUE(_set_onoff_verified_async(ctx, off.address(), plug_pin, false).ok);
  // A wrong PIN is reported as BLE_AUTH_FAILED, not as a communication error, and the relay must
  // stay off.
  EXPECT_EQ(_set_onoff_verified_async(ctx, off.address(), testing::wrong_pin, true),
            (Sem6000Switch{false, BLE_AUTH_FAILED}));
  EXPECT_FALSE(off.model().relay);
  // No plug was added under this address. The status has just its failed flag for that, whereas
  // the energy result carries the exact code.
  EXPECT_EQ(_ble_device_status_async(ctx, "A1:00:00:00:00:99", plug_pin), failed);
  EXPECT_EQ(_energymeter_async(ctx, "A1:00:00:00:00:99", plug_pin), (Sem6000Energy{0, false, BLE_DEVICE_NOT_FOUND}));
  slot.drain();
  expect_closed(off);
}

// Watts are the nearest whole number, halves to even; the status block shows the decoded values.
TEST_F(Sem6000OperationsTest, EnergyReadingRoundsHalvesToEven) {
  struct Case {
    unsigned milliwatt;
    int watt;
  };
  int n = 0;
  for (const Case& c : {Case{12500, 12}, Case{13500, 14}, Case{13501, 14}, Case{0, 0}}) {
    SCOPED_TRACE(c.milliwatt);
    const std::string address = "A2:00:00:00:00:0" + std::to_string(++n);
    add_plug(address, [&](FakeSem6000::Model& m) {
      m.relay = true;
      m.milliwatt = c.milliwatt;
      m.milliampere = 500;
    });
    // The last argument asks for the status block in the log. It is true for the second plug
    // alone, which is why the block must appear exactly once.
    EXPECT_EQ(_energymeter_async(ctx, address, plug_pin, n == 2), (Sem6000Energy{c.watt, true, BLE_OK}));
  }
  // Pads the label to 22 columns. A longer label would wrap the unsigned subtraction, so labels
  // must stay within that width.
  const auto row = [](std::string_view label, std::string_view value) {
    return "[_energymeter_async] " + std::string(label) + std::string(22 - label.size(), ' ') + std::string(value);
  };
  // The block shows 13.5 W although the call returns 14: rounding applies to the result, not to
  // the log. The power factor is 13.5 / (230 x 0.5) = 0.117, shown as 0.12.
  EXPECT_TRUE(in_order(verbose(), {"[_energymeter_async] : START fuer A2:00:00:00:00:02", "[_energymeter_async] : Status:",
                                   row("Power:", "on"), row("Voltage:", "230 VAC"), row("Ampere:", "0.5 A"),
                                   row("Watts:", "13.5 W"), row("Frequency:", "50 Hz"), row("Power factor:", "0.12"),
                                   "[_energymeter_async] : disconnect START A2:00:00:00:00:02",
                                   "[_energymeter_async] : END fuer A2:00:00:00:00:02 (total_dt=0.500s)"}));
  EXPECT_EQ(count_of(verbose(), "Status:"), 1);
}

// The PIN change and the PIN reset against the plug's PIN.
TEST_F(Sem6000OperationsTest, PinChangeAndReset) {
  FakeSem6000& plug = add_plug("A3:00:00:00:00:01");
  EXPECT_EQ(_change_pin_try_async(ctx, plug.address(), plug_pin, new_pin), BLE_OK);
  EXPECT_EQ(plug.model().pin, new_pin);
  EXPECT_EQ(_check_sem6000_async(ctx, plug.address(), new_pin), BLE_OK);
  EXPECT_EQ(_check_sem6000_async(ctx, plug.address(), plug_pin), BLE_AUTH_FAILED);

  // A plug that takes the PIN but does not answer the change: no reply, no success.
  FakeSem6000& mute = add_plug("A3:00:00:00:00:02", [](FakeSem6000::Model& m) {
    m.auth = FakeSem6000::Auth::custom;
    // The reply opens with 0x17, the command byte that authentication and PIN change share, so the
    // login passes and the missing answer concerns the change alone.
    m.auth_reply = {0x17, 0x00, 0x00, 0x00, 0x00};
  });
  EXPECT_EQ(_change_pin_try_async(ctx, mute.address(), plug_pin, new_pin), BLE_COMM_ERROR);
  EXPECT_EQ(mute.model().pin, plug_pin);

  // The reset: one frame on an unauthenticated link, and the plug answers to its factory PIN.
  const std::size_t links = plug.records().frames.size();
  // The address is given in lower case with blanks around it and must still reach the plug added
  // in upper case.
  EXPECT_EQ(_reset_pin_async(ctx, " a3:00:00:00:00:01 "), BLE_OK);
  const FakeSem6000::Records r = plug.records();
  ASSERT_EQ(r.frames.size(), links + 1);
  // The last link holds this single frame, so no authentication went before it. The length 0x0C is
  // 11 payload bytes plus the checksum, and the checksum is 1 + 0x17 + 0x02 = 0x1A.
  EXPECT_EQ(r.frames.back(), (std::vector<Bytes>{{0x0F, 0x0C, 0x17, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x00, 0x1A, 0xFF, 0xFF}}));
  EXPECT_EQ(_check_sem6000_async(ctx, plug.address(), SEM6000_FACTORY_PIN()), BLE_OK);
  const double start = now();
  EXPECT_EQ(_reset_pin_async(ctx, "A3:00:00:00:00:99"), BLE_DEVICE_NOT_FOUND);
  EXPECT_NEAR(now() - start, 25.5, 1e-6);
  // A plug that exists but does not accept the connection gives BLE_COMM_ERROR, unlike the unknown
  // address above.
  add_plug("A3:00:00:00:00:03", [](FakeSem6000::Model& m) { m.connect = FakeSem6000::Connect::time_out; });
  EXPECT_EQ(_reset_pin_async(ctx, "A3:00:00:00:00:03"), BLE_COMM_ERROR);
  slot.drain();
  expect_closed(plug);
  expect_closed(mute);
}

// Through the BLE loop: what its cancels and its limit leave behind is closed as well.
TEST_F(Sem6000OperationsTest, ThroughTheLoopEveryEndClosesTheLink) {
  BleLoop loop(ble_stop_event);
  FakeSem6000& plug = add_plug("A4:00:00:00:00:01", [](FakeSem6000::Model& m) { m.relay = true; });
  const auto status = [&](std::optional<double> limit) {
    // The operation must use the context the loop hands in, not the fixture's own.
    return loop.run_ble([&](BleContext& c) { return _ble_device_status_async(c, plug.address(), plug_pin); }, limit,
                        "status");
  };
  EXPECT_EQ(status(10.0), (Sem6000Status{true, false, false}));

  // The limit ends a read whose reply does not come.
  plug.change([](FakeSem6000::Model& m) { m.measure = FakeSem6000::Measure::silent; });
  double start = now();
  EXPECT_THROW(status(3.0), OperationTimedOut);
  EXPECT_NEAR(now() - start, 3.0, 1e-6);

  // A cancel in the middle of the set-up's settling.
  auto canceller = in_background("canceller", [&] {
    // The wait lets the status read get under way first, so that there is a current operation to
    // cancel.
    platform().clock.sleep(0.2);
    loop.cancel_current();
  });
  EXPECT_THROW(status(10.0), OperationCancelled);
  finish(*canceller);

  // The energy reading's own time-out.
  start = now();
  // The limit of 20 s lies well above the 5.5 s the reading takes to give up, so its own time-out
  // ends it. That one comes back as an error result, while the loop's limit above is thrown to the
  // caller.
  EXPECT_EQ(loop.run_ble([&](BleContext& c) { return _energymeter_async(c, plug.address(), plug_pin); }, 20.0, "energy"),
            (Sem6000Energy{0, false, BLE_COMM_ERROR}));
  EXPECT_NEAR(now() - start, 5.5, 1e-6);
  EXPECT_TRUE(holds(verbose(), "[_energymeter_async] : exception damvex::OperationTimedOut"));
  // The result can arrive while the loop is still occupied, so wait until no holder is named
  // before stopping it.
  while (!loop.current_holder_tag().empty()) {
    sleep(0.5);
  }
  EXPECT_TRUE(loop.stop(8.0));
  expect_closed(plug);
}

}  // namespace
}  // namespace damvex
