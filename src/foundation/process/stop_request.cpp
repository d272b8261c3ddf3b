/*
 * Records why the program shall stop and wakes those who wait for it; the reason is stored before
 * the event is set, so a woken reader finds it.
 */
#include "foundation/process/stop_request.hpp"

#include "foundation/logs/logs.hpp"
#include "platform/processes.hpp"

namespace damvex {

Event shutdown_event;
Guarded<std::optional<std::string>> shutdown_reason;

void stopp_anfordern(std::string_view grund) {
  const std::string reason(grund);
  // Test and store share one locked call, so just one of several simultaneous requests logs.
  const bool first = shutdown_reason.with([&](std::optional<std::string>& r) {
    if (r) {
      return false;
    }
    r = reason;
    return true;
  });
  if (first) {
    try {
      journalctl_log("Shutdown angefordert (" + reason + ")", "warning");
    } catch (...) {
      rethrow_if_process_ended();  // the stop must not depend on the journal
    }
  }
  shutdown_event.set();
}

}  // namespace damvex
