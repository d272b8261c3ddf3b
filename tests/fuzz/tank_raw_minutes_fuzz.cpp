// A cycle's raw minute file as a cut write, a full card or a restore leaves it. Its aggregate has
// no negative sum and only classes with a positive score; the tracker's start (which looks in it
// for the cycle's moisture context) and a full report (whose analysis sums it up) let nothing
// escape, and the emptying after it begins the next cycle.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/text/json_writer.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "tank/class_library.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/tank_store.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr std::string_view raw_minutes_file =
    "/var/www/html/damvex_fuellstand/damvex_fuellstand_raw/cycle_3_1773100000.jsonl";
constexpr std::string_view raw_state_file = "/var/www/html/damvex_fuellstand/damvex_fuellstand_status.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  nlohmann::ordered_json s = initial_tank_state();
  s["cycle_id"] = 3;
  s["capture_started"] = true;
  s["cycle_started_ts"] = 1773100000;
  root.write(raw_state_file, json_text(s));
  root.write(raw_minutes_file, as_text(data, size));
  no_exception_escapes("tank_raw_minutes", [&] {
    const CycleAggregate a = aggregate_raw_cycle(root.path(raw_minutes_file), 3, 1773100000, 1773200000);
    if (!(a.raw_total >= 0) || !a.classes.is_object()) {
      fuzz_fail("the aggregate's total is negative or its classes no object");
    }
    for (const auto& [key, sums] : a.classes.items()) {
      if (!(sums["raw_score"].get<double>() > 0) || !(sums["minutes"].get<double>() >= 0)) {
        fuzz_fail("a class of the aggregate has no positive score or negative minutes: " + key);
      }
    }
    FillScoreTracker t(verzeichnis_tankberechnung(), TrackerTuning{},
                       [](const std::string&, std::function<void()> body) { body(); });
    t.on_tank_full({{"full_detect_reason", "power_pattern"}});
    t.on_tank_emptied({{"reason", "power_recovery_after_full"}});
    if (t.cycle_id() != 4) {
      fuzz_fail("the emptying did not begin the next cycle");
    }
  });
  return 0;
}
