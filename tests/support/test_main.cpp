#include <gmock/gmock.h>

#include <memory>

#include "app/bindings.hpp"
#include "support/process_state.hpp"

namespace {

// Every test, with or without a fixture of tests/support, gets the process-wide values as the
// first test found them: a binary run whole, shuffled or repeated gives each test the process a
// run of its own gives it. The fixture is gone (and its threads with it) before a test ends here.
class KeepProcessStatePerTest : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { kept_ = std::make_unique<damvex::testing::KeptProcessState>(); }
  void OnTestEnd(const testing::TestInfo&) override { kept_.reset(); }

 private:
  std::unique_ptr<damvex::testing::KeptProcessState> kept_;
};

}  // namespace

// Every test process binds the subsystems as the program's entry does, so that the stop sequence,
// the program's ends and the threads' stop find the parts of the layers above them.
int main(int argc, char** argv) {
  damvex::bind_subsystems();
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new KeepProcessStatePerTest);
  return RUN_ALL_TESTS();
}
