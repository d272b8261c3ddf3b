// What nmcli and iw answer the WLAN probe: the five answers, NUL-separated in the order device
// show, connectivity, radio, iw link, WiFi list; the judgements and the reconnect candidates over
// the record that the probe makes of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/settings/settings.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "network/wlan_probe.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// Global because the command handler captures nothing. It reads the list when a command is run, so
// the list may be filled after the handler is installed.
std::vector<std::string> answers;

// An answer that the input does not reach reads as empty, so a short input still answers each of
// the five questions.
std::string answer(std::size_t k) { return k < answers.size() ? answers[k] : std::string(); }

// Chooses the reply by a word in the nmcli command text, which needs no knowledge of the full
// argument list. An nmcli call with none of these words gets a default reply.
void answer_the_probe_from_the_input(FuzzRoot& root) {
  root.answer_commands([](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    const std::string text = call.text();
    if (call.program() == "iw") {
      return FakeProcesses::Reply{.out = answer(3)};
    }
    if (call.program() != "nmcli") {
      return std::nullopt;
    }
    if (text.find("device show") != std::string::npos) {
      return FakeProcesses::Reply{.out = answer(0)};
    }
    if (text.find("connectivity") != std::string::npos) {
      return FakeProcesses::Reply{.out = answer(1)};
    }
    if (text.find("radio") != std::string::npos) {
      return FakeProcesses::Reply{.out = answer(2)};
    }
    if (text.find("wifi list") != std::string::npos) {
      return FakeProcesses::Reply{.out = answer(4)};
    }
    return FakeProcesses::Reply{};
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  answer_the_probe_from_the_input(root);
  // The list outlives a run, so answers of the previous input must go first.
  answers.clear();
  std::string_view rest = as_text(data, size);
  // `a`, NUL, `b` gives the answers `a` and `b`; an empty input gives one empty answer. Parts
  // after the fifth are stored but not asked for.
  while (true) {
    const std::size_t cut = rest.find('\0');
    answers.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  change_settings([](Settings& s) { s.wlan_ssid = "Zuhause"; });
  no_exception_escapes("get_nmcli_wifi_state", [] {
    const WifiStateRecord record = get_nmcli_wifi_state("wlan0", "Zuhause", false);
    // The two judgements are called for their lack of exceptions; what they return is not checked.
    is_wifi_connected("wlan0", record);
    is_device_missing_state("wlan0", record);
    for (const std::string& candidate : build_reconnect_candidates(record, "Zuhause")) {
      if (candidate.empty()) {
        fuzz_fail("an empty reconnect candidate");
      }
    }
  });
  return 0;
}
