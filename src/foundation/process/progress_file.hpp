#pragma once

#include <string>
#include <string_view>

#include "foundation/text/event.hpp"

// The progress file that the front end polls while Bluetooth plugs are searched or checked, and
// the thread that appends progress dots to its message. A plug operation writes the file only
// before it starts its dot thread and after that thread has ended, so there is one writer at a
// time. No PIN or passphrase may reach the file: the callers keep them out of their messages.

namespace damvex {

// damvex_realtime_refresh_checkdevice.php in the web root.
std::string dateiname_realtime_refresh_checkdevice();

// Replaces the progress file with the message (UTF-8, no line end), through a uniquely named
// temporary file ".realtime_*" in the web root with group www-data and mode 0640, so that the web
// server only ever reads a whole message. A failed replace is logged; an error while creating or
// writing the temporary file reaches the caller. The temporary file never stays behind.
void writefile_php_check(std::string_view message);

// Thread body: appends a dot to the message every `dot_interval_s` (on the monotonic clock) and
// rewrites the progress file with it, until `stop_event` is set; it ends within `check_interval_s`
// of the event, without a last write.
void print_point_thread(std::string base_message, Event& stop_event, double dot_interval_s = 1.0,
                        double check_interval_s = 0.1);

}  // namespace damvex
