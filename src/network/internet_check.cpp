/*
 * Pings a fixed list of public addresses at intervals and publishes whether one of them answered.
 * The thread function runs one check per round and sleeps in between; a check makes several passes
 * over the targets and stops at the first reply. Every ping first has to win the radio lock, and a
 * target whose turn finds it taken is skipped. The stop event and the run flag are looked at
 * between pings and around each wait, so a check can end early.
 */
#include "network/internet_check.hpp"

#include <string>

#include "foundation/device/network_probes.hpp"
#include "foundation/device/panel_indications.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "network/radio_lock.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> check_internet_online_thread_running{false};
Event internet_check_stop_event;

namespace {

constexpr const char* internet_check_heartbeat_key = "check_internet_online_thread";
// The radio lock: a ping waits this long for the plugs at most, and longer waits are logged.
constexpr double radio_wait_s = 3.0;
constexpr double radio_step_s = 0.2;
constexpr double radio_log_wait_over_s = 0.4;
constexpr double radio_report_interval_s = 600.0;

// None when the radio lock could not be taken.
std::optional<bool> ping_under_radio_lock(const std::string& address) {
  const std::string reason = "WLAN ping " + address;
  if (!radio.acquire(reason, radio_wait_s, &internet_check_stop_event, radio_step_s, radio_log_wait_over_s)) {
    return std::nullopt;
  }
  // Built only once `acquire` has succeeded, with the same reason text, and alive until `ping` has
  // returned.
  const RadioHold hold(reason);
  return ping(address, "slow");
}

}  // namespace

bool wait_or_stop(double seconds) {
  if (seconds > 0) {
    internet_check_stop_event.wait(seconds);
  }
  // Read after the wait, so zero seconds makes this a pure poll, as the loops below use it.
  return internet_check_stop_event.is_set() || !ausfuehrung_hauptprogramm.load();
}

bool check_internet_online() {
  attach_verboselog("Pruefe Internetverbindung");
  // Kicked here once per check, so two kicks lie the 47 s rest plus the length of a check apart.
  heartbeat_kick(internet_check_heartbeat_key);
  bool found = false;
  int skipped = 0;
  int pings = 0;
  int passes = 0;
  {
    const WlanActivityLight light;
    // Without a reply, four passes over four targets make at most 16 pings.
    while (passes < max_ping_retry && !found && !wait_or_stop(0)) {
      ++passes;
      for (const char* target : internet_alive_ips) {
        if (wait_or_stop(0)) {
          break;
        }
        const std::string address = target;
        const std::optional<bool> replied = ping_under_radio_lock(address);
        // Tests for a missing result, not for a failed ping: an empty optional means no ping was
        // sent, while false means the host stayed silent.
        if (!replied) {
          ++skipped;
          attach_verboselog("[Internetcheck]: Funk belegt (BLE) – ping " + address + " uebersprungen");
          continue;
        }
        ++pings;
        if (*replied) {
          found = true;
          attach_verboselog("Host " + address + ": ist erreichbar");
          break;
        }
        attach_verboselog("Host " + address + ": Zeitueberschreitung, nicht erreichbar");
      }
      if (!found && !wait_or_stop(0)) {
        attach_verboselog(std::string("Hosts ") + internet_alive_ip1 + ", " + internet_alive_ip2 + ", " +
                          internet_alive_ip3 + ", " + internet_alive_ip4 + " sind nicht erreichbar");
        // Also waited after the last pass, so a check without any reply spends 4 x 2 s = 8 s in
        // pauses.
        if (wait_or_stop(try_next_ping_pause)) {
          break;
        }
      }
    }
  }
  internetverbindung_festgestellt(found);
  attach_verboselog(found ? "Internetverbindung ist online" : "Internetverbindung ist offline");
  if (skipped > 0) {
    attach_verboselog("[Internetcheck]: " + std::to_string(skipped) + " Ping(s) wegen Funk-Lock uebersprungen (ping_calls=" +
                      std::to_string(pings) + ", versuche=" + std::to_string(passes) + "/" +
                      std::to_string(max_ping_retry) + ")");
  }
  radio.report("[RadioLock]", radio_report_interval_s);
  return found;
}

void check_internet_online_thread() {
  const RunningFlagScope running(check_internet_online_thread_running);
  double next_check = platform().clock.monotonic();
  while (ausfuehrung_hauptprogramm.load() && !internet_check_stop_event.is_set()) {
    const double rest = next_check - platform().clock.monotonic();
    if (rest > 0) {
      if (wait_or_stop(rest)) {
        return;
      }
      continue;
    }
    // A check that fails is told once, and the next one comes at its time.
    run_thread_round("check_internet_online_thread", [] { check_internet_online(); });
    // Counted from the end of the round, failed or not: a check from 0 s to 10 s puts the next one
    // at 57 s.
    next_check = platform().clock.monotonic() + check_internet_intervall;
  }
}

}  // namespace damvex
