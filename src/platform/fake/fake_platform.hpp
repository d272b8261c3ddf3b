#pragma once

#include <memory>
#include <string>

#include "platform/fake/fake_ble.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_datagram.hpp"
#include "platform/fake/fake_filesystem.hpp"
#include "platform/fake/fake_folder_watch.hpp"
#include "platform/fake/fake_gpio.hpp"
#include "platform/fake/fake_http_client.hpp"
#include "platform/fake/fake_i2c.hpp"
#include "platform/fake/fake_mdns.hpp"
#include "platform/fake/fake_name_resolver.hpp"
#include "platform/fake/fake_network_manager.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/fake_random.hpp"
#include "platform/fake/fake_random_source.hpp"
#include "platform/fake/fake_remote_files.hpp"
#include "platform/fake/fake_routing.hpp"
#include "platform/fake/fake_smtp_transport.hpp"
#include "platform/fake/fake_system_bus.hpp"
#include "platform/fake/fake_tcp_listening.hpp"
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
  // The same for NetworkManager (a Linux client on a test's private bus).
  void use_network_manager(NetworkManager* client);
  // The same for Bluetooth (the Linux client on a test's private bus, in place of the fake world).
  void use_ble(Ble* ble);
  // Exchanges go to `datagram` (a real one, for tests against a local server) instead of the
  // fake; nullptr goes back to the fake. Installed again like `use_http_client`.
  void use_datagram(Datagram* datagram);
  // The same for mDNS (the Linux one against an avahi-daemon in a namespace of the test's own).
  void use_mdns(Mdns* mdns);
  // The same for the file-server clients (real ones, for tests against local servers).
  void use_sftp_client(SftpClient* client);
  void use_ftp_client(FtpClient* client);
  // The same for the folder watches (the Linux ones over the temporary root: the simulator, and
  // tests that see every writer through the kernel).
  void use_folder_watches(FolderWatches* watches);
  // The same for the listening sockets (the real ones, for tests whose peers connect over
  // loopback).
  void use_tcp_listening(TcpListening* listening);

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
  FakeRandomSource random_source;  // scripted bytes, then a fixed sequence
  FakeBleWorld ble;  // no plug; tests and the simulator add them
  FakeNetworkManager network_manager;
  FakeDatagram datagram;
  FakeMdns mdns;     // no peer; tests announce them
  FakeSftpClient sftp;  // no server; tests add them
  FakeFtpClient ftp;
  FakeFolderWatches folder_watches;  // none can be set up until the test drives them
  FakeTcpListening tcp_listening;    // in memory; peers connect through it

 private:
  void rebuild();

  HttpClient* http_override_ = nullptr;
  NetworkManager* network_manager_override_ = nullptr;
  Ble* ble_override_ = nullptr;
  Datagram* datagram_override_ = nullptr;
  SftpClient* sftp_override_ = nullptr;
  FtpClient* ftp_override_ = nullptr;
  Mdns* mdns_override_ = nullptr;
  FolderWatches* folder_watches_override_ = nullptr;
  TcpListening* tcp_listening_override_ = nullptr;
  std::unique_ptr<Platform> platform_;
};

}  // namespace damvex
