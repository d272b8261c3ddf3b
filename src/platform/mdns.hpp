#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace damvex {

// A failure of the mDNS facility: no daemon (yet), a lost daemon, a refused registration. The
// text names the cause, never a TXT value.
class MdnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One string of a peer's TXT record, split at its first '='. Both halves are the bytes as
// received (not trimmed, not decoded); a string without '=' has no value.
struct MdnsTxtEntry {
  std::string key;
  std::optional<std::string> value;

  bool operator==(const MdnsTxtEntry&) const = default;
};

// What a resolution of a full service name found.
struct MdnsResolved {
  std::vector<MdnsTxtEntry> txt;  // in the record's order
  std::vector<std::array<std::uint8_t, 4>> ipv4;
  std::vector<std::array<std::uint8_t, 16>> ipv6;
  std::string host;  // as announced ("quarnivo-x.local" or with a trailing dot)
};

// The one service a device publishes.
struct MdnsService {
  std::string type;      // "_quarnivo._tcp.local."
  std::string instance;  // "Quarnivo-<hardware id>": the instance label, dots allowed
  std::string host;      // "quarnivo-<hardware id>.local."
  std::string ipv4;      // the one address the host name maps to, dotted
  int port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // "key=value", in this order
};

// Receives what a browser sees, on the facility's own thread and never under a lock of the
// facility. The names are full service names ("Quarnivo-x._quarnivo._tcp.local.").
class MdnsListener {
 public:
  virtual ~MdnsListener() = default;
  virtual void service_added(const std::string& full_name) = 0;
  virtual void service_updated(const std::string& full_name) = 0;
  virtual void service_removed(const std::string& full_name) = 0;
};

// A running browse; it ends with `cancel` or with the object.
class MdnsBrowser {
 public:
  virtual ~MdnsBrowser() = default;
  // No callback of this browser runs after the return (unless called from inside one of them),
  // so that the listener may go.
  virtual void cancel() = 0;
};

// A responder and browser bound to one IPv4 interface, IPv4 only.
//
// Lock rule: the facility calls the listener from a thread of its own, without holding any of its
// own locks, and takes its locks only inside its calls. A consumer must still never hold the lock
// its listener takes while calling the facility (register, browse, cancel, resolve, close): a
// cancel waits for a callback under way, which would wait for that lock. A responder's calls come
// from one thread at a time (the discovery's); its callbacks come from the facility's thread.
class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;

  // Publishes the service: the host name with the address (no reverse record) and the service
  // on that host with the TXT strings in their order. On a name conflict it takes the next
  // alternative instance name and tries again. Returns the full name that was registered. Throws
  // MdnsError when the daemon refuses or cannot be reached. One service at a time: a second call
  // replaces the first.
  virtual std::string register_service(const MdnsService& service) = 0;
  virtual void unregister_service() = 0;

  // Browses a type ("_quarnivo._tcp.local."). Added and removed come from the network; updated is
  // never reported by the Linux implementation (avahi reports only new and removed services).
  virtual std::unique_ptr<MdnsBrowser> browse(const std::string& type, MdnsListener& listener) = 0;

  // Resolves a full service name within `timeout_s`; none when no answer came in time. Throws
  // MdnsError when the daemon is gone.
  virtual std::optional<MdnsResolved> resolve(const std::string& full_name, double timeout_s) = 0;
  // Resolves several names at once: all are asked together, and the call returns when each has
  // answered or `timeout_s` has passed. The answers come in the order of `full_names`, none for
  // a name that did not answer in time. Throws MdnsError when the daemon is gone.
  virtual std::vector<std::optional<MdnsResolved>> resolve_all(const std::vector<std::string>& full_names,
                                                                double timeout_s) = 0;

  // Throws MdnsError once the daemon has gone away: the responder's service and browsers went with
  // it, and only a new responder publishes and browses again. The browsers' listeners only see the
  // names removed, so a consumer asks here to tell a lost daemon from peers that left.
  virtual void check_running() = 0;

  // Ends everything this responder started (its service, browsers, pending resolutions). Also
  // done by the destructor.
  virtual void close() = 0;
};

// The mDNS/DNS-SD facility.
class Mdns {
 public:
  virtual ~Mdns() = default;

  // Why the facility cannot be used at all in this installation; none when it can.
  virtual std::optional<std::string> unavailable_reason() = 0;

  // A responder on the interface with this index, for this own IPv4 address. Throws MdnsError
  // when the daemon is not running (early at boot) or refuses.
  virtual std::unique_ptr<MdnsResponder> start(int interface_index, const std::string& ipv4) = 0;
};

// Readers of names and records from the network. They never throw and accept any bytes.

// One TXT string as received: split at the first '='.
MdnsTxtEntry mdns_txt_entry(std::string_view raw);

// "<instance>.<type>.<domain>." with dots and backslashes in the instance escaped; none when the
// parts make no valid name.
std::optional<std::string> mdns_full_name(std::string_view instance, std::string_view type_with_domain);

struct MdnsNameParts {
  std::string instance;  // unescaped
  std::string type;      // "_quarnivo._tcp"
  std::string domain;    // "local"
};
// The parts of a full service name (with or without its trailing dot); none when it is none.
std::optional<MdnsNameParts> mdns_split_full_name(std::string_view full_name);

// A service type with its domain ("_quarnivo._tcp.local.") as type and domain; none when the
// text is no "_name._tcp" or "_name._udp" type followed by a domain.
std::optional<std::pair<std::string, std::string>> mdns_split_type(std::string_view type_with_domain);

// The instance name that avahi picks after a conflict: "name #2", then "#3" and so on.
std::string mdns_alternative_instance(std::string_view instance);

}  // namespace damvex
