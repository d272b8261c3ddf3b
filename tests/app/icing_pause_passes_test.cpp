// The icing check in the minute passes: the countdown that makes it due, the gates before it and
// the thawing pause it starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/minute_scheduler.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/icing_pause.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/numbers.hpp"
#include "support/mime_reader.hpp"
#include "support/scheduler_fixture.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view icing_check_line = "Anzahl Ausschaltintervalle: ";

// A room inside the humidity band, so that the switching rules leave the table alone, and a
// dehumidifier that runs in short bursts since 06:00: today's table is what the test writes.
class IcingPasses : public testing::SchedulerTest {
 protected:
  IcingPasses() {
    mail_device();
    write_json_config("nomail");
    sensor_temperatur = 20.0;
    sensor_luftfeuchtigkeit = 45.0;
    dhtSensorTemperatur.fill(20.0);
    dhtSensorLuftfeuchtigkeit.fill(45.0);
    mittelwert_luftfeuchtigkeit.fill(45.0);
    // What each pass stores for its minute, so that every run is flat.
    mittelwert_wassergehalt.fill(p_round(absolute_luftfeuchtigkeit(20.0, 45.0), 2));
  }

  // Off until 06:00, then runs of 20 minutes with pauses of 30, and on from `on_from` to the end
  // of the day: an iced-up dehumidifier's day.
  static void short_runs(int on_from) {
    for (int m = 0; m < minutes_per_day; ++m) {
      const bool on = m >= on_from || (m >= 360 && (m - 360) % 50 < 20);
      schalttabelle_inminuten[static_cast<std::size_t>(m)] = on ? 1 : 0;
    }
  }

  void start_running(const std::string& time) {
    set_time(time);
    after_start_pass();
    relais_status = true;
    set_relais(true);
    // Without a power meter the flat room would read as a full tank at run minute 25; these runs
    // are about the icing schedule, so the flat-start check counts as made.
    geraetestoerung_voller_behaelter_geprueft = true;
  }

  // One minute pass at each of the next `n` minutes.
  void passes(int n, int& minute) {
    for (int i = 0; i < n; ++i, ++minute) {
      set_time(fmt::format("2026-03-10 {:02}:{:02}:00", minute / 60, minute % 60));
      minute_pass();
    }
  }
};

TEST_F(IcingPasses, ADueCheckBeforeSixIsSkippedAndTheNextComesAfter121Passes) {
  schalttabelle_inminuten.fill(1);
  start_running("2026-03-10 05:59:00");
  enteisungs_timer = 0;
  int minute = 5 * 60 + 59;
  passes(1, minute);
  EXPECT_EQ(count_logged(icing_check_line), 0);
  EXPECT_EQ(enteisungs_timer, 120);
  passes(120, minute);
  EXPECT_EQ(count_logged(icing_check_line), 0);
  passes(1, minute);  // 08:00
  EXPECT_EQ(count_logged(icing_check_line), 1);
  EXPECT_TRUE(relais_status.load());
}

TEST_F(IcingPasses, FiveFaultMinutesHoldTheCheckBack) {
  for (const int dauer : {5, 4}) {
    SCOPED_TRACE(dauer);
    short_runs(13 * 60);
    start_running("2026-03-10 13:15:00");
    geraetestoerung_dauer = dauer;
    enteisungs_timer = 0;
    const int before = count_logged(icing_check_line);
    int minute = 13 * 60 + 15;
    passes(1, minute);
    EXPECT_EQ(count_logged(icing_check_line) - before, dauer < 5 ? 1 : 0);
    EXPECT_EQ(relais_status.load(), dauer >= 5);
  }
}

TEST_F(IcingPasses, AnIcedDehumidifierThawsForTwelveHoursAndAHalfHour) {
  short_runs(13 * 60);
  start_running("2026-03-10 13:15:00");
  enteisungs_timer = 0;
  const std::string settings_before = root.read("/var/www/html/damvex_config_json.dat");
  const Settings limits_before = *settings();
  int minute = 13 * 60 + 15;
  passes(1, minute);

  EXPECT_TRUE(logged("der Luftentfeuchter wurde als VEREIST erkannt"));
  EXPECT_TRUE(logged("[Plomvar]: Plomvar durch Vereisungserkennung aktiviert bei Minute 795"));
  EXPECT_TRUE(logged("[Plomvar]: der Entfeuchter wird 735 Minuten ausgeschaltet"));
  EXPECT_TRUE(logged("[Plomvar]: der Entfeuchter wurde zum Abtauen ausgeschaltet"));
  EXPECT_TRUE(logged("[Plomvar]: es erfolgt keine Reduzierung der Grenzwerte (Plomvar Enteisung)"));
  // The economy decision of the same pass starts no second pause.
  EXPECT_FALSE(logged("[Plomvar]: Plomvar aktiviert bei Minute"));
  EXPECT_EQ(plomvar_zwangspause_inminuten, 734);  // this pass already counted
  EXPECT_TRUE(plomvar_blockierung_grenzwertreduzierung);
  EXPECT_TRUE(led_status_has(LED_STATUS_PLOMVAR));
  EXPECT_FALSE(relais_status.load());
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
  for (int m = 795; m < minutes_per_day; ++m) {
    ASSERT_EQ(schalttabelle_inminuten[static_cast<std::size_t>(m)], 0) << m;
  }
  EXPECT_EQ(settings()->minimale_luftfeuchtigkeit, limits_before.minimale_luftfeuchtigkeit);
  EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, limits_before.maximale_luftfeuchtigkeit);
  EXPECT_EQ(root.read("/var/www/html/damvex_config_json.dat"), settings_before);

  const std::vector<std::string> names = root.queued_mails();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(root.read("/var/www/html/" + names[0]), HasSubstr("Subject: =?iso-8859-1?Q?Plomvar?="));
  const std::string body = testing::parse_mime(root.read("/var/www/html/" + names[0])).parts.at(0).content;
  EXPECT_THAT(body, HasSubstr("<B>Plomvar: Keller in Haus wurde als VEREIST erkannt</B><br><br>"));
  EXPECT_THAT(body, HasSubstr(_row("Zwangspause bis&nbsp;&nbsp;", "01:30 Uhr (morgen)", cr)));
}

}  // namespace
}  // namespace damvex
