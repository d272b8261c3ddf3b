#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "foundation/text/event.hpp"
#include "foundation/text/guarded.hpp"

namespace damvex {

// Display texts (host name or IP address) of the lower and the higher neighbouring device of the
// same kind, "127.0.0.1" when there is none, and of the device itself, "127.0.0.1" until the
// discovery has found it. Written only by the discovery thread; the two neighbours only through
// the ring-neighbour monitor (network/ring_neighbours.hpp).
extern Guarded<std::string> kleinerer_nachbar_ip_hostname;
extern Guarded<std::string> self_ip_hostname;
extern Guarded<std::string> groesserer_nachbar_ip_hostname;

// "STARTING", "WAITING_FOR_NETWORK", "OK", "NO_DEVICES" or "UNAVAILABLE", and its German detail;
// written only by the discovery thread.
extern Guarded<std::string> discover_network_status;
extern Guarded<std::string> discover_network_status_detail;

extern std::atomic<bool> discover_network_thread_running;
// Set by the stop sequence beside the run flag: it ends the thread's sleep at once.
extern Event discover_network_stop_event;

// Times of the discovery, in seconds.
inline constexpr double discovery_start_delay_s = 15.0;
inline constexpr double retry_delay_start_s = 10.0;
inline constexpr double retry_delay_max_s = 900.0;
// While an own address is known but its network cannot be told (a /32, a failing `ip`), the
// next look follows this soon, without doubling.
inline constexpr double address_known_retry_s = 5.0;
inline constexpr double collection_minimum_s = 90.0;
inline constexpr double collection_quiet_s = 30.0;
inline constexpr double collection_maximum_s = 180.0;
inline constexpr double evaluation_period_s = 10.0;
inline constexpr double mdns_full_loss_confirm_s = 20.0;
inline constexpr double device_overview_period_s = 1800.0;
inline constexpr double ap_table_completion_period_s = 10800.0;
inline constexpr double service_resolve_timeout_s = 2.0;
// The time a pass spends resolving names and checking identities: two rounds of resolutions that
// find nothing. A pass then takes about 5 s however many names the LAN announces, so that the 10-s
// evaluation, the 20-s full-loss confirmation and the neighbours' watch keep their pace and the
// heartbeat (600 s) stays young; the names left over wait for the next pass. The identity checks
// of a round begin while the pass has spent less, so that a pass overruns it by one check's
// deadline (its two 2-s time-outs) at most.
inline constexpr double resolve_budget_s = 4.0;
// Names asked at once in one round, and the identity checks of the peers they resolved to, which
// run at once too.
inline constexpr std::size_t resolves_at_once = 4;

// The own reverse-DNS name (`dig -x <address> +short`, 5 s) when it is one plain host name, else
// the address itself.
std::string _discover_self_hostname(const std::string& ip_addr);

// The mDNS neighbour discovery; ends on the run flag or the stop event.
void discover_network_thread();

}  // namespace damvex
