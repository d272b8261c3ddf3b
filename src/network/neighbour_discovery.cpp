#include "network/neighbour_discovery.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/device/network_probes.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "network/ap_table_completion.hpp"
#include "network/network_info.hpp"
#include "network/network_status.hpp"
#include "network/quarnivo_identity.hpp"
#include "network/quarnivo_service.hpp"
#include "network/ring_neighbours.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

Guarded<std::string> kleinerer_nachbar_ip_hostname{"127.0.0.1"};
Guarded<std::string> self_ip_hostname{"127.0.0.1"};
Guarded<std::string> groesserer_nachbar_ip_hostname{"127.0.0.1"};
Guarded<std::string> discover_network_status{"STARTING"};
Guarded<std::string> discover_network_status_detail{""};
std::atomic<bool> discover_network_thread_running{false};
Event discover_network_stop_event;

namespace {

constexpr std::string_view discovery_heartbeat_key = "discover_network_thread";
constexpr double dig_timeout_s = 5.0;
// The longest sleep without a heartbeat kick, far inside the 600 s of the watchdog.
constexpr double heartbeat_step_s = 60.0;
constexpr double unavailable_heartbeat_s = 30.0;
// The least time between two passes, also while names are due.
constexpr double pass_pace_s = 1.0;
// How long a pass waits after the first report of a change for the reports that came with it.
constexpr double change_settle_s = 0.2;
// The short-lived threads that check identities beside the discovery thread.
constexpr std::string_view identity_check_thread_name = "identity_check";

// Poked by the listener's callbacks and by the stop event: the thread sleeps until something is
// announced, withdrawn or due. Never destroyed, as threads may outlive static destructors.
Wakeup& discovery_wakeup() {
  static Wakeup* const wakeup = new Wakeup;
  return *wakeup;
}

void verbose(std::string_view text) { attach_verboselog("[discover_network_thread]: " + std::string(text)); }

void set_status(std::string_view status, std::string detail) {
  discover_network_status.set(std::string(status));
  discover_network_status_detail.set(std::move(detail));
}

bool stopping() { return !ausfuehrung_hauptprogramm.load() || discover_network_stop_event.is_set(); }

double monotonic() { return platform().clock.monotonic(); }

// Sleeps until `deadline` (monotonic), kicking the heartbeat on the way. With `on_change` an
// announcement since `seen_before` (the generation read before the caller's last look at the
// listener, so that none slips in between) ends it early, after `change_settle_s`: the facility
// hands over what it saw at one moment (peers leaving together, a browse's first names) one name
// at a time, and the first of them would otherwise start a pass that sees the rest missing. Two
// peers gone at once would then read as one gone (logged missing, the inventory following it)
// and a full loss of the other alone. True when the thread is to end.
bool sleep_until(double deadline, bool on_change, std::optional<std::uint64_t> seen_before = std::nullopt) {
  Wakeup& wakeup = discovery_wakeup();
  for (;;) {
    const std::uint64_t seen = seen_before.value_or(wakeup.generation());
    seen_before.reset();
    if (stopping()) {
      return true;
    }
    const double left = deadline - monotonic();
    if (left <= 0) {
      return false;
    }
    const bool poked = wakeup.wait_after(seen, std::min(left, heartbeat_step_s));
    heartbeat_kick(discovery_heartbeat_key);
    if (poked && on_change) {
      // Also when the deadline has come meanwhile: the poke may have woken the thread first.
      on_change = false;
      deadline = monotonic() + change_settle_s;
    }
  }
}

bool sleep_for(double seconds) { return sleep_until(monotonic() + seconds, false); }

std::string count_text(std::size_t n) { return std::to_string(n); }

// The own subnet for the peers' addresses.
struct OwnSubnet {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;
};

OwnSubnet own_subnet(const std::string& own_ip, const NetworkInfoResult& info) {
  OwnSubnet subnet;
  subnet.mask = ipv4_value(info.subnet_mask.value_or("255.255.255.255")).value_or(~std::uint32_t{0});
  subnet.network = ipv4_value(own_ip).value_or(0) & subnet.mask;
  return subnet;
}

// What belongs to the thread and survives every initialisation of the facility.
struct DiscoveryThreadState {
  NeighborRing ring;
  DiscoveryInventory inventory;
  double retry_delay_s = retry_delay_start_s;
  double next_ap_completion = 0.0;
  bool baseline_done = false;
  double next_overview = 0.0;
  std::optional<double> full_loss_since;
  std::optional<double> disturbance_since;
  int initialisations = 0;
  // The full service names of the peers accepted last (`PeerRecord` carries none), most recent
  // last: every new listener asks them first, so that a flood of names a LAN host announces
  // cannot hide the known neighbours at an initialisation.
  std::deque<std::string> accepted_names;
};

// One initialisation of the facility: its objects, the registry and the collection window.
struct DiscoverySession {
  std::string own_ip;
  OwnSubnet subnet;
  std::string device_id;
  std::unique_ptr<QuarnivoServiceListener> listener;
  PeerRegistry registry;
  std::unique_ptr<MdnsResponder> responder;
  bool registered = false;
  std::unique_ptr<MdnsBrowser> browser;
  double window_minimum = 0.0;
  double window_maximum = 0.0;
  double last_change = 0.0;
  bool window_complete = false;
  double last_evaluation = 0.0;
  bool restart_requested = false;
  bool drop_told = false;
};

template <class F>
void ignoring_failures(F&& step) {
  run_guarded([&] {
    step();
  });
}

// The browser first, so that no callback reaches a listener about to go.
void clean_up(DiscoverySession& session) {
  if (session.browser) {
    ignoring_failures([&] { session.browser->cancel(); });
    session.browser.reset();
  }
  if (session.responder) {
    if (session.registered) {
      ignoring_failures([&] { session.responder->unregister_service(); });
    }
    ignoring_failures([&] { session.responder->close(); });
    session.responder.reset();
  }
}

bool local_link_confirmed(const PeerRegistry& registry) {
  if (!registry.empty()) {
    return true;
  }
  try {
    if (wlan_down.load()) {
      return false;
    }
    const std::string gateway = gateway_ip.get();
    const std::optional<std::uint32_t> value = ipv4_value(gateway);
    if (!value || (*value >> 24) == 127) {
      return false;
    }
    return ping(gateway, "fast");
  } catch (...) {
    rethrow_if_process_ended();
    return false;
  }
}

void initialise(DiscoveryThreadState& t, DiscoverySession& s, const std::string& own_ip, const OwnNetwork& own) {
  s.own_ip = own_ip;
  s.subnet = own_subnet(own_ip, own.info);
  s.listener = std::make_unique<QuarnivoServiceListener>(
      &discovery_wakeup(), std::vector<std::string>(t.accepted_names.begin(), t.accepted_names.end()));
  self_ip_hostname.set(_discover_self_hostname(own_ip));
  s.device_id = get_quarnivo_device_id();
  const std::string hardware_id = s.device_id.starts_with("qv-") ? s.device_id.substr(3) : s.device_id;
  const MdnsService service =
      quarnivo_service(hardware_id, own_ip, s.device_id, self_ip_hostname.get(), settings()->standort_html);
  s.responder = platform().mdns.start(own.interface_index, own_ip);
  const std::string registered = s.responder->register_service(service);
  s.registered = true;
  s.browser = s.responder->browse(std::string(quarnivo_zeroconf_service_type), *s.listener);
  const std::string detail = "mDNS aktiv auf " + own_ip + ", Dienst " + registered;
  set_status("OK", detail);
  ++t.initialisations;
  if (t.initialisations == 1) {
    attach_bootlog("Quarnivo mDNS Discovery aktiv: " + detail);
  } else {
    verbose("Quarnivo mDNS Discovery technisch neu initialisiert (Generation " + std::to_string(t.initialisations) +
            "): " + detail);
  }
  t.retry_delay_s = retry_delay_start_s;
  const double now = monotonic();
  s.window_minimum = now + collection_minimum_s;
  s.window_maximum = now + collection_maximum_s;
  s.last_change = now;
}

void forget(DiscoverySession& s, const std::string& name, double now) {
  if (s.registry.erase(name) != 0) {
    s.last_change = now;
  }
}

void remember_accepted(DiscoveryThreadState& t, DiscoverySession& s, const std::string& name) {
  const auto held = std::find(t.accepted_names.begin(), t.accepted_names.end(), name);
  if (held != t.accepted_names.end() && held + 1 == t.accepted_names.end()) {
    return;
  }
  if (held != t.accepted_names.end()) {
    t.accepted_names.erase(held);
  }
  t.accepted_names.push_back(name);
  while (t.accepted_names.size() > quarnivo_max_preferred_names) {
    t.accepted_names.pop_front();
  }
  s.listener->set_preferred(std::vector<std::string>(t.accepted_names.begin(), t.accepted_names.end()));
}

// A name resolved into the own subnet, with what its record is made of once it is accepted.
struct ResolvedPeer {
  std::string name;
  PeerTxt txt;
  std::string host;
  std::string address;
  std::string peer_id;
  std::string identity_path;
  IdentityCheckResult check;  // once its identity has been checked
};

void accept_peer(DiscoveryThreadState& t, DiscoverySession& s, const ResolvedPeer& peer) {
  s.listener->mark_accepted(peer.name);
  remember_accepted(t, s, peer.name);
  const PeerDisplay display = peer_display(txt_value(peer.txt, "hostname"), peer.host, peer.address);
  if (display.refused) {
    verbose("TXT-hostname von " + peer.address + " ist kein einfacher Hostname; Anzeige " + display.display);
  }
  PeerRecord record{peer.peer_id, peer.address, display.display,
                    without_control_characters(txt_value(peer.txt, "version")),
                    peer.identity_path.empty() ? std::nullopt : std::optional<std::string>(peer.identity_path)};
  const auto held = s.registry.find(peer.name);
  if (held == s.registry.end() || !(held->second == record)) {
    s.last_change = monotonic();
  }
  s.registry.insert_or_assign(peer.name, std::move(record));
}

// Refuses or accepts a resolution at once; the peer when its identity is still to be checked.
std::optional<ResolvedPeer> take_resolution(DiscoveryThreadState& t, DiscoverySession& s, const std::string& name,
                                            const MdnsResolved& resolved) {
  ResolvedPeer peer{.name = name, .txt = read_quarnivo_txt(resolved.txt), .host = resolved.host};
  const std::optional<std::string> address = peer_address_in(resolved, s.subnet.network, s.subnet.mask);
  peer.peer_id = without_control_characters(txt_value(peer.txt, "device_id"));
  if (txt_value(peer.txt, "product") != "Quarnivo" || txt_value(peer.txt, "protocol") != quarnivo_zeroconf_protocol ||
      !address || *address == s.own_ip || peer.peer_id == s.device_id) {
    s.listener->mark_refused(name);
    forget(s, name, monotonic());
    return std::nullopt;
  }
  peer.address = *address;
  peer.identity_path = txt_value(peer.txt, "identity_path");
  if (peer.identity_path.empty()) {
    accept_peer(t, s, peer);
    return std::nullopt;
  }
  return peer;
}

void take_check(DiscoveryThreadState& t, DiscoverySession& s, const ResolvedPeer& peer) {
  if (peer.check.status == "alive" || peer.check.status == "program_stale") {
    accept_peer(t, s, peer);
    return;
  }
  verbose("Identity-Verifikation http://" + peer.address + without_control_characters(peer.identity_path) +
          " fehlgeschlagen: " + peer.check.status + ": " + without_control_characters(peer.check.detail));
  // Asked again after the growing wait: a peer whose document failed once is accepted once it
  // answers. A record the registry held for the name stays.
  s.listener->mark_unresolved(peer.name, monotonic());
}

// Checks the peers' identities at once, the first on this thread and each other on a short-lived
// thread of its own, so that four documents that hang cost one deadline and not four. Every check
// ends within its deadline (`_check_quarnivo_identity` never raises), so the wait is bounded.
void check_at_once(std::vector<ResolvedPeer>& peers) {
  if (peers.empty()) {
    return;
  }
  struct Round {
    std::mutex lock;
    std::vector<IdentityCheckResult> results;
    std::size_t running = 0;
    Event done;
  };
  // Counts a check of another thread out however it ends, so that the discovery never waits in vain.
  struct Ended {
    Round& round;
    ~Ended() {
      std::lock_guard lock(round.lock);
      if (--round.running == 0) {
        round.done.set();
      }
    }
  };
  const auto round = std::make_shared<Round>();
  round->results.assign(peers.size(), IdentityCheckResult{"unreachable", "keine Pruefung", std::nullopt, std::nullopt});
  const auto check_here = [&](std::size_t i) {
    IdentityCheckResult result = _check_quarnivo_identity(peers[i].address, peers[i].peer_id, peers[i].identity_path);
    std::lock_guard lock(round->lock);
    round->results[i] = std::move(result);
  };
  // All counted before the first starts: one that ended before the next was counted would set
  // `done` while others still run, and the wait below would turn into a busy loop.
  round->running = peers.size() - 1;
  std::vector<std::size_t> here{0};
  for (std::size_t i = 1; i < peers.size(); ++i) {
    try {
      start_thread(std::string(identity_check_thread_name),
                   [round, i, address = peers[i].address, id = peers[i].peer_id, path = peers[i].identity_path] {
                     const Ended ended{*round};
                     IdentityCheckResult result = _check_quarnivo_identity(address, id, path);
                     std::lock_guard lock(round->lock);
                     round->results[i] = std::move(result);
                   });
    } catch (...) {
      rethrow_if_process_ended();
      std::lock_guard lock(round->lock);
      --round->running;
      here.push_back(i);  // no thread to be had: checked on this one
    }
  }
  for (const std::size_t i : here) {
    check_here(i);
  }
  for (;;) {
    {
      std::lock_guard lock(round->lock);
      if (round->running == 0) {
        break;
      }
    }
    round->done.wait(heartbeat_step_s);
    heartbeat_kick(discovery_heartbeat_key);
  }
  std::lock_guard lock(round->lock);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    peers[i].check = std::move(round->results[i]);
  }
}

// Resolves the due names, several at once, and checks the identities of each batch's resolved
// peers together, within the budget, so that the checks after it keep their pace whatever the
// LAN announces. A batch is begun only when its whole time-out still fits, its checks while the
// pass has spent less than the budget: checks that end at once (a refused document) cost no more
// than the resolutions, and documents that hang overrun the pass by one check's deadline at most.
// A peer resolved whose check did not fit is asked first in the next pass. False when the thread
// is to end.
bool resolve_due_names(DiscoveryThreadState& t, DiscoverySession& s) {
  const double since = monotonic();
  const auto spent = [since] { return monotonic() - since; };
  const std::vector<std::string> due = s.listener->due_names(since);
  std::vector<ResolvedPeer> to_check;
  for (std::size_t next = 0; next < due.size();) {
    if (stopping()) {
      return false;
    }
    if (spent() + service_resolve_timeout_s > resolve_budget_s) {
      break;
    }
    const std::size_t n = std::min(resolves_at_once, due.size() - next);
    const std::vector<std::string> batch(due.begin() + static_cast<std::ptrdiff_t>(next),
                                         due.begin() + static_cast<std::ptrdiff_t>(next + n));
    next += n;
    const std::vector<std::optional<MdnsResolved>> answers =
        s.responder->resolve_all(batch, service_resolve_timeout_s);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i >= answers.size() || !answers[i]) {
        s.listener->mark_unresolved(batch[i], monotonic());  // stays dirty: asked again after its wait
      } else if (std::optional<ResolvedPeer> peer = take_resolution(t, s, batch[i], *answers[i])) {
        to_check.push_back(std::move(*peer));
      }
    }
    heartbeat_kick(discovery_heartbeat_key);
    if (to_check.empty()) {
      continue;
    }
    if (spent() >= resolve_budget_s) {
      break;
    }
    check_at_once(to_check);
    for (const ResolvedPeer& peer : to_check) {
      take_check(t, s, peer);
    }
    to_check.clear();
  }
  for (const ResolvedPeer& peer : to_check) {
    s.listener->mark_check_waiting(peer.name);
  }
  return true;
}

// True while all known devices are gone at once and the own link answers.
bool full_loss_candidate(const DiscoveryThreadState& t, const DiscoverySession& s) {
  return !t.disturbance_since && !t.inventory.inventory_snapshot.empty() && s.registry.empty() &&
         local_link_confirmed(s.registry);
}

void check_full_loss(DiscoveryThreadState& t, DiscoverySession& s, bool candidate, double now) {
  if (!candidate) {
    t.full_loss_since.reset();
    return;
  }
  const std::string n = count_text(t.inventory.inventory_snapshot.size());
  if (!t.full_loss_since) {
    t.full_loss_since = now;
    verbose("vollstaendiger mDNS-Bestandsverlust erkannt; " + n +
            " bekannte Geraete bleiben waehrend 20s Bestaetigungszeit eingefroren");
  } else if (now - *t.full_loss_since >= mdns_full_loss_confirm_s) {
    t.disturbance_since = now;
    attach_bootlog("mDNS-Erkennung gestoert: " + n + " zuvor bekannte Geraete gleichzeitig verschwunden");
    verbose("mDNS-Erkennung gestoert: " + n +
            " zuvor bekannte Geraete gleichzeitig verschwunden; bekannte Geraete und Nachbarn bleiben eingefroren");
    set_status("UNAVAILABLE", "vollstaendiger mDNS-Bestandsverlust; mDNS wird kontrolliert neu initialisiert");
    t.full_loss_since.reset();
    s.restart_requested = true;
  }
}

void end_collection(DiscoveryThreadState& t, DiscoverySession& s, double now) {
  if (s.window_complete || !((now >= s.window_minimum && now - s.last_change >= collection_quiet_s) ||
                             now >= s.window_maximum)) {
    return;
  }
  const std::vector<PeerRecord> records = registry_records(s.registry);
  const NeighborSelection neighbors = select_neighbors(records, s.own_ip);
  s.window_complete = true;
  s.last_evaluation = now;
  const std::string n = count_text(s.registry.size());
  if (!t.baseline_done) {
    t.baseline_done = true;
    commit_initial_baseline(t.ring, neighbors);
    const std::string detail = "Initialer mDNS-Bestand abgeschlossen: " + n + " anderes Quarnivo-Geraet(e) erkannt";
    set_status(s.registry.empty() ? "NO_DEVICES" : "OK", detail);
    attach_bootlog(detail);
    log_device_overview(s.registry, "initial");
    log_neighbor_status(t.ring, "initial bestimmt");
    t.inventory.inventory_snapshot = inventory_by_id(s.registry);
    t.next_overview = now + device_overview_period_s;
    return;
  }
  verbose("mDNS-Neusammlung abgeschlossen: " + n + " Geraet(e)");
  if (!t.disturbance_since) {
    return;
  }
  if (!s.registry.empty()) {
    attach_bootlog("mDNS-Erkennung wiederhergestellt: " + n + " Geraete erneut erkannt");
    verbose("mDNS-Erkennung wiederhergestellt: " + n + " Geraete erneut erkannt, Stoerungsdauer=" +
            std::to_string(whole_seconds_since(now, *t.disturbance_since)) + "s");
    t.disturbance_since.reset();
    t.full_loss_since.reset();
  } else {
    const std::string detail = "mDNS-Neusammlung weiterhin ohne Geraete; bekannte Zustaende bleiben eingefroren";
    set_status("UNAVAILABLE", detail);
    verbose(detail + "; erneute mDNS-Initialisierung");
    s.restart_requested = true;
  }
}

void evaluate(DiscoveryThreadState& t, DiscoverySession& s, double now) {
  const std::vector<PeerRecord> records = registry_records(s.registry);
  const NeighborSelection neighbors = select_neighbors(records, s.own_ip);
  if (s.registry.empty() && has_committed_neighbor(t.ring) && !local_link_confirmed(s.registry)) {
    const std::string detail =
        "keine mDNS-Antworten und lokale Netzverbindung nicht bestaetigt; Nachbarzustand bleibt eingefroren";
    set_status("UNAVAILABLE", detail);
    verbose(detail);
  } else {
    set_status(s.registry.empty() ? "NO_DEVICES" : "OK",
               count_text(s.registry.size()) + " anderes Quarnivo-Geraet(e) im Subnetz erkannt");
    monitor_neighbors(t.ring, records, neighbors, now);
  }
  s.last_evaluation = now;
}

// The next moment a pass has something to do; at least `pass_pace_s` ahead, so that nothing
// overdue can spin the loop.
double next_pass_at(const DiscoveryThreadState& t, const DiscoverySession& s, std::optional<double> name_due,
                    double now) {
  double due = now + heartbeat_step_s;
  if (name_due) {
    due = std::min(due, *name_due);
  }
  if (!s.window_complete) {
    due = std::min(due, std::min(std::max(s.window_minimum, s.last_change + collection_quiet_s), s.window_maximum));
  } else if (!t.disturbance_since && !t.full_loss_since) {
    // Frozen while a full loss is being confirmed: no evaluation is due until it ends.
    due = std::min(due, s.last_evaluation + evaluation_period_s);
    if (t.next_overview > 0) {
      due = std::min(due, t.next_overview);
    }
  }
  if (t.full_loss_since) {
    due = std::min(due, *t.full_loss_since + mdns_full_loss_confirm_s);
  }
  due = std::min(due, t.next_ap_completion);
  return std::max(due, now + pass_pace_s);
}

void run_inner_loop(DiscoveryThreadState& t, DiscoverySession& s) {
  while (!stopping() && get_self_ip() == std::optional<std::string>(s.own_ip)) {
    heartbeat_kick(discovery_heartbeat_key);
    // A lost daemon shows to the listener only as names removed, which peers leaving look like
    // too, and a pass calls the facility only for names to resolve: asked here, the loss ends the
    // run as an initialisation error does, and the facility is started anew.
    s.responder->check_running();
    if (erneute_namensaufloesung_abholen()) {
      s.listener->mark_all_dirty();
      s.last_change = monotonic();
    }
    const QuarnivoServiceListener::Snapshot names = s.listener->snapshot();
    for (auto it = s.registry.begin(); it != s.registry.end();) {
      if (names.present_names.count(it->first) == 0) {
        it = s.registry.erase(it);
        s.last_change = monotonic();
      } else {
        ++it;
      }
    }
    if (!s.drop_told && s.listener->dropped() > 0) {
      s.drop_told = true;
      verbose("mehr als " + count_text(quarnivo_max_names + quarnivo_max_stored_names) +
              " unaufgeloeste mDNS-Dienstnamen angekuendigt; weitere werden verworfen, bekannte Geraete bleiben");
    }
    if (!resolve_due_names(t, s)) {
      return;
    }
    double now = monotonic();
    const bool candidate = full_loss_candidate(t, s);
    check_full_loss(t, s, candidate, now);
    end_collection(t, s, now);
    const bool frozen = candidate || t.disturbance_since.has_value();
    if (s.window_complete && !frozen && now - s.last_evaluation >= evaluation_period_s) {
      evaluate(t, s, now);
    }
    if (s.window_complete && !frozen) {
      log_inventory_events(t.inventory, s.registry, now);
      if (now >= t.next_overview) {
        log_device_overview(s.registry, "30-Minuten-Status");
        log_neighbor_status(t.ring, "30-Minuten-Status");
        t.next_overview = now + device_overview_period_s;
      }
    }
    if (now >= t.next_ap_completion) {
      verbose("Start - pruefe ARP-Datei auf unbekannte neue Access Points");
      check_ap_mac_table();
      verbose("Ende - pruefe ARP-Datei auf unbekannte neue Access Points");
      t.next_ap_completion = monotonic() + ap_table_completion_period_s;
    }
    if (s.restart_requested) {
      return;
    }
    now = monotonic();
    const std::uint64_t seen = discovery_wakeup().generation();
    if (sleep_until(next_pass_at(t, s, s.listener->next_due(), now), true, seen)) {
      return;
    }
  }
}

// The wait while the own network is unusable. With `wake_on_network` it ends as soon as an own
// address is there. True when the thread is to end.
bool wait_for_network_retry(double seconds, bool wake_on_network = false) {
  if (!wake_on_network) {
    return sleep_for(seconds);
  }
  const double deadline = monotonic() + seconds;
  while (monotonic() < deadline) {
    if (sleep_until(std::min(deadline, monotonic() + pass_pace_s), false)) {
      return true;
    }
    if (get_self_ip()) {
      return false;
    }
  }
  return stopping();
}

// Initialisation and inner loop with their failure handling and the clean-up.
void run_facility(DiscoveryThreadState& t, const std::string& own_ip, const OwnNetwork& own) {
  DiscoverySession session;
  try {
    initialise(t, session, own_ip, own);
    run_inner_loop(t, session);
  } catch (...) {
    rethrow_if_process_ended();
    const std::string failure = current_failure_text();
    const NetworkInfoResult now_info = get_network_info(get_self_ip());
    if (!now_info.ok) {
      const std::string detail = "mDNS wartet auf Netzwerk (" + now_info.reason + ")";
      set_status("WAITING_FOR_NETWORK", detail);
      verbose("Netzwerk während mDNS-Betrieb nicht mehr verfügbar; " + detail + "; bekannte Nachbarn bleiben erhalten");
    } else {
      // The facility is tried again every 10 s: a daemon that stays away is told once, not at
      // every try.
      const bool told = discover_network_status.get() == "UNAVAILABLE" && discover_network_status_detail.get() == failure;
      set_status("UNAVAILABLE", failure);
      if (!told) {
        attach_bootlog("Quarnivo mDNS Discovery gestoert; bekannte Nachbarn bleiben erhalten: " + failure);
        verbose("unerwarteter Initialisierungs/Laufzeitfehler: " + failure);
        attach_exception();
      }
    }
  }
  clean_up(session);
}

void run_discovery() {
  DiscoveryThreadState t;
  t.ring = start_neighbor_ring();
  t.next_ap_completion = monotonic() + ap_table_completion_period_s;
  bool start_delay_done = false;
  while (!stopping()) {
    heartbeat_kick(discovery_heartbeat_key);
    if (const std::optional<std::string> reason = platform().mdns.unavailable_reason()) {
      const std::string detail = "mDNS-Modul fehlt: " + *reason;
      set_status("UNAVAILABLE", detail);
      attach_bootlog("Quarnivo mDNS Discovery nicht verfuegbar: " + detail);
      while (!sleep_for(unavailable_heartbeat_s)) {
        heartbeat_kick(discovery_heartbeat_key);
      }
      return;
    }
    if (!start_delay_done) {
      start_delay_done = true;
      set_status("STARTING", "mDNS Discovery startet in 15 Sekunden");
      verbose("mDNS Discovery startet in 15 Sekunden");
      if (sleep_for(discovery_start_delay_s)) {
        return;
      }
    }
    const std::optional<std::string> own_ip = get_self_ip();
    const OwnNetwork own = get_own_network(own_ip);
    if (!own.info.ok) {
      const std::string waiting = "mDNS wartet auf Netzwerk (" + own.info.reason + ")";
      if (discover_network_status.get() != "WAITING_FOR_NETWORK" || discover_network_status_detail.get() != waiting) {
        verbose(waiting + "; bekannte Nachbarn bleiben erhalten");
      }
      set_status("WAITING_FOR_NETWORK", waiting);
      if (own_ip) {
        if (wait_for_network_retry(address_known_retry_s)) {
          return;
        }
        continue;
      }
      if (wait_for_network_retry(t.retry_delay_s, true)) {
        return;
      }
      t.retry_delay_s = std::min(2 * t.retry_delay_s, retry_delay_max_s);
      continue;
    }
    if (discover_network_status.get() == "WAITING_FOR_NETWORK") {
      verbose("Netzwerk wieder verfügbar auf " + *own_ip + "; mDNS wird initialisiert");
      t.retry_delay_s = retry_delay_start_s;
    }
    run_facility(t, *own_ip, own);
    if (stopping()) {
      return;
    }
    // A failed or ended run of the facility is tried again after 10 s however often it failed
    // (a daemon that went away comes back when it is restarted); the delay grows only while the
    // network stays unusable.
    t.retry_delay_s = retry_delay_start_s;
    if (sleep_for(t.retry_delay_s)) {
      return;
    }
  }
}

}  // namespace

std::string _discover_self_hostname(const std::string& ip_addr) {
  if (!is_ipv4_address(ip_addr)) {
    return ip_addr;
  }
  try {
    const CommandResult r = run_cmd({"dig", "-x", ip_addr, "+short"}, {.timeout_s = dig_timeout_s});
    std::string name = trim(r.out);
    while (!name.empty() && name.back() == '.') {
      name.pop_back();
    }
    // The name goes into the TXT record, the identity document and the status page: one plain
    // host name or nothing.
    if (r.rc == 0 && is_plain_host_name(name)) {
      return name;
    }
  } catch (...) {
    rethrow_if_process_ended();
  }
  return ip_addr;
}

void discover_network_thread() {
  const RunningFlagScope running(discover_network_thread_running);
  discover_network_stop_event.also_wake(discovery_wakeup());
  // A run ends only on the stop. What escapes it is told once, and the discovery starts again
  // after the retry delay, as after a facility that failed.
  while (!run_thread_round("discover_network_thread", [] {
    try {
      run_discovery();
    } catch (...) {
      rethrow_if_process_ended();
      set_status("UNAVAILABLE", current_failure_text());
      throw;
    }
  })) {
    if (sleep_for(retry_delay_start_s)) {
      return;
    }
  }
}

}  // namespace damvex
