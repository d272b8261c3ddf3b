// The front end's command files, read and run by the wait loop's pass over a table of recording
// handlers: whatever a file holds, it is gone after the pass, it runs at most once, a handler
// sees only a checked record, and the log takes short lines that forge none.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/switching/power.hpp"
#include "controller/web_commands.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/errors.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

struct Call {
  std::string action;
  std::string request_id;
  bool payload_is_object = false;
};

std::vector<Call>& calls() {
  static std::vector<Call> recorded;
  return recorded;
}

ActionHandler recording(const std::string& action, bool result) {
  return [action, result](const std::string& request_id, const nlohmann::ordered_json& payload) {
    calls().push_back({action, request_id, payload.is_object()});
    if (json_member_exactly_true(payload, "fail")) {
      throw Error("Auftrag abgelehnt");
    }
    return result;
  };
}

const ActionTable& table() {
  static const ActionTable entries = {
      {"config_reload", action_definition(recording("config_reload", true))},
      {"tank_measurement_start",
       action_definition(
           recording("tank_measurement_start", false), [](const ActionRecord&) {},
           [](const ActionRecord&, const std::string&) { throw Error("Status nicht schreibbar"); })},
      {"system_reboot", action_definition(recording("system_reboot", false))},
  };
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  calls().clear();
  // A leading blank, which the JSON reader passes over, stands for a running power calibration.
  laufende_leistungskalibrierung = size > 0 && data[0] == ' ';
  const std::string file = "/var/www/html/action_fuzz.json";
  root.write(file, as_text(data, size));
  const auto before = root.snapshot();
  no_exception_escapes("action_dateien_verarbeiten", [] { action_dateien_verarbeiten(table()); });
  laufende_leistungskalibrierung = false;
  if (root.read(file)) {
    fuzz_fail("the command file outlived its pass");
  }
  if (calls().size() > 1) {
    fuzz_fail("one file ran more than once");
  }
  for (const Call& call : calls()) {
    if (call.request_id.empty() || trim(call.request_id) != call.request_id) {
      fuzz_fail("a handler got an empty or untrimmed request id");
    }
    if (log_text(call.request_id, call.request_id.size()) != call.request_id) {
      fuzz_fail("a handler got a request id that could forge a log line");
    }
    if (!call.payload_is_object) {
      fuzz_fail("a handler got a payload that is no object");
    }
  }
  // Whatever the file holds, each log line stays short: two cut texts and a cut error at most.
  const std::string log = root.read("/var/www/html/verbose.log").value_or("");
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    if (end - at > 4096) {
      fuzz_fail("the pass wrote a log line of " + std::to_string(end - at) + " bytes");
    }
    at = end + 1;
  }
  if (const std::string changed = changed_outside(before, root.snapshot(), {file, "/var/www/html/verbose"});
      !changed.empty()) {
    fuzz_fail("the pass: " + changed);
  }
  return 0;
}
