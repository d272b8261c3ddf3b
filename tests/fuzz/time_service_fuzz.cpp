// What the time tools answer about the clock's offset. The first byte chooses the source
// (timesyncd, ntpdate or sntp); the rest holds the tools' outputs, split at NULs:
// `timedatectl show-timesync --all`, `timedatectl timesync-status`, then `ntpdate -q` or `sntp -q`.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_root.hpp"
#include "network/ntp_configuration.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// The entry point cuts the input into `outputs` and sets `timesyncd`; the fake command handler
// reads both when _get_current_offset runs a tool. They live at namespace scope because the
// handler captures nothing, and both are set anew in each run before the query, so nothing carries
// over from the last input.
bool timesyncd = false;
std::array<std::string, 3> outputs;

void answer_time_tools_from_the_input(FuzzRoot& root) {
  root.answer_commands([](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    const std::vector<std::string> args = call.args();
    const std::string first = args.empty() ? "" : args.front();
    // Only source 0 lets `systemctl cat` succeed; for the other two it exits with 1 and prints
    // nothing.
    if (call.program() == "systemctl" && first == "cat") {
      return FakeProcesses::Reply{.out = timesyncd ? "[Unit]\n" : "", .rc = timesyncd ? 0 : 1};
    }
    if (call.program() == "timedatectl" && first == "show-timesync") {
      return FakeProcesses::Reply{.out = outputs[0], .rc = timesyncd ? 0 : 1};
    }
    if (call.program() == "timedatectl" && first == "timesync-status") {
      return FakeProcesses::Reply{.out = outputs[1]};
    }
    if (call.program() == "ntpdate" || call.program() == "sntp") {
      return FakeProcesses::Reply{.out = outputs[2]};
    }
    return std::nullopt;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  answer_time_tools_from_the_input(root);
  const int source = data[0] % 3;
  timesyncd = source == 0;
  std::string_view rest = as_text(data + 1, size - 1);
  for (std::string& output : outputs) {
    // With no NUL left, the output takes all the remaining text and later ones become empty:
    // "a\0b" gives "a", "b" and "". Text after a third NUL is dropped.
    const std::size_t cut = rest.find('\0');
    output = std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  // Source 0 names no tool. A first byte of 4 gives source 1 and so ntpdate, 5 gives sntp.
  const std::optional<std::string> tool =
      source == 1 ? std::optional<std::string>("ntpdate") : source == 2 ? std::optional<std::string>("sntp") : std::nullopt;
  std::optional<double> offset;
  no_exception_escapes("_get_current_offset", [&] { offset = _get_current_offset("ptbtime1.ptb.de", tool); });
  // No offset at all is an accepted answer; an infinity or NaN is not.
  if (offset && !std::isfinite(*offset)) {
    fuzz_fail("an offset that is no number");
  }
  return 0;
}
