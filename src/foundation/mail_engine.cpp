#include "foundation/mail_engine.hpp"

#include "foundation/errors.hpp"
#include "foundation/heartbeats.hpp"
#include "foundation/logs.hpp"
#include "foundation/threads.hpp"
#include "foundation/timing.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> sendmail_engine_thread_running{false};

// Least form until the mail engine exists: nothing is sent; it only stays alive.
void sendmail_engine_thread() {
  RunningFlagScope running(sendmail_engine_thread_running);
  try {
    while (ausfuehrung_hauptprogramm.load()) {
      heartbeat_kick("sendmail_engine_thread");
      pause(1.0);
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
  }
}

}  // namespace damvex
