/*
 * Runs a function while `radio` is held and reduces the outcome to one status. The stop event is
 * checked before the wait, handed to it, and checked again once the lock is held and when the
 * function throws, so a stop outranks `skip` and `exc`. It does not outrank `ok`: a function that
 * returns normally counts as done even if the stop came meanwhile.
 */
#include "plugs/ble_call.hpp"

#include <string>

#include "foundation/logs/logs.hpp"
#include "platform/cancel_token.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "plugs/ble_queue.hpp"

namespace damvex {

std::string_view to_string(BleCallStatus status) {
  switch (status) {
    case BleCallStatus::ok:
      return "ok";
    case BleCallStatus::skip:
      return "skip";
    case BleCallStatus::cancel:
      return "cancel";
    case BleCallStatus::exc:
      return "exc";
  }
  return "exc";
}

BleCallStatus ble_call_status(std::string_view reason, const std::function<void()>& function,
                              const BleCallOptions& options) {
  Event& stop = options.stop_event != nullptr ? *options.stop_event : ble_stop_event;
  if (stop.is_set()) {
    return BleCallStatus::cancel;
  }
  // `kind` carries its own trailing space, so the log reads "exception (reentrant) in x" or
  // "exception in x".
  const auto run = [&](std::string_view kind) {
    try {
      function();
      return BleCallStatus::ok;
    } catch (const OperationCancelled&) {
      return BleCallStatus::cancel;
    } catch (...) {
      // Must precede the stop check, or a process end during a stop would be swallowed as
      // `cancel`.
      rethrow_if_process_ended();
      if (stop.is_set()) {
        return BleCallStatus::cancel;
      }
      if (options.log_exc) {
        attach_verboselog("[BLE_CALL] exception " + std::string(kind) + "in " + std::string(reason) + ": " +
                          current_failure_text());
        attach_exception();
      }
      return BleCallStatus::exc;
    }
  };
  // Neither acquires nor releases, so the outer holder keeps the lock afterwards.
  if (options.allow_reentrant && radio.is_owned_by_current_thread()) {
    return run("(reentrant) ");
  }
  if (!radio.acquire(reason, options.timeout_s, &stop, options.step_s, options.log_wait_over_s)) {
    // A failed acquire means timeout or stop; only the event tells them apart.
    if (stop.is_set()) {
      return BleCallStatus::cancel;
    }
    if (options.log_skip) {
      attach_verboselog("[BLE_CALL] Funk belegt – skip: " + std::string(reason) + " | owner=" + radio.owner_info());
    }
    return BleCallStatus::skip;
  }
  // Declared only after a successful acquire, so the earlier returns never release a lock they did
  // not get.
  struct Release {
    std::string_view reason;
    // A release only counts and logs; nothing of it may leave a destructor.
    ~Release() {
      try {
        radio.release(reason);
      } catch (...) {
      }
    }
  } release{reason};
  // The stop may arrive just as the lock is obtained; the function then never starts, and
  // `release` still frees the lock.
  if (stop.is_set()) {
    return BleCallStatus::cancel;
  }
  return run("");
}

}  // namespace damvex
