/*
 * Models Bluetooth plugs for a simulator run, sharing one address scheme between the device file
 * and the fake radio. Seeding writes the file below the root, and attaching loads the kept PINs
 * and adds the plugs. Attaching has to come before refusals and power updates, which look plugs up
 * by address and skip one they don't find. Each power update then derives a plug's draw and saves
 * a changed PIN, so the next run on the same root can load it.
 */
#include "sim_plugs.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/fake/fake_ble.hpp"
#include "plugs/plug_registry.hpp"

namespace damvex::sim {

namespace {

// A PIN whose digits no time, address or value of a run holds, so that a trace or a file that
// showed it would be found.
constexpr const char* sim_plug_pin = "5938";
// The dehumidifier's draw through a plug, in mW (as the current sensor's 192 W).
constexpr unsigned running_milliwatt = 192000;

// The plugs' PINs as last kept, and where: set once by `attach_sim_plugs`, then the room's thread's.
struct KeptPins {
  std::mutex mutex;
  std::filesystem::path file;
  std::map<std::string, std::string> pins;
};
// The object is created on first use and never destroyed, so a detached thread can still lock its
// mutex while the process ends.
KeptPins& kept_pins() {
  static auto* kept = new KeptPins();
  return *kept;
}

std::map<std::string, std::string> read_kept_pins(const std::filesystem::path& file) {
  std::map<std::string, std::string> pins;
  std::ifstream in(file);
  std::string address;
  std::string pin;
  // Reads whitespace-separated pairs and stops at the first incomplete one. A file that can't be
  // opened gives an empty map, and for a repeated address the last PIN wins.
  while (in >> address >> pin) {
    pins[address] = pin;
  }
  return pins;
}

void write_kept_pins(const std::filesystem::path& file, const std::map<std::string, std::string>& pins) {
  std::ostringstream text;
  for (const auto& [address, pin] : pins) {
    text << address << ' ' << pin << '\n';
  }
  std::filesystem::create_directories(file.parent_path());
  const std::filesystem::path staged = file.string() + ".part";
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // rename puts it in place of the old file.
  std::ofstream(staged, std::ios::trunc) << text.str();
  std::filesystem::rename(staged, file);
}

}  // namespace

std::vector<std::string> sim_plug_addresses(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "C0:5A:00:00:00:%02X", i);
    out.emplace_back(text);
  }
  return out;
}

void seed_sim_plugs(const std::filesystem::path& root, int count) {
  const std::filesystem::path file = root / "var/www/html/damvex_sem6000_json.dat";
  if (count <= 0 || std::filesystem::exists(file)) {
    return;
  }
  Sem6000RoleLists lists;
  for (const std::string& address : sim_plug_addresses(count)) {
    BleDeviceInfo plug;
    plug.address = address;
    plug.name = "Voltcraft";
    plug.pin = sim_plug_pin;
    plug.comment = "Simulation";
    lists.active.push_back(plug);
  }
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << _sem6000_device_file_text(lists);
}

void attach_sim_plugs(SimPlatform& sim, int count, const std::filesystem::path& root) {
  KeptPins& kept = kept_pins();
  std::lock_guard lock(kept.mutex);
  kept.file = root / "sim-state/sem6000_pins";
  kept.pins = read_kept_pins(kept.file);
  for (const std::string& address : sim_plug_addresses(count)) {
    const auto it = kept.pins.find(address);
    // A kept PIN wins over the seeded one.
    const std::string pin = it != kept.pins.end() ? it->second : sim_plug_pin;
    sim.fake.ble.add_plug(address).change([&pin](FakeSem6000::Model& m) {
      m.pin = pin;
      m.relay = false;
      m.milliwatt = 0;
    });
  }
}

std::optional<PlugRefusal> parse_plug_refusal(const std::string& value) {
  const std::size_t eq = value.find('=');
  // Requiring the '=' at index 1 also rejects a missing '=' and an empty value, so value[0]
  // exists. "3=reset" gives plug 3 with reset true; "5=pin" is refused.
  if (eq != 1 || value[0] < '1' || value[0] > '0' + max_sim_plugs) {
    return std::nullopt;
  }
  const std::string what = value.substr(eq + 1);
  if (what != "pin" && what != "reset") {
    return std::nullopt;
  }
  return PlugRefusal{value[0] - '0', what == "reset"};
}

void apply_plug_refusal(SimPlatform& sim, const PlugRefusal& refusal) {
  // The list ends with the wanted plug: for 2 its last entry is C0:5A:00:00:00:02. The number must
  // be at least 1, or back() would have no element.
  const std::vector<std::string> addresses = sim_plug_addresses(refusal.plug);
  FakeSem6000* plug = sim.fake.ble.plug(addresses.back());
  if (plug == nullptr) {
    return;
  }
  plug->change([&refusal](FakeSem6000::Model& m) {
    (refusal.reset ? m.refuses_reset : m.refuses_pin_change) = true;
  });
}

bool update_sim_plug_power(SimPlatform& sim, int count, bool pin_high, bool running) {
  bool any_on = false;
  for (const std::string& address : sim_plug_addresses(count)) {
    FakeSem6000* plug = sim.fake.ble.plug(address);
    if (plug == nullptr) {
      continue;
    }
    const FakeSem6000::Model model = plug->model();
    const bool on = model.relay;
    any_on = any_on || on;
    {
      KeptPins& kept = kept_pins();
      std::lock_guard lock(kept.mutex);
      // An address without an entry gets an empty one here, so its first PIN is written too; after
      // that the file is rewritten only on a change.
      if (kept.pins[address] != model.pin) {
        kept.pins[address] = model.pin;
        write_kept_pins(kept.file, kept.pins);
      }
    }
    // All three conditions are needed for a draw, while the returned flag looks at the relays
    // alone.
    const unsigned milliwatt = on && pin_high && running ? running_milliwatt : 0;
    if (model.milliwatt != milliwatt) {
      plug->change([milliwatt](FakeSem6000::Model& m) { m.milliwatt = milliwatt; });
    }
  }
  return any_on;
}

}  // namespace damvex::sim
