#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/text/event.hpp"
#include "network/radio_lock.hpp"

// A radio user of the plugs run under `radio`, every outcome turned into a status.

namespace damvex {

enum class BleCallStatus {
  ok,      // the function ran; the result is its return value
  skip,    // `radio` did not become free in time
  cancel,  // the stop was set, or the function was cancelled
  exc,     // the function raised
};
std::string_view to_string(BleCallStatus status);

// What `ble_call` returns; for every status but `ok` the result is the caller's default.
template <class T>
struct BleCallResult {
  BleCallStatus status;
  T result;
};

struct BleCallOptions {
  double timeout_s = 8.0;  // bounds only the wait for `radio`, not the function's run
  Event* stop_event = nullptr;  // none: `ble_stop_event`
  double step_s = 0.2;
  double log_wait_over_s = 0.4;
  bool log_skip = true;
  bool log_exc = true;
  bool allow_reentrant = true;
};

// The status of running `function` under `radio` as `ble_call` does; never raises.
BleCallStatus ble_call_status(std::string_view reason, const std::function<void()>& function,
                              const BleCallOptions& options);

// Runs one radio user under `radio` and turns every outcome into a result; never raises (a
// process end passes). A thread that holds `radio` already runs it without touching the lock
// (`allow_reentrant`).
template <class F, class T = std::invoke_result_t<F&>>
BleCallResult<T> ble_call(std::string_view reason, F&& function, T default_value = T{},
                          const BleCallOptions& options = {}) {
  std::optional<T> out;
  const BleCallStatus status = ble_call_status(reason, [&] { out.emplace(function()); }, options);
  if (status == BleCallStatus::ok && out) {
    return {status, std::move(*out)};
  }
  return {status, std::move(default_value)};
}

}  // namespace damvex
