#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/text/event.hpp"
#include "foundation/text/guarded.hpp"
#include "platform/ble.hpp"
#include "platform/cancel_token.hpp"
#include "plugs/ble_central_slot.hpp"

namespace damvex {

// What a BLE operation gets: its cancel token, which every wait and every radio call of the
// operation goes through, its tag and the central of the thread it runs on.
struct BleContext {
  CancelToken& token;
  std::string_view tag;
  BleCentralSlot* centrals = nullptr;

  // The thread's central, opened at first use (`BleAdapterUnavailable` when there is no adapter).
  BleCentral& central();
};

// The thread `ble_loop_thread`, which runs one BLE operation at a time, in the order they were
// handed in, so that plug exchanges never interleave. Any other thread hands it an operation
// through `run_ble` and blocks until its result, a time-out or a cancellation. The loop thread
// owns the central its operations use: opened at the first use, again after the adapter was lost,
// pumped in every token wait of an operation and drained after each one.
//
// An operation is blocking code `T(BleContext&)`. Its clean-up (disconnect, unsubscribe) runs in
// scope guards that wait only through a bounded token of their own, so it ends before the next
// operation starts, also after a cancel or the time limit.
class BleLoop {
 public:
  // The time limit of an operation handed in without one.
  static constexpr double default_inner_limit_s = 30.0;
  // How much longer than an operation's limit its caller waits for it.
  static constexpr double caller_margin_s = 2.0;

  // Starts `ble_loop_thread`. `stop_event` (the process's `ble_stop_event`) must outlive the loop
  // thread: every wait of the loop and of its callers watches it.
  explicit BleLoop(Event& stop_event);
  // A loop that nobody can hand work to any more ends its thread.
  ~BleLoop();
  BleLoop(const BleLoop&) = delete;
  BleLoop& operator=(const BleLoop&) = delete;

  // Runs `job` on the loop thread and returns what it returned. The job may run `timeout` seconds
  // (none or 0: `default_inner_limit_s`) once it is the loop's turn; the caller gives up
  // `timeout` + 2 s after handing it in (without `timeout`: never). Raises `OperationCancelled`
  // (the stop, `cancel_current`, `stop`), `OperationTimedOut` (the stop already set at entry:
  // "BLE stop active"; the caller's limit; the job's limit or a deadline of its own) or the job's
  // own error, unchanged. Called on the loop thread itself it raises at once: the job would wait
  // for itself.
  template <class F>
  auto run_ble(F&& job, std::optional<double> timeout = std::nullopt, std::string tag = "BLE")
      -> std::invoke_result_t<F&, BleContext&>;

  // Cancels the running operation; with the reason "shutdown" also every waiting one. Its caller
  // returns at once; the operation ends at its next check and runs its clean-up. Never fails.
  void cancel_current(std::string_view reason = "stop");
  // Cancels every operation and takes no new one, waits up to 5 s (0.65 of `timeout_s`) for the
  // running one's clean-up and then, for the rest of `timeout_s` (at least 0.5 s), for the loop
  // thread to end; true when it has ended. Never fails.
  bool stop(double timeout_s = 8.0);

  // The tag of the running operation and when (monotonic) it began; empty while none runs.
  std::string current_holder_tag() const;
  std::optional<double> current_holder_since() const;

  struct State;

 private:
  void run_job(std::function<void(BleContext&)> job, std::optional<double> timeout, std::string tag);

  std::shared_ptr<State> state_;
};

template <class F>
auto BleLoop::run_ble(F&& job, std::optional<double> timeout, std::string tag)
    -> std::invoke_result_t<F&, BleContext&> {
  using T = std::invoke_result_t<F&, BleContext&>;
  if constexpr (std::is_void_v<T>) {
    run_job(std::function<void(BleContext&)>(std::forward<F>(job)), timeout, std::move(tag));
  } else {
    // Shared with the job: a caller that gave up leaves it to a job that still runs.
    auto out = std::make_shared<std::optional<T>>();
    run_job([out, job = std::forward<F>(job)](BleContext& context) mutable { out->emplace(job(context)); }, timeout,
            std::move(tag));
    return std::move(**out);
  }
}

// The process's BLE loop, or none when Bluetooth is not usable; the stop sequence drops it.
extern Guarded<std::shared_ptr<BleLoop>> ble_loop;
// The BLE loop started and is ready: it becomes the process's loop.
void ble_loop_einsetzen(std::shared_ptr<BleLoop> loop);
// The loop failed to start or was stopped: the process has none.
void ble_loop_entfernen();

}  // namespace damvex
