/*
 * Checks how detect_sem6000 sorts plugs into roles and what it leaves in the role file. A test
 * seeds that file through writefile_sem6000 when some plugs have to be known already, runs the
 * search and compares the returned lists and readfile_sem6000 with the expected address and PIN
 * pairs. The fixture records the progress texts from its constructor on, so tests can check their
 * sequence and TearDown can go through them again for PINs. Verbose logging is forced on because
 * several expectations read the log.
 */
#include "plugs/plug_detection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings/settings.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_registry.hpp"
#include "plugs/sem6000_fixture.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::plug_pin;

constexpr const char* progress = "/var/www/html/damvex_realtime_refresh_checkdevice.php";
constexpr const char* drawn_pin = "0042";

BleDeviceInfo record(const std::string& address, const std::string& pin = plug_pin) {
  BleDeviceInfo p;
  p.address = address;
  p.name = "Voltcraft";
  p.pin = pin;
  return p;
}

// Joins address and PIN as in D1:00:00:00:00:01/0042, so that one list comparison covers order,
// addresses and PINs together.
std::vector<std::string> shown(const std::vector<BleDeviceInfo>& plugs) {
  std::vector<std::string> out;
  for (const BleDeviceInfo& p : plugs) {
    out.push_back(p.address + "/" + p.pin);
  }
  return out;
}

// The plug search in event time, through a real BLE loop, against the fake world's plugs; every
// new PIN is the scripted draw "0042". No log or progress text may show a PIN.
class PlugDetection : public testing::Sem6000Test {
 protected:
  PlugDetection() {
    ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
    change_settings([](Settings& s) { s.verbose_log_flag_override = true; });
    // 41 % 9999 + 1
    root.fake().random_source.script_u16({41, 41, 41});
    // The texts have to be recorded as they are renamed into place; reading the file at the end
    // would show the last one alone.
    root.fs().record_renames_to(root.path(progress));
  }
  void TearDown() override {
    Sem6000Test::TearDown();
    for (const std::string& text : root.fs().renamed_onto(root.path(progress))) {
      for (const std::string& pin : {std::string(plug_pin), std::string(drawn_pin), SEM6000_FACTORY_PIN()}) {
        const std::optional<std::string> line = testing::line_showing_pin(text, pin);
        EXPECT_FALSE(line) << "a progress text shows a PIN (" << pin << "): " << line.value_or("");
      }
    }
  }

  // A plug of the world that still has the factory PIN.
  FakeSem6000& add_new_plug(const std::string& address, double heard_from = 0.0) {
    FakeSem6000& plug = root.ble().add_plug(address);
    plug.change([&](FakeSem6000::Model& m) { m.advertises_from = heard_from; });
    return plug;
  }

  // The progress texts written so far, without the steps' dots.
  std::vector<std::string> progress_texts() {
    std::vector<std::string> out;
    for (const std::string& text : root.fs().renamed_onto(root.path(progress))) {
      // A running step writes its text again with dots added, so a text that ends in a dot is
      // skipped, and so is an empty one. "OK" and " ok" end in a letter and stay.
      if (text.empty() || text.back() != '.') {
        out.push_back(text);
      }
    }
    return out;
  }
};

TEST_F(PlugDetection, TwoNewPlugsTheFirstThatAnswersBecomesStandardWithANewPin) {
  FakeSem6000& first = add_new_plug("D1:00:00:00:00:01");
  FakeSem6000& second = add_new_plug("D1:00:00:00:00:02", 0.5);

  const auto [tp, standard] = detect_sem6000();

  EXPECT_TRUE(tp.empty());
  // The drawn 41 becomes 41 % 9999 + 1 = 42, written with four digits. Only the plug that takes
  // the standard role gets the new PIN; the second one is passive and keeps the factory PIN.
  ASSERT_THAT(shown(standard), ElementsAre(std::string("D1:00:00:00:00:01/") + drawn_pin));
  EXPECT_EQ(first.model().pin, drawn_pin);
  EXPECT_EQ(second.model().pin, SEM6000_FACTORY_PIN());
  const Sem6000RoleLists file = readfile_sem6000();
  EXPECT_EQ(shown(file.active), shown(standard));
  EXPECT_THAT(shown(file.passive), ElementsAre("D1:00:00:00:00:02/" + SEM6000_FACTORY_PIN()));
  EXPECT_TRUE(file.nocommunication.empty());
  ASSERT_EQ(file.active.size(), 1u);
  EXPECT_EQ(file.active[0].name, "Voltcraft");
  EXPECT_EQ(file.active[0].rssi, -60);
  EXPECT_EQ(file.active[0].distance_m, estimate_distance_from_rssi(-60.0));
  EXPECT_THAT(file.active[0].comment, ::testing::MatchesRegex("[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9:]{8}"))
      << "the time of its discovery";
  EXPECT_TRUE(check_sem6000(&file.active[0])) << "the plug answers to the PIN in the file";

  EXPECT_THAT(progress_texts(),
              ElementsAre("BLE Scanning (ca. 10 Sekunden) ", "2 Geräte gefunden", "lese Werte für 'D1:00:00:00:00:01' ",
                          " ok", "lese Werte für 'D1:00:00:00:00:02' ", " ok", "setze PIN für D1:00:00:00:00:01", "OK"));
  EXPECT_TRUE(in_order(verbose(), {"[detect_sem6000] : starte Scan (force_pin_reset=false)",
                                   "[detect_sem6000] : Scanwerte fuer bekannte Geraete uebernommen (rssi/distance)",
                                   "[writefile_sem6000] : JSON-Datei /var/www/html/damvex_sem6000_json.dat erfolgreich"}));
  // No dot thread is left to write after the search.
  const std::size_t written = root.fs().renamed_onto(root.path(progress)).size();
  // Five seconds of event time give a dot thread that is still running the chance to write, which
  // would raise the count.
  sleep(5.0);
  EXPECT_EQ(root.fs().renamed_onto(root.path(progress)).size(), written);
  EXPECT_TRUE(stop_print_points.is_set());
}

TEST_F(PlugDetection, AStandardPlugThatFailsFiveTriesIsLostAndTheFirstPassiveOneTakesItsRole) {
  // The rejected authentication fails each try after a connection attempt, so
  // connect_attempt_times gets one entry per try.
  FakeSem6000& silent = add_plug("D2:00:00:00:00:01", [](FakeSem6000::Model& m) { m.auth = FakeSem6000::Auth::reject; });
  add_plug("D2:00:00:00:00:02");
  add_plug("D2:00:00:00:00:03");
  // The lists are, in order, active_tp, active, passive and nocommunication. With two passive
  // plugs it shows that the first moves up and the second stays.
  writefile_sem6000({}, {record("D2:00:00:00:00:01")}, {record("D2:00:00:00:00:02"), record("D2:00:00:00:00:03")},
                    {});

  const auto [tp, standard] = detect_sem6000();

  EXPECT_THAT(shown(standard), ElementsAre(std::string("D2:00:00:00:00:02/") + plug_pin))
      << "a plug with its own PIN keeps it";
  const Sem6000RoleLists file = readfile_sem6000();
  EXPECT_THAT(shown(file.passive), ElementsAre(std::string("D2:00:00:00:00:03/") + plug_pin));
  EXPECT_THAT(shown(file.nocommunication), ElementsAre(std::string("D2:00:00:00:00:01/") + plug_pin));

  // Between the five tries the search pauses 3, 6, 9 and 12 s; a try itself takes under 2 s here.
  const std::vector<double> tries = silent.records().connect_attempt_times;
  ASSERT_EQ(tries.size(), 5u);
  for (std::size_t i = 1; i < tries.size(); ++i) {
    // For i = 1 the gap must be at least 3 s and under 5 s, for i = 4 at least 12 s and under 14
    // s. It runs from one connection attempt to the next and so includes the try itself, hence the
    // 2 s of slack.
    const double pause_s = 3.0 * static_cast<double>(i);
    EXPECT_GE(tries[i] - tries[i - 1], pause_s) << "before try " << i + 1;
    EXPECT_LT(tries[i] - tries[i - 1], pause_s + 2.0) << "before try " << i + 1;
  }
  EXPECT_THAT(progress_texts(), ::testing::Contains(" fehlgeschlagen"));
}

TEST_F(PlugDetection, ALostPlugThatAnswersBecomesPassiveAndAnUnknownNameTakesTheScannedOne) {
  add_plug("D3:00:00:00:00:01");
  add_plug("D3:00:00:00:00:02");
  BleDeviceInfo lost = record("D3:00:00:00:00:02");
  lost.name = "(unknown)";
  lost.comment = "Keller";
  // The address ending in 09 has no plug in the world and cannot answer; the one ending in 02 can.
  writefile_sem6000({}, {record("D3:00:00:00:00:01")}, {}, {lost, record("D3:00:00:00:00:09")});

  const auto [tp, standard] = detect_sem6000();

  EXPECT_THAT(shown(standard), ElementsAre(std::string("D3:00:00:00:00:01/") + plug_pin));
  const Sem6000RoleLists file = readfile_sem6000();
  ASSERT_THAT(shown(file.passive), ElementsAre(std::string("D3:00:00:00:00:02/") + plug_pin));
  // The scan replaces the placeholder name and supplies the signal strength, while the comment
  // already in the record survives.
  EXPECT_EQ(file.passive[0].name, "Voltcraft");
  EXPECT_EQ(file.passive[0].comment, "Keller");
  EXPECT_EQ(file.passive[0].rssi, -60);
  EXPECT_THAT(shown(file.nocommunication), ElementsAre(std::string("D3:00:00:00:00:09/") + plug_pin))
      << "a plug that does not answer is never dropped";
  EXPECT_THAT(progress_texts(), ::testing::Contains("lese Werte für 'D3:00:00:00:00:02' (ca. 20 Sekunden) "));
}

TEST_F(PlugDetection, AForcedResetComesBeforeTheTestOfEveryNewPlug) {
  struct Case {
    bool force;
    std::vector<std::string> standard;
    std::vector<std::string> lost;
    const char* line;
  };
  const std::vector<Case> cases = {
      {true, {std::string("D4:00:00:00:00:01/") + drawn_pin}, {}, "PIN-Reset fuer D4:00:00:00:00:01 erfolgreich (code=0)"},
      {false, {}, {"D4:00:00:00:00:01/" + SEM6000_FACTORY_PIN()}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.force);
    // Each pass starts without a role file, so the plug counts as new both times; otherwise the
    // second pass would find it in the list left by the first.
    std::filesystem::remove(root.path("/var/www/html/damvex_sem6000_json.dat"));
    // A plug whose PIN somebody changed, unknown to this device.
    FakeSem6000* plug = root.ble().plug("D4:00:00:00:00:01");
    if (plug == nullptr) {
      plug = &add_plug("D4:00:00:00:00:01");
    }
    // On the second pass the plug is reused and still holds the drawn PIN, so its PIN is put back
    // to one the search does not know.
    plug->change([](FakeSem6000::Model& m) { m.pin = plug_pin; });
    // Marks the end of the log so far. Without it the second pass would find the PIN-Reset line of
    // the first and fail.
    const std::size_t from = verbose().size();

    const auto [tp, standard] = detect_sem6000(c.force);

    // Without the force the factory PIN does not fit and the plug is listed as lost with that PIN;
    // with it the reset restores the factory PIN first, so a new one can be set.
    EXPECT_EQ(shown(standard), c.standard);
    EXPECT_EQ(shown(readfile_sem6000().nocommunication), c.lost);
    if (c.line != nullptr) {
      EXPECT_TRUE(holds(verbose_since(from), c.line));
    } else {
      EXPECT_THAT(verbose_since(from), Not(HasSubstr("PIN-Reset")));
    }
  }
}

TEST_F(PlugDetection, WithoutABleLoopNoPlugAnswersAndEveryKnownOneIsLost) {
  ble_loop.set(nullptr);
  // One plug per role shows that all four lists end up in nocommunication, even when a forced
  // reset is requested.
  writefile_sem6000({record("AA:BB:CC:DD:EE:01")}, {record("AA:BB:CC:DD:EE:02")}, {record("AA:BB:CC:DD:EE:03")},
                    {record("AA:BB:CC:DD:EE:04")});
  const auto [tp, standard] = detect_sem6000(true);
  EXPECT_TRUE(tp.empty());
  EXPECT_TRUE(standard.empty());
  const Sem6000RoleLists after = readfile_sem6000();
  EXPECT_THAT(shown(after.nocommunication),
              ElementsAre(std::string("AA:BB:CC:DD:EE:01/") + plug_pin, std::string("AA:BB:CC:DD:EE:02/") + plug_pin,
                          std::string("AA:BB:CC:DD:EE:03/") + plug_pin, std::string("AA:BB:CC:DD:EE:04/") + plug_pin))
      << "in the order of their roles, each with its PIN";
  EXPECT_TRUE(after.active.empty() && after.active_tp.empty() && after.passive.empty());
  EXPECT_THAT(progress_texts(), ::testing::Contains("keine SEM-6000 Geräte gefunden"));
}

}  // namespace
}  // namespace damvex
