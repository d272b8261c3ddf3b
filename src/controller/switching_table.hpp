#pragma once

#include <atomic>

#include "controller/minute_table.hpp"

namespace damvex {

// Today's effective switching plan, one value per minute: 1 = dehumidifier on, 0 = off.
// Main-thread state: the control rules, the rebuild and the day change write it and the data and
// status writers read it, all on the main thread, so it is a plain global.
extern MinuteTable<int> schalttabelle_inminuten;

// The wanted relay state and the state last applied to the relay pin. The plug threads read
// them, so they are atomic.
extern std::atomic<bool> relais_status;
extern std::atomic<bool> relais_status_alt;

}  // namespace damvex
