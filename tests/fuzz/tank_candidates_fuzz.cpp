// A staged candidate library as a cut write or a restore leaves it; the first byte says whether
// the stored decision on its cycle is eligible. The start applies the decision: an ineligible one
// deletes the candidate, an eligible one moves it over the published library, and the library in
// force then has its members in their types. A second candidate without a decision stays staged,
// and the owner's exclusion of a cycle refits it; that refit may only fail with the errors a web
// command reports.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/text/json_writer.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/errors.hpp"
#include "tank/class_library.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/tank_store.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr std::string_view decided_candidate =
    "/var/www/html/damvex_fuellstand/damvex_fuellstand_candidates/class_candidate_2_1772000000.json";
constexpr std::string_view waiting_candidate =
    "/var/www/html/damvex_fuellstand/damvex_fuellstand_candidates/class_candidate_3_1773100000.json";
constexpr std::string_view candidate_state_file = "/var/www/html/damvex_fuellstand/damvex_fuellstand_status.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const bool eligible = data[0] % 2 == 0;
  nlohmann::ordered_json s = initial_tank_state();
  s["cycle_id"] = 3;
  s["capture_started"] = true;
  s["cycle_started_ts"] = 1773100000;
  s["training_decisions"] = {
      {"2:1772000000", {{"eligible", eligible}, {"reason", "validated_complete"}, {"ts", 1772090000}}}};
  root.write(candidate_state_file, json_text(s));
  const std::string_view text = as_text(data + 1, size - 1);
  root.write(decided_candidate, text);
  root.write(waiting_candidate, text);
  no_exception_escapes("tank_candidates", [&] {
    FillScoreTracker t(verzeichnis_tankberechnung(), TrackerTuning{},
                       [](const std::string&, std::function<void()> body) { body(); });
    if (root.read(decided_candidate)) {
      fuzz_fail("the decided candidate is still staged");
    }
    if (!root.read(waiting_candidate)) {
      fuzz_fail("the candidate without a decision went");
    }
    const nlohmann::ordered_json lib = t.active_class_library();
    if (!lib.is_object() || !lib["classes"].is_object() || !lib["training_cycles"].is_array() ||
        !lib["training_observations"].is_array()) {
      fuzz_fail("the library in force lacks a member of its type");
    }
    try {
      t.set_cycle_learning_override("2:1772000000", true, "fuzz");
    } catch (const Error&) {
    } catch (const NoCapacityError&) {
    }
  });
  return 0;
}
