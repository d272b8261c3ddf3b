// The WiFi administration's readers: the first byte chooses, the rest is the text.
//   0: the `nmcli c` listing that the factory reset deletes connections from;
//   1: /etc/cloud/cloud.cfg and /etc/hosts (split at the first NUL) that the host-name change
//      edits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "network/wifi_administration.hpp"
#include "platform/errors.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

std::string listing;

void answer_nmcli_from_the_input(FuzzRoot& root) {
  root.answer_commands([](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    if (call.program() == "nmcli" && call.args() == std::vector<std::string>{"c"}) {
      return FakeProcesses::Reply{.out = listing};
    }
    if (call.program() == "nmcli" || call.program() == "hostnamectl") {
      return FakeProcesses::Reply{.out = call.program() == "hostnamectl" ? "raum\n" : ""};
    }
    return std::nullopt;
  });
}

// Runs `body`; the errors the callers are told to expect (a file that cannot be written, the
// roll-out WLAN that cannot be installed) are no finding.
template <typename Body>
void run_reader(std::string_view reader, Body&& body) {
  no_exception_escapes(reader, [&] {
    try {
      body();
    } catch (const Error&) {
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  answer_nmcli_from_the_input(root);
  const std::string_view text = as_text(data + 1, size - 1);
  switch (data[0] % 2) {
    case 0: {
      listing = std::string(text);
      // Without a usable roll-out passphrase the reset would not read the listing at all.
      root.write("/etc/damvex/installation.json", R"({"default_wlan_psk": "12345678"})");
      root.fake().processes.clear_calls();
      run_reader("reset_nmcli_wifi", [] { reset_nmcli_wifi(); });
      for (const FakeProcesses::Call& call : root.fake().processes.calls_of("nmcli")) {
        const std::vector<std::string> args = call.args();
        if (args.size() >= 2 && args[1] == "delete") {
          // One connection a call, named by the text of its UUID column.
          if (args.size() != 3 || args[2].empty() || trim(args[2]) != args[2]) {
            fuzz_fail("reset_nmcli_wifi: a delete names no single connection: " + call.text());
          }
        }
      }
      break;
    }
    case 1: {
      const std::size_t cut = text.find('\0');
      root.write("/etc/cloud/cloud.cfg", text.substr(0, cut));
      if (cut != std::string_view::npos) {
        root.write("/etc/hosts", text.substr(cut + 1));
      }
      bool changed = false;
      run_reader("change_hostname", [&] { changed = change_hostname("keller"); });
      if (!changed) {
        break;
      }
      if (root.read("/etc/hostname") != "keller\n") {
        fuzz_fail("change_hostname: /etc/hostname does not name the new host");
      }
      const std::optional<std::string> hosts = root.read("/etc/hosts");
      if (cut != std::string_view::npos) {
        bool named = false;
        for (const std::string& line : split_lines(hosts.value_or(""))) {
          if (line.find_first_not_of(" \t") != std::string::npos &&
              line.compare(line.find_first_not_of(" \t"), 9, "127.0.1.1") == 0) {
            if (line != "127.0.1.1\tkeller") {
              fuzz_fail("change_hostname: a 127.0.1.1 line names another host: " + line);
            }
            named = true;
          }
        }
        if (!named) {
          fuzz_fail("change_hostname: /etc/hosts has no 127.0.1.1 line");
        }
      }
      break;
    }
  }
  return 0;
}
