#pragma once

#include <memory>
#include <string>

#include "platform/fake/fake_ble.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_filesystem.hpp"
#include "platform/fake/fake_gpio.hpp"
#include "platform/fake/fake_http_client.hpp"
#include "platform/fake/fake_i2c.hpp"
#include "platform/fake/fake_mdns.hpp"
#include "platform/fake/fake_name_resolver.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/fake_random.hpp"
#include "platform/fake/fake_routing.hpp"
#include "platform/fake/fake_smtp_transport.hpp"
#include "platform/fake/fake_system_bus.hpp"
#include "platform/platform.hpp"

namespace damvex {

// Every fake facility over one temporary root; `install` makes it the process's platform.
class FakePlatform {
 public:
  explicit FakePlatform(std::string root);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  void install();
  // Requests go to `client` (a real one, for tests against a local server) instead of the fake;
  // nullptr goes back to the fake. The platform is installed again when it was installed.
  void use_http_client(HttpClient* client);

  FakeFileSystem fs;
  FakeClock clock;
  FakeProcesses processes;
  FakeGpio gpio;
  FakeI2c i2c;  // empty; tests and the simulator attach sensor models
  FakeSystemBus system_bus;
  FakeHttpClient http;
  FakeSmtpTransport smtp;
  FakeNameResolver resolver;
  FakeRouting routing;
  FakeRandom random;
  FakeBleWorld ble;  // no plug; tests and the simulator add them
  FakeMdns mdns;     // no peer; tests announce them

 private:
  std::unique_ptr<Platform> platform_;
};

}  // namespace damvex
