#include "app/entry.hpp"
#include "foundation/process_end.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  damvex::install_platform(&damvex::linux_platform());
  damvex::end_process(damvex::damvex_main(argc, argv));
}
