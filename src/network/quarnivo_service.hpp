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

// How the names the browser reports are kept. Any LAN host can announce names that never answer,
// so the names are bounded: at most `quarnivo_max_names` count against the bound, as many as
// avahi keeps per interface (`cache-entries-max`; it ignores records beyond), so that with the
// daemon's defaults no name it reports is lost. Up to `quarnivo_max_stored_names` more wait
// their turn beside them, or keep the history of a name no longer announced. A name that does not
// resolve, or whose identity check fails, is asked again after 10 s, then after twice the last
// wait, up to 900 s.
inline constexpr std::size_t quarnivo_max_names = 4096;
inline constexpr std::size_t quarnivo_max_stored_names = 4096;
// The peers last accepted, which the discovery thread keeps for every new listener.
inline constexpr std::size_t quarnivo_max_preferred_names = 64;
inline constexpr double unresolved_retry_start_s = 10.0;
inline constexpr double unresolved_retry_max_s = 900.0;

// Receives the browser's callbacks (on the facility's thread) and hands the discovery thread
// copies. Every change pokes `wake`, so the thread sleeps until something is announced.
//
// Preferred names (peers accepted before) never count against the bound, are never put aside and
// are asked first whenever due. A new name beyond the bound takes the place of the held name that
// failed most often (refused or unresolved; the earliest announced among equals), which waits
// aside with its history; with none failed the new name waits aside itself. Each failure of a held
// name lets the longest waiting one back in its place. A name withdrawn keeps its history, so that
// announcing it again neither loses its wait nor puts it ahead of new names. Only when the names
// aside fill their bound too are new names dropped.
class QuarnivoServiceListener final : public MdnsListener {
 public:
  explicit QuarnivoServiceListener(Wakeup* wake = nullptr, const std::vector<std::string>& preferred = {},
                                   std::size_t max_names = quarnivo_max_names,
                                   std::size_t max_stored = quarnivo_max_stored_names);
  ~QuarnivoServiceListener() override;
  QuarnivoServiceListener(const QuarnivoServiceListener&) = delete;
  QuarnivoServiceListener& operator=(const QuarnivoServiceListener&) = delete;

  void service_added(const std::string& full_name) override;
  void service_updated(const std::string& full_name) override;
  void service_removed(const std::string& full_name) override;

  struct Snapshot {
    std::set<std::string> present_names;  // also those waiting aside
    std::set<std::string> dirty_names;
  };
  Snapshot snapshot() const;
  // The names to ask first (at most `quarnivo_max_preferred_names`), replacing the earlier ones.
  void set_preferred(const std::vector<std::string>& full_names);
  // Resolved and accepted: clean; asked first when reported anew.
  void mark_accepted(const std::string& full_name);
  // Resolved but refused for its TXT record or its address: clean until reported anew (or all
  // are asked again), and then asked after the new names.
  void mark_refused(const std::string& full_name);
  // Asked at `now` without an answer, or its identity check failed: it stays dirty and is due
  // again after its growing wait.
  void mark_unresolved(const std::string& full_name, double now);
  // Resolved and to be checked, but the pass had no time left for its identity check: due at once
  // and asked first in the next pass, after the preferred and accepted names.
  void mark_check_waiting(const std::string& full_name);
  // Every present name dirty and due at once, the waits of the unresolved ones started afresh.
  void mark_all_dirty();

  // The dirty names due at `now`, in the order to ask them: preferred and accepted ones first;
  // then those whose identity check is waiting; then the names never asked in the order they
  // were announced, every second place going to the retry due longest (so that neither a stream
  // of new names nor a backlog of retries holds the other back); then refused names asked again.
  std::vector<std::string> due_names(double now) const;
  // The earliest time a dirty name that is not yet due falls due; none when there is none.
  std::optional<double> next_due() const;
  // How many names were dropped since the listener was made.
  std::uint64_t dropped() const;

  struct Counts {
    std::size_t counted = 0;  // held against the bound
    std::size_t held = 0;     // with the preferred ones
    std::size_t aside = 0;    // announced, waiting for their turn
    std::size_t gone = 0;     // histories of names no longer announced
  };
  Counts counts() const;

 private:
  enum class Place { held, aside, gone };
  struct NameState {
    std::uint64_t order = 0;  // of announcement
    Place place = Place::held;
    std::uint64_t stored_seq = 0;  // aside or gone: the order of being put there
    bool dirty = true;
    bool asked = false;
    bool accepted = false;
    bool refused = false;
    bool check_waiting = false;
    int failures = 0;
    double due = 0.0;
  };
  using Names = std::map<std::string, NameState>;

  void poke();
  // The name when it is held, else the end.
  Names::iterator held_locked(const std::string& full_name);
  bool counts_locked(const Names::iterator& it) const;
  // Puts a held or new name where it belongs; false when it had to be dropped (then erased).
  bool admit_locked(Names::iterator it);
  // Moves a name aside or into the histories; false when there is no room.
  bool store_locked(Names::iterator it, Place place);
  void unstore_locked(Names::iterator it);
  void unhold_locked(Names::iterator it);
  // The held name other than `newcomer` that failed most often, if any.
  Names::iterator victim_locked(Names::iterator newcomer);
  // Lets waiting names back while there is room.
  void bring_back_locked();
  // After a failure of `it`: the longest waiting name takes its place.
  void rotate_locked(Names::iterator it);
  void recount_locked();

  mutable std::recursive_mutex lock_;
  Names names_;
  std::set<std::string> preferred_;
  std::map<std::uint64_t, Names::iterator> aside_;  // by stored_seq
  std::map<std::uint64_t, Names::iterator> gone_;   // by stored_seq
  std::size_t counted_ = 0;
  std::uint64_t next_order_ = 0;
  std::uint64_t next_stored_ = 0;
  std::uint64_t dropped_ = 0;
  Wakeup* wake_;
  std::size_t max_names_;
  std::size_t max_stored_;
};

// The counts of every listener alive, summed: what the discovery holds of the LAN's names.
QuarnivoServiceListener::Counts quarnivo_listener_counts();

// Full service name -> verified peer.
using PeerRegistry = std::map<std::string, PeerRecord>;
std::vector<PeerRecord> registry_records(const PeerRegistry& registry);

// The devices last logged, by device id, and those that went missing since, with the time.
struct DiscoveryInventory {
  std::map<std::string, PeerRecord> inventory_snapshot;
  std::map<std::string, std::pair<PeerRecord, double>> missing_devices;
};
// Peers that pass the identity check can be made up by any LAN host, each with its own id: the
// missing ones are kept up to this many, the longest missing going first.
inline constexpr std::size_t max_missing_devices = 256;

// The registry by device id, later records of one id replacing earlier ones.
std::map<std::string, PeerRecord> inventory_by_id(const PeerRegistry& registry);
// Logs who went, came back, is new or changed since the snapshot, then takes the registry as the
// new snapshot.
void log_inventory_events(DiscoveryInventory& inventory, const PeerRegistry& registry, double now);
// "Geraeteuebersicht (<reason>, <n>): ..." in numeric address order.
void log_device_overview(const PeerRegistry& registry, std::string_view reason);

}  // namespace damvex
