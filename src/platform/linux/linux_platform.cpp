/*
 * Builds the Linux implementation of each platform facility and hands them out together as one
 * `Platform`. The first call constructs them in the order written, and later calls return the same
 * object. When several threads make the first call at once, C++ lets one initialise each static
 * while the others wait.
 */
#include "platform/linux/linux_ble.hpp"
#include "platform/linux/linux_clock.hpp"
#include "platform/linux/linux_datagram.hpp"
#include "platform/linux/linux_filesystem.hpp"
#include "platform/linux/linux_folder_watch.hpp"
#include "platform/linux/linux_gpio.hpp"
#include "platform/linux/linux_http_client.hpp"
#include "platform/linux/linux_i2c.hpp"
#include "platform/linux/linux_mdns.hpp"
#include "platform/linux/linux_name_resolver.hpp"
#include "platform/linux/linux_network_manager.hpp"
#include "platform/linux/linux_processes.hpp"
#include "platform/linux/linux_random.hpp"
#include "platform/linux/linux_random_source.hpp"
#include "platform/linux/linux_remote_files.hpp"
#include "platform/linux/linux_routing.hpp"
#include "platform/linux/linux_smtp_transport.hpp"
#include "platform/linux/linux_system_bus.hpp"
#include "platform/linux/linux_tcp_listener.hpp"
#include "platform/platform.hpp"

namespace damvex {

Platform& linux_platform() {
  // Built on first use and never destroyed: threads may still use it while the process ends.
  static LinuxFileSystem* fs = new LinuxFileSystem();
  // The constructor ignores SIGPIPE for the whole process: from here on, a write to a closed pipe
  // fails with EPIPE instead of ending the process.
  static LinuxProcesses* processes = new LinuxProcesses();
  static LinuxClock* clock = new LinuxClock();
  static LinuxGpio* gpio = new LinuxGpio();
  static LinuxI2c* i2c = new LinuxI2c();
  static LinuxSystemBus* system_bus = new LinuxSystemBus();
  static LinuxHttpClient* http = new LinuxHttpClient();
  static LinuxSmtpTransport* smtp = new LinuxSmtpTransport();
  static LinuxNameResolver* resolver = new LinuxNameResolver();
  static LinuxRouting* routing = new LinuxRouting();
  static LinuxRandom* random = new LinuxRandom();
  static LinuxRandomSource* random_source = new LinuxRandomSource();
  static LinuxBle* ble = new LinuxBle();
  // Uses the default limit of 10 s per call; no bus connection is made yet.
  static LinuxNetworkManager* network_manager = new LinuxNetworkManager();
  static LinuxDatagram* datagram = new LinuxDatagram();
  // Keeps a reference to the clock, which must therefore be built before it and outlive it.
  static LinuxMdns* mdns = new LinuxMdns(*clock);
  static LinuxSftpClient* sftp = new LinuxSftpClient(*clock);
  static LinuxFtpClient* ftp = new LinuxFtpClient(*clock);
  static LinuxFolderWatches* folder_watches = new LinuxFolderWatches();
  static LinuxTcpListening* tcp_listening = new LinuxTcpListening();
  // Arguments are matched by position, so their order here must follow that of `Platform`.
  static Platform* p = new Platform{*fs,   *processes, *clock,   *gpio,    *i2c,   *system_bus,
                                    *http, *smtp,      *resolver, *routing, *random, *random_source, *ble, *network_manager, *datagram,
                                    *mdns, *sftp, *ftp, *folder_watches, *tcp_listening};
  return *p;
}

}  // namespace damvex
