/*
 * Holds two process-wide network flags as atomics, so threads share them without a lock; both
 * start false, before any check has reported.
 */
#include "foundation/device/network_state.hpp"

namespace damvex {

std::atomic<bool> wlan_down{false};
std::atomic<bool> internet_connectivity{false};

void wlan_ausgefallen() { wlan_down = true; }

void wlan_nutzbar() { wlan_down = false; }

void wlan_zustand_festlegen(bool ausgefallen) { wlan_down = ausgefallen; }

void internetverbindung_festgestellt(bool online) { internet_connectivity = online; }

}  // namespace damvex
