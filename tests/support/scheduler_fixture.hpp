#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/minute_scheduler.hpp"
#include "controller/climate/daily_adjustment.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/measurements/minute_table.hpp"
#include "controller/panel/clock_thread.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex::testing {

// The main loop's world: a device at rest whose clock record the test sets, Tuesday 10 March 2026
// at 14:05:00 unless the test moves it. Neither the yearly merge nor the daily work at 23:59 is
// due unless a test makes it so.
class SchedulerTest : public LifecycleTest {
 protected:
  SchedulerTest() {
    ts_next_jahresdurchschnitt = LocalDateTime::max();
    zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung = LocalDateTime::max();
    set_time("2026-03-10 14:05:00");
    root.runner().on("iwconfig", {});  // no associated access point
  }

  static constexpr int minute_1405 = 14 * 60 + 5;
  static constexpr int tuesday = 1;
  static constexpr std::string_view heute = "2026.03.10";
  static constexpr std::string_view heute_log = "10.03.2026";

  // Moves the fake clock and publishes its clock record, as the clock thread would.
  void set_time(const std::string& local) {
    root.clock().set_local(local);
    update_localtime_pass(platform().clock.wall());
  }

  // The loop as it stands in a running program after its start pass, at the current minute.
  void after_start_pass() {
    programmstart = false;
    tageswechsel = false;
    lt_tag_letzte_datenerfassung = clock_values().lt_tag_id;
    minutentabellen_fuer_tag(clock_values());
    lt_zeitinminuten_letzte_datenerfassung = clock_values().lt_zeitinminuten;
    lt_sekunde_ausgabe = clock_values().lt_sekunde;
    lt_wochentag_morgen = (clock_values().lt_wochentag + 1) % 7;
  }

  // A weekly timetable whose every day is on from slot `on_from` (minute 30 x slot) to the end.
  void write_timetable(int on_from) {
    std::string text = "var sheetData = [\n";
    for (int day = 0; day < 7; ++day) {
      text += "[";
      for (int slot = 0; slot < 48; ++slot) {
        text += (slot ? ", " : "") + std::string(slot >= on_from ? "1" : "0");
      }
      text += day < 6 ? "],\n" : "]\n";
    }
    root.write("/var/www/html/schaltzeit.js", text + "];\n");
  }

  // A day file in the writer's form; `value(i)` gives the temperature of minute i, the other
  // values derive from it, and the switching column is `schalt(i)`.
  static std::string day_file(int rows, const std::function<double(int)>& value,
                              const std::function<int(int)>& schalt) {
    std::string text = std::string(messdaten_kopfzeile) + "\n";
    for (int i = 0; i < rows; ++i) {
      const double t = value(i);
      text += fmt::format("{:04d},{},{:04.1f},{:04.2f},{:04.1f},{:04.2f},{},{:04.2f}\n", i, schalt(i), t, t - 10,
                          t + 30, t + 31, static_cast<int>(t * 10), t / 2);
    }
    return text;
  }

  // The texts of the boot log's lines, without their time stamps.
  std::vector<std::string> bootlog_texts() const {
    std::vector<std::string> texts;
    if (!root.exists("/var/www/html/bootlog.log")) {
      return texts;
    }
    const std::string log = bootlog();
    for (const std::string& line : split_lines(log)) {
      const std::size_t stamp_end = line.find(": ");
      texts.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
    }
    return texts;
  }
};

}  // namespace damvex::testing
