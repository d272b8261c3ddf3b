/*
 * Drives the dew-point alarm, the moisture-entry mode, the on-period extremes and the room-climate
 * alarm one minute at a time and checks what each step leaves behind. A test publishes a clock
 * minute, writes readings into the per-minute arrays at that minute, calls the step function and
 * then reads the global flags, the switching table, the settings, the log and the queued mails.
 * The clock has to be published before the readings, because the readings are stored under the
 * current minute. Flags, counters and arrays are globals that carry over from one step to the
 * next, so tests that loop over cases reset them at the top of each pass. Mail spacing carries
 * over too, and is cleared wherever a case must be able to send.
 */
#include "controller/climate/climate_alarms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "controller/climate/daily_adjustment.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/linux/linux_http_client.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_switching.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/local_http_server.hpp"
#include "support/mime_reader.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A mean humidity at which the dew point at `t` is exactly `tp` (dew points have two decimals).
double humidity_for_dew_point(double t, double tp) {
  // Counts in whole hundredths from 50.00 to 100.00, so no rounding error builds up over the
  // steps. The exact comparison below relies on the two-decimal dew point, and the lowest matching
  // humidity is returned.
  for (int i = 5000; i <= 10000; ++i) {
    const double h = i / 100.0;
    if (calc_DewPoint(t, h) == tp) {
      return h;
    }
  }
  // A non-fatal failure, because the fatal gtest macros cannot be used in a function that returns
  // a value. The test then goes on with 0.0 but is already marked as failed.
  ADD_FAILURE() << "no humidity gives the dew point " << tp << " at " << t;
  return 0.0;
}

// Defaults: MAX 55, MIN 35, A 120, HYST 4, S 240, N 10, W 175.
class ClimateAlarms : public testing::LifecycleTest {
 protected:
  ClimateAlarms() {
    mail_device();
    // A device that has saved its settings before: a save then mails what it changed.
    write_json_config("nomail");
    // The helpers below index by the published minute, so a clock must exist before any test body
    // runs; 10:00 is minute 600.
    at(10, 0);
  }
  // Detaches the HTTP client that a derived fixture lends to the fake by address. That client is a
  // member of the derived class and is gone by the time this destructor runs, so the fake must not
  // keep the pointer for the rest of the teardown.
  ~ClimateAlarms() override { root.fake().use_http_client(nullptr); }

  // Reads the published clock, not the fake system clock. The two are moved separately: at() sets
  // this one, root.clock().advance() the other.
  static int now() { return clock_values().lt_zeitinminuten; }

  // Publishes the clock at hh:mm of 15 January 2025 (standard time unless `dst`).
  static void at(int hh, int mm, int dst = 0) {
    ClockValues clock;
    clock.lt_jahr = 2025;
    clock.lt_monat = 1;
    clock.lt_tag = 15;
    clock.lt_stunde = hh;
    clock.lt_minute = mm;
    // Must agree with hour and minute, since the per-minute arrays and the switching table are
    // indexed by it: 10:17 gives 617. The date is the same on every call, so going back to an
    // earlier time stays within the same day.
    clock.lt_zeitinminuten = hh * 60 + mm;
    clock.lt_tag_id = {2025, 15};
    clock.lt_dst = dst;
    publish_clock_values(clock);
  }
  static void at_minute(int minute) { at(minute / 60, minute % 60); }

  // The room at the current minute: temperature, mean humidity (also the raw one) and water content.
  static void room(double t, double h, double wc = 10.0) {
    // Writes the means directly next to the raw values, so a single call is enough and no
    // averaging over earlier minutes has to be fed first.
    minute_at(dhtSensorTemperatur, now()) = t;
    minute_at(dhtSensorLuftfeuchtigkeit, now()) = h;
    minute_at(mittelwert_luftfeuchtigkeit, now()) = h;
    minute_at(mittelwert_wassergehalt, now()) = wc;
  }

  // A minute of the dew-point alarm: a minute of time, the room, the step.
  void dew_minute(int hh, int mm, double t, double h) {
    // The fake clock moves 60 seconds per call whatever hh:mm says. A jump from 10:18 to 11:00 is
    // therefore still one minute for anything timed by it. Publishing the minute comes before
    // room(), which stores under now().
    root.clock().advance(60);
    at(hh, mm);
    room(t, h);
    dew_point_step();
  }

  // Checks the half-open range from `from` up to but not including `to`, so 617 to 870 covers 253
  // minutes and neighbouring ranges can share a bound.
  static bool table_is(int from, int to, int value) {
    for (int m = from; m < to; ++m) {
      if (schalttabelle_inminuten[static_cast<std::size_t>(m)] != value) {
        return false;
      }
    }
    return true;
  }

  std::vector<std::string> queue() { return root.queued_mails(); }
  testing::MimeMessage mail(const std::string& name) { return testing::parse_mime(root.read("/var/www/html/" + name)); }
  // Takes the last name in the queue as the newest mail. With an empty queue it returns an empty
  // string, so the calling expectation fails with a message instead of the test reading past the
  // list.
  std::string newest_body() {
    const std::vector<std::string> names = queue();
    return names.empty() ? std::string() : mail(names.back()).parts.at(0).content;
  }
  std::string newest_subject() {
    const std::vector<std::string> names = queue();
    return names.empty() ? std::string() : mail(names.back()).header("Subject");
  }
  // Reads the value back from the saved configuration file, where it is held as a string. Checking
  // it beside settings() shows that a change was written to disk and not only made in memory.
  std::string saved_wert(int nummer) {
    return parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"][config_key(nummer)]["Wert"]
        .get<std::string>();
  }
  // Gives the expected order list for both variants of a test: one order with dew-point plugs,
  // none without.
  static std::vector<BleCommandItem> orders_if(bool plugs, const BleCommandItem& item) {
    return plugs ? std::vector<BleCommandItem>{item} : std::vector<BleCommandItem>{};
  }
  // Turns the device into a room monitor: a dehumidifier power of 0 watts means it has none of its
  // own, and the hostname names the neighbour to ask. The name may be empty.
  static void room_monitor(const std::string& neighbour) {
    change_settings([&](Settings& s) {
      s.leistungsaufnahme_entfeuchter_watt = 0;
      s.remote_luftentfeuchter_hostname = neighbour;
    });
  }
};

// ---- dew-point alarm

TEST_F(ClimateAlarms, AlarmStartsWhenTheDewPointReachesTheTemperatureLessTheHysteresis) {
  // With 20.0 degrees and a hysteresis of 4 the alarm threshold is 20.0 - 4 = 16.0. The first
  // value hits it exactly, the second stays one hundredth below, which the display rounds to 0.0
  // degrees left.
  const double h_16 = humidity_for_dew_point(20.0, 16.0);
  const double h_1599 = humidity_for_dew_point(20.0, 15.99);
  dew_minute(10, 1, 20.0, h_1599);
  EXPECT_FALSE(taupunkt_alarm.load());
  EXPECT_EQ(taupunkt_html, "aus");
  EXPECT_EQ(minute_at(taupunkt_text, now()), "15.99° (0.0° bis Taupunktalarm)");
  dew_minute(10, 2, 20.0, h_16);
  EXPECT_TRUE(taupunkt_alarm.load());
  EXPECT_EQ(taupunkt_html, "<B>EIN</B>");
  EXPECT_DOUBLE_EQ(minute_at(taupunkt, now()), 16.0);
}

TEST_F(ClimateAlarms, RunOnReachesTheFirstHalfHourAfterTheLastAlarmMinutePlusS) {
  // Starts from an empty table, so that every 1 found later was put there by the alarm. 10:17 is
  // minute 617; 617 + 240 = 857, and the next half hour is 870, or 14:30.
  schalttabelle_inminuten.fill(0);
  dew_minute(10, 17, 20.0, 90.0);
  EXPECT_TRUE(table_is(617, 870, 1));
  EXPECT_TRUE(table_is(870, minutes_per_day, 0));
  // 253 minutes, this minute already counted.
  EXPECT_EQ(sonderschaltung_taupunkt_gesamt, 252);
  // Still in alarm at 14:10, minute 850, so the run-on is measured again from here: 850 + 240 =
  // 1090, rounded up to 1110. That leaves 260 minutes, and 259 once this one is counted.
  dew_minute(14, 10, 20.0, 90.0);
  EXPECT_TRUE(table_is(850, 1110, 1));
  EXPECT_TRUE(table_is(1110, minutes_per_day, 0));
  EXPECT_EQ(sonderschaltung_taupunkt_gesamt, 259);
}

TEST_F(ClimateAlarms, FirstAlarmMinuteEndsThePausesLowersTheLimitsAndSwitchesTheDewPointPlugs) {
  // Both passes share one fixture, and the first leaves the limits at 50 and 30 and the
  // configuration block set. The assignments below therefore rebuild the full starting state,
  // including both pauses with their LED states, before each alarm.
  for (const bool plugs : {false, true}) {
    SCOPED_TRACE(plugs ? "with dew-point plugs" : "without");
    ble_sensor_tp_detect = plugs;
    taupunkt_alarm = false;
    blockierung_automatische_konfigurationsanpassung = false;
    change_settings([](Settings& s) {
      s.maximale_luftfeuchtigkeit = 55;
      s.minimale_luftfeuchtigkeit = 35;
    });
    plomvar_zwangspause_inminuten = 40;
    led_status_set(LED_STATUS_PLOMVAR);
    sonderschaltung_entfeuchtet_gesamt = 50;
    lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = 700;
    pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
    led_status_set(LED_STATUS_FORCED_PAUSE);
    // Counted after the setup, so only mails caused by the alarm minute itself are compared.
    const std::size_t before = queue().size();

    dew_minute(10, 17, 20.0, 90.0);

    EXPECT_TRUE(led_status_has(LED_STATUS_SOS));
    EXPECT_FALSE(led_status_has(LED_STATUS_PLOMVAR));
    EXPECT_FALSE(led_status_has(LED_STATUS_FORCED_PAUSE));
    EXPECT_EQ(plomvar_zwangspause_inminuten, 0);
    EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 0);
    EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, -1);
    EXPECT_EQ(pausenursache, PAUSENURSACHE_KEINE);
    // The check at the end of the alarm expects the off order alone, so the on order read here
    // must not turn up there again.
    EXPECT_EQ(queued_plug_orders(), orders_if(plugs, {"TP", "on", "Taupunktalarm gesetzt"}));
    EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, 50);
    EXPECT_EQ(settings()->minimale_luftfeuchtigkeit, 30);
    // Setting 14 is the maximum and 16 the minimum humidity; both dropped by 5 points, from 55 to
    // 50 and from 35 to 30.
    EXPECT_EQ(saved_wert(14), "50");
    EXPECT_EQ(saved_wert(16), "30");
    EXPECT_TRUE(blockierung_automatische_konfigurationsanpassung.load());
    // The change mail, then the alarm mail, which the spacing does not hold back.
    const std::vector<std::string> mails = queue();
    // Fatal on purpose: the next line indexes mails[before], which exists only if mails were
    // added.
    ASSERT_EQ(mails.size(), before + 2);
    EXPECT_THAT(mail(mails[before]).parts.at(0).content, HasSubstr("Schimmelgefahr: Taupunktalarm"));
    EXPECT_EQ(newest_subject(), "Taupunktalarm");
    const std::string body = newest_body();
    EXPECT_THAT(body, HasSubstr("<b>ALARM: noch 253 Minuten EIN</b><br><br>"));
    EXPECT_THAT(body, HasSubstr(_row("Messwert Temperatur", "20.0&deg; C", cr)));
    EXPECT_THAT(body, HasSubstr(_row("Messwert Luftfeuchtigkeit", "90.0%", cr)));
    EXPECT_THAT(body, HasSubstr(_row("F&uuml;llstand Wassertank", "42 %", cr)));
    EXPECT_TRUE(logged("[Taupunktalarm]: aktiv"));

    // The condition ends: the plugs go off and SOS ends; the run-on counts down to its end.
    dew_minute(10, 18, 20.0, 50.0);
    EXPECT_FALSE(taupunkt_alarm.load());
    EXPECT_FALSE(led_status_has(LED_STATUS_SOS));
    EXPECT_EQ(queued_plug_orders(), orders_if(plugs, {"TP", "off", "Taupunktalarm beendet"}));
    EXPECT_EQ(taupunkt_html, "<b>Restlaufzeit ALARM: noch 252 Minuten EIN</b>");
    EXPECT_EQ(sonderschaltung_taupunkt_gesamt, 251);
    // Ends after the minute that brings the counter to 0. It stands at 251 after minute 618 and
    // loses one per step, so minute 618 + 251 = 869 is the last, the final minute before the
    // table's end at 870.
    for (int m = 619; sonderschaltung_taupunkt_gesamt > 0; ++m) {
      dew_minute(m / 60, m % 60, 20.0, 50.0);
    }
    EXPECT_EQ(now(), 869);
    EXPECT_TRUE(logged("[Taupunktalarm]: Restlaufzeit beendet"));
    // The economy evaluation starts afresh with the run-on's end.
    EXPECT_TRUE(logged("[Plomvar]: Zustand initialisiert ab Startminute 869"));
    dew_minute(14, 30, 20.0, 50.0);
    EXPECT_EQ(taupunkt_html, "aus");
    EXPECT_EQ(sonderschaltung_taupunkt_gesamt, 0);
  }
}

TEST_F(ClimateAlarms, ASecondAlarmOfTheDayChangesNoLimit) {
  // The first alarm lowers the limits and sets the configuration block. The block outlives the
  // alarm, which is over a minute later, and keeps the second one from lowering again.
  dew_minute(10, 17, 20.0, 90.0);
  dew_minute(10, 18, 20.0, 50.0);
  ASSERT_EQ(settings()->maximale_luftfeuchtigkeit, 50);
  const std::size_t before = queue().size();
  // Clears the spacing left by the first alarm's mail. Since no limit is lowered this time, the
  // alarm does not reset the spacing itself, and its mail would be held back.
  unset_letzte_mail_gesendet();
  dew_minute(11, 0, 20.0, 90.0);
  EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, 50);
  EXPECT_EQ(settings()->minimale_luftfeuchtigkeit, 30);
  // Only the alarm mail, no change mail.
  ASSERT_EQ(queue().size(), before + 1);
  EXPECT_EQ(newest_subject(), "Taupunktalarm");
}

// A blocked alarm still sets the configuration block but leaves the limits alone. It also leaves
// the mail spacing in force, so neither a change mail nor an alarm mail goes out, against two
// mails in the case without a blocker.
TEST_F(ClimateAlarms, EachBlockerKeepsTheLimitsAndTheMailSpacing) {
  struct Case {
    const char* name;
    std::function<void(bool)> blocker;
    bool lowered;
  };
  const Case cases[] = {
      {"none", [](bool) {}, true},
      {"economy block", [](bool on) { plomvar_blockierung_grenzwertreduzierung = on; }, false},
      {"minimum dew-point pause", [](bool on) { abschaltung_minimaler_taupunkt = on; }, false},
      {"moisture entry", [](bool on) { erkennung_feuchtigkeitseintrag = on; }, false},
  };
  int minute = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the next step the first minute of a new alarm, with nothing left over from the
    // previous case that could keep the limits where they are.
    taupunkt_alarm = false;
    blockierung_automatische_konfigurationsanpassung = false;
    change_settings([](Settings& s) {
      s.maximale_luftfeuchtigkeit = 55;
      s.minimale_luftfeuchtigkeit = 35;
    });
    c.blocker(true);
    // Each case is an alarm of its own.
    std::remove(dateiname_taupunktalarm_absenkung().c_str());
    // A mail a minute ago: the spacing holds back the next one unless the alarm resets it.
    unset_letzte_mail_gesendet();
    sendmail("normal", "vorher", "<p>vorher</p>");
    const std::size_t before = queue().size();
    root.clock().advance(60);
    at_minute(++minute);
    room(20.0, 90.0);
    dew_point_step();
    EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, c.lowered ? 50 : 55);
    EXPECT_EQ(settings()->minimale_luftfeuchtigkeit, c.lowered ? 30 : 35);
    EXPECT_EQ(queue().size(), before + (c.lowered ? 2 : 0));
    EXPECT_TRUE(blockierung_automatische_konfigurationsanpassung.load());
    // The blockers are globals and would otherwise stay on for the following cases.
    c.blocker(false);
  }
}

// ---- remote request

class RemoteRequest : public ClimateAlarms {
 protected:
  // Connects a real client to the fake platform, so requests travel over a local socket and both
  // connection and timeout behaviour are exercised.
  RemoteRequest() { root.fake().use_http_client(&http); }
  LinuxHttpClient http;
};

TEST_F(RemoteRequest, ARoomMonitorAsksItsNeighbourOncePerEpisode) {
  testing::LocalHttpServer server([](const testing::HttpExchange&) { return testing::HttpReply{.status = 404}; });
  // The request path is appended to the configured name as it stands, so the trailing slash
  // belongs to the setting; the server then sees exactly one slash before the script name.
  room_monitor(server.url() + "/");
  dew_minute(10, 17, 20.0, 90.0);
  ASSERT_EQ(server.requests().size(), 1u) << verbose();
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/damvex_remote.php");
  // Any answer counts as delivered.
  EXPECT_TRUE(logged("der Luftentfeuchter " + server.url() + "/ wird eingeschaltet"));
  // Further alarm minutes of the same episode send no new request. They do move the run-on: the
  // last one is 619, and 619 + 240 = 859 still rounds up to 870.
  dew_minute(10, 18, 20.0, 90.0);
  dew_minute(10, 19, 20.0, 90.0);
  EXPECT_EQ(server.requests().size(), 1u);
  // A room monitor lowers no limits, but its run-on switches the table on.
  EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, 55);
  EXPECT_TRUE(table_is(619, 870, 1));
  EXPECT_THAT(newest_body(), Not(HasSubstr("F&uuml;llstand Wassertank")));

  // One minute without the condition closes the episode, so the alarm at 10:21 counts as a new one
  // and asks again.
  dew_minute(10, 20, 20.0, 50.0);
  dew_minute(10, 21, 20.0, 90.0);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RemoteRequest, AnUnreachableNeighbourIsASoftFailureAndTheAlarmGoesOn) {
  {
    // Nothing is expected to listen on port 1, so the attempt ends while connecting, and the log
    // line names that stage. The alarm and its mail must not depend on the neighbour.
    room_monitor("http://127.0.0.1:1/");
    dew_minute(10, 17, 20.0, 90.0);
    EXPECT_TRUE(logged("Remote nicht erreichbar (soft): http://127.0.0.1:1/damvex_remote.php | connect: "));
    EXPECT_TRUE(taupunkt_alarm.load());
    EXPECT_EQ(newest_subject(), "Taupunktalarm");
  }
  {
    // Connected, but no byte ever comes back.
    testing::LocalHttpServer server([](const testing::HttpExchange&) { return testing::HttpReply{.delay_s = 30.0}; });
    room_monitor(server.url() + "/");
    // Calls the request directly, because the alarm is already active and would not ask a second
    // time. The limit of 0.5 seconds is far below the server's delay of 30, so the wait ends in a
    // timeout.
    request_remote_dehumidification(0.5);
    EXPECT_TRUE(logged("Remote nicht erreichbar (soft): " + server.url() + "/damvex_remote.php | timeout: "));
  }
  // Covers both blocks above: a neighbour that is down or silent is only logged in the running log
  // and leaves no error file.
  EXPECT_FALSE(root.exists("/var/www/html/damvex_err.log"));
}

TEST_F(RemoteRequest, AMalformedNeighbourUrlGoesToTheErrorLog) {
  // The bracket is never closed, so the address cannot be parsed. Unlike an unreachable host this
  // counts as a configuration error and goes to the error log, while the alarm still starts.
  room_monitor("http://[nachbar/");
  dew_minute(10, 17, 20.0, 90.0);
  EXPECT_TRUE(taupunkt_alarm.load());
  EXPECT_THAT(root.read("/var/www/html/damvex_err.log"), HasSubstr("HttpError"));
  EXPECT_FALSE(logged("Remote nicht erreichbar"));
}

// Any host of the LAN can send the request: it runs the dehumidifier, and only this room's own
// alarm lowers its limits, once per alarm however often the program restarts during it.
TEST_F(ClimateAlarms, OnlyTheOwnAlarmLowersTheLimitsOncePerAlarmAcrossRestarts) {
  const auto limits = [] {
    return std::make_pair(settings()->maximale_luftfeuchtigkeit, settings()->minimale_luftfeuchtigkeit);
  };
  // Imitates a program restart by clearing just the two flags held in memory. Files stay, so the
  // marker file is what still tells a running alarm that it has lowered the limits.
  const auto restart = [] {
    taupunkt_alarm = false;
    blockierung_automatische_konfigurationsanpassung = false;
  };
  for (int request = 0; request < 3; ++request) {
    remote_entfeuchtung = true;
    remote_host = "nachbar";
    remote_ip = "192.168.1.30";
    // At 50 % humidity the room's own condition is not met, so the request alone starts each of
    // these alarms. The step consumes the request flag, which is why it is set again on every
    // pass.
    dew_minute(10, 17 + request, 20.0, 50.0);
    EXPECT_FALSE(remote_entfeuchtung);
    EXPECT_EQ(limits(), std::make_pair(55, 35)) << "request " << request;
    restart();
  }
  EXPECT_TRUE(table_is(619, 870, 1));
  EXPECT_EQ(saved_wert(14), "55");

  // The room's own alarm lowers the limits from 55 and 35 to 50 and 30 and leaves the marker file
  // behind.
  dew_minute(10, 30, 20.0, 90.0);
  EXPECT_EQ(limits(), std::make_pair(50, 30));
  EXPECT_TRUE(root.exists("/var/www/html/taupunktalarm_absenkung.dat"));
  // After each restart the step sees what looks like a first alarm minute with no block set.
  // Without the marker the maximum would fall by another 5 points each time.
  for (int m = 31; m < 34; ++m) {
    restart();
    dew_minute(10, m, 20.0, 90.0);
    EXPECT_EQ(limits(), std::make_pair(50, 30)) << "restart before 10:" << m;
  }
  EXPECT_EQ(saved_wert(14), "50");
  EXPECT_TRUE(logged("[Taupunktalarm]: Grenzwerte in diesem Alarm bereits abgesenkt"));

  // The alarm ends; the next one, after the day change has cleared the block, lowers again.
  dew_minute(10, 34, 20.0, 50.0);
  EXPECT_FALSE(root.exists("/var/www/html/taupunktalarm_absenkung.dat"));
  // Here the helper stands for the day change: it clears the block, and the marker has already
  // gone with the end of the alarm. The maximum goes from 50 to 45, while the minimum stays at 30
  // and is not lowered further.
  restart();
  dew_minute(11, 0, 20.0, 90.0);
  EXPECT_EQ(limits(), std::make_pair(45, 30));
}

TEST_F(ClimateAlarms, ANeighboursRequestMakesOneAlarmMinuteAndThenTheRunOn) {
  // Sets the state of a pending request by hand; the room itself stays dry throughout the test.
  // The host name carries markup to show how foreign text is treated.
  remote_entfeuchtung = true;
  remote_host = "<img src=x>";
  remote_ip = "192.168.1.30";
  plomvar_zwangspause_inminuten = 40;
  schalttabelle_inminuten.fill(0);
  dew_minute(10, 17, 20.0, 50.0);
  EXPECT_FALSE(remote_entfeuchtung);
  EXPECT_EQ(remote_entfeuchtung_html.get(), " (remote TP-Alarm)");
  EXPECT_EQ(plomvar_zwangspause_inminuten, 0);
  EXPECT_EQ(newest_subject(), "Remote Taupunktalarm");
  const std::string body = newest_body();
  EXPECT_THAT(body, HasSubstr("<tr><td colspan=\"2\">Remote Taupunktalarm</td></tr>"));
  // The host name is escaped in the HTML mail, while the plain-text log keeps it as received. The
  // readings are left out of this mail, as they did not cause the alarm.
  EXPECT_THAT(body, HasSubstr(_row("Hostname", "&lt;img src=x&gt;", cr)));
  EXPECT_THAT(body, HasSubstr(_row("IP", "192.168.1.30", cr)));
  EXPECT_THAT(body, Not(HasSubstr("<img src=x>")));
  EXPECT_THAT(body, Not(HasSubstr("Messwert Temperatur")));
  EXPECT_TRUE(logged("Entfeuchter wird durch Remoteanforderung eingeschaltet. Hostname: <img src=x>, IP: 192.168.1.30"));

  // With the request used up and the room dry, the alarm lasts just the one minute. The run-on
  // from 10:17 still ends at 870, and 870 - 618 = 252 minutes remain.
  dew_minute(10, 18, 20.0, 50.0);
  EXPECT_FALSE(taupunkt_alarm.load());
  EXPECT_EQ(taupunkt_html, "<b>Restlaufzeit ALARM: noch 252 Minuten EIN</b>");
  EXPECT_TRUE(table_is(617, 870, 1));
  EXPECT_TRUE(table_is(870, minutes_per_day, 0));
}

TEST_F(ClimateAlarms, AnUnknownNeighbourReadsAsText) {
  remote_entfeuchtung = true;
  remote_host = "<unbekannt>";
  remote_ip = "<unbekannt>";
  dew_minute(10, 17, 20.0, 50.0);
  EXPECT_THAT(newest_body(), HasSubstr(_row("Hostname", "&lt;unbekannt&gt;", cr)));
}

// ---- moisture entry

// MAX 55 and MIN 35: M1 = 45, M2 = 48.33. The test runs at 10:00 unless the case moves it.
class MoistureEntry : public ClimateAlarms {
 protected:
  // Minutes before now with mean humidity `h` and water content 10.
  static void history(int from, int to, double h) {
    // Both ends are included, so 590 to 600 fills 11 minutes. The water content is level, so it
    // cannot trigger by itself unless a case overwrites a minute.
    for (int m = from; m <= to; ++m) {
      minute_at(mittelwert_luftfeuchtigkeit, m) = h;
      minute_at(mittelwert_wassergehalt, m) = 10.0;
    }
  }
  // Puts the relay on with the humidity measured at switch-on and the net minutes of drying so
  // far, the two values that the comparisons with the start of the run need.
  static void running(double start_h, int netto) {
    relais_status = true;
    start_luftfeuchtigkeit_einschaltperiode = start_h;
    entfeuchtungsdauer_minuten = netto;
  }
};

TEST_F(MoistureEntry, TheTestsRunInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool result;
    std::string text;  // the trigger, or a log line of a negative result
  };
  const Case cases[] = {
      {"a dew-point alarm triggers below the two-thirds threshold",
       [] {
         taupunkt_alarm = true;
         history(590, 600, 40.0);
       },
       true, "Taupunktalarm"},
      {"below the two-thirds threshold nothing else counts",
       [] {
         running(40.0, 500);
         history(590, 600, 48.32);
       },
       false, ""},
      {"5 points above the switch-on value",
       [] {
         running(50.0, 10);
         history(590, 600, 55.0);
       },
       true, "Luftfeuchtigkeit 5% ueber Einschaltwert"},
      {"1 point above after one and a half economy periods",
       [] {
         running(50.0, 180);
         history(590, 600, 51.0);
       },
       true, "Luftfeuchtigkeit 1% ueber Einschaltwert nach 180 Minuten"},
      {"1 point above too early",
       [] {
         running(50.0, 179);
         history(590, 600, 51.0);
       },
       false, " Normalbetrieb"},
      {"the water content rose from the run's minimum",
       [] {
         running(50.0, 30);
         history(590, 600, 50.0);
         feuchtigkeitseintrag_einschaltreferenz_gueltig = true;
         minimaler_wassergehalt_einschaltperiode_absolut = 10.1;
         minimaler_wassergehalt_zeitpunkt_absolut = 12;
         minute_at(mittelwert_wassergehalt, 600) = 10.35;
       },
       true, "Wassergehalt gestiegen um 0.25 g/cbm gegenueber dem Minimum von 10.1 g/cbm (Einschaltminute 12)"},
      {"a water-content minimum of an earlier run does not count",
       [] {
         running(50.0, 30);
         history(590, 600, 50.0);
         feuchtigkeitseintrag_einschaltreferenz_gueltig = false;
         minimaler_wassergehalt_einschaltperiode_absolut = 9.0;
       },
       false, " Normalbetrieb"},
      {"a rise of 6.0 points in 10 minutes",
       [] {
         history(590, 599, 50.0);
         history(600, 600, 56.0);
       },
       true, "Steigung Luftfeuchtigkeit 6.0% in 10 Minuten"},
      {"a rise of 5.99 points",
       [] {
         history(590, 599, 50.0);
         history(600, 600, 55.99);
       },
       false, " Normalbetrieb"},
      {"a zero inside the window",
       [] {
         history(590, 600, 60.0);
         minute_at(mittelwert_luftfeuchtigkeit, 595) = 0.0;
       },
       false, " ungueltige Messwerte erkannt"},
      {"within N minutes after midnight",
       [] {
         at(0, 9);
         history(0, 9, 60.0);
       },
       false, " es liegen nicht ausreichend Messwerte vor"},
  };
  // Resets everything the checks look at, as a trigger left over from an earlier case would hide
  // the one under test. The relay starts off, so comparisons with the switch-on value apply only
  // to cases that call running().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(10, 0);
    taupunkt_alarm = false;
    relais_status = false;
    start_luftfeuchtigkeit_einschaltperiode = 0;
    entfeuchtungsdauer_minuten = 0;
    feuchtigkeitseintrag_einschaltreferenz_gueltig = false;
    // Starts far above the level of 10 used by history(), so the water content cannot count as
    // risen unless a case lowers the minimum.
    minimaler_wassergehalt_einschaltperiode_absolut = 100.0;
    // A reading of 0 is treated as invalid, so each case must fill its whole window itself.
    mittelwert_luftfeuchtigkeit.fill(0);
    unset_letzte_mail_gesendet();
    const std::size_t before = queue().size();
    // Remembers the log length, so that only text written by this case is searched and a line from
    // an earlier one cannot match.
    const std::size_t log_before = verbose().size();
    c.setup();

    EXPECT_EQ(check_feuchtigkeitseintrag(), c.result) << verbose().substr(log_before);

    const std::string log = verbose().substr(log_before);
    if (c.result) {
      ASSERT_EQ(queue().size(), before + 1);
      EXPECT_EQ(newest_subject(), "Feuchtigkeitseintrag erkannt");
      EXPECT_THAT(newest_body(), HasSubstr(_row("Ausl&ouml;ser", text_to_html_entities(c.text), cr)));
      EXPECT_THAT(log, HasSubstr(rest_of(c.text)));
    } else {
      EXPECT_EQ(queue().size(), before);
      EXPECT_THAT(log, HasSubstr(rest_of(c.text)));
    }
  }
}

TEST_F(MoistureEntry, TheTriggerTextReachesTheMailWithEntities) {
  // The trigger text is plain ASCII with ae, oe, ue and g/cbm written out. The conversion to
  // entities turns these into umlauts and a superscript three, which is why the mail row differs
  // from the argument.
  send_feuchtigkeitseintrags_mail("Wassergehalt gestiegen um 0.25 g/cbm gegenueber dem Minimum von 10.1 g/cbm");
  const std::string body = newest_body();
  EXPECT_THAT(body, HasSubstr("<B>au&szlig;ergew&ouml;hnlicher Feuchtigkeitseintrag erkannt</B><br><br>"));
  EXPECT_THAT(body, HasSubstr(_row("Ausl&ouml;ser",
                                   "Wassergehalt gestiegen um 0.25 g/m&sup3; gegen&uuml;ber dem Minimum von 10.1 g/m&sup3;",
                                   cr)));
  EXPECT_THAT(body, HasSubstr(_row("F&uuml;llstand Wassertank", "42 %", cr)));
  EXPECT_EQ(text_to_html_entities("Aeuglein Oefen Uebel aeoeue"), "&Auml;uglein &Ouml;fen &Uuml;bel &auml;&ouml;&uuml;");
}

TEST_F(MoistureEntry, TheLockCountsDownFromTwentyBeforeAnyTest) {
  // The readings would trigger at once, with a rise of 6.0 points, so every false below is due to
  // the lock alone.
  history(590, 599, 50.0);
  history(600, 600, 56.0);
  sperrzeit_feuchtigkeitseintrag = 20;
  // Each call uses up one minute of the lock and logs the value before counting down. The
  // twentieth call still refuses and reaches 0; the next one runs the tests.
  for (int rest = 20; rest > 0; --rest) {
    EXPECT_FALSE(check_feuchtigkeitseintrag()) << rest;
    EXPECT_TRUE(logged(" Sperrzeit noch " + std::to_string(rest) + " Minuten"));
  }
  EXPECT_EQ(sperrzeit_feuchtigkeitseintrag.load(), 0);
  EXPECT_TRUE(check_feuchtigkeitseintrag());
}

TEST_F(MoistureEntry, AfterAChangeOfDaylightSavingTheTestWaitsForAWindowOfTheNewTime) {
  lt_dst_change = true;
  // Minute 189 is one short: its 10-minute window would reach back to 179, before the new time
  // began at 180. The first usable minute is 180 + 10 = 190, and the change flag stays set until
  // then.
  at(3, 9, 1);
  history(179, 189, 60.0);
  EXPECT_FALSE(check_feuchtigkeitseintrag());
  EXPECT_TRUE(logged(" nicht genuegend Messwerte nach Zeitumstellung, Warten bis Minute 190"));
  EXPECT_TRUE(lt_dst_change.load());
  at(3, 10, 1);
  history(180, 189, 50.0);
  history(190, 190, 56.0);
  EXPECT_TRUE(check_feuchtigkeitseintrag());
  EXPECT_FALSE(lt_dst_change.load());
}

TEST_F(MoistureEntry, TheModeLengthensARunningTableAndEndsBothPauses) {
  at(10, 17);
  schalttabelle_inminuten.fill(0);
  // Marks 10:00 to 10:39 as switched on, so the current minute 617 lies in a running stretch. A
  // table that is off at the current minute is not lengthened.
  std::fill(schalttabelle_inminuten.begin() + 600, schalttabelle_inminuten.begin() + 640, 1);
  plomvar_zwangspause_inminuten = 30;
  led_status_set(LED_STATUS_PLOMVAR);
  sonderschaltung_entfeuchtet_gesamt = 20;
  pausenursache = PAUSENURSACHE_MINIMALER_TAUPUNKT;
  led_status_set(LED_STATUS_FORCED_PAUSE);
  taupunkt_alarm = true;
  history(607, 617, 50.0);

  on_period_and_moisture_entry_step();

  EXPECT_TRUE(erkennung_feuchtigkeitseintrag.load());
  // 2 x A = 240 minutes from 10:17, to the next half hour.
  EXPECT_TRUE(table_is(617, 870, 1));
  EXPECT_TRUE(table_is(870, minutes_per_day, 0));
  EXPECT_EQ(plomvar_zwangspause_inminuten, 0);
  EXPECT_FALSE(led_status_has(LED_STATUS_PLOMVAR));
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 0);
  EXPECT_EQ(pausenursache, PAUSENURSACHE_KEINE);
  EXPECT_FALSE(led_status_has(LED_STATUS_FORCED_PAUSE));

  // While the mode lasts no test runs and no further mail is sent.
  const std::size_t mails = queue().size();
  unset_letzte_mail_gesendet();
  // The mode ends at 45.0, the midpoint between 35 and 55, so 45.01 is still too high. The
  // duration counter rises by one per step, which makes the loop run at 10:18 and 10:19.
  for (const double h : {45.01, 50.0}) {
    at(10, 18 + dauer_feuchtigkeitseintrag);
    room(20.0, h);
    on_period_and_moisture_entry_step();
  }
  EXPECT_EQ(dauer_feuchtigkeitseintrag, 2);
  EXPECT_EQ(queue().size(), mails);
  at(10, 20);
  room(20.0, 45.0);
  on_period_and_moisture_entry_step();
  EXPECT_FALSE(erkennung_feuchtigkeitseintrag.load());
  EXPECT_TRUE(
      logged("der Sonderbetrieb nach Feuchtigkeitseintrag wird in den Normalzustand zurückgesetzt [45.0% <= 45.0%]"));
}

TEST_F(MoistureEntry, AStoppedTableIsNotLengthenedAndARoomMonitorHasNoMode) {
  schalttabelle_inminuten.fill(0);
  taupunkt_alarm = true;
  history(590, 600, 50.0);
  on_period_and_moisture_entry_step();
  EXPECT_TRUE(erkennung_feuchtigkeitseintrag.load());
  EXPECT_TRUE(table_is(0, minutes_per_day, 0));

  // Switches the mode off by hand, so the next step has to decide afresh. The alarm and the
  // readings that triggered it before are still in place, so only the room-monitor setting can
  // keep the mode off.
  erkennung_feuchtigkeitseintrag = false;
  room_monitor("");
  on_period_and_moisture_entry_step();
  EXPECT_FALSE(erkennung_feuchtigkeitseintrag.load());
}

// ---- on-period curve and extremes since start

class OnPeriodCurve : public ClimateAlarms {
 protected:
  OnPeriodCurve() {
    schalttabelle_inminuten.fill(1);
    // Gives the curve a known start of 60.0 % and 12.0 at minute 590, with every minute of the
    // table switched on. The absolute extremes are set separately to the same water content.
    restart_on_period_curve(590, 60.0, 12.0);
    minimaler_wassergehalt_einschaltperiode_absolut = 12.0;
    maximaler_wassergehalt_einschaltperiode_absolut = 12.0;
  }
  // The mean humidity and water content of the five minutes up to 10:00.
  static void last_five(const std::vector<double>& h, const std::vector<double>& wc) {
    for (int k = 0; k < 5; ++k) {
      minute_at(mittelwert_luftfeuchtigkeit, 596 + k) = h[static_cast<std::size_t>(k)];
      minute_at(mittelwert_wassergehalt, 596 + k) = wc[static_cast<std::size_t>(k)];
    }
  }
};

TEST_F(OnPeriodCurve, PlainModeTakesEveryNewExtreme) {
  // The relay switched two minutes before the current one, which is too recent for a trend. The
  // four earlier readings are 0 and must be ignored; only the newest one counts.
  relais_schaltzeit = 598;
  entfeuchtungsdauer_minuten = 7;
  last_five({0, 0, 0, 0, 59.5}, {0, 0, 0, 0, 11.8});
  on_period_and_moisture_entry_step();
  EXPECT_DOUBLE_EQ(minimale_luftfeuchtigkeit_einschaltperiode, 59.5);
  EXPECT_EQ(minimale_luftfeuchtigkeit_zeitpunkt, 600);
  EXPECT_DOUBLE_EQ(minimaler_wassergehalt_einschaltperiode, 11.8);
  EXPECT_DOUBLE_EQ(minimaler_wassergehalt_einschaltperiode_absolut, 11.8);
  // The absolute extremes record the drying minute of the run, here 7, whereas the curve extremes
  // record the minute of the day, here 600.
  EXPECT_EQ(minimaler_wassergehalt_zeitpunkt_absolut, 7);
  EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode_html, "<font color=\"green\">&dArr;&nbsp;</font>(&le; 0%)");

  at(10, 1);
  entfeuchtungsdauer_minuten = 8;
  // The display shows the distance from the minimum: 61.0 - 59.5 = 1.50 points.
  room(20.0, 61.0, 12.4);
  on_period_and_moisture_entry_step();
  EXPECT_DOUBLE_EQ(maximale_luftfeuchtigkeit_einschaltperiode, 61.0);
  EXPECT_EQ(maximale_luftfeuchtigkeit_zeitpunkt, 601);
  EXPECT_DOUBLE_EQ(maximaler_wassergehalt_einschaltperiode_absolut, 12.4);
  EXPECT_EQ(maximaler_wassergehalt_zeitpunkt_absolut, 8);
  EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode_html, "<b>+ 1.50 %&nbsp;<font color=\"red\">&uarr;</font></b>");
}

TEST_F(OnPeriodCurve, TrendModeTakesAMinimumOnlyAfterAFallingStretchFarEnoughFromTheMaximum) {
  struct Case {
    const char* name;
    std::vector<double> h;
    bool taken;
  };
  const Case cases[] = {
      {"five non-rising minutes, 0.3 below the maximum", {60.0, 59.9, 59.9, 59.8, 59.7}, true},
      {"one rising minute", {60.0, 59.9, 59.95, 59.8, 59.7}, false},
      {"only 0.29 below the maximum", {60.0, 59.9, 59.9, 59.8, 59.71}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten minutes after switching, the last five readings are judged as a trend.
    relais_schaltzeit = 590;
    // The curve minimum starts at 59.0, below all the readings. In the accepted case it therefore
    // moves up to 59.7: the trend takes the newest value as the minimum even when the old one was
    // lower.
    restart_on_period_curve(590, 59.0, 12.0);
    maximale_luftfeuchtigkeit_einschaltperiode = 60.0;
    last_five(c.h, {12, 12, 12, 12, 12});
    on_period_and_moisture_entry_step();
    EXPECT_DOUBLE_EQ(minimale_luftfeuchtigkeit_einschaltperiode, c.taken ? c.h.back() : 59.0);
    // A lower value than the curve's minimum is not taken by the trend filter on its own.
    EXPECT_DOUBLE_EQ(maximale_luftfeuchtigkeit_einschaltperiode, 60.0);
  }
  // Rising: the maximum follows once 0.3 above the minimum.
  restart_on_period_curve(590, 59.0, 12.0);
  // Humidity reaches 59.3, which is 0.3 above the minimum of 59.0. For the water content a rise of
  // 0.03 without a falling minute is already enough.
  last_five({59.0, 59.1, 59.1, 59.2, 59.3}, {12.0, 12.0, 12.01, 12.02, 12.03});
  on_period_and_moisture_entry_step();
  EXPECT_DOUBLE_EQ(maximale_luftfeuchtigkeit_einschaltperiode, 59.3);
  EXPECT_DOUBLE_EQ(maximaler_wassergehalt_einschaltperiode, 12.03);
}

TEST_F(OnPeriodCurve, OffTheTableNothingIsFollowed) {
  // With the current minute off the table even a clearly lower reading, 50.0 against 60.0, must
  // leave the curve as it was.
  schalttabelle_inminuten.fill(0);
  last_five({0, 0, 0, 0, 50.0}, {0, 0, 0, 0, 9.0});
  on_period_and_moisture_entry_step();
  EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode_html, "n/v");
  EXPECT_DOUBLE_EQ(minimale_luftfeuchtigkeit_einschaltperiode, 60.0);
}

TEST_F(ClimateAlarms, ExtremesSinceStartFollowTheRawValues) {
  // The extremes of temperature and humidity come from different minutes, so each value has to be
  // tracked by itself.
  for (const auto& [t, h] : {std::pair{21.25, 55.5}, std::pair{8.5, 61.04}, std::pair{15.0, 58.0}}) {
    root.clock().advance(60);
    at_minute(now() + 1);
    room(t, h);
    on_period_and_moisture_entry_step();
  }
  EXPECT_EQ(minimale_luftfeuchtigkeit_absolut_html, "55.5");
  EXPECT_EQ(maximale_luftfeuchtigkeit_absolut_html, "61.0");
  // Temperatures are padded to four characters, hence the leading blank. 21.25 is exactly
  // representable in binary, and a tie rounds to the even digit, giving 21.2.
  EXPECT_EQ(minimale_temperatur_absolut_html, " 8.5");
  EXPECT_EQ(maximale_temperatur_absolut_html, "21.2");
}

// ---- room climate

TEST_F(ClimateAlarms, RoomClimateHeadlineByTheRoundedValue) {
  struct Case {
    double h, t;
    const char* headline;
    const char* level_row;
  };
  const Case cases[] = {
      {90.04, 20.0, "ist auf die maximale Luftfeuchtigkeit gestiegen", "Warnwert Luftfeuchtigkeit (Maximum)"},
      {90.06, 20.0, "hat die maximale Luftfeuchtigkeit &uuml;berschritten", "Warnwert Luftfeuchtigkeit (Maximum)"},
      {9.5, 20.0, "hat die minimale Luftfeuchtigkeit unterschritten", "Warnwert Luftfeuchtigkeit (Minimum)"},
      {50.0, 45.0, "ist auf die maximale Temperatur gestiegen", "Warnwert Temperatur (Maximum)"},
      {50.0, 1.94, "hat die minimale Temperatur unterschritten", "Warnwert Temperatur (Minimum)"},
      // Both alarms: the humidity wins.
      {95.0, 50.0, "hat die maximale Luftfeuchtigkeit &uuml;berschritten", "Warnwert Luftfeuchtigkeit (Maximum)"},
  };
  // The value is rounded to one decimal before it is compared: 90.04 becomes 90.0 and equals the
  // limit, so the text says reached, while 90.06 becomes 90.1 and exceeds it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    // The clock stands still in this loop, so without this the spacing would hold back every mail
    // after the first.
    unset_letzte_mail_gesendet();
    const std::size_t before = queue().size();
    room(c.t, c.h);
    climate_alarm_limits_step();
    ASSERT_EQ(queue().size(), before + 1);
    EXPECT_EQ(newest_subject(), "Raumklimaalarm");
    const std::string body = newest_body();
    EXPECT_THAT(body, HasSubstr(std::string("<B>ALARM: Keller in Haus ") + c.headline + "</B><br><br>"));
    EXPECT_THAT(body, HasSubstr(c.level_row));
    EXPECT_THAT(body, HasSubstr(_row("Zeitpunkt der Messung", "10:00 Uhr", cr)));
  }
  // After the loop the newest mail is that of the last case, in which both values are out of
  // range; it reports the humidity and the temperature together.
  EXPECT_THAT(newest_body(), HasSubstr(_row("Aktuelle Luftfeuchtigkeit (Mittelwert)", "95.0%", cr, true)));
  EXPECT_THAT(newest_body(), HasSubstr(_row("Aktuelle Temperatur", "50.0&deg;", cr)));

  // Within the levels: no mail.
  unset_letzte_mail_gesendet();
  const std::size_t before = queue().size();
  // 89.94 rounds to 89.9 and so stays below the limit of 90. With the spacing cleared first, the
  // missing mail can only mean that no alarm was raised.
  room(20.0, 89.94);
  climate_alarm_limits_step();
  EXPECT_EQ(queue().size(), before);
}

}  // namespace
}  // namespace damvex
