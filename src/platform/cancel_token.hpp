#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/errors.hpp"

namespace damvex {

// An operation was called off: by its owner, by the stop or at the time limit its runner gave it.
// Its clean-up runs as for any error.
class OperationCancelled : public Error {
 public:
  using Error::Error;
};

// A deadline that an operation set itself has passed.
class OperationTimedOut : public Error {
 public:
  using Error::Error;
};

// What a blocking radio operation checks between its steps and waits through, so that a cancel,
// the stop or a time limit ends it within one slice of a wait. The facilities that talk to the
// radio take one in every call.
class CancelToken {
 public:
  // The longest single sleep of a wait that must watch the stop or keep a heartbeat fresh: a
  // stop comes without a wake of its own.
  static constexpr double slice_s = 0.2;

  // `stop_requested` (may be empty) tells whether the process's stop has been asked for.
  explicit CancelToken(std::function<bool()> stop_requested = {});
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Calls the operation off; a wait in progress ends at once.
  void cancel();
  // True once `cancel` was called (not for the stop or the time limit).
  bool cancelled() const;
  // A cancellation that comes by itself at this monotonic time: the limit the runner gives the
  // operation as a whole.
  void cancel_at(double monotonic);
  // The operation's own deadline (monotonic; none: no deadline); passing it raises
  // `OperationTimedOut`.
  void set_deadline(std::optional<double> monotonic);
  std::optional<double> deadline() const;

  // Raises `OperationCancelled` when cancelled, stopped or past the limit, else
  // `OperationTimedOut` when past the deadline.
  void check() const;
  // Sleeps `seconds` on the platform clock; ends early by raising as `check` does. While a stop
  // test or an idle hook is there, it sleeps in slices of at most `slice_s` and runs the calling
  // thread's idle hook in each.
  void wait(double seconds);
  // The same wait, which also ends, without raising, once `wake` was called after `wake_count`
  // gave `seen`: for what a waiter waits for that arrives in a callback (a reply, a found device,
  // a released lock). The waiter reads the count, tests its condition, then waits.
  void wait_for_wake(std::uint64_t seen, double seconds);
  std::uint64_t wake_count() const;
  void wake();

  // The calling thread's idle hook (empty: none), run in every slice of every wait on this thread:
  // a supervised thread that waits through a token keeps its heartbeat fresh with it.
  static void set_thread_idle_hook(std::function<void()> hook);
  // The calling thread's idle hook as it stands, for a hook that runs after it.
  static std::function<void()> thread_idle_hook();

 private:
  void wait_sliced(double seconds, std::optional<std::uint64_t> seen);

  std::function<bool()> stop_requested_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::uint64_t wakes_ = 0;
  std::optional<double> limit_;
  std::optional<double> deadline_;
};

}  // namespace damvex
