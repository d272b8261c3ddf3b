#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/guarded.hpp"
#include "network/neighbour_discovery.hpp"
#include "network/quarnivo_identity.hpp"

// The devices of one WLAN form a ring ordered by their IPv4 addresses; each device watches its
// next lower and next higher neighbour, the ends wrapping around. Everything here runs on the
// discovery thread, which owns the `NeighborRing` and passes it in; times are monotonic seconds.

namespace damvex {

// One verified peer as the discovery's registry holds it. Every text comes from the peer's mDNS
// announcement: display text, never a command or a path.
struct PeerRecord {
  std::string device_id;  // may be empty
  std::string ip;         // dotted IPv4 in the own subnet
  std::string display;    // TXT hostname, else the mDNS host name, else the address
  std::string version;    // "" when not announced
  std::optional<std::string> identity_path;

  bool operator==(const PeerRecord&) const = default;
};

// The numeric value of a dotted IPv4 address (host order); none for anything else.
std::optional<std::uint32_t> ipv4_value(const std::string& text);

// "<display> [<ip>, <device_id>, <version>]", the peer as the discovery's logs name it.
std::string device_text(const PeerRecord& device);

enum class NeighborDirection { lower = 0, upper = 1 };

struct NeighborDirectionWords {
  std::string_view name;
  Guarded<std::string>* variable;  // the committed display for the web status file
  std::string_view boot_word;
  std::string_view log_label;
  std::string_view change_word;
  std::string_view position;
  std::string_view status_key;
};

// In the order every step handles the directions.
inline constexpr std::array<NeighborDirectionWords, 2> neighbor_directions = {{
    {"lower", &kleinerer_nachbar_ip_hostname, "niedrigeres", "unterer", "unteren", "unterer Nachbar", "unten"},
    {"upper", &groesserer_nachbar_ip_hostname, "hoeheres", "oberer", "h&ouml;heren", "h&ouml;herer Nachbar",
     "oben"},
}};

const NeighborDirectionWords& words_of(NeighborDirection direction);

inline constexpr double neighbor_offline_grace_s = 600.0;
inline constexpr double neighbor_restore_confirm_s = 20.0;
inline constexpr double neighbor_program_probe_interval_s = 60.0;
inline constexpr double neighbor_program_stale_confirm_s = 300.0;

// The neighbour being watched in one direction.
struct CommittedNeighbor {
  std::optional<std::string> identity;  // its device id; none: no neighbour committed
  std::string display = "127.0.0.1";
  std::optional<std::string> ip;
  std::optional<std::string> identity_path;
};

struct NeighborMonitorState {
  std::optional<double> offline_since;  // first missed by mDNS; starts the grace
  bool loss_reported = false;           // the direction now waits for `missing`
  std::optional<CommittedNeighbor> missing;
  std::optional<double> restored_since;
  bool program_issue_reported = false;
  std::optional<double> program_issue_since;
  std::optional<double> program_issue_candidate_since;  // first stale heartbeat seen
  double last_program_probe = 0.0;
};

// The ring neighbours of one selection, indexed by direction.
struct NeighborSelection {
  std::optional<PeerRecord> lower;
  std::optional<PeerRecord> upper;
  const std::optional<PeerRecord>& operator[](NeighborDirection direction) const {
    return direction == NeighborDirection::lower ? lower : upper;
  }
};

// The monitor's whole state; it lives as long as the discovery thread.
struct NeighborRing {
  std::array<CommittedNeighbor, 2> committed;
  std::array<NeighborMonitorState, 2> state;
  CommittedNeighbor& committed_in(NeighborDirection d) { return committed[static_cast<std::size_t>(d)]; }
  const CommittedNeighbor& committed_in(NeighborDirection d) const { return committed[static_cast<std::size_t>(d)]; }
  NeighborMonitorState& state_of(NeighborDirection d) { return state[static_cast<std::size_t>(d)]; }
  const NeighborMonitorState& state_of(NeighborDirection d) const { return state[static_cast<std::size_t>(d)]; }
};

// The state at the discovery thread's start: nothing committed, the displays those of the two
// process-wide variables.
NeighborRing start_neighbor_ring();

// Any direction with a committed neighbour.
bool has_committed_neighbor(const NeighborRing& ring);

// The ring neighbours of `own_ip` among `devices`, by the numeric value of the addresses (equal
// ones keep their order); a record whose address is no IPv4 address takes no place in the ring.
NeighborSelection select_neighbors(const std::vector<PeerRecord>& devices, const std::string& own_ip);

// Commits `candidate`, or none, for a direction: the process-wide variable follows, the boot log
// gets a line on every commit and the verbose log one when the display changed (not for the
// baseline).
void set_committed_neighbor(NeighborRing& ring, NeighborDirection direction,
                            const std::optional<PeerRecord>& candidate, std::string_view boot_prefix = "neues");

// Both directions of a selection, without any mail.
void commit_initial_baseline(NeighborRing& ring, const NeighborSelection& neighbors);

// One monitoring step over the registry's records and the current selection at monotonic `now`.
// May wait for a peer's answer (up to three checks 2 s apart) and queue mails.
void monitor_neighbors(NeighborRing& ring, const std::vector<PeerRecord>& registry,
                       const NeighborSelection& neighbors, double now);

// One verbose line on both directions and the state of each.
void log_neighbor_status(const NeighborRing& ring, std::string_view reason);

// `event` "restored", anything else counts as lost.
void _send_neighbor_change_mail(NeighborDirection direction, std::string_view event, std::string_view old_host,
                                std::string_view new_host);
void _send_neighbor_program_mail(NeighborDirection direction, std::string_view event, const PeerRecord& device,
                                 const IdentityCheckResult& result, std::int64_t duration_s = 0);

// The HTML bodies of the two mails, as they are queued.
std::string neighbor_change_mail_body(NeighborDirection direction, std::string_view event, std::string_view old_host,
                                      std::string_view new_host);
std::string neighbor_program_mail_body(NeighborDirection direction, std::string_view event, const PeerRecord& device,
                                       const IdentityCheckResult& result, std::int64_t duration_s);

// The heartbeat of a checked document as "DD.MM.YYYY HH:MM:SS" in local time, "fehlt oder
// ungueltig" without a document or a readable whole number.
std::string neighbor_heartbeat_text(const IdentityCheckResult& result);

}  // namespace damvex
