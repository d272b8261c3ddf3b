/*
 * Checks the blocking plug calls for switching, energy and status reads, PIN change and reset,
 * scans and error mails. A test calls them with the record of a fake plug and compares the
 * returned code with what the plug's model and counters, the log and the queued mails show.
 * Background threads supply what has to happen during a call, such as a stop, a cancel or a job
 * that occupies the loop. The gate for normal work, the failure counter and the mail throttle
 * outlive a test, so the fixture resets them in its constructor.
 */
#include "plugs/plug_operations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/mail/mail_queue.hpp"
#include "foundation/process/progress_file.hpp"
#include "foundation/text/numbers.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_error_mail.hpp"
#include "plugs/sem6000_fixture.hpp"
#include "support/mime_reader.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::new_pin;
using testing::plug_pin;
using testing::wrong_pin;

// The blocking plug calls against the fake plugs, through a real BLE loop, in event time; mails
// are read back from the queue.
class PlugOperationsTest : public testing::Sem6000Test {
 protected:
  PlugOperationsTest() {
    ble_normal_operations_blocked.clear();
    ble_energymeter_error_count = 0;
    // A mail of a test before this one holds the throttle.
    unset_letzte_mail_gesendet();
    mail_device();
    ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
  }

  void TearDown() override {
    Sem6000Test::TearDown();
    std::vector<std::string> texts = {root.read("/var/www/html/damvex_realtime_refresh_checkdevice.php")};
    for (const testing::MimeMessage& mail : mails()) {
      texts.push_back(html_of(mail));
    }
    for (const std::string& text : texts) {
      for (const std::string& pin : {std::string(plug_pin), std::string(wrong_pin), std::string(new_pin),
                                     SEM6000_FACTORY_PIN()}) {
        const std::optional<std::string> line = testing::line_showing_pin(text, pin);
        EXPECT_FALSE(line) << "a mail or the progress file shows a PIN (" << pin << "): " << line.value_or("");
      }
    }
  }

  // A record of the plug at `address` with `pin`.
  static BleDeviceInfo record(const std::string& address, std::string pin = plug_pin) {
    BleDeviceInfo r;
    r.address = address;
    r.name = "Voltcraft";
    r.pin = std::move(pin);
    return r;
  }

  std::vector<testing::MimeMessage> mails() const {
    std::vector<testing::MimeMessage> out;
    for (const std::string& name : root.queued_mails()) {
      out.push_back(testing::parse_mime(root.read("/var/www/html/" + name)));
    }
    return out;
  }
  static std::string html_of(const testing::MimeMessage& mail) {
    std::string html;
    for (const testing::MimePart& part : mail.parts) {
      html += part.content;
    }
    return html;
  }
  // The value of a row of a mail's table.
  static std::string row_of(const std::string& html, const std::string& label) {
    // Matches the table markup exactly: the label with its colon in the left cell, then the right
    // cell up to its closing tag. The value comes back still HTML-encoded, and a missing row gives
    // "(no row)", which differs from an empty one.
    const std::string head = "<tr><td>" + label + ":</td><td align=\"right\">";
    const std::size_t at = html.find(head);
    if (at == std::string::npos) {
      return "(no row)";
    }
    const std::size_t from = at + head.size();
    return html.substr(from, html.find("</td>", from) - from);
  }
  // The action of every queued mail, oldest first.
  std::vector<std::string> mailed_actions() const {
    std::vector<std::string> actions;
    for (const testing::MimeMessage& mail : mails()) {
      actions.push_back(row_of(html_of(mail), "Aktion"));
    }
    return actions;
  }
  std::vector<std::string> actions_since(std::size_t count) const {
    const std::vector<std::string> all = mailed_actions();
    // The clamp keeps the start iterator inside the vector if there are fewer mails than count;
    // the result is then empty.
    return {all.begin() + static_cast<long>(std::min(count, all.size())), all.end()};
  }

  // Lets the mail throttle pass the next "normal" mail.
  void outlast_mail_throttle() { sleep(1000.0); }

  // Runs `job` on the loop for `seconds` of event time, from a thread of its own.
  std::unique_ptr<Background> hold_loop(double seconds, std::string tag = "hog") {
    // The values are captured by copy because the thread goes on after hold_loop has returned; the
    // caller keeps the result and finishes it. run_ble gets 5 s more than the wait, so a 3 s job
    // runs with 8.
    return in_background("hog", [seconds, tag] {
      ble_loop.get()->run_ble([seconds](BleContext& c) { c.token.wait(seconds); }, seconds + 5.0, tag);
    });
  }
};

TEST_F(PlugOperationsTest, VerifiedSwitchRetriesWaitsAndMails) {
  // One failed attempt against a plug that keeps its relay, for the time an attempt takes.
  const auto ignoring = [](FakeSem6000::Model& m) { m.switching = FakeSem6000::Switching::ignore; };
  add_plug("C1:00:00:00:00:00", ignoring);
  const BleDeviceInfo probe = record("C1:00:00:00:00:00");
  double start = now();
  EXPECT_EQ(ble_device_on(&probe, 1), (Sem6000Switch{false, BLE_COMM_ERROR}));
  // The duration of an attempt is measured and not written down, so the expected times below
  // follow the fake plug's delays. Only the waits are fixed numbers: 5 s after the first failure
  // and 6 s after the second.
  const double attempt = now() - start;
  ASSERT_GT(attempt, 0.0);

  enum class During { nothing, stop_in_first_wait, gate_closes_in_first_wait };
  struct Case {
    const char* name;
    std::function<void(FakeSem6000::Model&)> plug;
    std::string pin;
    int attempts;
    bool gated;
    bool work_blocked;  // normal plug work not allowed from the start (stop sequence)
    During during;
    Sem6000Switch result;
    std::vector<std::string> mails;
    int connects;
    // A negative value turns the time check off, as in the wrong PIN case.
    double seconds;  // in attempts and waits
  };
  // The cases separate what ends the retries from what suppresses the mail. A wrong PIN ends them
  // after one connection, although five are allowed, and is mailed. A stop ends the wait at once,
  // 1 s into it. A gated call notices the closed gate when the full 5 s are over; a call that is
  // not gated makes both attempts under a closed gate but sends no mail.
  const std::vector<Case> cases = {
      {"three failures", ignoring, plug_pin, 3, false, false, During::nothing, {false, BLE_COMM_ERROR},
       {"Adapter einschalten"}, 3, 3 * attempt + 5 + 6},
      {"wrong PIN, five allowed", {}, wrong_pin, 5, false, false, During::nothing, {false, BLE_AUTH_FAILED},
       {"Adapter einschalten"}, 1, -1},
      {"stop in a wait", ignoring, plug_pin, 3, false, false, During::stop_in_first_wait, {false, BLE_CANCELLED}, {},
       1, attempt + 1},
      {"normal work blocked", ignoring, plug_pin, 2, false, true, During::nothing, {false, BLE_COMM_ERROR}, {}, 2,
       2 * attempt + 5},
      {"gate closes in a wait", ignoring, plug_pin, 3, true, false, During::gate_closes_in_first_wait,
       {false, BLE_CANCELLED}, {}, 1, attempt + 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must be able to send its mail, whatever the probe or the case before it has sent.
    outlast_mail_throttle();
    const std::string address = "C1:00:00:00:00:0" + std::to_string(++n);
    FakeSem6000& plug = add_plug(address, c.plug);
    const BleDeviceInfo r = record(address, c.pin);
    const std::size_t mails_before = mailed_actions().size();
    if (c.work_blocked) {
      ble_normal_operations_blocked.set();
    }
    start = now();
    std::unique_ptr<Background> event;
    if (c.during != During::nothing) {
      // The moment is absolute, 1 s after the first attempt should end, and the thread subtracts
      // the current time from it. The event therefore falls into the first wait of 5 s.
      event = in_background("event", [&, at = start + attempt + 1] {
        platform().clock.sleep(at - platform().clock.monotonic());
        (c.during == During::stop_in_first_wait ? ble_stop_event : ble_normal_operations_blocked).set();
      });
    }
    EXPECT_EQ(set_ble_onoff_sem6000(&r, "on", c.attempts, c.gated), c.result);
    if (c.seconds >= 0) {
      EXPECT_NEAR(now() - start, c.seconds, 1e-6);
    }
    if (event) {
      // The thread must be over before the events are cleared below, or a late set would reach the
      // next case.
      finish(*event);
    }
    EXPECT_EQ(actions_since(mails_before), c.mails);
    EXPECT_EQ(plug.records().connects, c.connects);
    EXPECT_FALSE(plug.model().relay);
    ble_stop_event.clear();
    ble_normal_operations_blocked.clear();
  }
  EXPECT_TRUE(logged_in("set_ble_onoff_sem6000", "schalte on fuer C1:00:00:00:00:01 (Versuch 3/3)"));
  EXPECT_TRUE(logged_in("set_ble_onoff_sem6000", "schalte on fuer C1:00:00:00:00:02 -> Authentifizierung "
                     "fehlgeschlagen, PIN falsch"));
  EXPECT_FALSE(logged_in("set_ble_onoff_sem6000", "schalte on fuer C1:00:00:00:00:02 (Versuch 2/5)"));
  EXPECT_FALSE(logged_in("set_ble_onoff_sem6000", "schalte on fuer C1:00:00:00:00:05 (Versuch 2/3)"));
}

// The stop closes the gate before its switch-off; a gated attempt that was queued behind another
// job and reaches the loop after that must not touch the plug.
TEST_F(PlugOperationsTest, GatedJobQueuedBehindTheGateSendsNothing) {
  FakeSem6000& plug = add_plug("C2:00:00:00:00:01");
  const BleDeviceInfo r = record(plug.address());
  // The other job holds the loop for 3 s, the caller queues at 0.5 s and the gate closes at 1 s.
  // The gate is therefore open when ble_device_on is called and closed when its job gets the loop.
  std::unique_ptr<Background> hog = hold_loop(3.0);
  Sem6000Switch result;
  std::unique_ptr<Background> caller = in_background("caller", [&] {
    platform().clock.sleep(0.5);
    result = ble_device_on(&r, 5, true);
  });
  sleep(1.0);
  // Proves that the job is already queued when the gate closes; otherwise the test would not reach
  // the case it is for.
  ASSERT_TRUE(logged_in("Ble Loop:on_off_verified C2:00:00:00:00:01", "warte auf Lock"));
  ble_normal_operations_blocked.set();
  finish(*caller);
  finish(*hog);
  EXPECT_EQ(result, (Sem6000Switch{false, BLE_CANCELLED}));
  // The job did get the loop, so the cancel was decided there. The zero attempts and the empty
  // frame list show that this came before any contact with the plug.
  EXPECT_TRUE(logged_in("Ble Loop:on_off_verified C2:00:00:00:00:01", "Lock erhalten"));
  EXPECT_EQ(plug.records().connect_attempts, 0);
  EXPECT_TRUE(plug.records().frames.empty());
  EXPECT_FALSE(plug.model().relay);
  EXPECT_TRUE(mailed_actions().empty());
}

TEST_F(PlugOperationsTest, ActionValues) {
  // Spaces at the ends and upper or lower case do not matter, and German and English words stand
  // beside 1, 0, true and false. An unknown word and the empty string give no action.
  const std::map<std::string, std::optional<std::string>> spellings = {
      {" ON ", "on"}, {"1", "on"},   {"true", "on"},  {"Ein", "on"},      {"AUS", "off"},
      {"0", "off"},   {"false", "off"}, {"off", "off"}, {"toggle", std::nullopt}, {"", std::nullopt}};
  for (const auto& [value, action] : spellings) {
    EXPECT_EQ(_normalize_ble_switch_action(value), action) << "'" << value << "'";
  }
  EXPECT_EQ(_normalize_ble_switch_action(std::nullopt), std::nullopt);

  FakeSem6000& plug = add_plug("C3:00:00:00:00:01");
  const BleDeviceInfo r = record(plug.address());
  for (const auto& [value, action] : spellings) {
    if (!action || value == "off") {
      continue;
    }
    SCOPED_TRACE(value);
    // The relay starts in the opposite position. For AUS it is on before the call and must be off
    // after it, so a call that did nothing would fail.
    plug.change([&, on = *action == "on"](FakeSem6000::Model& m) { m.relay = !on; });
    EXPECT_EQ(set_ble_onoff_sem6000(&r, value), (Sem6000Switch{true, BLE_OK}));
    EXPECT_EQ(plug.model().relay, *action == "on");
  }

  // A bad action: no radio traffic and no mail.
  const int attempts = plug.records().connect_attempts;
  EXPECT_EQ(set_ble_onoff_sem6000(&r, "toggle"), (Sem6000Switch{false, BLE_COMM_ERROR}));
  EXPECT_EQ(plug.records().connect_attempts, attempts);
  EXPECT_TRUE(logged_in("set_ble_onoff_sem6000", "ungueltige Aktion 'toggle' fuer C3:00:00:00:00:01; "
                     "Schaltvorgang abgebrochen"));
  EXPECT_TRUE(mailed_actions().empty());

  // An empty address is mailed; no record at all is not.
  const BleDeviceInfo blank = record("  ");
  // The two spaces are trimmed to nothing, so this record counts as having no address. Of the two
  // calls here it alone leaves a mail.
  EXPECT_EQ(ble_device_off(&blank), (Sem6000Switch{false, BLE_COMM_ERROR}));
  EXPECT_EQ(ble_device_off(nullptr), (Sem6000Switch{false, BLE_COMM_ERROR}));
  EXPECT_EQ(mailed_actions(), (std::vector<std::string>{"Adapter schalten (ungültige MAC)"}));
  EXPECT_EQ(row_of(html_of(mails().at(0)), "BLE MAC"), "(unbekannt)");
  EXPECT_TRUE(logged_in("set_ble_onoff_sem6000", "leere oder fehlende MAC-Adresse"));
}

TEST_F(PlugOperationsTest, EnergyReadsCountFailuresInARow) {
  FakeSem6000& good = add_plug("C4:00:00:00:00:01", [](FakeSem6000::Model& m) {
    m.relay = true;
    // 12500 mW are reported as 12, in whole watts with the half dropped.
    m.milliwatt = 12500;
  });
  FakeSem6000& bad = add_plug("C4:00:00:00:00:02", [](FakeSem6000::Model& m) { m.measurement_length = 9; });
  const BleDeviceInfo g = record(good.address());
  const BleDeviceInfo b = record(bad.address());

  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ble_energymeter(&b), (Sem6000Energy{0, false, BLE_COMM_ERROR}));
    EXPECT_EQ(ble_energymeter_error_count.load(), i);
  }
  EXPECT_TRUE(logged_in("ble_energymeter", "Abfrage Leistungsmessung C4:00:00:00:00:02 - FEHLER (code=30), "
                     "Fehlerzähler: 3"));
  // A retry within one poll is no new evidence: it neither counts nor starts a recovery.
  root.runner().clear_calls();
  EXPECT_EQ(ble_energymeter(&b, false), (Sem6000Energy{0, false, BLE_COMM_ERROR}));
  EXPECT_EQ(ble_energymeter_error_count.load(), 3);
  EXPECT_TRUE(root.runner().calls_of("bluetoothctl").empty());
  // The counter is shared by the plugs: a good read of this one clears the three failures of the
  // other.
  EXPECT_EQ(ble_energymeter(&g), (Sem6000Energy{12, true, BLE_OK}));
  EXPECT_EQ(ble_energymeter_error_count.load(), 0);
  EXPECT_TRUE(logged_in("ble_energymeter", "Abfrage Leistungsmessung C4:00:00:00:00:01 - erfolgreich"));
  EXPECT_TRUE(logged_in("_energymeter_async", "Status:"));

  // From the seventh failure on each one mails, the recovery at the eighth as well, but one plug's
  // failures reach the owner once an hour.
  struct Step {
    int count;
    bool wait_an_hour;
    // The whole queue at that point, not what the step has added.
    std::vector<std::string> mails;
  };
  const std::string adapter = "Leistungsmessung Adapter";
  // Counts up to 6 stay silent and 7 sends the first mail. The eighth failure and its recovery
  // fall into the same hour, so the queue stays at one; after the hour the ninth adds the second,
  // and the tenth is held back again.
  for (const Step& s : {Step{1, false, {}}, Step{6, false, {}}, Step{7, false, {adapter}}, Step{8, false, {adapter}},
                        Step{9, true, {adapter, adapter}}, Step{10, false, {adapter, adapter}}}) {
    SCOPED_TRACE(s.count);
    if (s.wait_an_hour) {
      sleep(ble_device_error_mail_interval_s);
    }
    // Polls until the count is reached; from 1 to 6 that is five reads. The loop ends because
    // these reads fail, while a good one would set the counter back to 0.
    while (ble_energymeter_error_count.load() < s.count) {
      ble_energymeter(&b);
    }
    EXPECT_EQ(mailed_actions(), s.mails);
  }

  // A read that waits behind a long job times out in the call: it neither counts nor mails.
  std::unique_ptr<Background> hog = hold_loop(30.0);
  // Lets the other job take the loop first. It holds it for 30 s, well beyond the read's own
  // limit, which ends at 0.5 + 22 = 22.5 s.
  sleep(0.5);
  const double start = now();
  EXPECT_EQ(ble_energymeter(&g), (Sem6000Energy{0, false, BLE_COMM_ERROR}));
  EXPECT_NEAR(now() - start, 22.0, 1e-6);
  EXPECT_EQ(ble_energymeter_error_count.load(), 10);
  EXPECT_TRUE(logged_in("ble_energymeter", "Timeout Leistungsmessung C4:00:00:00:00:01"));
  EXPECT_FALSE(logged("Leistungsmessung C4:00:00:00:00:01 - FEHLER"));
  finish(*hog);
  EXPECT_EQ(mailed_actions().size(), 2u);

  // The stop: nothing is read.
  ble_stop_event.set();
  EXPECT_EQ(ble_energymeter(&g), (Sem6000Energy{0, false, BLE_CANCELLED}));
  // Without a record the result is a communication error even while the stop is set, not a cancel.
  EXPECT_EQ(ble_energymeter(nullptr), (Sem6000Energy{0, false, BLE_COMM_ERROR}));
}

TEST_F(PlugOperationsTest, PinChange) {
  const std::string progress = "/var/www/html/damvex_realtime_refresh_checkdevice.php";
  struct Case {
    const char* name;
    std::function<void(FakeSem6000::Model&)> plug;
    std::string record_pin;
    int result;
    std::string pin_after;   // the record's
    std::string plug_after;  // the plug's
  };
  // A change is first tried under the record's PIN; if that fails, the plug is reset and the
  // change repeated under the factory PIN. The record takes the new PIN only after a successful
  // check. In the third case the plug has acknowledged the change but its read fails, so the plug
  // holds new_pin and the record still plug_pin. In the last two the reset took effect but the
  // change did not, which leaves the plug with the factory PIN.
  const std::vector<Case> cases = {
      {"first change verifies", {}, plug_pin, BLE_OK, new_pin, new_pin},
      {"from the factory PIN after a reset", {}, wrong_pin, BLE_OK, new_pin, new_pin},
      {"second change acknowledged, its read fails",
       [](FakeSem6000::Model& m) { m.measurement_length = 15; }, plug_pin, BLE_COMM_ERROR, plug_pin, new_pin},
      {"refused under either PIN", [](FakeSem6000::Model& m) { m.refuses_pin_change = true; }, plug_pin,
       BLE_AUTH_FAILED, plug_pin, SEM6000_FACTORY_PIN()},
      // Its answers never count: the authentication has none either.
      {"answers with a wrong checksum", [](FakeSem6000::Model& m) { m.bad_checksum = true; }, plug_pin,
       BLE_COMM_ERROR, plug_pin, SEM6000_FACTORY_PIN()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSem6000& plug = add_plug("C5:00:00:00:00:0" + std::to_string(++n), c.plug);
    BleDeviceInfo r = record(plug.address(), c.record_pin);
    EXPECT_EQ(ble_device_change_pin(&r, new_pin), c.result);
    EXPECT_EQ(r.pin, c.pin_after);
    EXPECT_EQ(plug.model().pin, c.plug_after);
    // The text turns to OK on success; a failed change leaves the one written at its start.
    EXPECT_EQ(root.read(progress), c.result == BLE_OK ? "OK" : "setze PIN für " + plug.address());
    expect_closed(plug);
  }
  // The reset job ran for the plug whose record held a wrong PIN and not for the one whose first
  // change succeeded.
  EXPECT_TRUE(logged_in("Ble Loop:force_reset_pin C5:00:00:00:00:02", "Lock erhalten"));
  EXPECT_FALSE(logged_in("Ble Loop:force_reset_pin C5:00:00:00:00:01", "Lock erhalten"));
  EXPECT_EQ(ble_device_change_pin(nullptr, new_pin), BLE_COMM_ERROR);
  EXPECT_TRUE(logged_in("ble_device_change_pin", "parse exception kein Device-Objekt"));
}

// The progress file is PHP: an address from a record reaches it only as text.
TEST_F(PlugOperationsTest, ThePinProgressShowsAnAddressOnlyAsText) {
  const std::string progress = root.path("/var/www/html/damvex_realtime_refresh_checkdevice.php");
  root.fs().record_renames_to(progress);
  BleDeviceInfo r = record("<?php echo 6*7; ?>");
  // No plug has this address, so both calls fail; what matters is the text they write on the way.
  EXPECT_NE(ble_device_force_reset_pin(&r), BLE_OK);
  EXPECT_NE(ble_device_change_pin(&r, new_pin), BLE_OK);
  const std::vector<std::string> texts = root.fs().renamed_onto(progress);
  ASSERT_FALSE(texts.empty());
  for (const std::string& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr("<"))) << text;
  }
  // The address is upper-cased like a MAC before it is escaped: PHP ECHO is in capitals but the
  // entities are in lower case. The other order would change the entities too.
  EXPECT_EQ(texts.front(), "setze PIN für &lt;?PHP ECHO 6*7; ?&gt;");
}

// The installation's factory PIN is the one the fallback authenticates with.
TEST_F(PlugOperationsTest, PinChangeFallsBackToTheInstallationsFactoryPin) {
  root.write("/etc/damvex/installation.json", R"({"sem6000_factory_pin": "2593"})");
  ASSERT_EQ(SEM6000_FACTORY_PIN(), "2593");
  // A reset puts the plug back to its own factory PIN, so it needs the same value as the
  // installation; otherwise the authentication after the reset would fail. The wrong PIN in the
  // record forces the way through that reset.
  FakeSem6000& plug = add_plug("C6:00:00:00:00:01", [](FakeSem6000::Model& m) { m.factory_pin = "2593"; });
  BleDeviceInfo r = record(plug.address(), wrong_pin);
  EXPECT_EQ(ble_device_change_pin(&r, new_pin), BLE_OK);
  EXPECT_EQ(r.pin, new_pin);
  EXPECT_EQ(plug.model().pin, new_pin);
}

TEST_F(PlugOperationsTest, StatusReadGivesAnErrorForEveryFailure) {
  // The three flags stand for on, off and error. A failed read sets neither on nor off, so it
  // cannot be mistaken for a plug that is switched off.
  const Sem6000Status failed{false, false, true};
  FakeSem6000& on = add_plug("C7:00:00:00:00:01", [](FakeSem6000::Model& m) { m.relay = true; });
  FakeSem6000& off = add_plug("C7:00:00:00:00:02");
  // A record without a PIN is read with the factory PIN, so the plug is given that one below.
  const BleDeviceInfo on_r = record(on.address(), "");
  on.change([](FakeSem6000::Model& m) { m.pin = SEM6000_FACTORY_PIN(); });
  EXPECT_EQ(ble_device_status(&on_r), (Sem6000Status{true, false, false}));
  const BleDeviceInfo off_r = record(" c7:00:00:00:00:02 ");
  EXPECT_EQ(ble_device_status(&off_r), (Sem6000Status{false, true, false}));
  EXPECT_TRUE(check_sem6000(&off_r));
  EXPECT_TRUE(check_sem6000(&on_r));
  const BleDeviceInfo wrong = record(off.address(), wrong_pin);
  EXPECT_EQ(ble_device_status(&wrong), failed);
  EXPECT_FALSE(check_sem6000(&wrong));

  // A cancel.
  std::unique_ptr<Background> canceller = in_background("canceller", [] {
    // At 0.2 s the read is under way, so cancel_current has a job to cancel.
    platform().clock.sleep(0.2);
    ble_loop.get()->cancel_current();
  });
  EXPECT_EQ(ble_device_status(&off_r), failed);
  finish(*canceller);
  EXPECT_TRUE(logged_in("ble_device_status", "CANCELLED für C7:00:00:00:00:02 (stop/shutdown)"));

  // A time-out: the plug does not answer the read.
  off.change([](FakeSem6000::Model& m) { m.measure = FakeSem6000::Measure::silent; });
  EXPECT_EQ(ble_device_status(&off_r, 3.0), failed);
  EXPECT_TRUE(logged_in("ble_device_status", "Timeout für C7:00:00:00:00:02"));
  off.change([](FakeSem6000::Model& m) { m.measure = FakeSem6000::Measure::normal; });

  // An error while another job holds the loop: a loop that was stopped while its job runs on.
  const double hog_began = now();
  std::unique_ptr<Background> hog = in_background("hog", [] {
    try {
      // This job sleeps on the clock and does not look at its context, so it runs on to 3 s while
      // stop gives up after 0.5 s and returns false. The stopped loop can end run_ble with
      // OperationCancelled, which is caught here so that it does not leave the thread.
      ble_loop.get()->run_ble([](BleContext&) { platform().clock.sleep(3.0); }, 10.0, "hog");
    } catch (const OperationCancelled&) {
    }
  });
  sleep(0.5);
  EXPECT_FALSE(ble_loop.get()->stop(0.5));
  EXPECT_EQ(ble_device_status(&off_r), failed);
  EXPECT_TRUE(logged_in("ble_device_status", "exception std::runtime_error: BleLoop stopped"));
  // The expected holding time is calculated from the event clock: about 1 s, made of the 0.5 s
  // sleep and the 0.5 s given to stop.
  EXPECT_TRUE(logged_in("ble_device_status", "bei exception hält 'hog' den Lock seit " +
                     fixed_decimals(now() - hog_began, 1) + "s"));
  finish(*hog);

  // No loop, no record, an empty address.
  const std::shared_ptr<BleLoop> loop = ble_loop.get();
  // The local pointer above keeps the loop alive while the slot is empty, so that it can be put
  // back afterwards.
  ble_loop.set(nullptr);
  EXPECT_EQ(ble_device_status(&off_r), failed);
  EXPECT_FALSE(check_sem6000(&off_r));
  ble_loop.set(loop);
  EXPECT_EQ(ble_device_status(nullptr), failed);
  const BleDeviceInfo blank = record("");
  EXPECT_FALSE(check_sem6000(&blank));
  EXPECT_TRUE(logged_in("check_sem6000", "leere oder ungültige MAC-Adresse im Device-Objekt"));
}

TEST_F(PlugOperationsTest, PinResetWaitsAndWritesTheFrame) {
  FakeSem6000& plug = add_plug("C8:00:00:00:00:01");
  const BleDeviceInfo r = record(plug.address());
  const double start = now();
  EXPECT_EQ(ble_device_force_reset_pin(&r), BLE_OK);
  EXPECT_GE(now() - start, 2.0);
  EXPECT_EQ(plug.model().pin, SEM6000_FACTORY_PIN());
  // The reset changes the plug alone. The record still holds its old PIN, so a caller that goes on
  // with the plug has to use the factory PIN.
  EXPECT_EQ(r.pin, plug_pin);
  EXPECT_EQ(root.read("/var/www/html/damvex_realtime_refresh_checkdevice.php"), "setze PIN für C8:00:00:00:00:01");

  EXPECT_EQ(ble_device_force_reset_pin(nullptr), BLE_COMM_ERROR);
  const BleDeviceInfo blank = record("");
  EXPECT_EQ(ble_device_force_reset_pin(&blank), BLE_COMM_ERROR);
  EXPECT_TRUE(logged_in("ble_device_force_reset_pin", "keine MAC im Device-Objekt"));

  // The stop during the wait before the reset.
  std::unique_ptr<Background> stopper = in_background("stopper", [] {
    platform().clock.sleep(1.0);
    ble_stop_event.set();
  });
  const int frames = static_cast<int>(plug.records().frames.size());
  // The stop comes 1 s into a wait of 2 s, so the call must return before it sends a frame; the
  // count taken just before has to stay the same.
  EXPECT_EQ(ble_device_force_reset_pin(&r), BLE_CANCELLED);
  finish(*stopper);
  EXPECT_EQ(static_cast<int>(plug.records().frames.size()), frames);
}

TEST_F(PlugOperationsTest, ScansFilterAndDistance) {
  struct FilterCase {
    std::string name;
    std::string address;
    bool plug;
  };
  // A name that contains voltcraft in upper or lower case is enough. Otherwise the address
  // decides, even with a leading space and in lower case: one that begins with B3:00:00:00 passes,
  // B3:00:00:01 does not.
  const std::vector<FilterCase> filter_cases = {
      {"VOLTCRAFT SEM6000", "11:22:33:44:55:66", true},
      {"", " b3:00:00:00:1a:2b", true},
      {"(unknown)", "B3:00:00:01:1A:2B", false},
      {"my vOlTcRaFt", "AA:BB:CC:DD:EE:FF", true},
      {"Thermometer", "AA:BB:CC:DD:EE:00", false},
  };
  std::vector<BleDeviceInfo> scanned;
  std::vector<BleDeviceInfo> expected;
  for (const FilterCase& c : filter_cases) {
    BleDeviceInfo d;
    d.name = c.name;
    d.address = c.address;
    scanned.push_back(d);
    if (c.plug) {
      // The record is copied unchanged, so the filter must return names and addresses as scanned,
      // the leading space included, and in the same order.
      expected.push_back(d);
    }
  }
  EXPECT_EQ(filter_sem6000_devices(scanned), expected);

  // The values agree with 10 ^ ((-59 - rssi) / 25), rounded to one decimal. For -84 the exponent
  // is 25 / 25 = 1, which gives 10.0 m; for -70 it is 11 / 25 = 0.44, which gives about 2.75 and
  // so 2.8 m.
  const std::vector<std::pair<std::optional<double>, std::optional<double>>> distances = {
      {-59.0, 1.0}, {-70.0, 2.8}, {-84.0, 10.0}, {-100.0, 43.7}, {std::nullopt, std::nullopt}};
  for (const auto& [rssi, metres] : distances) {
    EXPECT_EQ(estimate_distance_from_rssi(rssi), metres);
  }
  EXPECT_EQ(estimate_distance_from_rssi(-70.0, -59.0, 0.0), std::nullopt);

  // A scan: the plugs with their distance; a name from the air cannot break a log line.
  root.ble().add_plug("A9:00:00:00:00:01", "Voltcraft\nSEM");
  // A plug without a name is recognised by its address alone and appears as (unknown) in the log.
  root.ble().add_plug("B3:00:00:00:00:02", std::nullopt).change([](FakeSem6000::Model& m) {
    m.local_name = std::nullopt;
    m.rssi = -84;
  });
  root.ble().add_plug("C9:00:00:00:00:03", "Waage").change([](FakeSem6000::Model& m) { m.local_name = "Waage"; });
  const std::vector<BleDeviceInfo> plugs = ble_devicescan(3.0);
  // The device named Waage fits neither the name nor the address rule and is missing here, but the
  // log of everything scanned, checked below, still has it.
  ASSERT_EQ(plugs.size(), 2u);
  EXPECT_EQ(plugs[0].address, "A9:00:00:00:00:01");
  EXPECT_EQ(plugs[0].distance_m, 1.1);
  EXPECT_EQ(plugs[1].address, "B3:00:00:00:00:02");
  EXPECT_EQ(plugs[1].distance_m, 10.0);
  EXPECT_EQ(plugs[1].pin, SEM6000_FACTORY_PIN());
  EXPECT_TRUE(logged_in("ble_devicescan", "gefundene SEM6000 Devices [(A9:00:00:00:00:01, Voltcraft SEM, -60, 1.1), "
                     "(B3:00:00:00:00:02, (unknown), -84, 10.0)]"));
  EXPECT_THAT(verbose(), HasSubstr("(C9:00:00:00:00:03, Waage, -60)]"));

  // The RSSI map: the scan ends once every listed plug was heard; one without RSSI is left out.
  root.ble().plug("C9:00:00:00:00:03")->change([](FakeSem6000::Model& m) { m.rssi = std::nullopt; });
  const double start = now();
  // Addresses are trimmed and upper-cased before the search and in the keys of the result, and the
  // empty entry is ignored.
  EXPECT_EQ(ble_scan_rssi_for_macs({" a9:00:00:00:00:01", "B3:00:00:00:00:02", "C9:00:00:00:00:03", ""}),
            (std::map<std::string, int>{{"A9:00:00:00:00:01", -60}, {"B3:00:00:00:00:02", -84}}));
  // The device without RSSI counts as heard although it is not in the map; otherwise the scan
  // could not end this early.
  EXPECT_LT(now() - start, 1.0);
  EXPECT_TRUE(ble_scan_rssi_for_macs({" "}).empty());
  ble_stop_event.set();
  // After the stop both scans come back empty, although the plugs are still in the world.
  EXPECT_TRUE(ble_scan_rssi_for_macs({"A9:00:00:00:00:01"}).empty());
  EXPECT_TRUE(ble_devicescan_client().empty());
}

TEST_F(PlugOperationsTest, ErrorMail) {
  BleDeviceInfo r = record(" c9:<b>:00 ");
  // The action is passed as HTML and appears in the mail as it is, while the address from the
  // record is trimmed, upper-cased and escaped, so its angle brackets arrive as entities.
  ble_device_error_mail("high", "Statuspr&uuml;fung", &r);
  ble_device_error_mail("high", "Leistungsmessung", nullptr);
  const std::vector<testing::MimeMessage> queued = mails();
  // The two mails were sent without a pause between them, and both must be in the queue.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(testing::decode_encoded_words(queued[0].header("Subject")), "Fehler Bluetooth Kommunikation");
  const std::string html = html_of(queued[0]);
  EXPECT_THAT(html, HasSubstr("<b>St&ouml;rung bei der Kommunikation mit SEM-6000 Energiekosten-Messger&auml;t</b>"
                              "<br><br>\n<table border=\"0\" cellspacing=\"1\" cellpadding=\"1\">\n"
                              "<tr><td>Ger&auml;t:</td><td align=\"right\">Keller</td></tr>\n"
                              "<tr><td>Standort:</td><td align=\"right\">Haus</td></tr>\n"
                              "<tr><td>Aktion:</td><td align=\"right\">Statuspr&uuml;fung</td></tr>\n"
                              "<tr><td>BLE MAC:</td><td align=\"right\">C9:&lt;B&gt;:00</td></tr>\n"));
  EXPECT_THAT(html, HasSubstr("192.168.1.20"));
  EXPECT_EQ(row_of(html_of(queued[1]), "BLE MAC"), "(unbekannt)");
}

}  // namespace
}  // namespace damvex
