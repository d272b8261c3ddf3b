#pragma once

// What the controller calls and reads of the water-tank fill estimation: the one tracker, the
// maintenance mode of the measurement session, and through the two modules below the session and
// the tank web commands.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text/guarded.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/score_model.hpp"
#include "tank/tank_commands.hpp"
#include "tank/tank_fill_text.hpp"
#include "tank/tank_session.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

// The one tracker and its parameters; none before the start-up created them.
std::shared_ptr<FillScoreTracker> wassertank_tracker();
IncrementParams wassertank_params();
void set_wassertank_tracker(std::shared_ptr<FillScoreTracker> tracker, IncrementParams params);

// Runs a tank report on the tracker, when there is one. Whatever the report throws is logged and
// goes no further: neither the minute pass nor the button thread ends on a tank report.
void report_to_tank_tracker(const std::function<void(FillScoreTracker&)>& report);

// The tracker over `base_dir`; none, with a boot-log line, when it cannot be made there (its
// folder cannot be made, its state neither read nor written).
std::pair<std::shared_ptr<FillScoreTracker>, IncrementParams> init_tank_tracker(const std::string& base_dir);

}  // namespace damvex
