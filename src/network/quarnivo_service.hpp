#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/text/event.hpp"
#include "network/ring_neighbours.hpp"
#include "platform/mdns.hpp"

// The mDNS service that devices of this kind publish and browse, what a peer's announcement is
// read into, and the discovery's registry and inventory of verified peers.

namespace damvex {

inline constexpr std::string_view quarnivo_zeroconf_service_type = "_quarnivo._tcp.local.";
inline constexpr std::string_view quarnivo_identity_schema_text = "1";
inline constexpr int quarnivo_service_port = 80;

// "Quarnivo-<hardware id>" and "quarnivo-<hardware id>.local.".
std::string quarnivo_instance_name(std::string_view hardware_id);
std::string quarnivo_host_name(std::string_view hardware_id);

// The own service with its TXT record in the published order.
MdnsService quarnivo_service(std::string_view hardware_id, const std::string& own_ip, std::string_view device_id,
                             std::string_view hostname, std::string_view location);

// A peer's TXT record: keys in ASCII lower case, values UTF-8 repaired and trimmed, "" for a key
// without a value; the first string of a key counts (later repeats are ignored).
using PeerTxt = std::map<std::string, std::string>;
PeerTxt read_quarnivo_txt(const std::vector<MdnsTxtEntry>& entries);
std::string txt_value(const PeerTxt& txt, std::string_view key);

// A peer's name as the system shows it in its logs, pages and mails: letters, digits, ".", "-"
// and "_" only, 1 to 253 characters.
bool is_plain_host_name(std::string_view text);
// Without C0 and C1 control characters and DEL.
std::string without_control_characters(std::string_view text);

// The display of a peer: the TXT `hostname` when it is a plain name, else the resolved host name
// (trailing dots removed) when that is one, else the address. `refused` is set when a non-empty
// TXT `hostname` was passed over.
struct PeerDisplay {
  std::string display;
  bool refused = false;
};
PeerDisplay peer_display(std::string_view txt_hostname, std::string_view resolved_host, const std::string& ip);

// The first IPv4 address of a resolution inside the network `network`/`mask` (host order).
std::optional<std::string> peer_address_in(const MdnsResolved& resolved, std::uint32_t network, std::uint32_t mask);

// Receives the browser's callbacks (on the facility's thread) and hands the discovery thread
// copies. Every change pokes `wake`, so the thread sleeps until something is announced.
class QuarnivoServiceListener final : public MdnsListener {
 public:
  explicit QuarnivoServiceListener(Wakeup* wake = nullptr) : wake_(wake) {}

  void service_added(const std::string& full_name) override;
  void service_updated(const std::string& full_name) override;
  void service_removed(const std::string& full_name) override;

  struct Snapshot {
    std::set<std::string> present_names;
    std::set<std::string> dirty_names;
  };
  Snapshot snapshot() const;
  void mark_clean(const std::string& full_name);
  void mark_all_dirty();

 private:
  void poke();

  mutable std::recursive_mutex lock_;
  std::set<std::string> present_names_;
  std::set<std::string> dirty_names_;
  Wakeup* wake_;
};

// Full service name -> verified peer.
using PeerRegistry = std::map<std::string, PeerRecord>;
std::vector<PeerRecord> registry_records(const PeerRegistry& registry);

// The devices last logged, by device id, and those that went missing since, with the time.
struct DiscoveryInventory {
  std::map<std::string, PeerRecord> inventory_snapshot;
  std::map<std::string, std::pair<PeerRecord, double>> missing_devices;
};

// The registry by device id, later records of one id replacing earlier ones.
std::map<std::string, PeerRecord> inventory_by_id(const PeerRegistry& registry);
// Logs who went, came back, is new or changed since the snapshot, then takes the registry as the
// new snapshot.
void log_inventory_events(DiscoveryInventory& inventory, const PeerRegistry& registry, double now);
// "Geraeteuebersicht (<reason>, <n>): ..." in numeric address order.
void log_device_overview(const PeerRegistry& registry, std::string_view reason);

}  // namespace damvex
