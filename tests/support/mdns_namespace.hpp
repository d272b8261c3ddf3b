#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/dbus_test_bus.hpp"
#include "support/server_process.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {

// Runs a scenario of the real mDNS stack in a network and mount namespace of its own: the test
// (outside) starts its own executable again under `unshare --net --mount` with only the scenario
// selected; the scenario (inside) builds a world where nothing reaches the machine's network.
//
// Outside: why the namespace cannot be had here (none when it can): no namespaces for this user,
// or a missing program (avahi-daemon, avahi-publish, avahi-browse, ip, unshare).
std::optional<std::string> mdns_namespace_unavailable();
// Runs the scenario test `suite.name` of this executable inside a fresh namespace; what it printed.
ProgramOutput run_in_mdns_namespace(const std::string& test_name, double timeout_s = 120.0);
// Inside: true in the child that `run_in_mdns_namespace` started.
bool inside_mdns_namespace();

// Inside the namespace: a private /run, an interface "dmx0" (dummy, or one end of a veth pair
// where the kernel has no dummy type) with the own and the peer address, multicast on; a private
// dbus-daemon as the system bus (DBUS_SYSTEM_BUS_ADDRESS); avahi-daemon on that bus and interface
// only, started by `start_daemon`.
class MdnsNamespace {
 public:
  static constexpr const char* own_ipv4 = "10.77.0.1";
  static constexpr const char* peer_ipv4 = "10.77.0.2";

  explicit MdnsNamespace(TempRoot& root);
  ~MdnsNamespace();

  int interface_index() const { return interface_index_; }
  // Services that the daemon publishes itself from its service files, for host names that nobody
  // announces: they are browsed but never resolve. Before `start_daemon`.
  void add_unresolvable_services(const std::vector<std::string>& instances, const std::string& type);
  // Services that the daemon publishes itself from its service files on the host `host`, which
  // `publish_address` makes resolve; each with the TXT strings `txt[i]`. Before `start_daemon`.
  void add_services_on(const std::string& host, const std::vector<std::string>& instances, const std::string& type,
                       const std::vector<std::vector<std::string>>& txt);
  // Starts avahi-daemon and waits (real time) until it runs.
  void start_daemon();
  void stop_daemon();
  // A peer on the network: `avahi-publish -a -R` for its host name and address, and
  // `avahi-publish -s -H` for its service with the TXT strings in their order. It goes with the
  // object.
  struct Peer {
    std::unique_ptr<ServerProcess> address;
    std::unique_ptr<ServerProcess> service;
  };
  std::unique_ptr<Peer> publish_peer(const std::string& instance, const std::string& host, const std::string& ipv4,
                                     int port, const std::vector<std::string>& txt);
  // `avahi-publish -a -R` for a host name and its address alone; it goes with the object.
  std::unique_ptr<ServerProcess> publish_address(const std::string& host, const std::string& ipv4);
  // `avahi-browse -rpt <type>`: one line per event, fields split at ';' (the TXT
  // strings of a resolved line stay one field).
  std::vector<std::vector<std::string>> browse_lines(const std::string& type);

 private:
  void write_service_file(const std::string& instance, const std::string& type, const std::string& host,
                          const std::vector<std::string>& txt);

  std::string config_;
  int interface_index_ = 0;
  bool services_mounted_ = false;
  int service_files_ = 0;
  std::unique_ptr<DbusTestBus> bus_;
  std::unique_ptr<ServerProcess> daemon_;
};

}  // namespace damvex::testing
