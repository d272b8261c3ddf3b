#include "plugs/ble_loop.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <source_location>
#include <stdexcept>

#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

Guarded<std::shared_ptr<BleLoop>> ble_loop;

// One operation handed in, from its submission to its end.
struct Submission {
  Submission(std::string tag_in, double limit, std::function<void(BleContext&)> job_in, Event& stop, double now)
      : tag(std::move(tag_in)),
        limit_s(limit),
        job(std::move(job_in)),
        token([&stop] { return stop.is_set(); }),
        submitted_at(now) {}

  const std::string tag;
  const double limit_s;
  std::function<void(BleContext&)> job;
  CancelToken token;
  const double submitted_at;
  // Under the loop's mutex:
  bool done = false;
  bool caller_cancelled = false;  // its caller was sent away with a cancellation
  std::exception_ptr error;
};

struct Holder {
  std::string tag;
  std::optional<double> since;
};

namespace {

// Callers wait here for their operation's end, a cancel and the stop at once, whatever loop they
// use: the stop event pokes it (`Event::also_wake`), so it lives as long as the process.
Wakeup& loop_wakeup() {
  static Wakeup* const wakeup = new Wakeup;
  return *wakeup;
}

std::string tag_prefix(std::string_view tag) { return "[Ble Loop:" + std::string(tag) + "]: "; }

}  // namespace

BleCentral& BleContext::central() {
  if (centrals == nullptr) {
    throw std::logic_error("BLE-Operation ohne Central");
  }
  return centrals->central();
}

struct BleLoop::State {
  explicit State(Event& stop) : stop_event(stop) {}

  Event& stop_event;
  std::mutex mutex;
  std::condition_variable cv;  // the loop thread's wait for work
  std::deque<std::shared_ptr<Submission>> queue;
  std::shared_ptr<Submission> running;
  bool closing = false;
  std::atomic<bool> closed{false};  // the loop has left its work and sent away what was left
  Event current_done;               // set while no operation runs
  Event ended;                      // the loop thread's last act
  Guarded<Holder> holder;
};

namespace {

thread_local const BleLoop::State* loop_of_this_thread = nullptr;

// Sends the callers away: the running operation's (its job is cancelled too) and, with `all`, every
// waiting one's, whose jobs then never run.
void cancel_submissions(BleLoop::State& s, bool all) {
  {
    std::lock_guard lock(s.mutex);
    if (s.running && !s.running->done) {
      s.running->token.cancel();
      s.running->caller_cancelled = true;
    }
    if (all) {
      for (const std::shared_ptr<Submission>& waiting : s.queue) {
        waiting->caller_cancelled = true;
      }
      s.queue.clear();
    }
  }
  loop_wakeup().poke();
}

// Logged as the public call that cancels (`cancel_current`, `stop`).
void cancel_with_reason(BleLoop::State& s, std::string_view reason, bool all,
                        std::source_location where = std::source_location::current()) {
  attach_verboselog("[Ble Loop]: cancel_current reason=" + std::string(reason), where);
  cancel_submissions(s, all);
}

// The caller's own operation: withdrawn while it waits, cancelled while it runs.
void cancel_own(BleLoop::State& s, const std::shared_ptr<Submission>& sub) {
  std::lock_guard lock(s.mutex);
  const auto it = std::find(s.queue.begin(), s.queue.end(), sub);
  if (it != s.queue.end()) {
    s.queue.erase(it);
  } else if (!sub->done) {
    sub->token.cancel();
  }
  sub->caller_cancelled = true;
}

void run_submission(BleLoop::State& s, Submission& sub, BleCentralSlot& centrals) {
  Clock& clock = platform().clock;
  const std::string prefix = tag_prefix(sub.tag);
  const double got = clock.monotonic();
  attach_verboselog(prefix + "Lock erhalten nach " + fixed_decimals(got - sub.submitted_at, 3) + "s");
  s.holder.set(Holder{sub.tag, got});
  if (s.stop_event.is_set() || sub.token.cancelled()) {
    sub.error = std::make_exception_ptr(OperationCancelled("BLE-Operation abgebrochen"));
  } else {
    const double limit_at = got + sub.limit_s;
    sub.token.cancel_at(limit_at);
    BleContext context{sub.token, sub.tag, &centrals};
    enum class End { done, cancelled, timed_out, failed, process_end } end = End::done;
    try {
      sub.job(context);
    } catch (const OperationCancelled&) {
      end = End::cancelled;
      sub.error = std::current_exception();
    } catch (const OperationTimedOut&) {
      end = End::timed_out;
      sub.error = std::current_exception();
    } catch (const ProcessEnded&) {
      // A fake process end belongs to the caller's thread, as on the device it ends everything.
      end = End::process_end;
      sub.error = std::current_exception();
    } catch (...) {
      end = End::failed;
      sub.error = std::current_exception();
      attach_verboselog(prefix + "factory exception " + current_failure_text());
    }
    // A job that ran past its limit, or that the limit ended, timed out, whatever it returned.
    const bool past_limit = clock.monotonic() >= limit_at;
    const bool expired =
        past_limit && (end == End::done || (end == End::cancelled && !sub.token.cancelled()));
    if (end == End::timed_out || expired) {
      attach_verboselog(prefix + "inneres Timeout nach " + fixed_decimals(sub.limit_s, 1) +
                        "s – breche BLE-Operation ab");
      if (end != End::timed_out) {
        sub.error = std::make_exception_ptr(
            OperationTimedOut("inneres Timeout nach " + fixed_decimals(sub.limit_s, 1) + "s"));
      }
    } else if (end == End::cancelled) {
      attach_verboselog(prefix + "CANCELLED – Stop/Cancel angefordert");
    } else if (end == End::done) {
      attach_verboselog(prefix + "fertig nach " + fixed_decimals(clock.monotonic() - got, 3) + "s (im Lock)");
    }
  }
  s.holder.set(Holder{});
  attach_verboselog(prefix + "Lock frei");
}

// Takes the next operation, or none once the loop is to end.
std::shared_ptr<Submission> next_submission(BleLoop::State& s) {
  Clock& clock = platform().clock;
  std::unique_lock lock(s.mutex);
  while (s.queue.empty() && !s.closing) {
    clock.wait_for(s.cv, lock, Clock::forever);
  }
  if (s.closing) {
    return nullptr;
  }
  std::shared_ptr<Submission> sub = s.queue.front();
  s.queue.pop_front();
  s.running = sub;
  s.current_done.clear();
  return sub;
}

// What the operation left queued on the central (its closing disconnect, late notifications) runs
// before the next one starts.
void drain_centrals(BleCentralSlot& centrals) {
  try {
    centrals.drain();
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[Ble Loop]: Fehler in einem BLE-Callback: " + current_failure_text());
  }
}

void ble_loop_thread(const std::shared_ptr<BleLoop::State>& s) {
  loop_of_this_thread = s.get();
  run_logged([&] {
    // Closed on this thread, before the end event.
    BleCentralSlot centrals;
    while (const std::shared_ptr<Submission> sub = next_submission(*s)) {
      run_submission(*s, *sub, centrals);
      drain_centrals(centrals);
      {
        std::lock_guard lock(s->mutex);
        sub->done = true;
        s->running.reset();
      }
      s->current_done.set();
      loop_wakeup().poke();
    }
  });
  try {
    cancel_submissions(*s, true);
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[Ble Loop]: Fehler beim Bereinigen ausstehender Tasks: " + current_failure_text());
  }
  s->closed = true;
  s->current_done.set();
  s->ended.set();
  loop_wakeup().poke();
}

}  // namespace

BleLoop::BleLoop(Event& stop_event) : state_(std::make_shared<State>(stop_event)) {
  stop_event.also_wake(loop_wakeup());
  state_->current_done.set();
  start_thread("ble_loop_thread", [s = state_] { ble_loop_thread(s); });
}

BleLoop::~BleLoop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  cancel_submissions(*state_, true);
  platform().clock.notify_all(state_->cv);
}

void BleLoop::run_job(std::function<void(BleContext&)> job, std::optional<double> timeout, std::string tag) {
  State& s = *state_;
  if (loop_of_this_thread == &s) {
    throw std::logic_error("run_ble im BLE-Loop-Thread: die Operation wartete auf sich selbst");
  }
  if (s.stop_event.is_set()) {
    throw OperationTimedOut("BLE stop active");
  }
  {
    std::lock_guard lock(s.mutex);
    if (s.closing) {
      throw std::runtime_error("BleLoop stopped");
    }
  }
  Clock& clock = platform().clock;
  const bool bounded = timeout && *timeout > 0;
  const double limit = bounded ? *timeout : default_inner_limit_s;
  const auto sub = std::make_shared<Submission>(tag, limit, std::move(job), s.stop_event, clock.monotonic());
  const std::string prefix = tag_prefix(tag);
  attach_verboselog(prefix + "warte auf Lock");
  {
    std::lock_guard lock(s.mutex);
    if (s.closing) {
      throw std::runtime_error("BleLoop stopped");
    }
    s.queue.push_back(sub);
  }
  clock.notify_all(s.cv);

  const double outer_deadline = bounded ? sub->submitted_at + limit + caller_margin_s : Clock::forever;
  const auto timed_out = [&] {
    attach_verboselog(prefix + "Timeout nach " + seconds_text(limit) + "s (Future wartet) -> cancel");
    attach_verboselog("[Ble Loop]: cancel_current reason=outer-timeout");
    cancel_own(s, sub);
  };
  Wakeup& wakeup = loop_wakeup();
  for (;;) {
    const std::uint64_t seen = wakeup.generation();
    std::exception_ptr error;
    {
      std::lock_guard lock(s.mutex);
      if (sub->caller_cancelled) {
        throw OperationCancelled("BLE-Operation abgebrochen");
      }
      if (sub->done) {
        if (!sub->error) {
          return;
        }
        // Taken, not shared: the error object must belong to this thread alone once it is
        // thrown here.
        error = std::move(sub->error);
      }
    }
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const OperationTimedOut&) {
        timed_out();
        throw;
      }
    }
    if (s.stop_event.is_set()) {
      cancel_own(s, sub);
      throw OperationCancelled("BLE stop active");
    }
    const double now = clock.monotonic();
    if (now >= outer_deadline) {
      timed_out();
      throw OperationTimedOut("Timeout nach " + seconds_text(limit) + "s");
    }
    wakeup.wait_after(seen, outer_deadline - now);
  }
}

void BleLoop::cancel_current(std::string_view reason) {
  run_guarded([&] {
    cancel_with_reason(*state_, reason, reason == "shutdown");
  });
}

bool BleLoop::stop(double timeout_s) {
  State& s = *state_;
  Clock& clock = platform().clock;
  const double limit = std::max(0.5, timeout_s);
  const double deadline = clock.monotonic() + limit;
  const bool on_loop_thread = loop_of_this_thread == &s;
  run_guarded([&] {
    cancel_with_reason(s, "stop()", true);
  });
  // Closed to new work at once: nothing handed in while the clean-up runs starts after it.
  {
    std::lock_guard lock(s.mutex);
    s.closing = true;
  }
  clock.notify_all(s.cv);
  if (!on_loop_thread) {
    s.current_done.wait(std::min(5.0, std::max(0.1, 0.65 * limit)));
    s.ended.wait(std::max(0.5, deadline - clock.monotonic()));
  }
  const bool ended = s.ended.is_set();
  attach_verboselog(std::string("[Ble Loop]: Shutdown ") + (ended ? "vollständig" : "unvollständig") +
                    "; thread_alive=" + (ended ? "False" : "True") + ", loop_closed=" + (s.closed ? "True" : "False"));
  return ended;
}

std::string BleLoop::current_holder_tag() const { return state_->holder.get().tag; }

std::optional<double> BleLoop::current_holder_since() const { return state_->holder.get().since; }

void ble_loop_einsetzen(std::shared_ptr<BleLoop> loop) { ble_loop.set(std::move(loop)); }

void ble_loop_entfernen() { ble_loop.set(nullptr); }


}  // namespace damvex
