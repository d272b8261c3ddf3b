// The published class library as a cut write, a restore or an older layout leaves it; the first
// byte says whether the state holds a learnt capacity to sanitise against. The tracker's start
// loads it: nothing escapes, the library in force has its classes, cycles and observations in
// their types, every factor in force lies within the factor bounds, the capacity in force is a
// positive number or none, and a refit over it gives a library with a positive capacity or says
// that it has none.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/json_writer.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "tank/class_library.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/tank_store.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr std::string_view library_file = "/var/www/html/damvex_fuellstand/damvex_fuellstand_classes.json";
constexpr std::string_view library_state_file = "/var/www/html/damvex_fuellstand/damvex_fuellstand_status.json";

void check_library_in_force(const FillScoreTracker& t) {
  const nlohmann::ordered_json lib = t.active_class_library();
  if (!lib.is_object() || !lib["classes"].is_object() || !lib["training_cycles"].is_array() ||
      !lib["training_observations"].is_array()) {
    fuzz_fail("the library in force lacks a member of its type");
  }
  const TrackerTuning& tuning = t.tuning();
  for (const auto& [key, entry] : lib["classes"].items()) {
    if (!entry.is_object()) {
      fuzz_fail("a class entry in force is no object");
    }
    const double f = t._factor_for_class(key);
    if (!(f >= tuning.learning_factor_min && f <= tuning.learning_factor_max)) {
      fuzz_fail("a factor in force lies outside the bounds: " + key);
    }
  }
}

std::vector<nlohmann::ordered_json> objects_in(const nlohmann::ordered_json& list) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : list) {
    if (e.is_object()) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  nlohmann::ordered_json s = initial_tank_state();
  s["cycle_id"] = 3;
  s["capture_started"] = true;
  s["cycle_started_ts"] = 1773100000;
  if (data[0] % 2 == 0) {
    s["full_scores_window"] = {100.0};
    s["full_ref_median"] = 100.0;
    // A reference begun afresh at cycle 2: the display weighs the library's cycles against it.
    s["full_ref_valid_count"] = 1;
    s["training_decisions"] = {{"1:1773000000", {{"eligible", true}}}, {"2:1773050000", {{"eligible", true}}}};
  }
  root.write(library_state_file, json_text(s));
  root.write(library_file, as_text(data + 1, size - 1));
  no_exception_escapes("tank_class_library", [&] {
    FillScoreTracker t(verzeichnis_tankberechnung(), TrackerTuning{},
                       [](const std::string&, std::function<void()> body) { body(); });
    check_library_in_force(t);
    if (const std::optional<double> capacity = t._active_capacity_score();
        capacity && !(*capacity > 0 && std::isfinite(*capacity))) {
      fuzz_fail("the capacity in force is no positive number");
    }
    const nlohmann::ordered_json lib = t.active_class_library();
    try {
      const ClassLibrary fitted = fit_class_library(lib, objects_in(lib["training_cycles"]),
                                                    objects_in(lib["training_observations"]), "fuzz",
                                                    t.learning_inputs());
      const double capacity = fitted["capacity_raw_score"].get<double>();
      if (!(capacity > 0)) {
        fuzz_fail("a refit gave no positive capacity");
      }
    } catch (const NoCapacityError&) {
    }
    t.on_tank_manually_emptied({{"reason", "user_pressed_reset"}});
    check_library_in_force(t);
  });
  return 0;
}
