#pragma once

#include <atomic>
#include <string>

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

// Run-time texts of the status page, main-thread state: the current on-period's running time (or
// the time since the last switch-off) as "HHh.MMm", and the measuring time as "DDDDd.HHh.MMm".
extern std::string relais_dauer_html;
extern std::string messdauer_absolut_html;

}  // namespace damvex
