/*
 * Lets a test drive the real Avahi programs without touching the machine's network, by running the
 * test's own executable a second time in a fresh network and mount namespace. Outside, the caller
 * first asks whether such a namespace can be had, then starts the child with a marker variable.
 * Inside, that marker admits the constructor, which mounts, builds the interface, starts a private
 * bus and writes the daemon's configuration. Service files come next, then the daemon, then
 * publishers and browsing. Publishers belong to the caller, bus and daemon to the object; mounts
 * and interface vanish with the namespace.
 */
#include "support/mdns_namespace.hpp"

#include <net/if.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/dbus_connection.hpp"

namespace damvex::testing {

namespace {

// Only the exact value 1 counts as inside; run_in_mdns_namespace puts it there through env.
constexpr const char* inside_variable = "DAMVEX_MDNS_NAMESPACE";
constexpr const char* unshare = "/usr/bin/unshare";
constexpr const char* ip = "/usr/sbin/ip";
constexpr const char* avahi_daemon = "/usr/sbin/avahi-daemon";
constexpr const char* avahi_publish = "/usr/bin/avahi-publish";
constexpr const char* avahi_browse = "/usr/bin/avahi-browse";
constexpr const char* interface_name = "dmx0";
// AVAHI_SERVER_RUNNING of the daemon's org.freedesktop.Avahi.Server.GetState.
constexpr int avahi_server_running = 2;

// Turns a failed ip call into an exception that shows the whole command: for link, set, lo, up the
// text begins "ip link set lo up: " and ends with the captured error text.
void run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ip};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProgramOutput out = capture_program(argv);
  if (out.exit_code != 0) {
    std::string line;
    for (const std::string& a : args) {
      line += " " + a;
    }
    throw std::runtime_error("ip" + line + ": " + out.err);
  }
}

// The link is resolved here and not in the child: passed on as it is, /proc/self/exe would name
// env by the time env starts the program.
std::string own_executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace

// Gives the first obstacle it meets as the reason. The files are checked before the probe, which
// needs unshare itself.
std::optional<std::string> mdns_namespace_unavailable() {
  for (const char* program : {unshare, ip, avahi_daemon, avahi_publish, avahi_browse, setpriv_program}) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + " is missing";
    }
  }
  // Whether kernel and user rights allow a namespace cannot be read from the files, so the same
  // unshare flags as in the real run are tried on a program that does nothing but succeed.
  const ProgramOutput probe = capture_program({unshare, "--net", "--mount", "--", "/bin/true"});
  if (probe.exit_code != 0) {
    return "no network namespace for this user: " + probe.err;
  }
  return std::nullopt;
}

// The words form a chain: unshare starts env, env adds the marker and starts this executable, and
// the filter selects the test. The name "Mdns.Browses" gives --gtest_filter=Mdns.Browses; gtest
// would read * and ? in it as wildcards.
ProgramOutput run_in_mdns_namespace(const std::string& test_name, double timeout_s) {
  return capture_program({unshare, "--net", "--mount", "--", "/usr/bin/env", std::string(inside_variable) + "=1",
                          own_executable(), "--gtest_filter=" + test_name},
                         timeout_s);
}

bool inside_mdns_namespace() {
  const char* value = std::getenv(inside_variable);
  return value != nullptr && std::string(value) == "1";
}

// The steps build on each other: /run before the bus and the daemon, the interface before its
// addresses and index, the bus before its address is exported. A throw on the way leaves no
// object, so the destructor does not run, but members already built are still released.
MdnsNamespace::MdnsNamespace(TempRoot& root) {
  // Without this check the mount and the ip calls would change the machine itself when run with
  // enough rights.
  if (!inside_mdns_namespace()) {
    throw std::logic_error("MdnsNamespace outside its namespace");
  }
  // unshare --mount made the mounts private: this /run is the namespace's alone, so that the
  // daemon's pid file and socket meet no daemon of the machine.
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    throw std::runtime_error("cannot mount a private /run");
  }
  // The new tmpfs starts empty, so the daemon's runtime folder has to be made in it.
  std::filesystem::create_directories("/run/avahi-daemon");
  // A new network namespace starts with its loopback down.
  run_ip({"link", "set", "lo", "up"});
  // Called without run_ip, because a failure is an expected answer here and only selects the veth
  // branch.
  if (capture_program({ip, "link", "add", interface_name, "type", "dummy"}).exit_code != 0) {
    // Kernels without the dummy type: a veth pair whose other end stays without an address, so
    // that the daemon uses only this end.
    run_ip({"link", "add", interface_name, "type", "veth", "peer", "name", "dmx1"});
    // A veth end has no carrier until the other end is up as well.
    run_ip({"link", "set", "dmx1", "up"});
  }
  run_ip({"addr", "add", std::string(own_ipv4) + "/24", "dev", interface_name});
  run_ip({"addr", "add", std::string(peer_ipv4) + "/24", "dev", interface_name});
  // mDNS travels by multicast, and a dummy interface does not have that flag set from the start.
  run_ip({"link", "set", interface_name, "multicast", "on", "up"});
  interface_index_ = static_cast<int>(if_nametoindex(interface_name));

  // The last argument of setenv below replaces an address inherited from outside; with the old one
  // kept, clients that look up the system bus would go to the machine's.
  bus_ = std::make_unique<DbusTestBus>(root);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);

  config_ = root.path("/etc/avahi/avahi-daemon.conf");
  std::filesystem::create_directories(std::filesystem::path(config_).parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // daemon reads it. D-Bus has to be enabled, as start_daemon asks for the state over it. Host
  // information and workstation records are off, so that the daemon does not announce those next
  // to the test's services.
  std::ofstream(config_) << "[server]\n"
                            "host-name=damvex-ns\n"
                            "use-ipv4=yes\n"
                            "use-ipv6=no\n"
                            "allow-interfaces=" << interface_name << "\n"
                            "enable-dbus=yes\n"
                            "ratelimit-interval-usec=0\n"
                            "[wide-area]\n"
                            "enable-wide-area=no\n"
                            "[publish]\n"
                            "publish-hinfo=no\n"
                            "publish-workstation=no\n"
                            "[reflector]\n"
                            "enable-reflector=no\n";
}

// The daemon is a client of the bus and therefore ends before it.
MdnsNamespace::~MdnsNamespace() {
  daemon_.reset();
  bus_.reset();
}

// Each call writes one group with one service into a file of its own, numbered by service_files_:
// service-0.service, then service-1.service. Names, host and TXT strings go into the XML as given,
// so a caller has to pass XML's special characters already escaped.
void MdnsNamespace::write_service_file(const std::string& instance, const std::string& type, const std::string& host,
                                       const std::vector<std::string>& txt) {
  // The daemon reads its service files from a fixed folder: the namespace's own, over the machine's.
  const std::string folder = "/etc/avahi/services";
  // Mounted once per object: a second tmpfs over the folder would hide the files written before.
  if (!services_mounted_) {
    std::filesystem::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      throw std::runtime_error("cannot mount a private " + folder);
    }
    services_mounted_ = true;
  }
  std::ofstream file(folder + "/service-" + std::to_string(service_files_++) + ".service");
  file << "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
          "<service-group><name>" << instance << "</name><service protocol=\"ipv4\"><type>" << type
       << "</type><port>80</port><host-name>" << host << "</host-name>";
  for (const std::string& record : txt) {
    file << "<txt-record>" << record << "</txt-record>";
  }
  file << "</service></service-group>\n";
}

// Gives each instance a host of its own: two instances get nobody-0.local and nobody-1.local. The
// count starts again at 0 in the next call.
void MdnsNamespace::add_unresolvable_services(const std::vector<std::string>& instances, const std::string& type) {
  int n = 0;
  for (const std::string& instance : instances) {
    write_service_file(instance, type, "nobody-" + std::to_string(n++) + ".local", {});
  }
}

// The list txt may be shorter than instances: with three instances and two lists, the third
// service gets no TXT record. Lists beyond the last instance are not used.
void MdnsNamespace::add_services_on(const std::string& host, const std::vector<std::string>& instances,
                                    const std::string& type, const std::vector<std::vector<std::string>>& txt) {
  for (std::size_t i = 0; i < instances.size(); ++i) {
    write_service_file(instances[i], type, host, i < txt.size() ? txt[i] : std::vector<std::string>{});
  }
}

// With exec the daemon takes the shell's place, so the process that was started is the daemon
// itself, and the death signal set by setpriv still holds for it. The method returns only once
// GetState reports the running state; otherwise it throws.
void MdnsNamespace::start_daemon() {
  // The daemon prints nothing on standard output: the shell's line stands for "started".
  daemon_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      setpriv_program, "--pdeathsig", "KILL", "--", "/bin/sh", "-c",
      std::string("echo started; exec ") + avahi_daemon + " --no-chroot --no-drop-root --no-rlimits --no-proc-title -f " +
          config_ + " 2>/dev/null"});
  DbusConnection bus(bus_->address());
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    try {
      const std::vector<DbusValue> reply = bus.call({.destination = "org.freedesktop.Avahi",
                                                     .path = "/",
                                                     .interface = "org.freedesktop.Avahi.Server",
                                                     .member = "GetState",
                                                     .reply_signature = "i"},
                                                    1.0);
      // An answer alone is not enough: the daemon can already be on the bus while it still
      // registers its host name, and then it reports another state.
      if (reply.at(0).as_int32() == avahi_server_running) {
        return;
      }
    } catch (const DbusCallError&) {
      // Not on the bus yet.
    }
    // Checked after the attempt, so the daemon is asked at least once before the limit of 20
    // seconds ends the wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("avahi-daemon did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Bus, configuration and service files stay, so start_daemon can follow again. Without a running
// daemon nothing happens.
void MdnsNamespace::stop_daemon() { daemon_.reset(); }

namespace {

// The shell takes the first word after the script as $0 and the rest as "$@", so the arguments
// reach avahi-publish without being split or expanded: an instance name such as "Box 1" stays one
// argument.
std::unique_ptr<ServerProcess> published(const std::vector<std::string>& args) {
  // avahi-publish tells "Established under name ..." on standard error.
  std::vector<std::string> argv{setpriv_program, "--pdeathsig", "KILL", "--", "/bin/sh", "-c",
                                "exec \"$0\" \"$@\" 2>&1", avahi_publish};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ServerProcess>(argv);
}

}  // namespace

// The option -R leaves out the reverse record, so several host names can be given the same address
// without a clash.
std::unique_ptr<ServerProcess> MdnsNamespace::publish_address(const std::string& host, const std::string& ipv4) {
  return published({"-a", "-R", host, ipv4});
}

// Both processes live in the returned Peer. Its members are destroyed in reverse order, so the
// service ends before the address that its host name needs.
std::unique_ptr<MdnsNamespace::Peer> MdnsNamespace::publish_peer(const std::string& instance, const std::string& host,
                                                                 const std::string& ipv4, int port,
                                                                 const std::vector<std::string>& txt) {
  auto peer = std::make_unique<Peer>();
  peer->address = publish_address(host, ipv4);
  // avahi-publish reads name, type and port by position and takes the words after them as TXT
  // strings, which is why txt is appended last.
  std::vector<std::string> service{"-s", "-H", host, instance, "_quarnivo._tcp", std::to_string(port)};
  service.insert(service.end(), txt.begin(), txt.end());
  peer->service = published(service);
  return peer;
}

// The option -r resolves, -p prints parsable lines, and -t ends the program once the known entries
// are out; without -t the browser would go on listening and the capture would not end by itself.
std::vector<std::vector<std::string>> MdnsNamespace::browse_lines(const std::string& type) {
  const ProgramOutput out = capture_program({avahi_browse, "-rpt", type});
  std::vector<std::vector<std::string>> lines;
  std::size_t start = 0;
  while (start < out.out.size()) {
    std::size_t end = out.out.find('\n', start);
    if (end == std::string::npos) {
      end = out.out.size();
    }
    std::vector<std::string> fields;
    std::size_t field_start = start;
    // The tenth field, the TXT strings, may hold ';' itself.
    for (std::size_t i = start; i <= end; ++i) {
      if (i == end || (out.out[i] == ';' && fields.size() < 9)) {
        fields.push_back(out.out.substr(field_start, i - field_start));
        field_start = i + 1;
      }
    }
    lines.push_back(std::move(fields));
    start = end + 1;
  }
  return lines;
}

}  // namespace damvex::testing
