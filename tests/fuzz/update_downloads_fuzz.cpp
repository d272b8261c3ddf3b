// What the download server sends the self-update: the sidecar, the instruction file, a
// `Last-Modified` value, a signature line, a reply's headers with its body, a program file, and
// the bytes of a staged program file in which the installation looks for its version. The first
// byte chooses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_root.hpp"
#include "maintenance/program_file_check.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/self_update.hpp"
#include "maintenance/update_signature.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// The first bytes of a 64-bit little-endian x86 executable, standing for the running program.
std::string running_header() {
  std::string h(64, '\0');
  h.replace(0, 4, "\x7f" "ELF");
  h[4] = 2;   // 64 bit
  h[5] = 1;   // little-endian
  h[6] = 1;
  h[16] = 3;  // ET_DYN
  h[18] = 62; // EM_X86_64
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot::get();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("update downloads", [&] {
    switch (data[0] % 7) {
      case 0:
        try {
          const std::string digest = _parse_sha256_sidecar(text, "damvexkern.sh");
          if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
            fuzz_fail("a sidecar digest that is no SHA-256: " + digest);
          }
        } catch (const UpdateValidationError&) {
          // refused with its reason for the update log
        }
        break;
      case 1: {
        const UpdateInstructions instructions = parse_update_instructions(text);
        if (instructions.actions.size() > 99) {
          fuzz_fail("more than 99 instructions");
        }
        for (const UpdateInstruction& i : instructions.actions) {
          is_bare_update_name(i.local_name);
        }
        break;
      }
      case 2:
        parse_last_modified(text);
        break;
      case 3:
        // Its length is the verifier's to judge.
        decode_signature_line(text);
        break;
      case 4: {
        // Header lines up to an empty line, then the body.
        HttpResponse response;
        response.status = 200;
        std::string_view rest = text;
        while (!rest.empty()) {
          const std::size_t end = rest.find('\n');
          const std::string_view line = rest.substr(0, end);
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
          if (line.empty()) {
            break;
          }
          const std::size_t colon = line.find(':');
          response.headers.emplace_back(std::string(line.substr(0, colon)),
                                        colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
        }
        try {
          _validate_update_payload(response, rest, std::string(64, '0'));
        } catch (const UpdateValidationError&) {
        }
        break;
      }
      case 5:
        program_file_problem(text, running_header(), [](const std::string&) { return true; });
        break;
      case 6: {
        // What is found stands in the bytes, and is found again in itself.
        const std::optional<std::string> beta = find_beta_version_text(text);
        if (beta && (text.find(*beta) == std::string_view::npos || find_beta_version_text(*beta) != beta)) {
          fuzz_fail("a beta version that is not in the bytes as found: " + *beta);
        }
        const std::optional<std::string> dotted = find_dotted_version_text(text);
        if (dotted && (text.find(*dotted) == std::string_view::npos || dotted->front() < '0' || dotted->front() > '9' ||
                       find_dotted_version_text(*dotted) != dotted)) {
          fuzz_fail("a dotted version that is not in the bytes as found: " + *dotted);
        }
        break;
      }
    }
  });
  return 0;
}
