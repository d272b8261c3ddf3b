// The owner's tank references and readings as a cut write or a restore leaves them. The first
// byte chooses the file. The references load gives an object (a damaged file the empty references
// with their schema version) and writes nothing; a save writes the schema version, and a save over
// a damaged file keeps its bytes. The manual capacity over any measurements file writes nothing and
// gives none or a positive score.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/text/json_writer.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "tank/manual_measurements.hpp"
#include "tank/tank_store.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr std::string_view references = "/var/www/html/damvex_fuellstand/damvex_fuellstand_references.json";
constexpr std::string_view measurements = "/var/www/html/damvex_fuellstand/damvex_fuellstand_measurements.jsonl";

void references_file(FuzzRoot& root, std::string_view text) {
  root.write(references, text);
  const TankPaths paths = get_paths(verzeichnis_tankberechnung());
  const nlohmann::ordered_json loaded = tank_load_references(paths);
  // A readable object is taken as it stands; anything else loads as the empty references.
  if (!loaded.is_object() || (!is_json_object_text(text) && !loaded.contains("schema_version"))) {
    fuzz_fail("the references are no object, or a damaged file gave no schema version");
  }
  if (root.read(references) != text) {
    fuzz_fail("the load wrote the references");
  }
  tank_manual_capacity_score(paths);
  tank_save_references(paths, {{"empty_weight_g", 450}}, "web_reference");
  const std::optional<std::string> saved = root.read(references);
  if (!saved || !is_json_object_text(*saved) || !parse_json(*saved).contains("schema_version")) {
    fuzz_fail("the saved references have no schema version");
  }
  if (!is_json_object_text(text)) {
    bool kept = false;
    for (const auto& [path, content] : root.snapshot()) {
      kept = kept || (path.find("damvex_fuellstand_references_corrupt_") != std::string::npos && content == text);
    }
    if (!kept) {
      fuzz_fail("the damaged references were not kept");
    }
  }
}

void measurements_file(FuzzRoot& root, std::string_view text) {
  root.write(references, R"({"schema_version": 1, "full_volume_ml": 2000.0})");
  root.write(measurements, text);
  const auto before = root.snapshot();
  const std::optional<double> capacity = tank_manual_capacity_score(get_paths(verzeichnis_tankberechnung()));
  if (capacity && !(std::isfinite(*capacity) && *capacity > 0)) {
    fuzz_fail("the manual capacity is no positive number");
  }
  const std::string problem = changed_outside(
      before, root.snapshot(),
      {"/var/www/html/verbose.log", "/var/www/html/bootlog.log", "/var/www/html/damvex_err.log"});
  if (!problem.empty()) {
    fuzz_fail("the manual capacity changed files: " + problem);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("tank_manual", [&] {
    if (data[0] % 2 == 0) {
      references_file(root, text);
    } else {
      measurements_file(root, text);
    }
  });
  return 0;
}
