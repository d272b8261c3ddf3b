// The daily work's readings of the day-file list and the day file it names, as the web server's
// user or a cut write leaves them; a NUL parts the list from the day file. The list may name only
// a day file directly in the web root, and the two readings must agree on what they could read.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "controller/history/day_evaluation.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data, size);
  const std::size_t cut = text.find('\0');
  root.write("/var/www/html/messdaten_fileliste.dat", text.substr(0, cut));
  if (cut != std::string_view::npos) {
    root.write("/var/www/html/messdaten_2026.03.10.csv", text.substr(cut + 1));
  }
  const auto before = root.snapshot();
  no_exception_escapes("day_evaluation", [&] {
    if (const std::optional<std::string> file = day_file_from_list(auswertung_tag)) {
      const std::string prefix = root.path("/var/www/html/messdaten_");
      if (!file->starts_with(prefix) || file->find('/', prefix.size()) != std::string::npos) {
        fuzz_fail("the list named a file outside the web root: " + *file);
      }
    }
    const int n = auswertung_enteisung(auswertung_tag);
    const DayAverages d = auswertung_tagesdurchschnitt_temperatur_taupunkt_luftfeuchtigkeit(auswertung_tag);
    if (n < -1 || d.einschaltminuten < -1) {
      fuzz_fail("a count below -1");
    }
    if (d.einschaltminuten == -1 && n != -1) {
      fuzz_fail("the defrost count read a file the day averages could not read");
    }
    for (const double v : {d.differenz_temperatur_taupunkt, d.mittelwert_luftfeuchtigkeit, d.temperatur}) {
      if (!std::isfinite(v)) {
        fuzz_fail("an average that is no finite number");
      }
    }
    if (d.einschaltminuten == -1 && !(d == DayAverages{-1, 0.0, 0.0, 0.0})) {
      fuzz_fail("an unreadable file with averages");
    }
    if (d.differenz_temperatur_taupunkt < 0.0) {
      fuzz_fail("a negative gap from rows with the temperature above the dew point");
    }
  });
  if (const std::string changed =
          changed_outside(before, root.snapshot(), {"/var/www/html/verbose", "/var/www/html/damvex_err"});
      !changed.empty()) {
    fuzz_fail("the day evaluation: " + changed);
  }
  return 0;
}
