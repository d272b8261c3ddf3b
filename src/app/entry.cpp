#include "app/entry.hpp"

#include <unistd.h>

#include <iostream>

#include "foundation/logs.hpp"
#include "foundation/version.hpp"

namespace damvex {

int damvex_main(int, char**) {
  main_process_pid = ::getpid();
  std::cout << version << std::endl;
  return 0;
}

}  // namespace damvex
