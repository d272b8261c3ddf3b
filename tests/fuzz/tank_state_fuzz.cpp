// The tank state file as a cut write, the owner or a restore leaves it. The load must never stop
// the controller, must keep a damaged file's bytes under the kept name, must give a state with
// the whole first block and the records inside it in their repaired types, and what it gives must
// read back unchanged. A tracker started over it takes a full report, an emptying and a manual
// emptying without an exception.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/text/json_writer.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/tank_store.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// Each run takes the whole input as the state file and puts it through three stages: load it and
// judge the result, save that result and load it again, then put the raw bytes back and start a
// tracker on them. The order matters, because the checks on what the load itself wrote use a
// snapshot taken before the save.
constexpr std::string_view state = "/var/www/html/damvex_fuellstand/damvex_fuellstand_status.json";

// Whether each member of `record` named in `members` that is present has the type `is_type` asks for.
template <class Test>
void check_state_members(const nlohmann::ordered_json& record, std::initializer_list<const char*> members, Test is_type,
                   const std::string& where) {
  for (const char* m : members) {
    // An absent member passes here, so this tests types only. Presence is tested in check_shape,
    // for the keys of the initial state.
    if (record.contains(m) && !is_type(record[m])) {
      fuzz_fail(where + "." + m + " has the wrong type");
    }
  }
}

// The required keys come from initial_tank_state(), so a key added there is demanded here without
// a change. The presence loop runs first because operator[] on a const json must not be given a
// missing key, and the checks after it index directly.
void check_shape(const nlohmann::ordered_json& s) {
  const nlohmann::ordered_json initial = initial_tank_state();
  for (const auto& [key, value] : initial.items()) {
    if (!s.contains(key)) {
      fuzz_fail("a key of the first block is missing: " + key);
    }
  }
  for (const char* key : {"full_scores_window", "delta_full_scores_window", "rejected_scores_window"}) {
    if (!s[key].is_array()) {
      fuzz_fail(std::string(key) + " is no list");
    }
    for (const auto& e : s[key]) {
      // An integer fails even when positive: 5 is refused, 5.0 passes. The negated comparison also
      // catches NaN, which a test for `<= 0` would let through.
      if (!e.is_number_float() || !(e.get<double>() > 0)) {
        fuzz_fail(std::string(key) + " holds a value that is no positive decimal");
      }
    }
  }
  // Both limits are inclusive: 50 rejected scores or 200 full scores still pass, 51 or 201 fail.
  if (s["rejected_scores_window"].size() > 50 || s["full_scores_window"].size() > 200) {
    fuzz_fail("a window is too long");
  }
  for (const char* key : {"pending_full_cycle", "active_measurement_anchor"}) {
    if (!s[key].is_null() && !s[key].is_object()) {
      fuzz_fail(std::string(key) + " is neither null nor an object");
    }
  }
  if (!s["training_decisions"].is_object() || !s["cycle_moisture_context"].is_boolean()) {
    fuzz_fail("training_decisions or cycle_moisture_context has the wrong type");
  }
  const auto number = [](const nlohmann::ordered_json& v) { return v.is_number(); };
  const auto text = [](const nlohmann::ordered_json& v) { return v.is_string(); };
  const auto flag = [](const nlohmann::ordered_json& v) { return v.is_boolean(); };
  const auto object = [](const nlohmann::ordered_json& v) { return v.is_object(); };
  check_state_members(s, {"cycle_id", "score_accum_persisted", "full_ref_valid_count", "rejected_streak", "eta_rate_ema"},
                number, "state");
  check_state_members(s, {"capture_started"}, flag, "state");
  check_state_members(s, {"last_full_cycle_key"}, text, "state");
  if (s["pending_full_cycle"].is_object()) {
    check_state_members(s["pending_full_cycle"], {"cycle_key", "status"}, text, "pending_full_cycle");
    check_state_members(s["pending_full_cycle"], {"cycle_id", "cycle_started_ts", "full_ts", "full_score"}, number,
                  "pending_full_cycle");
    check_state_members(s["pending_full_cycle"], {"context"}, object, "pending_full_cycle");
  }
  for (const auto& [key, decision] : s["training_decisions"].items()) {
    if (!decision.is_object()) {
      fuzz_fail("a training decision is no object");
    }
    check_state_members(decision, {"eligible"}, flag, "training_decisions." + key);
    check_state_members(decision, {"reason"}, text, "training_decisions." + key);
  }
}

// The launcher handed to the tracker runs its body at once on this thread, so work given to it is
// over before the next report is made.
void start_tracker_and_report() {
  FillScoreTracker t(verzeichnis_tankberechnung(), TrackerTuning{},
                     [](const std::string&, std::function<void()> body) { body(); });
  // Both values are read before any report, since the reports change them and the expected cycle
  // number depends on what was loaded.
  const int before = t.cycle_id();
  const bool captured = t.capture_started();
  t.add_minute(2.0, true, true, false, 9.5, 20.0, 300);
  t.on_tank_full({{"full_detect_reason", "power_pattern"}});
  t.on_tank_emptied({{"reason", "power_recovery_after_full"}});
  // With a capture under way the number rises by one, so cycle 7 becomes 8. Without one the
  // emptying must give cycle 1, whatever number was stored. Capturing must be on afterwards in
  // both cases.
  if (t.cycle_id() != (captured ? before + 1 : 1) || !t.capture_started()) {
    fuzz_fail("the emptying did not begin the next cycle");
  }
  t.on_tank_manually_emptied({{"reason", "user_pressed_reset"}});
}

}  // namespace

// No byte is taken as a selector and a size of zero is not turned away, so an empty state file is
// a case of its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data, size);
  root.write(state, text);
  const bool readable = is_json_object_text(text);
  no_exception_escapes("tank_state", [&] {
    const auto before = root.snapshot();
    const nlohmann::ordered_json loaded = load_state(verzeichnis_tankberechnung());
    check_shape(loaded);
    const auto after = root.snapshot();
    // The tank folder is on the allowed list, so a change inside it passes here; the two branches
    // below look at the state file and the kept copy themselves.
    const std::string problem = changed_outside(
        before, after,
        {"/var/www/html/damvex_fuellstand/", "/var/www/html/verbose.log", "/var/www/html/bootlog.log",
         "/var/www/html/damvex_err.log"});
    if (!problem.empty()) {
      fuzz_fail("the load changed other files: " + problem);
    }
    if (readable) {
      if (root.read(state) != text) {
        fuzz_fail("the load of a readable state wrote it");
      }
    } else {
      bool kept = false;
      // The search runs over the snapshot taken right after the load, so a copy made by the later
      // save could not satisfy it.
      for (const auto& [path, content] : after) {
        kept = kept || (path.find("damvex_fuellstand_status_corrupt_") != std::string::npos && content == text);
      }
      if (!kept) {
        fuzz_fail("the damaged bytes were not kept");
      }
    }
    save_state(verzeichnis_tankberechnung(), loaded);
    const nlohmann::ordered_json again = load_state(verzeichnis_tankberechnung());
    // Text is compared because nlohmann's == takes 1 and 1.0 as equal.
    if (json_text(again) != json_text(loaded)) {
      fuzz_fail("the saved state does not read back as it was");
    }
    // The save above replaced the input with the loaded state, so the raw bytes go back for the
    // tracker to start from.
    root.write(state, text);
    start_tracker_and_report();
  });
  return 0;
}
