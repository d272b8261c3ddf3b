#include "foundation/device/network_state.hpp"

namespace damvex {

std::atomic<bool> wlan_down{false};
std::atomic<bool> internet_connectivity{false};

}  // namespace damvex
