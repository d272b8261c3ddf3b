#include "app/entry.hpp"

#include <iostream>

#include "foundation/version.hpp"

namespace damvex {

int damvex_main(int, char**) {
  std::cout << version << std::endl;
  return 0;
}

}  // namespace damvex
