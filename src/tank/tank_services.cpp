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

std::shared_ptr<FillScoreTracker> wassertank_tracker() { return tracker_slot().get().tracker; }
IncrementParams wassertank_params() { return tracker_slot().get().params; }

void set_wassertank_tracker(std::shared_ptr<FillScoreTracker> tracker, IncrementParams params) {
  tracker_slot().set(TrackerSlot{std::move(tracker), params});
}

std::pair<std::shared_ptr<FillScoreTracker>, IncrementParams> init_tank_tracker(const std::string& base_dir) {
  return {std::make_shared<FillScoreTracker>(base_dir), IncrementParams{}};
}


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
