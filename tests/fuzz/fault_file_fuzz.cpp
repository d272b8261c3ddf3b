// The fault file and its previous copy, as a restart, a restore or a cut write leaves them; a NUL
// parts the main file from the copy. What the reader restores must lie in its ranges, the damaged
// main file must be gone, and the writer must write the restored state back so that it reads the
// same.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/climate/climate_alarms.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/humidity_curve_detection.hpp"
#include "controller/switching/on_period.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data, size);
  const std::size_t cut = text.find('\0');
  const std::string dat = "/var/www/html/geraetestoerung.dat";
  root.write(dat, text.substr(0, cut));
  if (cut != std::string_view::npos) {
    root.write("/var/www/html/geraetestoerung.bak", text.substr(cut + 1));
  }
  geraetestoerung_status = false;
  legacy_tank_full_water_gm3.reset();
  legacy_tank_post_full_peak_gm3.reset();
  no_exception_escapes("fault_file", [&] {
    const auto [dauer, minimum] = readfile_geraetestoerung();
    if (!geraetestoerung_status) {
      if (dauer != 0 || minimum != 0 || legacy_tank_full_water_gm3 || legacy_tank_post_full_peak_gm3) {
        fuzz_fail("an unreadable fault file restored values");
      }
      return;
    }
    if (dauer < 0 || minimum < 0 || minimum >= 1440) {
      fuzz_fail("a restored fault lies outside its ranges");
    }
    for (const std::optional<double>& v : {legacy_tank_full_water_gm3, legacy_tank_post_full_peak_gm3}) {
      if (v && !std::isfinite(*v)) {
        fuzz_fail("a restored humidity-curve value is not finite");
      }
    }
    const GeraetestoerungDatei restored{dauer, minimum, legacy_tank_full_water_gm3, legacy_tank_post_full_peak_gm3};
    geraetestoerung_dauer = dauer;
    minimaler_wassergehalt_zeitpunkt = minimum;
    writefile_geraetestoerung();
    if (parse_geraetestoerung(root.read(dat).value_or(""), dat) != restored) {
      fuzz_fail("the written fault file does not read back as the restored state");
    }
  });
  return 0;
}
