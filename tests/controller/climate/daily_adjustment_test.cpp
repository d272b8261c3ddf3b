/*
 * Checks how a day's measurement file is evaluated and how the resulting figures move the humidity
 * limits, the minimum dew point and the icing threshold, or lead to a mail instead. The first
 * group of tests writes a day file and the file list that names it, then calls the two
 * evaluations, which reach the day file through that list. The second group hands made-up day
 * figures straight to konfigurationsanpassung and compares settings in memory, the saved
 * configuration and the queued mails. The recommended gap, the economy block and the switch-off
 * flag are globals that the rules read, so they must be set before the call.
 */
#include "controller/climate/daily_adjustment.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controller/climate/economy_pause.hpp"
#include "controller/climate/outdoor_statistics.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/history/day_evaluation.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/mime_reader.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fixture puts this path into the file list, so a test that rewrites the file under this name
// changes what the evaluations read.
constexpr std::string_view heute = "/var/www/html/messdaten_2026.03.10.csv";

// One minute of a day file; none: a minute without measurement, which holds 0 in every value but
// the switching column.
struct Minute {
  // The defaults describe a minute that counts as measured, because the temperature lies above the
  // dew point. Without a measurement the three values are 0 and only this switching state may
  // differ.
  int schalt = 1;
  double t = 20.0;
  double tp = 10.0;
  double h = 60.0;
};

// A day file of 1440 rows in the writer's layout.
std::string day_file(const std::function<std::optional<Minute>(int)>& minute,
                     const std::function<int(int)>& schalt_ohne_messung = [](int) { return 0; }) {
  std::string text = std::string(messdaten_kopfzeile) + "\n";
  for (int m = 0; m < 1440; ++m) {
    const std::optional<Minute> v = minute(m);
    const Minute w = v.value_or(Minute{schalt_ohne_messung(m), 0.0, 0.0, 0.0});
    // The humidity is written twice, with one decimal in field 5 and with two in field 6, the mean
    // humidity. The sawtooth moves by 0.01 a minute, so its low points survive only in field 6;
    // one decimal would flatten them into steps.
    text += fmt::format("{:04d},{},{:04.1f},{:04.2f},{:04.1f},{:04.2f},{},{:04.2f}\n", m, w.schalt, w.t, w.tp, w.h,
                        w.h, 0, 0.0);
  }
  return text;
}

// A mean humidity that falls towards each of the low points and rises after the last one, so that
// the low points are exactly these minutes.
double sawtooth(const std::vector<int>& tiefpunkte, int m) {
  // The low points must be ascending and there must be at least one. For {100, 130} minute 0 gives
  // 51.0, minute 100 gives 50.0, minute 101 jumps to 50.29 and falls back to 50.0 at minute 130,
  // after which the value rises by 0.01 a minute.
  for (const int p : tiefpunkte) {
    if (m <= p) {
      return 50.0 + (p - m) * 0.01;
    }
  }
  return 50.0 + (m - tiefpunkte.back()) * 0.01;
}

class DayEvaluation : public testing::LifecycleTest {
 protected:
  DayEvaluation() { list({std::string(heute)}); }

  // Replaces the whole list. Entries are separated by a line break with none after the last, and
  // their order matters because the evaluation takes the last entry.
  void list(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& e : entries) {
      text += (text.empty() ? "" : "\n") + e;
    }
    root.write("/var/www/html/messdaten_fileliste.dat", text);
  }
  std::string errors() const {
    // A missing log reads as empty text, so a test that expects an error fails on its comparison
    // and not on opening the file.
    return root.exists("/var/www/html/damvex_err.log") ? root.read("/var/www/html/damvex_err.log") : "";
  }
};

TEST_F(DayEvaluation, CountsLowPointPairsTwentyToSixtyMinutesApartWithTheDehumidifierOn) {
  struct Case {
    const char* name;
    std::vector<int> tiefpunkte;
    std::set<int> aus;  // low points with switch state 0
    int count;
  };
  // In the first case the gaps are 20, 60, 19 and 61 minutes, of which two count, so both ends of
  // the range are included. With 330 dropped, 300 and 360 become neighbours 60 minutes apart and
  // still make one pair. Pairs are therefore formed after the low points in switched-off minutes
  // have gone.
  const Case cases[] = {
      {"20 and 60 count, 19 and 61 do not", {100, 120, 180, 199, 260}, {}, 2},
      {"all on", {300, 330, 360}, {}, 2},
      {"a low point while off is dropped", {300, 330, 360}, {330}, 1},
      {"only one kept low point", {300, 330}, {300}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the listed minutes are switched off, while their neighbours stay on. The case thus
    // shows that the state in the low point's own minute decides.
    root.write(heute, day_file([&](int m) {
                 return Minute{c.aus.contains(m) ? 0 : 1, 20.0, 10.0, sawtooth(c.tiefpunkte, m)};
               }));
    EXPECT_EQ(auswertung_enteisung(auswertung_tag), c.count);
  }
}

TEST_F(DayEvaluation, TheDefrostCountLeavesOutMinutesWithoutMeasurement) {
  // Data up to 23:58, a restart gap of two hours, and the plan on for the whole day: the switching
  // column stands in every row, measured or not.
  const std::vector<int> tiefpunkte = {100, 130, 160, 750};
  // Minutes 600 to 719 and minute 1439 have no measurement. The low points 100, 130 and 160 give
  // the two expected pairs. The one at 750 is too far from 160 to count, but lies 31 minutes after
  // the last zero row, so taking that row for a low point would add a third pair.
  const auto gemessen = [](int m) { return m < 1439 && (m < 600 || m >= 720); };
  root.write(heute, day_file(
                        [&](int m) -> std::optional<Minute> {
                          if (!gemessen(m)) {
                            return std::nullopt;
                          }
                          return Minute{1, 20.0, 10.0, sawtooth(tiefpunkte, m)};
                        },
                        [](int) { return 1; }));
  // Counted over the zero rows, the gap's end (719 to 750) and minute 1439 would add low points.
  EXPECT_EQ(auswertung_enteisung(auswertung_tag), 2);
}

TEST_F(DayEvaluation, AFileWithoutRowsOrWithAnUnreadableFieldGivesMinusOne) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // in the error log
  };
  const std::string header = std::string(messdaten_kopfzeile) + "\n";
  const Case cases[] = {
      {"header only", header, "Tagesdatei ohne Messzeilen"},
      {"empty file", "", "Tagesdatei ohne Kopfzeile"},
      {"only short rows", header + "0000,1,20.0,10.0,60.0\n", "Tagesdatei ohne Messzeilen"},
      {"switch state", header + "0000,1,20.0,10.0,60.0,60.00\n0001,zwei,20.0,10.0,60.0,60.00\n", "Zeile 3, Feld 2"},
      {"mean humidity", header + "0000,1,20.0,10.0,60.0,<b>x</b>\n", "Zeile 2, Feld 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(heute, c.text);
    EXPECT_EQ(auswertung_enteisung(auswertung_tag), -1);
    EXPECT_THAT(errors(), HasSubstr(c.error));
  }
  // The log shown on the web page names where, never what the file holds.
  EXPECT_THAT(errors(), Not(HasSubstr("zwei")));
  EXPECT_THAT(errors(), Not(HasSubstr("<b>")));
}

TEST_F(DayEvaluation, TheDayAveragesTakeOnlyRowsWithTheTemperatureAboveTheDewPoint) {
  const std::string header = std::string(messdaten_kopfzeile) + "\n";
  // The first two rows remain: their gaps are both 10, the humidity averages (60 + 50) / 2 = 55
  // and the temperature (20 + 22) / 2 = 21. The first of them alone is switched on, which gives 1
  // minute; rows left out of the averages add no switched-on minute either. Unlike the defrost
  // count, an unreadable field costs just its row.
  root.write(heute, header +
                        "0000,1,20.0,10.00,60.0,60.00,0,0.0\n"
                        "0001,0,22.0,12.00,50.0,50.00,0,0.0\n"
                        "0002,1,05.0,06.00,70.0,70.00,0,0.0\n"   // dew point above the temperature
                        "0003,1,00.0,00.00,00.0,00.00,0,0.0\n"   // no measurement
                        "0004,1,21.0,x,60.0,60.00,0,0.0\n"       // unreadable: skipped
                        "0005,1,21.0,11.0,60.0\n");              // too short
  EXPECT_EQ(auswertung_tagesdurchschnitt_temperatur_taupunkt_luftfeuchtigkeit(auswertung_tag),
            (DayAverages{1, 10.0, 55.0, 21.0}));

  struct Case {
    const char* name;
    std::function<void()> prepare;
    DayAverages result;
  };
  // A first value of -1 means that no day file could be read, 0 that one was read but held no
  // valid row. The adjustment treats the two differently: -1 leads to a mail, 0 does not.
  const Case cases[] = {
      {"no file list", [&] { std::filesystem::remove(root.path("/var/www/html/messdaten_fileliste.dat")); }, {-1, 0, 0, 0}},
      {"no day file", [&] { std::filesystem::remove(root.path(heute)); }, {-1, 0, 0, 0}},
      {"no header", [&] { root.write(heute, ""); }, {0, 0, 0, 0}},
      {"header only", [&] { root.write(heute, header); }, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have removed the list or the day file, so both are restored before the
    // case spoils its own part.
    list({std::string(heute)});
    root.write(heute, header + "0000,1,20.0,10.00,60.0,60.00,0,0.0\n");
    c.prepare();
    EXPECT_EQ(auswertung_tagesdurchschnitt_temperatur_taupunkt_luftfeuchtigkeit(auswertung_tag), c.result);
  }
}

TEST_F(DayEvaluation, TheFileListNamesOnlyDayFilesDirectlyInTheWebRoot) {
  mail_device();
  // The two low points are 30 minutes apart with the dehumidifier on, so reading this content
  // gives a count of 1. A result of -1 therefore shows that the entry was refused.
  const std::string file = day_file([](int m) { return Minute{1, 20.0, 10.0, sawtooth({100, 130}, m)}; });
  const std::vector<std::string> elsewhere = {
      "/var/www/html/backup/messdaten_2026.03.10.csv", "/tmp/messdaten_2026.03.10.csv",
      "/var/www/html/../html/messdaten_2026.03.10.csv", "messdaten_2026.03.10.csv",
      "/var/www/html/messdaten_2026.03.10.csv.bak", "/var/www/html/aktualwerte.dat"};
  for (const std::string& entry : elsewhere) {
    SCOPED_TRACE(entry);
    // The file really exists at the place the entry names, so the refusal cannot come from a
    // missing file. The relative name is placed in the web root, where it would lead to the very
    // file that is accepted under its full path.
    root.write(entry.starts_with('/') ? entry : "/var/www/html/" + entry, file);
    root.write(heute, file);
    // The doubtful entry comes last, behind a valid one. The evaluation must not fall back to the
    // earlier entry.
    list({std::string(heute), entry});
    const std::size_t before = root.queued_mails().size();

    DayReview tag;
    tag.enteisungen = auswertung_enteisung(auswertung_tag);
    tag.durchschnitt = auswertung_tagesdurchschnitt_temperatur_taupunkt_luftfeuchtigkeit(auswertung_tag);
    EXPECT_EQ(tag.enteisungen, -1);
    // The named file holds a day that would count: it was not read.
    EXPECT_EQ(tag.durchschnitt.einschaltminuten, -1);
    // The two evaluations fail independently, so one call queues two mails, first the one about
    // defrosting and then the one about the dew-point gap.
    konfigurationsanpassung(tag);

    const std::vector<std::string> mails = root.queued_mails();
    ASSERT_EQ(mails.size(), before + 2);
    const testing::MimeMessage m3 = testing::parse_mime(root.read("/var/www/html/" + mails[before]));
    const testing::MimeMessage m8 = testing::parse_mime(root.read("/var/www/html/" + mails[before + 1]));
    EXPECT_EQ(m3.header("Subject"), "=?iso-8859-1?Q?Die_Me=DFdatei_kann_nicht_ausgewertet_werden?=");
    EXPECT_THAT(m3.parts.at(0).content, HasSubstr("nicht auf Enteisungsvorg&auml;nge ausgewertet"));
    EXPECT_THAT(m8.parts.at(0).content, HasSubstr("nicht auf Taupunktdifferenz ausgewertet"));
  }
  EXPECT_THAT(errors(), HasSubstr("nennt keine Tagesdatei im Webverzeichnis"));
  EXPECT_THAT(errors(), Not(HasSubstr("/tmp/")));

  // The list as its writer writes it, with the newest day last.
  list({"/var/www/html/messdaten_2026.03.09.csv", std::string(heute)});
  root.write(heute, file);
  EXPECT_EQ(auswertung_enteisung(auswertung_tag), 1);
}

// ---- the rules

// The change mails' subject; the proposals have their own.
constexpr std::string_view aenderung = "=?iso-8859-1?Q?Konfigurations=E4nderung?=";
constexpr std::string_view m1 = "Ineffiziente automatische Enteisung";
constexpr std::string_view m4 = "Konfigurationsanpassung TF80-Wert";
constexpr std::string_view m5 = "Ineffiziente Taupunktdifferenz";
constexpr std::string_view m7 = "Konfigurationsanpassung Taupunktdifferenz";
// The change mails share one subject, so a piece of the body has to tell which rule sent the mail.
constexpr std::string_view enteisung = "zu h&auml;ufig automatisch enteist";
constexpr std::string_view schimmel = "Schimmelgefahr, der TF80-Wert bzw. Taupunkt";

// A mail as the table expects it: its subject and a text of its body.
struct ExpectedMail {
  std::string_view subject;
  std::string_view text;
};

class AdjustmentRules : public testing::LifecycleTest {
 protected:
  // The configuration is written once at the start so that the saved file exists and agrees with
  // the settings in memory.
  AdjustmentRules() {
    mail_device();
    write_json_config("nomail");
  }

  // A day's mean humidity at 20 °C whose TF80 comparison with the recommended gap `r` gives `a`.
  static double humidity_for_tf80(int a, double r) {
    // Searches downwards from 95.00 to 20.00 % in steps of 0.01 and returns the highest humidity
    // that fits. Counting in whole hundredths keeps the steps from drifting.
    for (int i = 9500; i >= 2000; --i) {
      const double h = i / 100.0;
      const double d = p_round(20.0 - calc_tf80(20.0, h), 1);
      // The gap to the TF80 value is compared with the recommended one, halved and rounded. For r
      // = 7.1 and a = -2 a gap of 3.1 fits, as (3.1 - 7.1) / 2 = -2.
      if (static_cast<int>(p_round((d - r) / 2, 0)) == a) {
        return h;
      }
    }
    // A table entry that no humidity can meet fails the test here and does not slip through as a
    // different case.
    ADD_FAILURE() << "no humidity gives the TF80 adjustment " << a;
    return 0.0;
  }

  std::string saved(int nummer) const {
    // Values are stored as text in the configuration file, which is why the tests compare them
    // with std::to_string.
    return parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"][config_key(nummer)]["Wert"]
        .get<std::string>();
  }
};

TEST_F(AdjustmentRules, TheRulesMoveTheLimitsOrProposeAChange) {
  struct Case {
    const char* name;
    int n, grenze, on, plan;
    double g, r;
    int a;  // the TF80 comparison's adjustment
    bool plomvar, abschaltung;
    int max_vorher, min_vorher;
    int max, min;
    double taupunkt;  // setting 18, from 4.5
    int schwelle;     // setting 28
    std::vector<ExpectedMail> mails;
  };
  // The expected values also pin down how rules combine. Starting from 79/70, the icing rule
  // raises the maximum to 80 while the minimum stays at its cap of 70; the gap of 5.0 under 7.1
  // then takes 2 off both, giving 78/68, two mails and a threshold of 11. With a TF80 adjustment
  // of -2 the limits go from 55/35 to 53/33 and the gap rule sends nothing of its own. In the
  // upward gap case (12.0 - 7.1) / 2 = 2.45 is rounded to 2.
  const std::vector<Case> cases = {
      {"I1 at the caps: M1", 10, 10, 150, 120, 7.1, 7.1, 0, false, false, 80, 70, 80, 70, 4.5, 10, {{m1, "zielf&uuml;hrend"}}},
      {"I1 at the caps, n >= 2N: the minimum dew point", 20, 10, 150, 120, 7.1, 7.1, 0, false, false, 80, 70, 80, 70,
       4.6, 10, {{aenderung, enteisung}}},
      {"I1 up to the cap, then D3 lowers and raises the icing threshold", 10, 10, 150, 120, 5.0, 7.1, 0, false, false,
       79, 70, 78, 68, 4.5, 11, {{aenderung, enteisung}, {aenderung, schimmel}}},
      {"the icing threshold stops at 25", 25, 25, 150, 120, 5.0, 7.1, 0, false, false, 79, 70, 78, 68, 4.5, 25,
       {{aenderung, enteisung}, {aenderung, schimmel}}},
      {"I1 leaves a maximum set by hand above its cap", 10, 10, 150, 120, 7.1, 7.1, 0, false, false, 85, 60, 85, 61,
       4.5, 10, {{aenderung, enteisung}}},
      {"I2: the plan is too short", 10, 10, 100, 120, 7.1, 7.1, 0, false, false, 55, 35, 55, 35, 4.5, 10,
       {{m1, "betr&auml;gt 120 Minuten und sollte reduziert werden"}}},
      {"TF80 -2 with the economy block: D3 is blocked too", 0, 10, 150, 120, 5.0, 7.1, -2, true, false, 55, 35, 55, 35,
       4.5, 10, {{m7, "zu sehr der Raumtemperatur gen&auml;hert"}}},
      {"TF80 -2", 0, 10, 150, 120, 5.0, 7.1, -2, false, false, 55, 35, 53, 33, 4.5, 10,
       {{aenderung, "TF80-Wert (<font color=\"red\">&dArr;</font>)"}}},
      {"TF80 +1 at the caps: M4", 0, 10, 150, 120, 7.1, 7.1, 1, false, false, 80, 70, 80, 70, 4.5, 10,
       {{m4, "TF80-Anpassung"}}},
      {"D3 a = 2 to the floors", 0, 10, 150, 120, 5.0, 7.1, 0, false, false, 41, 31, 40, 30, 4.5, 10,
       {{aenderung, schimmel}}},
      {"D3 at the floors: M7", 0, 10, 150, 120, 5.0, 7.1, 0, false, false, 40, 30, 40, 30, 4.5, 10,
       {{m7, "Differenz Temperatur - Taupunkt"}}},
      {"D3 leaves a minimum set below its floor", 0, 10, 150, 120, 5.0, 7.1, 0, false, false, 45, 25, 43, 25, 4.5, 10,
       {{aenderung, schimmel}}},
      {"D3 after a switch-off at the minimum dew point: M7", 0, 10, 150, 120, 5.0, 7.1, 0, false, true, 55, 35, 55, 35,
       4.5, 10, {{m7, "Der Taupunkt hat sich"}}},
      {"D1 steps by setting 30: 2.45 gives 2", 0, 10, 300, 120, 12.0, 9.0, 0, false, false, 55, 35, 57, 37, 4.5, 10,
       {{aenderung, "Taupunktdifferenz (<font color=\"green\">&uArr;</font>)"}}},
      {"D1 at the caps: M5", 0, 10, 300, 120, 12.0, 9.0, 0, false, false, 80, 70, 80, 70, 4.5, 10,
       {{m5, "zielf&uuml;hrend"}}},
      {"D2: a long day by the minimum dew point, the plan too short", 0, 10, 100, 120, 12.0, 9.0, 0, false, true, 55,
       35, 55, 35, 4.5, 10, {{m5, "Empfohlene Differenz"}}},
      {"no rule", 0, 10, 150, 120, 7.1, 7.1, 0, false, false, 55, 35, 55, 35, 4.5, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every setting that a rule can move is put back here, as the cases share one fixture and the
    // previous one may have changed it.
    change_settings([&](Settings& s) {
      s.maximale_luftfeuchtigkeit = c.max_vorher;
      s.minimale_luftfeuchtigkeit = c.min_vorher;
      s.minimaler_taupunkt = 4.5;
      s.entfeuchter_enteisung_anzahl_schwellwert = c.grenze;
    });
    // Brings the file to the case's starting values. Without this, a case in which no rule saves
    // would be compared with what the previous case left behind.
    write_json_config("nomail");
    plomvar_blockierung_grenzwertreduzierung = c.plomvar;
    abschaltung_minimaler_taupunkt = c.abschaltung;
    empfohlener_taupunktdifferenz_schwellwert = c.r;
    // Mails of earlier cases stay in the queue, so the case's own begin at this index.
    const std::size_t before = root.queued_mails().size();

    konfigurationsanpassung({c.n, {c.on, c.g, humidity_for_tf80(c.a, c.r), 20.0}, c.plan});

    const std::shared_ptr<const Settings> s = settings();
    EXPECT_EQ(s->maximale_luftfeuchtigkeit, c.max);
    EXPECT_EQ(s->minimale_luftfeuchtigkeit, c.min);
    EXPECT_EQ(s->minimaler_taupunkt, c.taupunkt);
    EXPECT_EQ(s->entfeuchter_enteisung_anzahl_schwellwert, c.schwelle);
    // Memory and file agree.
    EXPECT_EQ(saved(14), std::to_string(c.max));
    EXPECT_EQ(saved(16), std::to_string(c.min));
    EXPECT_EQ(saved(28), std::to_string(c.schwelle));
    const std::vector<std::string> mails = root.queued_mails();
    // The loop below indexes by the expected mails, so a wrong number has to end the test here.
    // The order counts too, as each mail is compared with the entry at its place.
    ASSERT_EQ(mails.size(), before + c.mails.size());
    for (std::size_t k = 0; k < c.mails.size(); ++k) {
      const testing::MimeMessage m = testing::parse_mime(root.read("/var/www/html/" + mails[before + k]));
      EXPECT_EQ(m.header("Subject"), c.mails[k].subject) << k;
      EXPECT_THAT(m.parts.at(0).content, HasSubstr(std::string(c.mails[k].text))) << k;
    }
  }
}

TEST_F(AdjustmentRules, ADayWithoutAValidRowMovesNothingAndMailsNothing) {
  const std::size_t before = root.queued_mails().size();
  // Starts below setting 30 so that the raise to 7.1 is visible at the end.
  empfohlener_taupunktdifferenz_schwellwert = 3.0;
  plomvar_blockierung_grenzwertreduzierung = false;
  abschaltung_minimaler_taupunkt = false;

  // These are the figures that a day file without valid rows yields. They must not be taken for a
  // day with a gap of 0, which would lower the limits.
  konfigurationsanpassung({0, {0, 0.0, 0.0, 0.0}, 0});

  EXPECT_EQ(root.queued_mails().size(), before);
  EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, 55);
  EXPECT_EQ(settings()->minimale_luftfeuchtigkeit, 35);
  EXPECT_TRUE(logged("[automatische Konfigurationsanpassung]: keine gültigen Messwerte des Tages"));
  // The recommended gap is raised to setting 30 in any case.
  EXPECT_EQ(empfohlener_taupunktdifferenz_schwellwert, 7.1);
}

TEST_F(AdjustmentRules, TheProposalShowsTheDayInItsRows) {
  // Both limits stand at their caps, so the rule for a wide gap cannot raise them and has to send
  // a proposal.
  change_settings([](Settings& s) {
    s.maximale_luftfeuchtigkeit = 80;
    s.minimale_luftfeuchtigkeit = 70;
  });
  plomvar_blockierung_grenzwertreduzierung = false;
  abschaltung_minimaler_taupunkt = false;
  empfohlener_taupunktdifferenz_schwellwert = 9.0;

  // The gap of 12.04 must appear with one decimal as 12.0. A TF80 adjustment of 0 keeps that rule
  // out of the result.
  konfigurationsanpassung({0, {300, 12.04, humidity_for_tf80(0, 9.0), 20.0}, 120});

  const std::vector<std::string> mails = root.queued_mails();
  ASSERT_FALSE(mails.empty());
  const std::string body = testing::parse_mime(root.read("/var/www/html/" + mails.back())).parts.at(0).content;
  // Labels and values are searched for separately, so the test shows that they are present but not
  // which value stands beside which label.
  for (const char* row : {"Ger&auml;t", "Keller", "Tageseinschaltzeit", "300 Minuten", "12.0 &deg; C", "nein",
                          "80 %", "70 %", "Zwangspause min. Grenzwerte", "90 Minuten", "42 %"}) {
    EXPECT_THAT(body, HasSubstr(row));
  }
}

}  // namespace
}  // namespace damvex
