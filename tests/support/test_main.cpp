#include <gmock/gmock.h>

#include "app/bindings.hpp"

// Every test process binds the subsystems as the program's entry does, so that the stop sequence,
// the program's ends and the threads' stop find the parts of the layers above them.
int main(int argc, char** argv) {
  damvex::bind_subsystems();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
