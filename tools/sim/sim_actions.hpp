#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim_faults.hpp"
#include "sim_plant.hpp"
#include "sim_platform.hpp"

// Web commands that the simulator places in the web root at a time of day, as the front end does.

namespace damvex::sim {

struct SimAction {
  TimeOfDay at = 0;
  std::string name;
  std::string payload;  // JSON text, inserted as given
  // A front-end file rather than a command: `name` is its name in the web root, `content` its bytes.
  bool web_file = false;
  std::string content;
  // A hostile thing planted in place of a file (`--plant` with a time) rather than a command.
  std::optional<Plant> plant;
};

// "<HH:MM[:SS]> <name>=<local file>": the local file's bytes, read now, become the web root's file
// `name` at that time. None for a bad time, a name that is no plain file name or an unreadable file.
std::optional<SimAction> parse_sim_web_file(const std::string& value);
// "<HH:MM[:SS]> <device path>=<kind>" (`parse_plant`); none for a bad time or plant.
std::optional<SimAction> parse_sim_plant(const std::string& value);

// "<name>=<local file>" copied into the web root before the start; false when it cannot be.
bool seed_web_file(const std::string& root, const std::string& value);

// "<HH:MM[:SS]> <name> [<payload JSON>]", split at its first two blanks; the payload is "{}" when
// none is given. None for a value without a valid time or name.
std::optional<SimAction> parse_sim_action(const std::string& value);

// When the simulated local clock first reaches each time (the next moment at or after the start),
// writes `{"schema_version":1,"action":<name>,"request_id":"sim-<n>","payload":<payload>}` under a
// name outside the pattern and renames it to `action_sim_<nnnn>.json`, numbered in option order;
// the trace gets `action <file> <name>`. A web file is written under a name outside the pattern and
// renamed to its name, as the front end writes it; the trace gets `webfile <name>`. Both kinds keep
// their option order at equal times. A plant is put in place at its time (`place_plant`); the
// trace gets `plant <device path> <kind>`, or `plant failed <device path>: <reason>`. The writer
// takes part in event time.
// With `web_settings` ("name=value"), just before the first `config_reload` the settings page's
// edit is written as the page does: `damvex_config_json.tmp`, the settings of that moment with
// those entries.
void start_actions(SimPlatform& sim, const std::string& root, const std::vector<SimAction>& actions,
                   const std::vector<std::string>& web_settings = {});

}  // namespace damvex::sim
