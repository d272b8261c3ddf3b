// The files the minute pass reads back from the card: today's day file at a restart, the daily
// extremes, the daily average with the yearly file, and the consumption totals with their copies.
// The first byte chooses; where two files are read, a NUL parts their contents.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/day_file_reload.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "foundation/logs/clock_values.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

std::pair<std::string_view, std::string_view> two_parts(std::string_view text) {
  const std::size_t cut = text.find('\0');
  if (cut == std::string_view::npos) {
    return {text, {}};
  }
  return {text.substr(0, cut), text.substr(cut + 1)};
}

// Logs may grow anywhere; the reader's own files are named per case.
const std::initializer_list<std::string_view> logs = {"/var/www/html/verbose.log", "/var/www/html/damvex_err.log",
                                                      "/var/www/html/bootlog.log", "/var/log/"};

void check_kept_to(const std::map<std::string, std::string>& before, std::string_view reader,
                   std::initializer_list<std::string_view> own) {
  std::vector<std::string_view> allowed(logs);
  allowed.insert(allowed.end(), own);
  const auto after = FuzzRoot::get().snapshot();
  for (const auto& [name, content] : before) {
    const bool mine = std::any_of(allowed.begin(), allowed.end(),
                                  [&](std::string_view a) { return name.rfind(a, 0) == 0; });
    const auto it = after.find(name);
    if (!mine && (it == after.end() || it->second != content)) {
      fuzz_fail(std::string(reader) + ": " + name + (it == after.end() ? " removed" : " changed"));
    }
  }
}

std::string device(const std::string& path) { return path.substr(FuzzRoot::get().dir().size()); }

std::string whole_day_file() {
  static const std::string text = [] {
    std::string t =
        "zeitinminuten,schaltzustand,temperatur,taupunkt,luftfeuchtigkeit,mittelwert_luftfeuchtigkeit,"
        "leistungsaufnahme,wassergehalt\n";
    for (int minute = 0; minute < 1440; ++minute) {
      t += fmt::format("{:04d},{},18.5,9.80,57.0,57.00,{},9.10\n", minute, minute % 2, minute % 2 == 1 ? 175 : 0);
    }
    return t;
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data + 1, size - 1);
  root.write("/var/www/html/schaltzeit.js", "unrelated");
  const std::string datum = messdaten_datum(clock_values());
  no_exception_escapes("records", [&] {
    switch (data[0] % 5) {
      case 0:
      case 4: {
        // 4: a whole day file with the input after its last row, as a cut write or a second
        // writer leaves one; random bytes alone seldom make 1440 rows.
        const std::string day_file = device(dateiname_messdaten(datum));
        root.write(day_file, data[0] % 5 == 0 ? std::string(text) : whole_day_file() + std::string(text));
        const auto before = root.snapshot();
        reload_todays_day_file(true, false);
        check_kept_to(before, "reload_todays_day_file", {day_file});
        break;
      }
      case 1: {
        const std::string min_max = device(dateiname_min_max());
        root.write(min_max, text);
        const auto before = root.snapshot();
        writefile_min_max(55.5, 18.25);
        check_kept_to(before, "writefile_min_max", {min_max.substr(0, min_max.rfind('.'))});
        break;
      }
      case 2: {
        const auto [average, yearly] = two_parts(text);
        const std::string average_file = device(dateiname_messdaten_durchschnitt(datum));
        const std::string yearly_file = device(dateiname_jahreswerte());
        root.write(average_file, average);
        root.write(yearly_file, yearly);
        const auto before = root.snapshot();
        jahresdurchschnitt();
        check_kept_to(before, "jahresdurchschnitt",
                      {yearly_file.substr(0, yearly_file.rfind('.')), average_file.substr(0, average_file.rfind('.'))});
        break;
      }
      case 3: {
        const auto [totals, copy] = two_parts(text);
        const std::string totals_file = device(dateiname_verbrauch());
        root.write(totals_file, totals);
        root.write(totals_file.substr(0, totals_file.rfind('.')) + ".001", copy);
        const auto before = root.snapshot();
        readfile_relaisdauer_ein_gesamt();
        check_kept_to(before, "readfile_relaisdauer_ein_gesamt", {totals_file.substr(0, totals_file.rfind('.'))});
        break;
      }
    }
  });
  return 0;
}
