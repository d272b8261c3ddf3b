#include "foundation/process/process_end.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/platform.hpp"

namespace damvex {

void end_process(int exit_code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  platform().processes.exit(exit_code);
  std::_Exit(exit_code);  // not reached: the facility does not return
}

void end_with(std::ostream& out, int code) {
  out.flush();
  end_process(code);
}

}  // namespace damvex
