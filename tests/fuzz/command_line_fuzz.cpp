// The program's arguments, one per NUL-separated part, evaluated as at the start: a maintenance
// command ends the process with 0, 1, 2 or 75, anything else returns.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "app/command_line.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/processes.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  root.write("/etc/hostname", "quarnivo\n");
  // The process's own command line, as the kernel shows it: the program, then the arguments.
  std::string cmdline = "/home/pi/damvexkern.sh";
  cmdline += '\0';
  cmdline.append(reinterpret_cast<const char*>(data), size);
  root.write("/proc/self/cmdline", cmdline);
  std::ostringstream out;
  std::ostringstream err;
  try {
    check_command_line_arguments(true, out, err);
  } catch (const ProcessEnded& end) {
    if (end.exit_code != 0 && end.exit_code != 1 && end.exit_code != 2 && end.exit_code != 75) {
      fuzz_fail("the command line ended the process with " + std::to_string(end.exit_code));
    }
  } catch (const std::exception& e) {
    fuzz_fail(std::string("check_command_line_arguments: exception escaped: ") + e.what());
  } catch (...) {
    fuzz_fail("check_command_line_arguments: exception escaped");
  }
  return 0;
}
