/*
 * Turns the timed web options into SimAction records and plays them back against the web root
 * while the program runs. The parsers split a value at its first blank and read local files at
 * once, so the later writes work from bytes in memory. start_actions reads the clock once, turns
 * each time of day into a delay, sorts by delay and hands the list to a detached thread that
 * sleeps on the fake clock. When an entry is due, that thread calls place, which puts down a
 * plant, a web file or a command file. Web files and commands are written under a staging name and
 * then renamed.
 */
#include "sim_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <utility>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim_world.hpp"

namespace damvex::sim {

namespace {

// Seconds from `now` (a time of day) to the next moment at or after it whose time of day is `at`.
double seconds_until(double now, TimeOfDay at) {
  // A time already past today means tomorrow: at 23:00 (82800) an action for 01:00 (3600) gives
  // -79200, plus 86400 makes 7200 s.
  const double left = at - now;
  return left >= 0 ? left : left + seconds_per_day;
}

// The delay counts from the one clock reading in start_actions, not from the entry before it.
struct DueAction {
  double after_s;
  int number;  // 1-based, in option order
  SimAction action;
};

// The name is later joined to the web root, so one that could lead to another directory is
// refused.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An empty file gives an empty string; none means that the file could not be opened.
std::optional<std::string> local_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "<name>=<local file>" as the name and the file's bytes.
std::optional<std::pair<std::string, std::string>> named_local_file(const std::string& value) {
  // The first equals sign splits, so the local path may hold more of them: "a=b=c" is the name "a"
  // and the path "b=c".
  const std::size_t eq = value.find('=');
  if (eq == std::string::npos || !plain_name(value.substr(0, eq))) {
    return std::nullopt;
  }
  std::optional<std::string> content = local_file(value.substr(eq + 1));
  if (!content) {
    return std::nullopt;
  }
  return std::make_pair(value.substr(0, eq), std::move(*content));
}

bool write_renamed(const std::string& web_root, const std::string& staged_name, const std::string& name,
                   const std::string& text) {
  const std::string staged = web_root + "/" + staged_name;
  {
    // The stream lives in a block of its own, so that its buffer is flushed and the file closed
    // before the rename.
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  // Both names lie in the same directory, so the rename swaps the file in as one step and replaces
  // an older one of that name.
  std::filesystem::rename(staged, web_root + "/" + name, ec);
  if (ec) {
    std::cerr << name << ": " << ec.message() << std::endl;
    return false;
  }
  return true;
}

// A plant is tested first, then a web file; what is neither is a command. The parsers set at most
// one of the two marks.
void place(SimPlatform& sim, const std::string& web_root, const DueAction& due) {
  if (due.action.plant) {
    const Plant& plant = *due.action.plant;
    // place_plant wants the device's root, so the suffix that start_actions appended is cut off
    // again; web_root must end with it.
    const std::string root = web_root.substr(0, web_root.size() - std::string("/var/www/html").size());
    const std::optional<std::string> failed = place_plant(root, plant);
    sim.trace.line(failed ? "plant failed " + plant.device_path + ": " + *failed
                          : "plant " + plant.device_path + " " + plant_kind_name(plant));
    return;
  }
  if (due.action.web_file) {
    if (write_renamed(web_root, fmt::format("sim_file_{:04}.part", due.number), due.action.name, due.action.content)) {
      sim.trace.line("webfile " + due.action.name);
    }
    return;
  }
  const std::string file = fmt::format("action_sim_{:04}.json", due.number);
  // The name is quoted and escaped by the JSON library, the payload goes in untouched. Command 3,
  // config_reload without payload, gets the request_id "sim-3" and the payload {}.
  const std::string text = R"({"schema_version":1,"action":)" + nlohmann::json(due.action.name).dump() +
                           R"(,"request_id":"sim-)" + std::to_string(due.number) + R"(","payload":)" +
                           due.action.payload + "}";
  // Written whole under a name outside the pattern first, as the front end does, so that the pass
  // never sees half a file.
  const std::string staged = web_root + "/sim_action_" + fmt::format("{:04}", due.number) + ".part";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  std::filesystem::rename(staged, web_root + "/" + file, ec);
  if (ec) {
    std::cerr << "--action: " << file << ": " << ec.message() << std::endl;
    return;
  }
  sim.trace.line("action " + file + " " + due.action.name);
}

// The settings page's edit: written whole under another name and renamed, as the page does.
void place_web_edit(const std::string& web_root, const std::vector<std::string>& web_settings) {
  // Built when the command falls due, so the edit rests on the settings file as the program has
  // left it by then.
  const std::optional<std::string> document = web_edit_document(web_root + "/damvex_config_json.dat", web_settings);
  if (!document) {
    std::cerr << "--web-setting: unbekannte Einstellung" << std::endl;
    return;
  }
  const std::string staged = web_root + "/sim_web_edit.part";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << *document;
  }
  std::error_code ec;
  std::filesystem::rename(staged, web_root + "/damvex_config_json.tmp", ec);
  if (ec) {
    std::cerr << "--web-setting: " << ec.message() << std::endl;
  }
}

// The "HH:MM:SS" or "HH:MM" before the first blank (at `blank`).
std::optional<TimeOfDay> leading_time(const std::string& value, std::size_t blank) {
  const std::string time = value.substr(0, blank);
  // Each form must match the entire text, so "12:30" fails here and is taken by the second try.
  const std::optional<TimeOfDay> at = parse_time_of_day(time, true);
  return at ? at : parse_time_of_day(time, false);
}

}  // namespace

std::optional<SimAction> parse_sim_web_file(const std::string& value) {
  const std::size_t blank = value.find(' ');
  if (blank == std::string::npos) {
    return std::nullopt;
  }
  const std::optional<TimeOfDay> at = leading_time(value, blank);
  // Blanks after the first belong to the file part, so a local path may contain them.
  std::optional<std::pair<std::string, std::string>> file = named_local_file(value.substr(blank + 1));
  if (!at || !file) {
    return std::nullopt;
  }
  SimAction action;
  action.at = *at;
  action.web_file = true;
  action.name = file->first;
  action.content = std::move(file->second);
  return action;
}

std::optional<SimAction> parse_sim_plant(const std::string& value) {
  const std::size_t blank = value.find(' ');
  if (blank == std::string::npos) {
    return std::nullopt;
  }
  const std::optional<TimeOfDay> at = leading_time(value, blank);
  std::optional<Plant> plant = parse_plant(value.substr(blank + 1));
  if (!at || !plant) {
    return std::nullopt;
  }
  SimAction action;
  action.at = *at;
  // Copied before the next line moves the plant away.
  action.name = plant->device_path;
  action.plant = std::move(plant);
  return action;
}

bool seed_web_file(const std::string& root, const std::string& value) {
  const std::optional<std::pair<std::string, std::string>> file = named_local_file(value);
  if (!file) {
    return false;
  }
  // Written straight to its final name, since main calls this before it starts the program.
  std::ofstream out(root + "/var/www/html/" + file->first, std::ios::binary | std::ios::trunc);
  out << file->second;
  return static_cast<bool>(out);
}

std::optional<SimAction> parse_sim_action(const std::string& value) {
  const std::size_t first = value.find(' ');
  if (first == std::string::npos) {
    return std::nullopt;
  }
  const std::optional<TimeOfDay> at = leading_time(value, first);
  const std::size_t second = value.find(' ', first + 1);
  SimAction action;
  // Without a second blank the name runs to the end and the payload stays empty. Two blanks in a
  // row after the time give an empty name, and so none.
  action.name = value.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  action.payload = second == std::string::npos ? "" : value.substr(second + 1);
  if (!at || action.name.empty()) {
    return std::nullopt;
  }
  action.at = *at;
  if (action.payload.empty()) {
    action.payload = "{}";
  }
  return action;
}

void start_actions(SimPlatform& sim, const std::string& root, const std::vector<SimAction>& actions,
                   const std::vector<std::string>& web_settings) {
  // The settings edit hangs on a config_reload action, so without actions there is nothing to do
  // for it either.
  if (actions.empty()) {
    return;
  }
  FakeClock& clock = sim.fake.clock;
  // One reading of the clock for all, which runs on in free-running time: equal times stay equal.
  const LocalTime t = clock.local_now();
  const double now = t.hour * 3600.0 + t.minute * 60.0 + t.second + t.microsecond / 1e6;
  const double start = clock.monotonic();
  std::vector<DueAction> due;
  // Commands have their own count, so web files and plants, which share the other, do not shift
  // the numbers in action_sim_<nnnn>.json.
  int commands = 0;
  int files = 0;
  for (const SimAction& action : actions) {
    due.push_back({seconds_until(now, action.at), action.web_file || action.plant ? ++files : ++commands, action});
  }
  // Equal times keep their option order.
  std::stable_sort(due.begin(), due.end(),
                   [](const DueAction& a, const DueAction& b) { return a.after_s < b.after_s; });
  // The thread owns copies of all but sim, which must outlive it; main never deletes it. The
  // lambda is mutable because it empties pending_edit.
  std::thread([&sim, due, start, pending_edit = web_settings, web_root = root + "/var/www/html",
               participation = clock.participate("sim_actions")]() mutable {
    participation.bind();
    FakeClock& clock = sim.fake.clock;
    for (const DueAction& d : due) {
      // Measured against the common start, so time spent on one entry does not delay the next. An
      // entry already due is placed without a sleep.
      const double left = start + d.after_s - clock.monotonic();
      if (left > 0) {
        clock.sleep(left);
      }
      // The edit must lie there before the command that makes the program read it. Emptying the
      // list afterwards keeps later reloads from repeating it.
      if (!pending_edit.empty() && !d.action.web_file && d.action.name == "config_reload") {
        place_web_edit(web_root, pending_edit);
        pending_edit.clear();
      }
      place(sim, web_root, d);
    }
  }).detach();
}

}  // namespace damvex::sim
