// A settings save or a timetable reload between two minute passes: the rebuild it asks for keeps
// the current minute, and the next pass decides on the new values. Each case is a running state
// of the dehumidifier at 10:20:05, the rebuild, and the pass of 10:21 with the room as it then is.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "app/minute_scheduler.hpp"
#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/settings/settings.hpp"
#include "plugs/ble_worker.hpp"
#include "plugs/plug_switching.hpp"
#include "support/checked.hpp"
#include "support/mime_reader.hpp"
#include "support/scheduler_fixture.hpp"

namespace damvex {
namespace {

constexpr int minute_1020 = 10 * 60 + 20;

class SaveFixture;

struct SaveCase {
  const char* name;
  bool plugs;                  // the Standard plugs switch the dehumidifier
  void (*state)(SaveFixture&);  // what runs at 10:20:05
  double h;                    // the room's humidity from 10:21 on
  bool on_after;               // the dehumidifier after the pass of 10:21
  int led_after = 0;           // LED flags that stand after that pass
  int rebuilds = 1;            // a save and a timetable reload in the same second: 2
  bool later_switch_on = false;  // the room rises above MAX at 10:40 and the dehumidifier comes on
  // The mail of priority "normal" that the pass sends again, since the rebuild lifted the mails'
  // spacing; empty for none.
  const char* mail_again = "";
};

// Defaults: MAX 55, MIN 35, A 120, E 90, TPMIN 4.5, a dehumidifier of 175 W; the plan is off all
// day unless a case puts it on from 10:00.
class SaveFixture : public testing::SchedulerTest {
 public:
  explicit SaveFixture(const char* local = "2026-03-10 10:20:05") {
    mail_device();
    set_time(local);
    after_start_pass();
    write_timetable(48);
    schalttabelle_inminuten.fill(0);
  }

  void timetable_on_from_ten() { write_timetable(20); }

  // The room as the sensor reads it now and as the minutes before stored it, so that the mean of
  // the next minute is `h`.
  static void room(double h) {
    sensor_temperatur = 20.0;
    sensor_luftfeuchtigkeit = h;
    dhtSensorTemperatur.fill(20.0);
    dhtSensorLuftfeuchtigkeit.fill(h);
    mittelwert_luftfeuchtigkeit.fill(h);
  }

  static void table(int von, int bis, int value) {
    std::fill(schalttabelle_inminuten.begin() + von, schalttabelle_inminuten.begin() + bis, value);
  }

  // The dehumidifier running since minute `seit`, or off for `minuten` minutes.
  static void running_since(int seit) {
    relais_status = true;
    set_relais(true);
    relais_schaltzeit = seit;
  }
  static void off_for(int minuten) {
    relais_status = false;
    relais_schaltzeit = clock_values().lt_zeitinminuten - minuten;
    relais_ausschaltzeit_monotonic.set(platform().clock.monotonic() - 60.0 * minuten);
  }

  std::size_t mails() const { return root.queued_mails().size(); }
  std::size_t relay_edges() { return root.gpio().edges(relais_gpio).size(); }

  // The next minute with its pass, a minute of monotonic time later as on the device.
  void next_pass() {
    root.clock().advance(60.0 - static_cast<double>(clock_values().lt_sekunde));
    update_localtime_pass(platform().clock.wall());
    // A calibration's hold takes the first poll of the second.
    while (!wait_poll()) {
    }
    run_cycle();
  }
};

class SettingsSave : public SaveFixture, public ::testing::WithParamInterface<SaveCase> {};

const SaveCase save_cases[] = {
    {"automatic on-run above MAX", false, [](SaveFixture&) { SaveFixture::table(600, 720, 1); SaveFixture::running_since(600); },
     70.0, true},
    {"automatic on-run above MAX in plug mode", true,
     [](SaveFixture&) { SaveFixture::table(600, 720, 1); SaveFixture::running_since(600); }, 70.0, true},
    {"automatic on-run with MIN below H below MAX", false,
     [](SaveFixture&) { SaveFixture::table(600, 720, 1); SaveFixture::running_since(600); }, 45.0, false, 0, 1,
     true},
    {"automatic on-run with MIN below H below MAX in plug mode", true,
     [](SaveFixture&) { SaveFixture::table(600, 720, 1); SaveFixture::running_since(600); }, 45.0, false, 0, 1,
     true},
    {"automatic on-run with MIN below H below MAX and a timetable reload in the same second", false,
     [](SaveFixture&) { SaveFixture::table(600, 720, 1); SaveFixture::running_since(600); }, 45.0, false, 0, 2,
     true},
    {"timetable on-run", false,
     [](SaveFixture& t) {
       t.timetable_on_from_ten();
       SaveFixture::table(600, minutes_per_day, 1);
       SaveFixture::running_since(600);
     },
     45.0, true},
    {"timetable on-run in plug mode", true,
     [](SaveFixture& t) {
       t.timetable_on_from_ten();
       SaveFixture::table(600, minutes_per_day, 1);
       SaveFixture::running_since(600);
     },
     45.0, true},
    {"forced pause by the minimum values whose cause still holds with the timetable on", false,
     [](SaveFixture& t) {
       t.timetable_on_from_ten();
       SaveFixture::table(600, minute_1020 - 10, 1);
       SaveFixture::table(minute_1020 - 10, 720, 0);
       SaveFixture::off_for(10);
       sonderschaltung_entfeuchtet_gesamt = 100;
       lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = 720;
       pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
       led_status_set(LED_STATUS_FORCED_PAUSE);
     },
     30.0, false, LED_STATUS_FORCED_PAUSE},
    {"forced pause after the dehumidification with the room back above MAX", false,
     [](SaveFixture&) {
       SaveFixture::table(minute_1020 - 20, 720, 0);
       SaveFixture::off_for(20);
       sonderschaltung_entfeuchtet_gesamt = 80;
       lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = 720;
       pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
       led_status_set(LED_STATUS_FORCED_PAUSE);
     },
     70.0, true},
    // Its minutes ran out while its end minute still blocks the switch-on rule.
    {"forced pause whose minutes ran out before its end with the room back above MAX", false,
     [](SaveFixture&) {
       SaveFixture::table(minute_1020 - 20, 720, 0);
       SaveFixture::off_for(20);
       lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = 720;
     },
     70.0, true},
    {"timetable release of a forced pause", false,
     [](SaveFixture& t) {
       t.timetable_on_from_ten();
       SaveFixture::table(600, minutes_per_day, 1);
       SaveFixture::running_since(610);
       zeitschaltfreigabe_aktiv = true;
       zeitschaltfreigabe_schaltzeit_startminute = 600;
       zeitschaltfreigabe_startminute = 610;
       zeitschaltfreigabe_endminute = minutes_per_day;
       zeitschaltfreigabe_urspruengliches_pausenende = 720;
       zeitschaltfreigabe_start_luftfeuchtigkeit = 47.0;
     },
     45.0, true},
    {"economy or icing pause with the room back above MAX", false,
     [](SaveFixture&) {
       SaveFixture::table(minute_1020 - 15, 660, 0);
       SaveFixture::off_for(15);
       plomvar_zwangspause_beginnen(40);
       led_status_set(LED_STATUS_PLOMVAR);
     },
     70.0, true},
    {"dew-point run-on while the alarm holds", false,
     [](SaveFixture&) {
       SaveFixture::table(600, 840, 1);
       SaveFixture::running_since(600);
       taupunkt_alarm = true;
       sonderschaltung_taupunkt_gesamt = 200;
       led_status_set(LED_STATUS_SOS);
       feuchtigkeitseintrag_sperren(60);  // the room's humid air is no moisture entry here
     },
     80.0, true, LED_STATUS_SOS, 1, false, "Taupunktalarm"},
    // The calibration holds the relay on whatever the table says, and takes no part in the pause.
    {"power calibration after the on-run ended", false,
     [](SaveFixture&) {
       SaveFixture::table(600, minute_1020, 1);
       SaveFixture::running_since(600);
       laufende_leistungskalibrierung = true;
       leistungskalibrierung_start_monotonic = platform().clock.monotonic();
     },
     45.0, true},
};

TEST_P(SettingsSave, SwitchesNothingBeforeTheNextPassWhichLengthensNeitherThePauseNorTheRun) {
  const SaveCase& c = GetParam();
  ble_sensor_detect = c.plugs;
  ble_worker_thread_running = c.plugs;
  room(c.h);
  c.state(*this);
  (void)queued_plug_orders();
  const bool on_before = relais_status_alt.load();
  const int schaltzeit = relais_schaltzeit.load();
  const std::shared_ptr<const Settings> before = settings();
  const std::size_t edges = relay_edges();
  const std::size_t mails_before = mails();

  for (int i = 0; i < c.rebuilds; ++i) {
    config_aenderung = true;
    run_cycle();
  }
  EXPECT_EQ(relais_status_alt.load(), on_before);
  EXPECT_EQ(relais_schaltzeit.load(), schaltzeit);
  EXPECT_EQ(relay_edges(), edges);
  EXPECT_TRUE(queued_plug_orders().empty());

  next_pass();
  EXPECT_EQ(relais_status_alt.load(), c.on_after);
  EXPECT_EQ(root.gpio().level(relais_gpio), c.on_after ? Level::high : Level::low);
  EXPECT_EQ(relay_edges(), edges + (c.on_after == on_before ? 0 : 1));
  const std::vector<BleCommandItem> orders = queued_plug_orders();
  if (c.plugs && c.on_after != on_before) {
    ASSERT_EQ(orders.size(), 1U);
    EXPECT_EQ(orders[0].action, c.on_after ? "on" : "off");
  } else {
    EXPECT_TRUE(orders.empty());
  }
  EXPECT_TRUE(led_status_has(c.led_after) || c.led_after == 0);
  EXPECT_EQ(settings()->sonderschaltung_entfeuchtet, before->sonderschaltung_entfeuchtet);
  EXPECT_EQ(settings()->sonderschaltung_automatisch_entfeuchten, before->sonderschaltung_automatisch_entfeuchten);
  EXPECT_FALSE(logged("die Zwangspause bei Erreichen der Minimalwerte wird um"));
  EXPECT_FALSE(logged("[pruefe automatisch Einschalten]: Einschaltdauer um"));
  // No lower-limit mail again: the re-created pause finds the dehumidifier off.
  const std::vector<std::string> queued = root.queued_mails();
  ASSERT_EQ(queued.size(), mails_before + (*c.mail_again != '\0' ? 1 : 0));
  if (*c.mail_again != '\0') {
    EXPECT_EQ(testing::parse_mime(root.read("/var/www/html/" + testing::last_of(queued))).header("Subject"),
              c.mail_again);
  }

  if (c.later_switch_on) {
    for (int m = 22; m <= 40; ++m) {
      room(m == 40 ? 70.0 : c.h);
      next_pass();
    }
    EXPECT_TRUE(relais_status_alt.load());
    EXPECT_TRUE(logged("[pruefe automatisch Einschalten]: keine Anpassung nach Neuaufbau der Schalttabelle"));
    EXPECT_EQ(settings()->sonderschaltung_automatisch_entfeuchten, before->sonderschaltung_automatisch_entfeuchten);
  }
  laufende_leistungskalibrierung = false;
}

INSTANTIATE_TEST_SUITE_P(Runs, SettingsSave, ::testing::ValuesIn(save_cases),
                         [](const ::testing::TestParamInfo<SaveCase>& info) {
                           std::string name;
                           bool upper = true;
                           for (const char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                             upper = false;
                           }
                           return name;
                         });

// A save in the minute before midnight: the rebuild has no later minute of the day to plan, and
// the day change at the next pass brings back what passed midnight, so neither the carried
// on-run nor the carried pause after the minimum values switches.
struct LastMinuteCase {
  const char* name;
  void (*state)(SaveFixture&);
  bool on;  // the dehumidifier through 00:01
};

class SaveBeforeMidnight : public SaveFixture, public ::testing::WithParamInterface<LastMinuteCase> {
 public:
  SaveBeforeMidnight() : SaveFixture("2026-03-10 23:59:30") {}
};

const LastMinuteCase last_minute_cases[] = {
    {"CarriedOnRun",
     [](SaveFixture&) {
       SaveFixture::table(23 * 60, minutes_per_day, 1);
       SaveFixture::running_since(23 * 60);
       sonderschaltung_uebertrag_ein = 60;
     },
     true},
    {"CarriedForcedPause",
     [](SaveFixture&) {
       SaveFixture::table(23 * 60 + 40, minutes_per_day, 0);
       SaveFixture::off_for(19);
       sonderschaltung_entfeuchtet_gesamt = 90;
       lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = minutes_per_day;
       pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
       sonderschaltung_uebertrag_aus = 70;
       sonderschaltung_uebertrag_aus_pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
       led_status_set(LED_STATUS_FORCED_PAUSE);
     },
     false},
};

TEST_P(SaveBeforeMidnight, KeepsWhatTheDayChangeCarriesOver) {
  const LastMinuteCase& c = GetParam();
  room(70.0);
  c.state(*this);
  const std::size_t edges = relay_edges();
  const std::size_t mails_before = mails();

  config_aenderung = true;
  run_cycle();
  EXPECT_EQ(relais_status_alt.load(), c.on);
  next_pass();  // 00:00, the day change
  ASSERT_EQ(clock_values().lt_zeitinminuten, 0);
  EXPECT_EQ(relais_status_alt.load(), c.on);
  EXPECT_EQ(schalttabelle_inminuten[0], c.on ? 1 : 0);
  next_pass();
  EXPECT_EQ(relais_status_alt.load(), c.on);
  EXPECT_EQ(root.gpio().level(relais_gpio), c.on ? Level::high : Level::low);
  EXPECT_EQ(relay_edges(), edges);
  EXPECT_EQ(mails(), mails_before);
  EXPECT_FALSE(logged("[pruefe automatisch Einschalten]: Einschaltdauer um"));
  EXPECT_FALSE(logged("die Zwangspause bei Erreichen der Minimalwerte wird um"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveBeforeMidnight, ::testing::ValuesIn(last_minute_cases),
                         [](const ::testing::TestParamInfo<LastMinuteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace damvex
