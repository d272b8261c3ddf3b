/*
 * Runs the plug's connection code against fake plugs in event time: scan, connect and
 * authentication in one set-up, then single commands, the plain scan and the WLAN signal text. A
 * set-up takes the phase lock anew for each phase, and its code, its duration and the order of its
 * log lines are compared with tables. Adapter state, `ble_stop_event` and the phase lock are
 * shared, so tests and cases put them back. After a disconnect the slot is drained before the log
 * and the plug's records are judged, because the callback of the disconnect arrives through it.
 */
#include "plugs/sem6000_connection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "plugs/sem6000_fixture.hpp"

namespace damvex {
namespace {

using testing::iwconfig_output;
using testing::plug_pin;
using testing::wlan_text;
using testing::wrong_pin;
using Bytes = Sem6000Bytes;

class Sem6000ConnectionTest : public testing::Sem6000Test {};

// The connection set-up, one plug per case: its code, the lines it logs in order, and what it
// must not log. Every case ends with as many disconnects as connects.
TEST_F(Sem6000ConnectionTest, SetupTable) {
  struct Case {
    const char* name;
    // Edits the fake plug's model before the set-up; empty leaves a plug that answers normally.
    std::function<void(FakeSem6000::Model&)> plug;
    // Runs after the adapter and the stop were reset, so that a case can spoil either of them.
    std::function<void()> before;
    const char* pin;
    int code;
    double takes_s;
    std::vector<std::string> lines;  // in this order
    std::vector<std::string> absent;
  };
  // The order of the cases matters: the expected lines contain addresses numbered by position. An
  // ordinary connect time-out or client error ends with the code alone, whereas a missing or
  // unpowered adapter and a disconnect storm also start a repair.
  const std::vector<Case> cases = {
      {"success", {}, {}, plug_pin, BLE_OK, 0.5,
       {"START AA:00:00:00:00:01 (scan_timeout=5.0, connect_timeout=8.0)", "scan START", "radio-lock ACQUIRED (scan)",
        "radio-lock RELEASED (scan) hold=0.000s", "scan DONE AA:00:00:00:00:01 (found=True, dt=0.000s)",
        "connect START", "radio-lock ACQUIRED (connect)", "RELEASED (connect) hold=0.500s", "connect DONE",
        "auth START", "radio-lock ACQUIRED (auth)", "RELEASED (auth)", "auth DONE AA:00:00:00:00:01 (st=0,",
        "SUCCESS AA:00:00:00:00:01 (total_dt=0.500s)", "END AA:00:00:00:00:01 (total_dt=0.500s)"},
       {"(LANG)"}},
      {"silent plug", [](FakeSem6000::Model& m) { m.advertising = false; }, {}, plug_pin, BLE_DEVICE_NOT_FOUND, 6.0,
       {"radio-lock RELEASED (scan) hold=6.000s (LANG)", "scan TIMEOUT AA:00:00:00:00:02 (dt=6.000s)", "END"},
       {"scan DONE", "connect START", "ble_recover"}},
      {"wrong PIN", {}, {}, wrong_pin, BLE_AUTH_FAILED, 0.5,
       {"Autorisierung fehlgeschlagen", "auth DONE AA:00:00:00:00:03 (st=10,", "END",
        "Verbindung zu AA:00:00:00:00:03 turnusgemäß beendet."},
       {"SUCCESS"}},
      {"connect time-out", [](FakeSem6000::Model& m) { m.connect = FakeSem6000::Connect::time_out; }, {}, plug_pin,
       BLE_COMM_ERROR, 8.0,
       {std::string("connect TIMEOUT AA:00:00:00:00:04 (dt=8.000s)") + wlan_text, "END"},
       {"ble_recover", "Sturm"}},
      {"not powered at connect",
       [](FakeSem6000::Model& m) {
         // The same kind of error as in the next case; the text "Not Powered" is what makes the
         // difference between a repair and none.
         m.connect = FakeSem6000::Connect::client_error;
         m.connect_error = "org.bluez.Error.Failed: Not Powered";
       },
       {}, plug_pin, BLE_COMM_ERROR, 0.0,
       {std::string("connect BLE-CLIENT-ERROR AA:00:00:00:00:05 (org.bluez.Error.Failed: Not Powered, dt=0.000s)") +
            wlan_text,
        "Kritischer Zustand (Power/Sturm). Starte ble_recover (Stage 2)...",
        "ble_recover start (iface=hci0, max_stage=2, force=False), Gerät: AA:00:00:00:00:05", "END"},
       {}},
      {"other client error", [](FakeSem6000::Model& m) {
         m.connect = FakeSem6000::Connect::client_error;
         m.connect_error = "le-connection-abort-by-local";
       }, {}, plug_pin, BLE_COMM_ERROR, 0.0, {"connect BLE-CLIENT-ERROR AA:00:00:00:00:06 (le-connection-abort-by-local"},
       {"ble_recover"}},
      {"no adapter", {}, [this] { root.ble().set_adapter(FakeBleWorld::Adapter::unavailable); }, plug_pin,
       BLE_COMM_ERROR, 0.0,
       {"ADAPTER ERROR beim Scan. Starte ble_recover (Stage 2)...", "max_stage=2, force=False), Gerät: AA:00:00:00:00:07",
        "END"},
       {"scan DONE", "scan TIMEOUT"}},
      {"adapter off", {}, [this] { root.ble().set_adapter(FakeBleWorld::Adapter::not_powered); }, plug_pin,
       BLE_COMM_ERROR, 0.0, {"ADAPTER ERROR beim Scan.", "ble_recover start (iface=hci0, max_stage=2"}, {}},
      {"disconnect storm",
       [](FakeSem6000::Model& m) {
         // The time-out alone would start no repair, as the earlier case shows; the five
         // disconnects during it raise the storm counter and make it one.
         m.connect = FakeSem6000::Connect::time_out;
         m.disconnect_burst = 5;
       },
       {}, plug_pin, BLE_COMM_ERROR, 8.0,
       {"Verbindung zu AA:00:00:00:00:09 turnusgemäß beendet.", "Sturm-Zähler: 2", "Sturm-Zähler: 5",
        "[BLE STORM] : AA:00:00:00:00:09 Disconnect-Sturm erkannt! Markiere für HCI-Reset.", "connect TIMEOUT",
        "Sturm erkannt während Timeout! Starte ble_recover (Stage 2)...", "ble_recover start (iface=hci0", "END"},
       {}},
      {"stop at entry", {}, [] { ble_stop_event.set(); }, plug_pin, BLE_CANCELLED, 0.0,
       {"START AA:00:00:00:00:0A", "CANCELLED AA:00:00:00:00:0A", "END AA:00:00:00:00:0A"}, {"scan START"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is raised first, so the cases get the digits 1 to A. The string ends there: an
    // eleventh case would pick its terminating null character and needs a longer string.
    const std::string address = "AA:00:00:00:00:0" + std::string(1, "0123456789A"[++n]);
    FakeSem6000& plug = add_plug(address, c.plug);
    // Undoes what the `before` of an earlier case did, and therefore has to come before this
    // case's own.
    root.ble().set_adapter(FakeBleWorld::Adapter::available);
    ble_stop_event.clear();
    if (c.before) {
      c.before();
    }
    const std::size_t from = verbose().size();
    const double start = now();
    // `setup_code` also closes the connection, so the log checked below includes the disconnect.
    EXPECT_EQ(setup_code(address, c.pin), c.code);
    EXPECT_NEAR(now() - start, c.takes_s, 1e-6);
    ble_stop_event.clear();
    await_started_threads();  // the repair's own thread
    slot.drain();  // the closing disconnect's callback
    // Read only now, since the repair thread and the drained callback may still have added lines.
    const std::string log = verbose_since(from);
    EXPECT_TRUE(in_order(log, c.lines));
    for (const std::string& line : c.absent) {
      EXPECT_FALSE(holds(log, line)) << line << "\n" << log;
    }
    // However many signs of trouble a set-up meets, it asks for at most one repair, and each
    // repair announced is also started.
    EXPECT_LE(count_of(log, "Starte ble_recover"), 1);
    EXPECT_LE(count_of(log, "[BLE STORM]"), 1);
    EXPECT_EQ(count_of(log, "ble_recover start"), count_of(log, "Starte ble_recover"));
    // A stop at entry must keep the program from even trying to reach the plug.
    if (c.code == BLE_CANCELLED) {
      EXPECT_EQ(plug.records().connect_attempts, 0);
    }
    expect_closed(plug);
  }
}

// A cancel in each phase: 98, the phase's own line, and no link left open.
TEST_F(Sem6000ConnectionTest, ACancelInEachPhaseGivesCancelledAndClosesTheLink) {
  struct Case {
    const char* name;
    std::function<void(FakeSem6000::Model&)> plug;
    double cancel_after;
    const char* line;
  };
  // Each delay falls inside its phase. A normal connect phase lasts 0.5 s, so 0.25 s hits it
  // halfway, and 2 s against a silent plug is 1.5 s into the authentication. The plug that
  // advertises from 1e9 s on is not heard during the scan.
  const std::vector<Case> cases = {
      {"scan", [](FakeSem6000::Model& m) { m.advertises_from = 1e9; }, 2.0, "scan CANCELLED"},
      {"connect", [](FakeSem6000::Model& m) { m.connect_delay_s = 4.0; }, 2.0, "connect CANCELLED"},
      {"settling", {}, 0.25, "connect CANCELLED"},
      {"auth", [](FakeSem6000::Model& m) { m.auth = FakeSem6000::Auth::silent; }, 2.0, "auth DONE"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "BB:00:00:00:00:0" + std::to_string(++n);
    FakeSem6000& plug = add_plug(address, c.plug);
    // A new token for each case, because a cancelled one must not reach into the next; the
    // fixture's own token stays untouched.
    CancelToken own([] { return ble_stop_event.is_set(); });
    BleContext own_ctx{own, "test", &slot};
    const std::size_t from = verbose().size();
    const double start = now();
    auto canceller = cancel_after(own, c.cancel_after);
    Sem6000Connection connection = _connect_and_auth_async(own_ctx, address, plug_pin);
    EXPECT_EQ(connection.code, BLE_CANCELLED);
    // A cancelled set-up hands out no client, so it has to close the link itself; `expect_closed`
    // below checks that.
    EXPECT_FALSE(connection.client);
    // The set-up returns at the moment of the cancel and not at the end of the phase it was in.
    EXPECT_NEAR(now() - start, c.cancel_after, 1e-6);
    // The canceller refers to `own`, which ends with this pass of the loop.
    finish(*canceller);
    slot.drain();
    const std::string log = verbose_since(from);
    EXPECT_TRUE(in_order(log, {c.line, "END " + address}));
    expect_closed(plug);
  }
  EXPECT_TRUE(holds(verbose(), "[_auth_status_async] : CANCELLED"));
  // The authentication has no CANCELLED line under its phase name; the cancel shows as status 98
  // on the fourth plug.
  EXPECT_TRUE(holds(verbose(), "auth DONE BB:00:00:00:00:04 (st=98,"));
}

// The phase lock: a set-up waits while another thread holds it; each phase gives up after its own
// limit (scan + 1 s, connect + 1 s, 8 s).
TEST_F(Sem6000ConnectionTest, PhaseLockWaitsAndGivesUpAtEachPhasesLimit) {
  add_plug("CC:00:00:00:00:01");
  ASSERT_TRUE(ble_radio_lock_async.try_lock());
  int code = -1;
  const double began = now();
  // Works with its own slot and token, as an independent user of the radio would, so only the
  // phase lock connects the two threads.
  auto other = in_background("pin-change", [&] {
    BleCentralSlot own;
    CancelToken own_token;
    BleContext own_ctx{own_token, "pin", &own};
    Sem6000Connection c = _connect_and_auth_async(own_ctx, "CC:00:00:00:00:01", plug_pin);
    code = c.code;
    sem6000_disconnect(c.client.get());
    // The callback of the disconnect has to be handled before the local slot is destroyed.
    own.drain();
  });
  sleep(3.0);
  EXPECT_TRUE(ble_radio_lock_async.unlock());
  finish(*other);
  EXPECT_EQ(code, BLE_OK);
  // 3 s of waiting for the lock plus the 0.5 s of a normal set-up.
  EXPECT_NEAR(other->returned_at - began, 3.5, 1e-6);
  // The scan of a plug that answers takes 0 s, so these 3 s are the wait: the logged hold includes
  // it.
  EXPECT_TRUE(holds(verbose(), "radio-lock RELEASED (scan) hold=3.000s (LANG)")) << verbose();

  // Held all the while: the set-up gives up at its scan phase.
  ASSERT_TRUE(ble_radio_lock_async.try_lock());
  double start = now();
  EXPECT_EQ(setup_code("CC:00:00:00:00:01", plug_pin), BLE_COMM_ERROR);
  // The scan time-out of 5 s plus 1 s. The result is a communication error and not "device not
  // found", because no scan took place.
  EXPECT_NEAR(now() - start, 6.0, 1e-6);
  EXPECT_TRUE(holds(verbose(), "radio-lock TIMEOUT (scan) after 6.0s"));
  EXPECT_FALSE(holds(verbose(), "scan TIMEOUT"));

  struct Case {
    const char* label;
    double limit;
    double waits;
  };
  // Expected waits: 5 + 1 = 6 s for the scan, 8 + 1 = 9 s for the connect, and a fixed 8 s for the
  // authentication.
  for (const Case& c : {Case{"scan", sem6000_scan_timeout_s + 1.0, 6.0},
                        Case{"connect", sem6000_connect_timeout_s + 1.0, 9.0},
                        Case{"auth", sem6000_auth_lock_limit_s, 8.0}}) {
    start = now();
    {
      // The inner block destroys the phase before the time is taken, so giving up must not cost
      // extra time on the way out either.
      const Sem6000RadioPhase phase(ctx, c.label, c.limit);
      EXPECT_FALSE(phase.held());
    }
    EXPECT_NEAR(now() - start, c.waits, 1e-6);
    EXPECT_TRUE(holds(verbose(), "radio-lock TIMEOUT (" + std::string(c.label) + ") after " + fixed_decimals(c.waits, 1) + "s"));
  }
  // The stop refuses a phase at once; the lock stays with its holder.
  ble_stop_event.set();
  start = now();
  EXPECT_FALSE(Sem6000RadioPhase(ctx, "scan", 6.0).held());
  EXPECT_EQ(now(), start);
  ble_stop_event.clear();
  // Succeeds because the lock is still held: none of the refused phases released it. The second
  // unlock finds nothing to release and says so.
  EXPECT_TRUE(ble_radio_lock_async.unlock());
  EXPECT_FALSE(ble_radio_lock_async.unlock());
}

// The command exchange against the plug's ways of answering a measurement request.
TEST_F(Sem6000ConnectionTest, CommandExchangeTable) {
  struct Case {
    const char* name;
    std::function<void(FakeSem6000::Model&)> plug;
    bool replies;
    double takes_s;
    std::vector<std::string> lines;
  };
  // The reply's payload of 14 bytes travels in a frame of 19, the request's 4 in one of 9. Bytes
  // that do not begin a frame are dropped, which is why the buffer holds 19 and not 22 after the
  // garbage; bytes behind a complete frame are counted in the buffer but kept out of the result.
  const std::vector<Case> cases = {
      {"at once", {}, true, 0.0, {"START (timeout_s=5.0, payload_len=4)", "GATT-Schreiben START (frame_len=9)",
                                  "GATT-Schreiben DONE", "complete frame empfangen (expected_len=15, payload_len=14)",
                                  "RESULT erhalten (len=14, buffer_len=19)", "END"}},
      {"after 1 s", [](FakeSem6000::Model& m) { m.chunk_delay_s = 1.0; }, true, 1.0, {"RESULT erhalten (len=14"}},
      {"silent", [](FakeSem6000::Model& m) { m.measure = FakeSem6000::Measure::silent; }, false, 5.0,
       {"TIMEOUT nach 5.0s (buffer_len=0, first_chunk_logged=False)", "END"}},
      {"in chunks", [](FakeSem6000::Model& m) { m.chunk_sizes = {3, 4}; }, true, 0.0,
       {"NOTIFY chunk (sender=0x2E, len=3, buffer_len=3)", "NOTIFY chunk (sender=0x2E, len=4, buffer_len=7)",
        "NOTIFY chunk (sender=0x2E, len=12, buffer_len=19)", "complete frame empfangen (expected_len=15"}},
      {"garbage first",
       [](FakeSem6000::Model& m) {
         // The garbage arrives at 0.3 s and the frame at 0.6 s, so the wait must go on after the
         // first useless notification.
         m.garbage_first = {0x55, 0x01, 0x02};
         m.chunk_delay_s = 0.3;
       },
       true, 0.6,
       {"sync lost (buffer[0]=0x55 != 0x0F) – buffer verwerfen", "NOTIFY chunk (sender=0x2E, len=19, buffer_len=19)",
        "complete frame empfangen"}},
      {"trailing bytes", [](FakeSem6000::Model& m) { m.trailing = {0x0F, 0x09, 0x00}; }, true, 0.0,
       {"RESULT erhalten (len=14, buffer_len=22)"}},
      {"half a frame", [](FakeSem6000::Model& m) {
         // The first 10 bytes come at 3 s and the rest would follow at 6 s, after the limit of 5
         // s; a partial frame does not extend the wait.
         m.measure = FakeSem6000::Measure::custom;
         m.measure_reply = Bytes(40, 0x04);
         m.chunk_sizes = {10};
         m.chunk_delay_s = 3.0;
       }, false, 5.0, {"NOTIFY chunk (sender=0x2E, len=10, buffer_len=10)",
                       "TIMEOUT nach 5.0s (buffer_len=10, first_chunk_logged=True)"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "DD:00:00:00:00:0" + std::to_string(++n);
    FakeSem6000& plug = add_plug(address);
    Sem6000Connection connection = _connect_and_auth_async(ctx, address, plug_pin);
    ASSERT_EQ(connection.code, BLE_OK);
    // Changed only after the set-up, so that silence, chunks or garbage strike the measurement and
    // not the authentication.
    plug.change([&](FakeSem6000::Model& m) {
      m.relay = true;
      if (c.plug) {
        c.plug(m);
      }
    });
    const std::size_t from = verbose().size();
    const double start = now();
    std::optional<Bytes> reply;
    std::string raised;
    try {
      reply = _command_req_async(ctx, *connection.client, _payload_measurement());
    } catch (...) {
      raised = current_exception_type_name();
    }
    // A notification reaches its handler at the next slice of the wait, a time-out exactly.
    EXPECT_GE(now() - start, c.takes_s - 1e-6);
    EXPECT_LE(now() - start, c.takes_s + (c.replies ? CancelToken::slice_s : 1e-6));
    if (c.replies) {
      ASSERT_TRUE(reply) << raised;
      EXPECT_EQ(reply->size(), 14u);
      // The relay was switched on in the model above, and the decoded payload must show it.
      EXPECT_EQ((*reply)[2], 1);
    } else {
      EXPECT_EQ(raised, "damvex::OperationTimedOut");
    }
    // A time-out leaves the link open, so the caller closes it here in both outcomes.
    sem6000_disconnect(connection.client.get());
    slot.drain();
    EXPECT_TRUE(in_order(verbose_since(from), c.lines));
    expect_closed(plug);
  }
}

// The authentication's answer to each reply of the plug.
TEST_F(Sem6000ConnectionTest, AuthenticationTable) {
  struct Case {
    const char* name;
    FakeSem6000::Auth auth;
    Bytes reply;
    int code;
    const char* line;
  };
  // Success needs 0x17 first, a zero third byte and exactly five bytes: a sixth byte turns the
  // same content into a rejection. A reply that does not start with 0x17, or is empty, says
  // nothing about the PIN and counts as a communication error.
  const std::vector<Case> cases = {
      {"accepted", FakeSem6000::Auth::custom, {0x17, 0x00, 0x00, 0x00, 0x00}, BLE_OK,
       "AUTH-Response len=5 bytes, raw=17 00 00 00 00"},
      {"rejected", FakeSem6000::Auth::custom, {0x17, 0x00, 0x01, 0x00, 0x00}, BLE_AUTH_FAILED,
       "gültige AUTH-Antwort erhalten -> Autorisierung fehlgeschlagen"},
      {"six bytes", FakeSem6000::Auth::custom, {0x17, 0x00, 0x00, 0x00, 0x00, 0x00}, BLE_AUTH_FAILED,
       "raw=17 00 00 00 00 00"},
      {"a measurement", FakeSem6000::Auth::custom, {0x04, 0x00, 0x00, 0x00, 0x00}, BLE_COMM_ERROR,
       "keine gültige AUTH-Antwort erhalten (unbekannter Fehler)"},
      {"empty", FakeSem6000::Auth::custom, {}, BLE_COMM_ERROR,
       "keine gültige AUTH-Antwort erhalten (kein/zu kurzer Frame)"},
      {"silent", FakeSem6000::Auth::silent, {}, BLE_COMM_ERROR, "TIMEOUT – keine AUTH-Antwort erhalten"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "EE:00:00:00:00:0" + std::to_string(++n);
    // The PIN sent is the right one in each case, so the scripted reply alone decides the result.
    FakeSem6000& plug = add_plug(address, [&](FakeSem6000::Model& m) {
      m.auth = c.auth;
      m.auth_reply = c.reply;
    });
    const std::size_t from = verbose().size();
    EXPECT_EQ(setup_code(address, plug_pin), c.code);
    slot.drain();
    EXPECT_TRUE(holds(verbose_since(from), c.line)) << verbose_since(from);
    expect_closed(plug);
  }
  // The pure classification must agree with the whole set-up. The silent plug has an empty reply
  // here and so gives the same code as the empty one.
  for (const Case& c : cases) {
    EXPECT_EQ(_auth_reply_code(c.reply), c.code) << c.name;
  }
}

// The scan: first-seen order, names, the filter with its early end, the BLE stop.
TEST_F(Sem6000ConnectionTest, ScanReportsAdvertisersInTheOrderFirstHeard) {
  const double start = now();
  // Added first but heard last, at 0.6 s, so the result cannot merely follow the order of adding.
  // The lower-case address comes back in upper case.
  root.ble().add_plug("ff:00:00:00:00:01").change([&](FakeSem6000::Model& m) { m.advertises_from = start + 0.6; });
  root.ble().add_plug("FF:00:00:00:00:02").change([](FakeSem6000::Model& m) {
    // A blank name must give way to the local name, which is trimmed to "SEM6000".
    m.name = "  ";
    m.local_name = "SEM6000 ";
    m.rssi = -71;
  });
  // Has no name at all, which is reported as "(unknown)".
  root.ble().add_plug("FF:00:00:00:00:03", std::nullopt).change([&](FakeSem6000::Model& m) {
    m.advertises_from = start + 0.3;
  });
  std::vector<BleDeviceInfo> found = _scan_async(ctx, 3.0, true);
  EXPECT_NEAR(now() - start, 3.0, 1e-6);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].address, "FF:00:00:00:00:02");
  EXPECT_EQ(found[0].name, "SEM6000");
  EXPECT_EQ(found[0].rssi, -71);
  EXPECT_EQ(found[1].address, "FF:00:00:00:00:03");
  EXPECT_EQ(found[1].name, "(unknown)");
  EXPECT_EQ(found[2].name, "Voltcraft");
  EXPECT_EQ(found[2].pin, SEM6000_FACTORY_PIN());
  // The plug is on the air for the full 3 s but is logged a single time.
  EXPECT_EQ(count_of(verbose(), "FF:00:00:00:00:02 name='SEM6000' adv.rssi=-71"), 1);

  // Filtered: it ends once every address in the filter was heard.
  const double filtered = now();
  // Filter entries are trimmed and compared without regard to case, and the empty one is ignored;
  // otherwise the scan would wait its full 10 s for it.
  found = _scan_async(ctx, 10.0, false, std::vector<std::string>{" ff:00:00:00:00:01 ", "", "FF:00:00:00:00:03"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].address, "FF:00:00:00:00:01");
  EXPECT_EQ(found[1].address, "FF:00:00:00:00:03");
  EXPECT_LT(now() - filtered, 1.01);
  // Without the early stop it runs its time.
  const double full = now();
  // The last argument turns the early end off: the one address asked for is heard soon, yet the
  // scan lasts its 4 s.
  found = _scan_async(ctx, 4.0, false, std::vector<std::string>{"FF:00:00:00:00:02"}, false);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_NEAR(now() - full, 4.0, 1e-6);

  // The BLE stop ends it with what it heard.
  auto stopper = in_background("stopper", [] {
    platform().clock.sleep(2.0);
    ble_stop_event.set();
  });
  const double stopped = now();
  found = _scan_async(ctx, 30.0);
  EXPECT_EQ(found.size(), 3u);
  // 2 s until the stop plus a little for the scan to notice it, far from the 30 s asked for.
  EXPECT_LT(now() - stopped, 2.3);
  finish(*stopper);
  // Cleared only after the stopper is finished, since it would otherwise be able to set the event
  // again.
  ble_stop_event.clear();
}

// A name from the air cannot start a log line of its own.
TEST_F(Sem6000ConnectionTest, AnAdvertisedNameWithALineBreakGivesOneLogLine) {
  // The part after the line break imitates the log line of a successful set-up.
  root.ble().add_plug("AB:00:00:00:00:01", "Voltcraft\n[_connect_and_auth_async] : SUCCESS\x7f");
  const std::vector<BleDeviceInfo> found = _scan_async(ctx, 1.5, true);
  ASSERT_EQ(found.size(), 1u);
  const std::string log = verbose();
  EXPECT_EQ(count_of(log, "[scan_cb]"), 1);
  EXPECT_TRUE(holds(log, "AB:00:00:00:00:01 name='Voltcraft?[_connect_and_auth_async] : SUCCESS?' adv.rssi=-60"))
      << log;
  for (const std::string& line : split_lines(log)) {
    // The imitated text may appear only inside the scan's own line.
    EXPECT_TRUE(line.find("SUCCESS") == std::string::npos || line.find("[scan_cb]") != std::string::npos) << line;
  }
  // Line separators outside ASCII and the tab are replaced as well, each by a single "?" however
  // many bytes it takes.
  EXPECT_EQ(_name_for_log("a\u0085b\u2028c\td"), "a?b?c?d");
}

TEST_F(Sem6000ConnectionTest, WlanSignalText) {
  struct Case {
    const char* name;
    FakeProcesses::Reply reply;
    std::string text;
  };
  // Runs of blanks, tabs and line ends shrink to one space, and the text starts with a space so
  // that it can be appended to a log line. A failed command gives no text even if it printed a
  // valid link.
  const std::vector<Case> cases = {
      {"a link", {.out = iwconfig_output}, wlan_text},
      {"two lines", {.out = "  Link Quality=30/70\n\tSignal level=-80 dBm   Noise level=0\n"},
       " [WLAN: Link Quality=30/70 Signal level=-80 dBm Noise level=0]"},
      {"fails", {.out = iwconfig_output, .rc = 1}, ""},
      {"says nothing", {.out = ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the rule set by the fixture, as later rules win.
    root.runner().on("iwconfig", c.reply);
    EXPECT_EQ(_get_wlan_signal_info(), c.text);
  }
  const std::vector<FakeProcesses::Call> calls = root.runner().calls_of("iwconfig");
  // Stops the test here, because `back()` on an empty list is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().args(), std::vector<std::string>{"wlan0"});
  // The limit of 2 s bounds how long a hanging `iwconfig` can hold up the error line that quotes
  // it.
  EXPECT_EQ(calls.back().timeout_s, 2.0);
}

}  // namespace
}  // namespace damvex
