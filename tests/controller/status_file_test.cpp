/*
 * Runs writefile_dat against a temporary root and checks the text it leaves in aktualwerte.dat,
 * where a value is identified by its line position alone. The fixture fills the shared globals,
 * tables and settings with known values; a test then changes a few, triggers one or more writes
 * and compares lines by zero-based index or the whole text. Other tests cover the outdoor
 * temperature statistics that the same call updates, and the failure paths in which the previous
 * file must survive. The verbose log serves as second evidence of which branch ran.
 */
#include "controller/status_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/outdoor_statistics.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/device/version.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "network/internet_check.hpp"
#include "network/neighbour_discovery.hpp"
#include "network/tailscale.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Minute of the day: 10:00 is 10 * 60 = 600. It is both the published clock value and the index
// into the per-minute tables, so the two must stay equal for the writer to find the fixture's
// values.
constexpr long minute = 600;
constexpr const char* status_file = "/var/www/html/aktualwerte.dat";
constexpr const char* max_html = " &deg; <sup><small><font color=\"red\">max</font></small></sup>";
constexpr const char* min_html = " &deg; <sub><small><font color=\"blue\">min</font></small></sub>";
// Closes the parenthesis that the outdoor line opens before its value, so expectations append it
// to "(-3.4&deg;", "(n/v" or the red "err".
constexpr const char* out_html =
    " <font color=\"#03c8fd\"><sup><small>out</small></sup><font color=\"#464646\">)</font>";
constexpr const char* neighbour = "http://nachbar.local/";

// Splits at LF without keeping it. A last line lacking its LF gets a visible marker, so a
// truncated file fails the comparison instead of looking complete. Empty text gives an empty
// vector, and "a\n" gives one line, not two.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no LF>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A room monitor at 10:00 with a value in every line of the file.
class StatusFileTest : public testing::RootTest {
 protected:
  void SetUp() override {
    ClockValues clock;
    clock.lt_zeitinminuten = minute;
    publish_clock_values(clock);
    // Opens the gate for writing. With false, writefile_dat still updates the outdoor statistics
    // but creates no file, so the line checks would have nothing to read.
    browser_online_erkannt = true;

    dhtSensorLuftfeuchtigkeit[minute] = 5.0;
    mittelwert_luftfeuchtigkeit[minute] = 48.25;
    dhtSensorTemperatur[minute] = 20.0;
    taupunkt[minute] = 12.5;
    schalttabelle_inminuten[minute] = 1;
    remote_entfeuchtung_html.set(" (remote TP-Alarm)");
    relais_dauer_html = "01h.05m";
    messdauer_absolut_html = "0012d.03h.04m";
    messung_leistungsaufnahme_entfeuchter_watt_html = "&sim; 175 W";
    leistungsaufnahme_entfeuchter_durchschnitt_html = "&#8960; 150.2 W";
    leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html = "1315.8 kWh/a&nbsp;&nbsp;<small>(Prognose)</small>";
    minimale_luftfeuchtigkeit_absolut_html = " 5.0";
    maximale_luftfeuchtigkeit_absolut_html = "80.1";
    minimale_temperatur_absolut_html = "18.3";
    maximale_temperatur_absolut_html = "24.9";
    taupunkt_html = "aus";
    automatik_name_html = "Automatikbetrieb";
    automatik_wert_html = "n/v";
    geraetestoerung_name_html = "Ger&auml;test&ouml;rung";
    // The three blanks after "n/v" are deliberate: the first two become "&nbsp;&nbsp;" in the file
    // and the third stays a blank, which shows that replacement works on pairs.
    geraetestoerung_wert_html =
        "n/v   ( <img src=\"./images/wassertank.png\" height=\"12\" width=\"12\" alt=\"F&uuml;llstand Wassertank\" "
        "title=\"F&uuml;llstand Wassertank\"> 42% )";
    plomvar_name_html = "Plomvar";
    plomvar_wert_html = "n/v";
    sensor_zeitstempel_verbose.set("31.01.2025 10:00:09");
    copyright_html().set("v6.6 &copy; Hersteller");
    tailscale_status_active = true;
    minimale_luftfeuchtigkeit_einschaltperiode_html = "n/v";
    wlan_qualitaet_html = "78";
    wlan_info_html = "-61 dBm, FritzBox (wlan0), Flur";
    leistungsaufnahme_entfeuchter_gesamt_kwh_html = "12.3 kWh";
    kleinerer_nachbar_ip_hostname.set("keller-1.local");
    self_ip_hostname.set("192.168.1.20");
    internet_connectivity = true;
    // Appears in the dew point line only when an outdoor temperature is known, so the whole-file
    // test expects no trace of it despite this value.
    tf80_temperatur = 12.6;
    change_settings([](Settings& s) {
      s.geraetename_html = "Keller";
      s.standort_html = "Haus";
      s.leistungsaufnahme_entfeuchter_watt = 0;
      s.leistungsaufnahme_entfeuchter_watt_html = "0.0";
      s.taupunkt_hysterese = 5;
      s.minimaler_taupunkt = 4.5;
      // An empty outdoor server selects OpenWeather as the source. No answer is available from it
      // here, hence the "err" in the whole-file expectation.
      s.webserver_outdoor.clear();
    });
  }

  // The outdoor source is a neighbouring device; the own weather station gives `temperature`.
  static void outdoor_from_station(std::optional<double> temperature, std::optional<double> humidity = 80.0) {
    // Setting the server switches the source away from OpenWeather, and the values set afterwards
    // are what the writer picks up. Passing nullopt as temperature plays a source that cannot be
    // reached, which the file shows as "n/v".
    change_settings([](Settings& s) {
      s.webserver_outdoor = neighbour;
      s.url_outdoor = std::string(neighbour) + "aktualwerte_outdoor.dat";
    });
    wifi_outdoor_values.set({temperature, humidity});
  }

  // Each call performs a complete write, including the log entries and, with an outdoor value, one
  // more entry in the day's statistics. Indexes into the result start at 0, so the dew point on
  // the fourth line is at(3).
  std::vector<std::string> written_lines() {
    writefile_dat();
    return lines_of(root.read(status_file));
  }

  // Returns the whole log so far, not just the last write's part. A HasSubstr check therefore also
  // matches text from an earlier write in the same test, and a Not check covers the entire test.
  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }
};

// Compares the complete text, so a swapped, missing or extra line fails even where no other test
// looks at that position. The measuring time appears twice on purpose, as the seventh and the
// eleventh line.
TEST_F(StatusFileTest, WritesThe39LinesInTheirPositionsWithBlankPairsReplaced) {
  writefile_dat();
  const std::string expected =
      " 5.0\n"
      "48.25\n"
      "20.0\n"
      "<b> 12.50 &deg;</b>&nbsp;&nbsp;<&nbsp;&nbsp;15.0 &deg; "
      "<sup><small><font color=\"red\">max</font></small></sup>\n"
      "<B>EIN</B> (remote TP-Alarm)\n"
      "01h.05m\n"
      "0012d.03h.04m\n"
      "&sim; 175 W\n"
      "&#8960; 150.2 W\n"
      "1315.8 kWh/a&nbsp;&nbsp;<small>(Prognose)</small>\n"
      "0012d.03h.04m\n"
      " 5.0\n"
      "80.1\n"
      "18.3\n"
      "24.9\n"
      "aus\n"
      "Automatikbetrieb\n"
      "n/v\n"
      "Ger&auml;test&ouml;rung\n"
      "n/v&nbsp;&nbsp; ( <img src=\"./images/wassertank.png\" height=\"12\" width=\"12\" "
      "alt=\"F&uuml;llstand Wassertank\" title=\"F&uuml;llstand Wassertank\"> 42% )\n"
      "Plomvar\n"
      "n/v\n"
      "Keller\n"
      "Haus\n"
      "31.01.2025 10:00:09\n"
      "v6.6 &copy; Hersteller"
      "</a><br><a href=\"\\damvex_logviewer.php?file=verbose.log\" target=\"_blank\" title=\"verbose Log\">"
      "<font color=\"#008000\"><b>verbose</b></font>"
      "<br></a><a href=\"\\damvex_support.php\" title=\"Supportformular\">"
      "<font color=\"#4f2d80\"><b>(Tailscale Remotezugriff aktiv)</b></font>\n"
      "n/v\n"
      "0.0\n"
      "78\n"
      "-61 dBm, FritzBox (wlan0), Flur\n"
      "<font color=\"#464646\">(<font color=\"#ff0000\"><small>err"
      " <font color=\"#03c8fd\"><sup><small>out</small></sup><font color=\"#464646\">)</font>\n"
      "12.3 kWh\n"
      "keller-1.local\n"
      "192.168.1.20\n"
      "127.0.0.1\n"
      "online\n"
      "de.pool.ntp.org\n"
      "bluetooth_true\n"
      "local\n";
  EXPECT_EQ(root.read(status_file), expected);
  // The new content is built in this file and then renamed over the old one, so nothing may remain
  // under the temporary name after success.
  EXPECT_FALSE(root.exists("/var/www/html/aktualwerte.tmp"));
  EXPECT_THAT(verbose(), HasSubstr("wird generiert"));
  EXPECT_THAT(verbose(), HasSubstr("unbekannter Fehler bei online Abfrage OpenWeather"));
  EXPECT_THAT(verbose(), HasSubstr("erfolgreich erstellt"));
}

// At 0 W the line compares the dew point with the upper bound alone; at 175 W it shows the lower
// bound as well. The values 15.0 and 4.5 lie exactly on the bounds, which pins both comparisons as
// inclusive: 15.0 gives the "&ge;" form with "(!)", and 4.5 gives the form with the green arrow.
TEST_F(StatusFileTest, DewPointLineForEachCaseWithAndWithoutTheTf80Hint) {
  struct Case {
    int watt;
    double td;
    std::string line;
  };
  const std::string max = std::string("15.0") + max_html;
  const std::string min = std::string("&nbsp;&nbsp;4.5") + min_html;
  const std::vector<Case> cases{
      {0, 15.0, "<b> 15.00 &deg;&nbsp;&nbsp;&ge;&nbsp;&nbsp;" + max + " (!)</b>"},
      {0, 12.5, "<b> 12.50 &deg;</b>&nbsp;&nbsp;<&nbsp;&nbsp;" + max},
      {175, 4.5,
       "<b>" + min + " (</b><font color=\"green\">&dArr;</font><b>)&nbsp;&nbsp;&ge;&nbsp;&nbsp;4.50 &deg;</b>"
       "&nbsp;&nbsp;<&nbsp;&nbsp;" + max},
      {175, 10.0, min + "&nbsp;&nbsp;<&nbsp;&nbsp;<b>10.00 &deg;</b>&nbsp;&nbsp;<&nbsp;&nbsp;" + max},
      {175, 15.0, min + "&nbsp;&nbsp;<&nbsp;&nbsp;<b>15.00 &deg;&nbsp;&nbsp;&ge;&nbsp;&nbsp;" + max + " (!)</b>"},
  };
  // The hint shows tf80_temperatur from the fixture, 12.6, and not the outdoor value 5.0 used
  // below, which merely makes the hint appear.
  const std::string tf80 =
      "<font color=\"#464646\">&nbsp;&nbsp;<small>(TF<sub>80</sub>: 12.6&nbsp;&deg;)</small></font>";
  for (const Case& c : cases) {
    for (const bool outdoor_known : {false, true}) {
      // Names the combination in a failure message, since all ten runs share one assertion.
      SCOPED_TRACE("W=" + std::to_string(c.watt) + " Td=" + std::to_string(c.td) +
                   (outdoor_known ? " with outdoor value" : ""));
      change_settings([&](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = c.watt; });
      taupunkt[minute] = c.td;
      outdoor_from_station(outdoor_known ? std::optional<double>(5.0) : std::nullopt);
      EXPECT_EQ(written_lines().at(3), c.line + (outdoor_known ? tf80 : ""));
    }
  }
}

TEST_F(StatusFileTest, OutdoorLinePerSource) {
  outdoor_from_station(-3.4);
  EXPECT_EQ(written_lines().at(30), "<font color=\"#464646\">(-3.4&deg;" + std::string(out_html));
  EXPECT_THAT(verbose(), HasSubstr("Aussentemperatur (WiFi Wetterstation) = -3.4 C"));
  EXPECT_THAT(verbose(), HasSubstr("Aussenluftfeuchtigkeit (WiFi Wetterstation) = 80.0%"));

  // A neighbour that cannot be reached gives no value.
  outdoor_from_station(std::nullopt);
  EXPECT_EQ(written_lines().at(30), "<font color=\"#464646\">(n/v" + std::string(out_html));

  // OpenWeather without a value shows the service's message in red.
  change_settings([](Settings& s) { s.webserver_outdoor.clear(); });
  EXPECT_EQ(written_lines().at(30),
            "<font color=\"#464646\">(<font color=\"#ff0000\"><small>err" + std::string(out_html));
}

// Flips the states together before a single write, so one file shows each flag line in its other
// form than the whole-file test.
TEST_F(StatusFileTest, FlagLinesFollowTheirStates) {
  internet_connectivity = false;
  ble_error = true;
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 6000; });
  schalttabelle_inminuten[minute] = 0;
  tailscale_status_active = false;
  verbose_log_flag = false;
  const auto lines = written_lines();
  // The remote text is still set by the fixture, yet it is left out while the switching table says
  // off.
  EXPECT_EQ(lines.at(4), "aus");
  // With verbose logging and Tailscale both off, the footer is written without the two links the
  // whole-file test expects behind it.
  EXPECT_EQ(lines.at(25), "v6.6 &copy; Hersteller");
  EXPECT_EQ(lines.at(35), "offline");
  EXPECT_EQ(lines.at(37), "bluetooth_false");
  EXPECT_EQ(lines.at(38), "bluetooth_adapter");
}

TEST_F(StatusFileTest, OutsideTextsCannotBreakTheLinePositionsNorBringMarkup) {
  // A lone LF becomes one blank, so "Netz\nmit" is read back as "Netz mit".
  wlan_info_html = "-61 dBm, Netz\nmit Umbruch (wlan0)";
  // CR and LF become one blank each, and that pair then turns into "&nbsp;&nbsp;". Line breaks are
  // thus replaced before the blank pairs are.
  self_ip_hostname.set("host\r\nname");
  kleinerer_nachbar_ip_hostname.set("<script>x</script>");
  append_copyright_html("</a><a href=\"damvex_action.php?action=system_reboot\">\n");
  const auto lines = written_lines();
  // A line break that got through from any of these texts would raise the count above 39 and shift
  // the lines behind it. Stopping here also keeps at() from throwing on a short file.
  ASSERT_EQ(lines.size(), 39U);
  EXPECT_EQ(lines.at(29), "-61 dBm, Netz mit Umbruch (wlan0)");
  EXPECT_EQ(lines.at(32), "&lt;script&gt;x&lt;/script&gt;");
  EXPECT_EQ(lines.at(33), "host&nbsp;&nbsp;name");
  EXPECT_EQ(lines.at(35), "online");
  EXPECT_EQ(lines.at(38), "local");
}

TEST_F(StatusFileTest, MarkupInTheDeviceNameReachesTheFileAsText) {
  change_settings([](Settings& s) {
    s.geraetename_html = "<img src=x onerror=alert(1)>";
    s.standort_html = "K&uuml;che 'oben'";
    s.ntp_server_ip = "<b>ntp</b>";
  });
  const auto lines = written_lines();
  ASSERT_EQ(lines.size(), 39U);
  EXPECT_EQ(lines.at(22), "&lt;img src=x onerror=alert(1)&gt;");
  // The existing entity "&uuml;" must come through unchanged, not as "&amp;uuml;", while the
  // quotes in the same text are escaped.
  EXPECT_EQ(lines.at(23), "K&uuml;che &#x27;oben&#x27;");
  EXPECT_EQ(lines.at(36), "&lt;b&gt;ntp&lt;/b&gt;");
}

TEST_F(StatusFileTest, WhileTheGateIsClosedOnlyTheStatisticsAreUpdated) {
  browser_online_erkannt = false;
  outdoor_from_station(10.0);
  writefile_dat();
  EXPECT_FALSE(root.exists(status_file));
  EXPECT_FALSE(root.exists("/var/www/html/aktualwerte.tmp"));
  EXPECT_EQ(anzahl_messwerte_temperatur_aussen, 1);
  EXPECT_EQ(temperatur_tabelle_aussen[0], 10.0);
  // Half the distance between room and mean outdoor temperature: (20.0 - 10.0) / 2 = 5.0.
  EXPECT_EQ(empfohlener_taupunktdifferenz_schwellwert, 5.0);
}

// 10.125 is exactly representable in binary, so it is a true tie: rounding half to even would give
// 10.12 and fail the log check.
TEST_F(StatusFileTest, TheDaysMeanAndTheRecommendedGapRoundHalfAwayFromZero) {
  dhtSensorTemperatur[minute] = 21.0;
  outdoor_from_station(10.0);
  writefile_dat();
  outdoor_from_station(10.25);
  writefile_dat();
  // Mean 10.125 gives 10.13; (21.0 - 10.13) / 2 = 5.435 gives 5.4.
  EXPECT_EQ(anzahl_messwerte_temperatur_aussen, 2);
  // Exact comparison of doubles works because the stored value is already rounded to one decimal.
  EXPECT_EQ(empfohlener_taupunktdifferenz_schwellwert, 5.4);
  EXPECT_THAT(verbose(), HasSubstr("Tagesdurchschnitt Aussentemperatur: 10.13 C"));
  EXPECT_THAT(verbose(), HasSubstr("empfohlener Taupunktdifferenz Schwellwert (berechnet): 5.4C, "
                                   "gesetzter Taupunktdifferenz Schwellwert: 7.1C"));

  // Without an outdoor value the statistics stay as they are.
  outdoor_from_station(std::nullopt);
  writefile_dat();
  EXPECT_EQ(anzahl_messwerte_temperatur_aussen, 2);
}

// With the count equal to the table size, the next index would lie one past the end, so a further
// value must be dropped.
TEST_F(StatusFileTest, The1601stValueOfADayChangesNeitherTableNorRecommendation) {
  for (int i = 0; i < temperatur_tabelle_aussen_groesse; ++i) {
    temperatur_tabelle_aussen[static_cast<std::size_t>(i)] = 8.0;
  }
  anzahl_messwerte_temperatur_aussen = temperatur_tabelle_aussen_groesse;
  // Matches a table full of 8.0: (20.0 - 8.0) / 2 = 6.0. A recalculation would give 6.0 again, so
  // the missing "Tagesdurchschnitt" log entry below is what proves that none took place.
  empfohlener_taupunktdifferenz_schwellwert = 6.0;
  outdoor_from_station(30.0);
  writefile_dat();
  EXPECT_EQ(anzahl_messwerte_temperatur_aussen, temperatur_tabelle_aussen_groesse);
  // Guards against the last entry being overwritten by 30.0, which the rounded recommendation
  // would not reveal.
  EXPECT_EQ(temperatur_tabelle_aussen.back(), 8.0);
  EXPECT_EQ(empfohlener_taupunktdifferenz_schwellwert, 6.0);
  EXPECT_THAT(verbose(), Not(HasSubstr("Tagesdurchschnitt")));
}

TEST_F(StatusFileTest, AFailedReplaceIsLoggedAndKeepsThePreviousFile) {
  root.write(status_file, "alt\n");
  // The injected failure is tied to the mapped path inside the temporary root, whereas root.read
  // and root.write take the device path. EIO is 5 on Linux, which is the "rc=5" expected in the
  // log.
  root.fs().fail_rename_to(root_path(status_file), EIO);
  writefile_dat();
  EXPECT_EQ(root.read(status_file), "alt\n");
  EXPECT_THAT(verbose(), HasSubstr("Fehler bei Replace rc=5 err="));
}

TEST_F(StatusFileTest, OnAFullCardThePreviousFileStaysWithoutAFragment) {
  root.write(status_file, "alt\n");
  root.fs().set_no_space(true);
  // The second pass checks that a failed write leaves nothing behind that would make the next one
  // throw or damage the old file.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_NO_THROW(writefile_dat());
  }
  EXPECT_EQ(root.read(status_file), "alt\n");
  EXPECT_FALSE(root.exists("/var/www/html/aktualwerte.tmp"));

  // Once space is available again, the next call must write the full file without any reset in
  // between.
  root.fs().set_no_space(false);
  writefile_dat();
  EXPECT_EQ(lines_of(root.read(status_file)).size(), static_cast<std::size_t>(aktualwerte_zeilen));
}

// Uses no fixture, so the first check relies on the shared footer still holding its startup text
// when this test begins.
TEST(Footer, StartsAsTheDefaultTextWithTheProgramVersion) {
  EXPECT_EQ(copyright_html().get(), copyright_default_html());
  EXPECT_THAT(copyright_default_html(), HasSubstr(version));
  // Appending must keep the existing text and add exactly the given markup, unescaped and without
  // a separator.
  append_copyright_html(" <b>(Neustart)</b>");
  EXPECT_EQ(copyright_html().get(), copyright_default_html() + " <b>(Neustart)</b>");
}

}  // namespace
}  // namespace damvex
