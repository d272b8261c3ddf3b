// The data files the front end shows and the owner may edit, read as the minute pass reads them:
// the first byte chooses the file, the rest is its content.

#include <cstddef>
#include <cstdint>

#include "controller/history/measurement_files.hpp"
#include "controller/switching/weekly_timetable.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/errors.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot::get();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("data files", [&] {
    switch (data[0] % 2) {
      case 0:
        try {
          parse_verbrauchsdaten(text);
        } catch (const Error&) {
          // a damaged counter file: the caller keeps its counters and logs the reason
        }
        break;
      case 1: {
        WeeklyTimetable table{};
        try {
          table = parse_schaltzeit_js(text);
        } catch (const Error&) {
          break;  // refused with its reason: the minute loop keeps the plan off
        }
        for (const auto& day : table) {
          for (const int slot : day) {
            if (slot < 0 || slot > 1) {
              fuzz_fail("parse_schaltzeit_js gave a slot that is neither off nor on");
            }
          }
        }
        break;
      }
    }
  });
  return 0;
}
