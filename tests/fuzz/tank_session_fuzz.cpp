// The tank measurement session's two readers of outside input. The first byte chooses.
// Even: the status file as a cut write, the web server's user or a restore leaves it, read back
// at start-up. The start never switches the output on: it resumes locked in "waiting_reinsert" or
// starts idle, keeps the stored demand only where the file holds our own boolean, writes a status
// file that reads back with its state, and changes no other file.
// Odd: one payload given to each session command in the order a session runs. A command fails
// only with a run-time error (its `Error`, or one of the tracker's), never a type error of the
// payload's values; a failure leaves the state as it was, and while maintenance mode holds the
// output its pin stays low.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/text/json_writer.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/platform.hpp"
#include "tank/tank_services.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr std::string_view status = "/var/www/html/damvex_tankmessung_status.json";

void idle_device(FuzzRoot& root) {
  static const std::shared_ptr<FillScoreTracker> tracker = [] {
    auto t = std::make_shared<FillScoreTracker>(verzeichnis_tankberechnung());
    set_wassertank_tracker(t, IncrementParams{});
    return t;
  }();
  root.fake().gpio.setup_output(relais_gpio, Level::low);
  tankmessung_wartungsmodus = false;
  set_relais(false, false);
  relais_status = false;
  tankmessung_sitzung.set(TankMeasurementSession{});
}

nlohmann::ordered_json parsed_or_null(std::string_view text) {
  try {
    return parse_json(text);
  } catch (...) {
    return nullptr;
  }
}

void output_locked_while_maintenance(FuzzRoot& root, std::string_view when) {
  if (tankmessung_wartungsmodus.load() && root.fake().gpio.level(relais_gpio) != Level::low) {
    fuzz_fail(std::string(when) + ": the relay pin is high in maintenance mode");
  }
}

void stored_status(FuzzRoot& root, std::string_view text) {
  root.write(status, text);
  const auto before = root.snapshot();
  tankmessung_controller_initialisieren();
  const TankMeasurementSession s = tankmessung_sitzung.get();
  const bool resumed = s.state == "waiting_reinsert";
  if (!resumed && s.state != "idle") {
    fuzz_fail("the start left the session in " + s.state);
  }
  if (tankmessung_wartungsmodus.load() != resumed) {
    fuzz_fail("maintenance mode does not follow the resumed session");
  }
  output_locked_while_maintenance(root, "start-up");
  if (relais_status_alt.load()) {
    fuzz_fail("the start switched the output on");
  }
  if (resumed && (s.session_id.empty() || !s.last_measurement || !s.last_measurement->is_object())) {
    fuzz_fail("the resumed session has no id or no reading object");
  }
  if (tankmessung_software_schaltwunsch.load()) {
    const nlohmann::ordered_json stored = parsed_or_null(text);
    if (!stored.is_object() || stored.value("software_demand_on", nlohmann::ordered_json(nullptr)) != true) {
      fuzz_fail("a demand that the file does not hold as true");
    }
  }
  const nlohmann::ordered_json written = parsed_or_null(root.read(status).value_or(""));
  if (!written.is_object() || written.value("protocol_version", 0) != 2 || written.value("state", "") != s.state) {
    fuzz_fail("the written status file does not read back with the session's state");
  }
  const std::string problem = changed_outside(
      before, root.snapshot(),
      {status, "/var/www/html/verbose.log", "/var/www/html/bootlog.log", "/var/www/html/damvex_err.log"});
  if (!problem.empty()) {
    fuzz_fail("the start changed other files: " + problem);
  }
}

void session_payload(FuzzRoot& root, std::string_view text) {
  nlohmann::json payload = nlohmann::json::object();
  try {
    const nlohmann::json parsed = nlohmann::json(parse_json(text));
    if (parsed.is_object()) {
      payload = parsed;
    }
  } catch (const nlohmann::json::exception&) {
  }
  // The record and the confirmation need the running session's id to get past their check.
  payload["session_id"] = "fuzz";
  using Handler = void (*)(const std::string&, const nlohmann::json&);
  const Handler commands[] = {action_tank_measurement_start, action_tank_measurement_record,
                              action_tank_measurement_abort, action_tank_measurement_confirm_reinserted,
                              action_tank_reference_save, action_tank_reset_all};
  for (const Handler command : commands) {
    const std::string before = tankmessung_sitzung.get().state;
    try {
      command("fuzz", payload);
    } catch (const std::runtime_error&) {
      if (tankmessung_sitzung.get().state != before) {
        fuzz_fail("a refused command changed the state from " + before);
      }
    }
    output_locked_while_maintenance(root, "command");
    tankmessung_controller_tick();
    output_locked_while_maintenance(root, "tick");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("tank_session", [&] {
    idle_device(root);
    if (data[0] % 2 == 0) {
      stored_status(root, text);
    } else {
      session_payload(root, text);
    }
  });
  return 0;
}
