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

// How names that did not resolve are kept: at most `quarnivo_max_unresolved_names` of them (any LAN
// host can announce names that never answer), each asked again after 10 s, then after twice the
// last wait, up to 900 s.
inline constexpr std::size_t quarnivo_max_unresolved_names = 512;
inline constexpr double unresolved_retry_start_s = 10.0;
inline constexpr double unresolved_retry_max_s = 900.0;

// Receives the browser's callbacks (on the facility's thread) and hands the discovery thread
// copies. Every change pokes `wake`, so the thread sleeps until something is announced.
//
// A name that has resolved once (accepted or refused) is known; the others count against the
// bound. A new name beyond it takes the place of the unresolved name that failed most often (the
// earliest announced among equals); when none has failed yet, the new name is dropped. A known
// name is never dropped for a new one.
class QuarnivoServiceListener final : public MdnsListener {
 public:
  explicit QuarnivoServiceListener(Wakeup* wake = nullptr, std::size_t max_unresolved = quarnivo_max_unresolved_names)
      : wake_(wake), max_unresolved_(max_unresolved) {}

  void service_added(const std::string& full_name) override;
  void service_updated(const std::string& full_name) override;
  void service_removed(const std::string& full_name) override;

  struct Snapshot {
    std::set<std::string> present_names;
    std::set<std::string> dirty_names;
  };
  Snapshot snapshot() const;
  // Resolved (accepted or refused): clean and known.
  void mark_clean(const std::string& full_name);
  // Asked at `now` without an answer: it stays dirty and is due again after its growing wait.
  void mark_unresolved(const std::string& full_name, double now);
  // Every present name dirty and due at once, the waits of the unresolved ones started afresh.
  void mark_all_dirty();

  // The dirty names due at `now`, in the order to ask them: known names first, then names never
  // asked in the order they were announced, then the others by the time they fell due.
  std::vector<std::string> due_names(double now) const;
  // The earliest time a dirty name that is not yet due falls due; none when there is none.
  std::optional<double> next_due() const;
  // How many names were dropped over the bound since the listener was made.
  std::uint64_t dropped() const;

 private:
  struct NameState {
    std::uint64_t order = 0;  // of announcement
    bool dirty = true;
    bool known = false;
    int failures = 0;
    double due = 0.0;
  };
  void poke();
  // The names that never resolved, counted when a new one comes (a few hundred at most).
  std::size_t unresolved_count_locked() const;
  // Room for one more unresolved name; false when the new name is to be dropped.
  bool make_room_locked();

  mutable std::recursive_mutex lock_;
  std::map<std::string, NameState> names_;
  std::uint64_t next_order_ = 0;
  std::uint64_t dropped_ = 0;
  Wakeup* wake_;
  std::size_t max_unresolved_;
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
