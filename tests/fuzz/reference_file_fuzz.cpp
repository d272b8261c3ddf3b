// The reference file of the slow-decrease detection and its previous version, as a restore, the
// owner or a cut write leaves them; a NUL parts the main file from the previous version. The
// reader must take the first readable one (or nothing), and a stored fall must write a file that
// reads back as that one plus the fall, keeping the old main file as the previous version.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "controller/climate/slow_decrease.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/numbers.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr std::string_view dat = "/var/www/html/damvex_referenz.dat";
constexpr std::string_view bak = "/var/www/html/damvex_referenz.bak";

std::optional<std::pair<int, double>> parsed(std::string_view text) {
  try {
    return parse_referenz_luftentfeuchtung(text, "damvex_referenz.dat");
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data, size);
  const std::size_t cut = text.find('\0');
  const std::string_view main_text = text.substr(0, cut);
  std::optional<std::string_view> previous;
  root.write(dat, main_text);
  if (cut != std::string_view::npos) {
    previous = text.substr(cut + 1);
    root.write(bak, *previous);
  }
  std::optional<std::pair<int, double>> expected = parsed(main_text);
  if (!expected && previous) {
    expected = parsed(*previous);
  }
  const auto [count, sum] = expected.value_or(std::pair{0, 0.0});

  no_exception_escapes("reference_file", [&] {
    const double read_only = calc_referenz_luftentfeuchtung(0, 0, true);
    if (!std::isfinite(read_only) || (count < 3 && read_only != 0.0)) {
      fuzz_fail("the read-only reference is not the stored one");
    }
    if (root.read(dat) != main_text) {
      fuzz_fail("the read-only call changed the file");
    }
    const auto before = root.snapshot();
    const double stored = calc_referenz_luftentfeuchtung(70.0, 67.5, false);
    if (!std::isfinite(stored)) {
      fuzz_fail("the reference after a stored fall is not finite");
    }
    const std::string problem = changed_outside(
        before, root.snapshot(),
        {"/var/www/html/damvex_referenz.", "/var/www/html/damvex_err.log", "/var/www/html/verbose.log"});
    if (!problem.empty()) {
      fuzz_fail("a stored fall changed other files: " + problem);
    }
    for (const auto& [path, content] : root.snapshot()) {
      if (temporary_name_form(std::filesystem::path(path).filename().string())) {
        fuzz_fail("the temporary file stayed");
      }
    }
    if (count == std::numeric_limits<int>::max()) {
      return;
    }
    const std::string want = std::to_string(count + 1) + "\n" + float_text(p_round(sum + 2.5, 1)) + "\n";
    if (root.read(dat) != want) {
      fuzz_fail("the written file is not the stored one plus the fall");
    }
    if (root.read(bak) != main_text) {
      fuzz_fail("the previous version is not the old main file");
    }
    const std::optional<std::pair<int, double>> back = parsed(want);
    if (!back || back->first != count + 1) {
      fuzz_fail("the written file does not read back");
    }
  });
  return 0;
}
