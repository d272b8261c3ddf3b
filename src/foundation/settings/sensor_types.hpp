#pragma once

#include <array>

namespace damvex {

// The sensor types the controller knows, in the order they are probed: DHT11, DHT20/AHT20, DHT22,
// the WS2900 weather station (a push over TCP), SHT31 and SHT40.
inline constexpr std::array<int, 6> sensor_list_type{11, 20, 22, 29, 31, 40};

}  // namespace damvex
