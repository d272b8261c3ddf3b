#include "platform/fake/fake_platform.hpp"

#include <memory>

namespace damvex {

FakePlatform::FakePlatform(std::string root)
    : fs(root),
      processes(fs.root(), &clock, &fs),
      gpio(clock),
      i2c(clock),
      ble(clock),
      platform_(std::make_unique<Platform>(platform_with(http, network_manager))) {}

Platform FakePlatform::platform_with(HttpClient& chosen_http, NetworkManager& chosen_network_manager) {
  return Platform{fs,    processes, clock,    gpio,    i2c,    system_bus,
                  chosen_http, smtp,  resolver, routing, random, ble, chosen_network_manager};
}

FakePlatform::~FakePlatform() {
  if (&platform() == platform_.get()) {
    install_platform(nullptr);
  }
}

void FakePlatform::install() { install_platform(platform_.get()); }

void FakePlatform::replace(Platform chosen) {
  const bool installed = &platform() == platform_.get();
  auto replaced = std::make_unique<Platform>(chosen);
  if (installed) {
    install_platform(replaced.get());
  }
  platform_ = std::move(replaced);
}

void FakePlatform::use_http_client(HttpClient* client) {
  replace(platform_with(client != nullptr ? *client : static_cast<HttpClient&>(http), platform_->network_manager));
}

void FakePlatform::use_network_manager(NetworkManager* client) {
  replace(platform_with(platform_->http,
                        client != nullptr ? *client : static_cast<NetworkManager&>(network_manager)));
}

}  // namespace damvex
