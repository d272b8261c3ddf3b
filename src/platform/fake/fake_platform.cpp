#include "platform/fake/fake_platform.hpp"

namespace damvex {

FakePlatform::FakePlatform(std::string root)
    : fs(root),
      processes(fs.root(), &clock),
      gpio(clock),
      i2c(clock),
      platform_(new Platform{fs, processes, clock, gpio, i2c, system_bus, http, smtp, resolver}) {}

FakePlatform::~FakePlatform() {
  if (&platform() == platform_.get()) {
    install_platform(nullptr);
  }
}

void FakePlatform::install() { install_platform(platform_.get()); }

}  // namespace damvex
