// The current sensor's calibration file and its backup, as a restore, the owner or a cut write
// leaves them; a NUL parts the main file from the backup. What the reader takes must be a usable
// pair of the save's range, and the writer must write it back so that it reads the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/switching/power.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data, size);
  const std::size_t cut = text.find('\0');
  root.write("/var/www/html/leistungskalibrierung.dat", text.substr(0, cut));
  if (cut != std::string_view::npos) {
    root.write("/var/www/html/leistungskalibrierung.bak", text.substr(cut + 1));
  }
  eich_last = eich_last_default;
  eich_amplitude = eich_amplitude_default;
  no_exception_escapes("calibration_file", [&] {
    readfile_leistungskalibrierung();
    if (eich_amplitude < eich_amplitude_minimum) {
      fuzz_fail("a calibration pair with an amplitude below the minimum was taken");
    }
    if (eich_last < 50 || eich_last > 2000) {
      fuzz_fail("a calibration pair with a power outside the save's range was taken");
    }
    const int last = eich_last;
    const int amplitude = eich_amplitude;
    writefile_leistungskalibrierung();
    eich_last = eich_last_default;
    eich_amplitude = eich_amplitude_default;
    const std::pair<int, int> back =
        parse_leistungskalibrierung(root.read("/var/www/html/leistungskalibrierung.dat").value_or(""),
                                    "leistungskalibrierung.dat");
    if (back != std::pair{last, amplitude}) {
      fuzz_fail("the written calibration file does not read back as the pair");
    }
  });
  return 0;
}
