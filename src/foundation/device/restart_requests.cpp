/*
 * Keeps three atomic flags that the request functions here only raise, so a repeated request
 * changes nothing. The pending check loads them separately and reports true when one is set.
 */
#include "foundation/device/restart_requests.hpp"

namespace damvex {

std::atomic<bool> programm_update_flag{false};
std::atomic<bool> hostname_update_flag{false};
std::atomic<bool> device_update_flag{false};

void neustart_nach_programmupdate_anfordern() { programm_update_flag = true; }

void neustart_nach_hostnamenaenderung_anfordern() { hostname_update_flag = true; }

void neustart_nach_geraetemoduswechsel_anfordern() { device_update_flag = true; }

bool restart_request_pending() {
  return hostname_update_flag.load() || programm_update_flag.load() || device_update_flag.load();
}

}  // namespace damvex
