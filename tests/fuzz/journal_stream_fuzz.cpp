// The JOURNAL_STREAM value of the environment, read against a descriptor as at the start: it
// names the descriptor's file only as "<device>:<inode>" in decimal digits (leading zeros aside).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/logs/logs.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fuzz_fail("/dev/null not opened");
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    fuzz_fail("/dev/null not examined");
  }
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string canonical = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // The value as the canonical form would read it: each part without its leading zeros.
  std::string stripped;
  bool digits = true;
  std::size_t parts = 1;
  bool leading = true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ':') {
      digits = digits && i > 0 && value[i - 1] != ':';
      if (leading) {
        stripped += '0';
      }
      stripped += ':';
      leading = true;
      ++parts;
    } else if (c >= '0' && c <= '9') {
      if (leading && c == '0') {
        continue;
      }
      leading = false;
      stripped += c;
    } else {
      digits = false;
    }
  }
  if (leading) {
    stripped += '0';
  }
  digits = digits && parts == 2 && !value.empty() && value.front() != ':' && value.back() != ':';
  if (names_journal_stream(value, fd) != (digits && stripped == canonical)) {
    fuzz_fail("JOURNAL_STREAM \"" + std::string(value) + "\" judged against " + canonical);
  }
  return 0;
}
