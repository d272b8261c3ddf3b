#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "foundation/text/guarded.hpp"

// The composition root of the program: the start-up brings up every subsystem in its fixed order
// on the main thread and hands over to the minute scheduler.

namespace damvex {

// What the start learns on its way: a screen is connected, the headless WLAN set-up tool is
// installed, the public IPv4 address ("127.0.0.1" while none is known).
extern std::atomic<bool> hdmi_connected;
extern std::atomic<bool> wifi_connect_installed;
extern Guarded<std::string> wan_ipv4;

// The whole start for the program's arguments (after its own name). It never returns: it ends in
// the minute scheduler, or the process ends on the way (another instance, a maintenance command,
// no sensor, a reboot).
[[noreturn]] void run_startup_sequence(const std::vector<std::string>& args);

}  // namespace damvex
