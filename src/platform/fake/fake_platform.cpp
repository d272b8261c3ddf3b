#include "platform/fake/fake_platform.hpp"

namespace damvex {

FakePlatform::FakePlatform(std::string root)
    : fs(root),
      processes(fs.root(), &clock, &fs),
      gpio(clock),
      i2c(clock),
      ble(clock),
      mdns(clock),
      platform_(new Platform{fs, processes, clock, gpio, i2c, system_bus, http, smtp, resolver, routing, random, ble, mdns}) {}

FakePlatform::~FakePlatform() {
  if (&platform() == platform_.get()) {
    install_platform(nullptr);
  }
}

void FakePlatform::install() { install_platform(platform_.get()); }

void FakePlatform::use_http_client(HttpClient* client) {
  const bool installed = &platform() == platform_.get();
  HttpClient& chosen = client != nullptr ? *client : static_cast<HttpClient&>(http);
  auto replaced = std::make_unique<Platform>(Platform{fs, processes, clock, gpio, i2c, system_bus, chosen, smtp, resolver, routing, random, ble, mdns});
  if (installed) {
    install_platform(replaced.get());
  }
  platform_ = std::move(replaced);
}

}  // namespace damvex
