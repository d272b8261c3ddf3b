/*
 * Installs the Linux platform first, because start-up and minute loop run on it.
 */
#include "app/entry.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  damvex::install_platform(&damvex::linux_platform());
  damvex::damvex_main(argc, argv);
}
