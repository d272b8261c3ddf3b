// The output of iwconfig with the access-point table, and the process table's files: the first
// byte chooses, the rest is the text (for iwconfig: its output, a NUL, then the table).

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_root.hpp"
#include "foundation/process/process_table.hpp"
#include "network/wlan_stats.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// Lies outside the target function because the command rule is registered once per process and
// reads this text at each call. It must be set before `get_wlan_stats` runs.
std::string iwconfig_output;

void answer_iwconfig_from_the_input(FuzzRoot& root) {
  root.answer_commands([](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    if (call.program() != "iwconfig") {
      // nullopt leaves any other program to the fake runner's own answers.
      return std::nullopt;
    }
    return FakeProcesses::Reply{.out = iwconfig_output};
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("system tools", [&] {
    switch (data[0] % 3) {
      case 0: {
        answer_iwconfig_from_the_input(root);
        // Without a NUL the whole text is iwconfig's output and no table is written; a NUL at the
        // very end writes an empty table.
        const std::size_t cut = text.find('\0');
        iwconfig_output = std::string(text.substr(0, cut));
        if (cut != std::string_view::npos) {
          root.write("/var/www/html/ap_arp.dns", text.substr(cut + 1));
        }
        // Taken after the table is written, so the input's own file does not count as created.
        const auto before = root.snapshot();
        get_wlan_stats("wlan0");
        if (const std::string changed = changed_outside(before, root.snapshot(), {"/var/www/html/ap_arp.dns", "/var/www/html/verbose.log", "/var/www/html/damvex_err.log", "/var/log/"}); !changed.empty()) {
          fuzz_fail("get_wlan_stats: " + changed);
        }
        break;
      }
      case 1: {
        const AccessPointLine line = parse_ap_line(text);
        // Compares the parsed lines, not the texts, so an input may be spelled differently from
        // the formatted line. A line that gives no `mac` is left out.
        if (!line.mac.empty() && parse_ap_line(format_ap_line(line)) != line) {
          fuzz_fail("an access-point line does not read back as written");
        }
        break;
      }
      case 2: {
        // stat, cmdline and cgroup of one process, NUL-separated as the fuzzer cuts them.
        const std::size_t a = text.find('\x01');
        // Without a first separator there is no second. For "S\x01C\x01G", a is 1 and b is 3: stat
        // gets "S", cmdline gets 3 - 1 - 1 = 1 character, "C", and cgroup gets "G". As byte 1
        // separates the parts, cmdline can itself hold NULs.
        const std::size_t b = a == std::string_view::npos ? a : text.find('\x01', a + 1);
        root.write("/proc/4711/stat", text.substr(0, a));
        if (a != std::string_view::npos) {
          root.write("/proc/4711/cmdline", text.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
        }
        if (b != std::string_view::npos) {
          root.write("/proc/4711/cgroup", text.substr(b + 1));
        }
        // The results are dropped: these calls only have to return without an exception, also when
        // cmdline or cgroup was not written.
        proc_stat_fields("4711");
        proc_parent_pid("4711");
        proc_start_seconds("4711");
        proc_cmdline("4711");
        proc_cgroup_paths("4711");
        break;
      }
    }
  });
  return 0;
}
