#include "tank/tank_services.hpp"


#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"

namespace damvex {

namespace {

struct TrackerSlot {
  std::shared_ptr<FillScoreTracker> tracker;
  IncrementParams params;
};

Guarded<TrackerSlot>& tracker_slot() {
  static auto* slot = new Guarded<TrackerSlot>();
  return *slot;
}

[[noreturn]] void not_available() { throw Error("Tankmessung noch nicht verfuegbar"); }

}  // namespace

Guarded<TankMeasurementSession> tankmessung_sitzung;
std::atomic<bool> tankmessung_wartungsmodus{false};
std::atomic<bool> tankmessung_software_schaltwunsch{false};

FillScoreTracker::FillScoreTracker(std::string base_dir) : base_dir_(std::move(base_dir)) {
  const TankPaths paths = get_paths(base_dir_);
  _ensure_dir(paths.base);
  _ensure_dir(paths.raw);
  _ensure_dir(paths.candidates);
  load_state(base_dir_);
}

void FillScoreTracker::rotate_events_if_needed(double) {}
void FillScoreTracker::add_minute(double increment, bool is_on, bool is_compressing, bool moisture_entry,
                                  double abs_humidity_gm3, double temp_c, double power_w) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  received_.with([&](std::vector<ReceivedEvent>& events) {
    events.push_back({"add_minute",
                      {{"increment", float_text(increment)},
                       {"is_on", flag(is_on)},
                       {"is_compressing", flag(is_compressing)},
                       {"moisture_entry", flag(moisture_entry)},
                       {"abs_humidity_gm3", float_text(abs_humidity_gm3)},
                       {"temp_c", float_text(temp_c)},
                       {"power_w", float_text(power_w)}}});
  });
}
void FillScoreTracker::maybe_checkpoint(double interval_s) {
  received_.with([&](std::vector<ReceivedEvent>& events) {
    events.push_back({"maybe_checkpoint", {{"interval_s", float_text(interval_s)}}});
  });
}
void FillScoreTracker::on_dehumidifier_off(std::optional<double>, const std::string& reason) {
  received_.with([&](std::vector<ReceivedEvent>& events) {
    events.push_back({"on_dehumidifier_off", {{"reason", reason}}});
  });
}
void FillScoreTracker::on_tank_full(const TankContext& context) {
  received_.with([&](std::vector<ReceivedEvent>& events) { events.push_back({"on_tank_full", context}); });
  if (tankmessung_wartungsmodus.load()) {
    return;
  }
  capture_.with([](Capture& c) { c.full = c.full || c.started; });
}
void FillScoreTracker::on_tank_emptied(const TankContext& context) {
  received_.with([&](std::vector<ReceivedEvent>& events) { events.push_back({"on_tank_emptied", context}); });
  next_cycle();
}
void FillScoreTracker::on_tank_manually_emptied(const TankContext& context) {
  received_.with([&](std::vector<ReceivedEvent>& events) { events.push_back({"on_tank_manually_emptied", context}); });
  next_cycle();
}
void FillScoreTracker::next_cycle() {
  capture_.with([](Capture& c) {
    c.started = true;
    ++c.cycle;
    c.full = false;
  });
}
std::vector<FillScoreTracker::ReceivedEvent> FillScoreTracker::received_events() const { return received_.get(); }
bool FillScoreTracker::current_cycle_has_confirmed_full() const { return capture_.get().full; }
bool FillScoreTracker::capture_started() const { return capture_.get().started; }
int FillScoreTracker::cycle_id() const { return capture_.get().cycle; }

TankDebugInfo FillScoreTracker::get_debug() const {
  const Capture c = capture_.get();
  return TankDebugInfo{{"score_current", 0.0},
                       {"corrected_score_current", 0.0},
                       {"active_capacity_score", nullptr},
                       {"active_model_version", ""},
                       {"cycle_id", c.cycle},
                       {"capture_started", c.started},
                       {"moisture_seen_in_cycle", false}};
}

std::shared_ptr<FillScoreTracker> wassertank_tracker() { return tracker_slot().get().tracker; }
IncrementParams wassertank_params() { return tracker_slot().get().params; }

void set_wassertank_tracker(std::shared_ptr<FillScoreTracker> tracker, IncrementParams params) {
  tracker_slot().set(TrackerSlot{std::move(tracker), params});
}

std::pair<std::shared_ptr<FillScoreTracker>, IncrementParams> init_tank_tracker(const std::string& base_dir) {
  return {std::make_shared<FillScoreTracker>(base_dir), IncrementParams{}};
}

FillLevelTexts get_wassertank_fuellstand_text_html(const FillScoreTracker*, int) { return {"n/v", "n/v", "n/v"}; }

void tankmessung_controller_tick() {}
void tankmessung_controller_initialisieren() {}

void action_tank_measurement_start(const std::string&, const nlohmann::json&) { not_available(); }
void action_tank_measurement_record(const std::string&, const nlohmann::json&) { not_available(); }
void action_tank_measurement_abort(const std::string&, const nlohmann::json&) { not_available(); }
void action_tank_measurement_confirm_reinserted(const std::string&, const nlohmann::json&) { not_available(); }
void action_tank_reference_save(const std::string&, const nlohmann::json&) { not_available(); }
void action_tank_reset_all(const std::string&, const nlohmann::json&) { not_available(); }
void action_tank_cycle_exclude(const std::string&, const nlohmann::json&) { not_available(); }
void action_tank_cycle_restore(const std::string&, const nlohmann::json&) { not_available(); }
void action_tank_measurement_exclude(const std::string&, const nlohmann::json&) { not_available(); }
void action_tank_measurement_restore(const std::string&, const nlohmann::json&) { not_available(); }
void tankmessung_action_erfolgreich(const nlohmann::json&) {}
void tankmessung_action_fehler(const nlohmann::json&, const std::string&) {}

}  // namespace damvex
