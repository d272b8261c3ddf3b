#pragma once

#include <string>
#include <string_view>

#include "platform/ble.hpp"
#include "platform/clock.hpp"
#include "platform/datagram.hpp"
#include "platform/filesystem.hpp"
#include "platform/folder_watch.hpp"
#include "platform/gpio.hpp"
#include "platform/http_client.hpp"
#include "platform/i2c.hpp"
#include "platform/mdns.hpp"
#include "platform/name_resolver.hpp"
#include "platform/network_manager.hpp"
#include "platform/processes.hpp"
#include "platform/random.hpp"
#include "platform/random_source.hpp"
#include "platform/remote_files.hpp"
#include "platform/routing.hpp"
#include "platform/smtp_transport.hpp"
#include "platform/system_bus.hpp"
#include "platform/tcp_listener.hpp"

namespace damvex {

// Everything the program needs of the operating system and the hardware. main() installs the
// Linux one; tests and the simulator install fakes.
struct Platform {
  FileSystem& fs;
  Processes& processes;
  Clock& clock;
  Gpio& gpio;
  I2c& i2c;
  SystemBus& system_bus;
  HttpClient& http;
  SmtpTransport& smtp;
  NameResolver& resolver;
  Routing& routing;
  Random& random;
  RandomSource& random_source;
  Ble& ble;
  NetworkManager& network_manager;
  Datagram& datagram;
  Mdns& mdns;
  SftpClient& sftp;
  FtpClient& ftp;
  FolderWatches& folder_watches;
  TcpListening& tcp_listening;
};

// The installed platform. Installing is not thread-safe: it happens before any thread starts.
Platform& platform();
void install_platform(Platform* p);
// The installed platform's monotonic clock, in seconds.
double monotonic_now();

// An absolute device path ("/var/www/html/x") below the file-system root.
std::string root_path(std::string_view device_path);

// The Linux platform with the root "/".
Platform& linux_platform();

}  // namespace damvex
