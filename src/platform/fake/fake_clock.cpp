/*
 * Hands out a virtual time that moves by itself, at a scaled real pace, by hand, or from deadline
 * to deadline. Both the monotonic and the wall reading derive from one offset, so a change to it
 * moves them together, and the clock's mutex guards it. In event time the clock counts the threads
 * that are runnable; when the count reaches zero it jumps to the earliest deadline and wakes that
 * waiter alone. A thread takes part by joining, binding itself and finally leaving. A guard thread
 * looks on in real time and breaks or reports a standstill.
 */
#include "platform/fake/fake_clock.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace damvex {

namespace {

// Offset 0 reads as 1000.0. Deadlines and sleep targets are kept as bare offsets, so this is added
// only where a time is shown outside.
constexpr double monotonic_start = 1000.0;

double real_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The cast truncates toward zero, so a fraction finer than the wall clock's own tick is dropped.
WallTime::duration to_wall_duration(double seconds) {
  return std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

// The participant the calling thread is, per clock.
struct BoundParticipant {
  // Compared with the asking clock's address. A thread holds one binding at a time, so binding it
  // to a second clock replaces the first.
  const void* clock = nullptr;
  int id = -1;
};
thread_local BoundParticipant bound_participant;

// A thread that uses at least this share of a core is working, not blocked: a loaded host gives a
// computing thread far more, a poll in real sleeps far less.
constexpr double working_cpu_share = 0.05;
// How often the guard looks.
constexpr double guard_tick_s = 0.25;

double seconds_of(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// The CPU seconds of one process, from its stat line; none for one that has ended. A process that
// ends while it is read makes the read fail (ESRCH), which the stream library reports by throwing.
std::optional<double> process_cpu_seconds(int pid, double tick) {
  std::string line;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    line.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command's name sits in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last closing one.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || tick <= 0) {
    return std::nullopt;
  }
  // After the command's name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  double utime = 0;
  double stime = 0;
  // The count starts at 3 because the state is the line's third field. With 250 and 50 ticks in
  // fields 14 and 15 at 100 ticks a second, the result is 3.0 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) {
      utime = std::atof(field.c_str());
    } else if (i == 15) {
      stime = std::atof(field.c_str());
    }
  }
  return (utime + stime) / tick;
}

// The ids of a task's live children; none of a task that has ended.
std::vector<int> task_children(const std::filesystem::path& task) {
  // The kernel lists children per thread, which is why the caller goes through every task of the
  // process.
  std::vector<int> pids;
  try {
    std::ifstream children(task / "children");
    int pid = 0;
    while (children >> pid) {
      pids.push_back(pid);
    }
  } catch (const std::exception&) {
  }
  return pids;
}

// The CPU seconds of each live child process of this process (a worker it started and waits
// for outside the clock), by process id.
std::map<int, double> child_cpu_seconds() {
  std::map<int, double> cpu;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<std::filesystem::path> tasks;
  try {
    // The error code covers only opening the directory. Stepping through it can still throw, hence
    // the try block; the paths found until then are used.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      tasks.push_back(task.path());
    }
  } catch (const std::exception&) {
  }
  for (const auto& task : tasks) {
    for (const int pid : task_children(task)) {
      if (const auto seconds = process_cpu_seconds(pid, tick)) {
        cpu[pid] = *seconds;
      }
    }
  }
  return cpu;
}

}  // namespace

FakeClock::FakeClock() {
  // A Wednesday in winter, noon in Berlin.
  wall_base_ = WallTime{} + std::chrono::seconds{1736938800};  // 2025-01-15 11:00:00 UTC
}

FakeClock::~FakeClock() {
  {
    // The flag changes under the mutex so the guard cannot miss it, and the mutex is released
    // before the join because the guard needs it to end its wait.
    std::lock_guard lock(mutex_);
    guard_stop_ = true;
  }
  guard_cv_.notify_all();
  if (guard_.joinable()) {
    guard_.join();
  }
}

// While free running the offset is computed on demand: from base 10 at speed 4, 2.5 real seconds
// later it is 20. In the other modes it is the stored value.
double FakeClock::offset_locked() {
  if (mode_ == Mode::FreeRunning) {
    return free_base_offset_ + speed_ * (real_seconds() - free_base_real_);
  }
  return offset_;
}

double FakeClock::monotonic() {
  std::lock_guard lock(mutex_);
  return monotonic_start + offset_locked();
}

WallTime FakeClock::wall() {
  std::lock_guard lock(mutex_);
  return wall_base_ + to_wall_duration(offset_locked());
}

LocalTime FakeClock::local(WallTime instant) {
  std::string zone;
  {
    // Only the copy is made under the lock; the zone conversion runs without holding up other
    // threads.
    std::lock_guard lock(mutex_);
    zone = zone_;
  }
  if (zone.empty()) {
    LocalTime lt = local_time_in_zone("UTC", instant);
    lt.dst = -1;
    return lt;
  }
  return local_time_in_zone(zone, instant);
}

void FakeClock::sleep(double seconds) {
  if (seconds <= 0) {
    return;
  }
  std::unique_lock lock(mutex_);
  switch (mode_) {
    case Mode::AutoAdvance: {
      offset_ += seconds;
      advanced_.notify_all();
      // Copied and then called without the lock, so the hook may itself use the clock without a
      // deadlock.
      const std::function<void()> hook = sleep_hook_;
      lock.unlock();
      if (hook) {
        hook();
      }
      return;
    }
    case Mode::FreeRunning: {
      const double speed = speed_;
      lock.unlock();
      // Ten virtual seconds at speed 5 take two real ones. The speed is fixed at the start, and a
      // later mode change does not cut this sleep short.
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds / speed));
      return;
    }
    case Mode::Manual: {
      const double target = offset_ + seconds;
      // The notify after this lets a test waiting in await_sleepers recount. Two sleepers with the
      // same target are two entries.
      auto slot = wake_targets_.insert(target);
      advanced_.notify_all();
      // A mode change also ends the sleep, possibly before its target, since no one may move the
      // offset by hand any more.
      advanced_.wait(lock, [&] { return mode_ != Mode::Manual || offset_ >= target; });
      wake_targets_.erase(slot);
      return;
    }
    case Mode::EventTime:
      event_wait_locked(lock, seconds, nullptr, nullptr);
      return;
  }
}

// May return before the time is up, so the caller checks its condition again in a loop. The lock
// is held on entry and on return. Locks are taken in the order caller's, then clock's.
void FakeClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds) {
  if (seconds <= 0) {
    return;
  }
  Mode mode;
  double speed;
  std::multiset<double>::iterator slot;
  {
    std::unique_lock own(mutex_);
    mode = mode_;
    speed = speed_;
    if (mode == Mode::EventTime) {
      event_wait_locked(own, seconds == forever ? std::nullopt : std::optional<double>(seconds), &cv, &lock);
      // The clock's mutex goes first: a thread holding the caller's lock may be inside notify_all
      // waiting for it, and taking the locks the other way round would deadlock.
      own.unlock();
      lock.lock();
      return;
    }
    if (seconds == forever) {
      mode = Mode::FreeRunning;  // a wait without deadline moves no time in any mode
    } else if (mode == Mode::AutoAdvance) {
      // Time passes at once and the caller's lock stays held throughout.
      offset_ += seconds;
      advanced_.notify_all();
      return;
    } else if (mode == Mode::Manual) {
      // Set in Manual mode alone; the other modes have returned before the erase below. Inserts
      // and erases by other sleepers leave this iterator valid.
      slot = wake_targets_.insert(offset_ + seconds);
      advanced_.notify_all();
    }
  }
  if (seconds == forever) {
    cv.wait(lock);
    return;
  }
  if (mode == Mode::FreeRunning) {
    cv.wait_for(lock, std::chrono::duration<double>(seconds / speed));
    return;
  }
  // Manual: virtual time moves only by `advance`; poll for it in short real slices.
  cv.wait_for(lock, std::chrono::milliseconds(2));
  std::lock_guard own(mutex_);
  wake_targets_.erase(slot);
}

// Marks event-time waiters through their own condition variables, then notifies the caller's
// variable for threads that really wait on it in another mode.
void FakeClock::notify_all(std::condition_variable& cv) {
  {
    std::lock_guard own(mutex_);
    for (Waiter* w : waiters_) {
      if (w->cv == &cv && !w->woken) {
        wake_locked(*w);
      }
    }
  }
  cv.notify_all();
}

int FakeClock::bound_id() const {
  return bound_participant.clock == this ? bound_participant.id : -1;
}

// The participant counts as runnable from here, even before its thread has bound itself. Joining
// before the thread starts therefore keeps event time from running ahead of it.
int FakeClock::join(std::string name) {
  std::lock_guard own(mutex_);
  const int id = next_id_++;
  participants_[id] = Participant{.name = std::move(name)};
  ++runnable_;
  progress_locked();
  return id;
}

// Must run on the participant's own thread, as both the binding and the CPU clock are taken from
// the caller.
void FakeClock::bind(int id) {
  bound_participant = BoundParticipant{this, id};
  clockid_t cpu{};
  if (::pthread_getcpuclockid(::pthread_self(), &cpu) != 0) {
    return;
  }
  timespec used{};
  // A negative value means no reading yet, so the first look by the guard only stores one and
  // compares nothing.
  const double used_s = ::clock_gettime(cpu, &used) == 0 ? seconds_of(used) : -1.0;
  std::lock_guard own(mutex_);
  const auto it = participants_.find(id);
  if (it != participants_.end()) {
    it->second.cpu_clock = cpu;
    it->second.cpu_seen_s = used_s;
  }
}

// An unknown id, such as a second leave, changes nothing.
void FakeClock::leave(int id) {
  std::lock_guard own(mutex_);
  const auto it = participants_.find(id);
  if (it == participants_.end()) {
    return;
  }
  // A waiting participant was already taken off the count when its wait began.
  if (!it->second.waiting) {
    --runnable_;
  }
  participants_.erase(it);
  if (bound_participant.clock == this && bound_participant.id == id) {
    bound_participant = BoundParticipant{};
  }
  progress_locked();
  // This may have been the last runnable thread, and then the others' next deadline is due.
  maybe_advance_locked();
}

// Blocks until a notify, the deadline or a mode change. The waiter lives on this stack while the
// list holds its address, so it must be removed before returning. Without `seconds` there is no
// deadline, and only a notify or a mode change ends the wait.
void FakeClock::event_wait_locked(std::unique_lock<std::mutex>& own, std::optional<double> seconds,
                                  const std::condition_variable* cv, std::unique_lock<std::mutex>* user) {
  Waiter w;
  w.id = bound_id();
  w.cv = cv;
  if (seconds) {
    w.deadline = offset_ + *seconds;
  }
  const auto p = participants_.find(w.id);
  if (p != participants_.end()) {
    p->second.waiting = true;
    --runnable_;
    // Ties between equal deadlines go by participant id, which keeps the wake order independent of
    // which thread happened to register first.
    w.order = w.id;
  } else {
    w.id = -1;
    w.order = next_other_order_++;
  }
  waiters_.push_back(&w);
  progress_locked();
  maybe_advance_locked();
  if (user != nullptr) {
    // Registered before the caller's lock goes, so a notify after the caller's state change
    // always finds this waiter.
    user->unlock();
  }
  w.wake.wait(own, [&] { return w.woken || mode_ != Mode::EventTime; });
  waiters_.remove(&w);
  // Looked up again because the mutex was free during the wait and the participant may have left.
  const auto q = participants_.find(w.id);
  if (w.woken) {
    if (q == participants_.end()) {
      --runnable_;  // a woken thread that takes no part counted until it was back
    }
  } else if (q != participants_.end()) {
    q->second.waiting = false;
    // A mode change ended the wait without wake_locked, so the count is restored here instead.
    ++runnable_;
  }
  ++wakes_[q != participants_.end() ? q->second.name : std::string("(other)")];
  progress_locked();
}

// Counts the thread as runnable on its behalf, before it has actually run. Otherwise the count
// could still be zero and time would jump on past it. Callers pass only waiters not yet woken, or
// it would count twice.
void FakeClock::wake_locked(Waiter& w) {
  w.woken = true;
  const auto p = participants_.find(w.id);
  if (p != participants_.end()) {
    p->second.waiting = false;
  }
  ++runnable_;
  w.wake.notify_one();
}

// Earliest deadline first, then lowest order; waiters without a deadline are passed over. Null if
// none is left.
FakeClock::Waiter* FakeClock::next_waiter_locked() const {
  Waiter* next = nullptr;
  for (Waiter* w : waiters_) {
    if (!w->woken && w->deadline &&
        (next == nullptr || std::tie(*w->deadline, w->order) < std::tie(*next->deadline, next->order))) {
      next = w;
    }
  }
  return next;
}

// With the offset at 3.0 and deadlines 5.0 and 7.0, time goes to 5.0 and only the first waiter
// wakes. The second has its turn once that thread waits again or leaves.
void FakeClock::maybe_advance_locked() {
  if (mode_ != Mode::EventTime || runnable_ > 0) {
    return;
  }
  Waiter* next = next_waiter_locked();
  if (next == nullptr) {
    return;  // everyone waits without a deadline: the guard reports the hang
  }
  // A call to advance may have moved the offset past this deadline already; time must not go back.
  offset_ = std::max(offset_, *next->deadline);
  wake_locked(*next);
  advanced_.notify_all();
}

void FakeClock::progress_locked() { last_progress_real_ = real_seconds(); }

// Started once and kept until the destructor; in other modes the loop merely idles.
void FakeClock::start_guard_locked() {
  if (!guard_.joinable()) {
    guard_ = std::thread([this] { guard_loop(); });
  }
}

std::string FakeClock::stall_report_locked(Waiter* woken) const {
  std::string running;
  for (const auto& [id, p] : participants_) {
    if (!p.waiting) {
      running += (running.empty() ? "" : ", ") + p.name;
    }
  }
  std::string sleeping;
  for (const Waiter* w : waiters_) {
    if (w->woken || !w->deadline) {
      continue;
    }
    const auto p = participants_.find(w->id);
    char at[32];
    // Shown as a monotonic reading: a deadline at offset 2.5 prints as 1002.500.
    std::snprintf(at, sizeof at, "%.3f", monotonic_start + *w->deadline);
    sleeping += (sleeping.empty() ? "" : ", ") + (p != participants_.end() ? p->second.name : "(other)") + " at " + at;
  }
  char stalled[32];
  std::snprintf(stalled, sizeof stalled, "%.1f", guard_limit_s_);
  std::string text = "[event time] no progress for " + std::string(stalled) + " s; not in a clock wait: " +
                     (running.empty() ? "-" : running) + "; sleepers: " + (sleeping.empty() ? "-" : sleeping);
  if (woken == nullptr) {
    return text + "; no deadline: hang";
  }
  const auto p = participants_.find(woken->id);
  return text + "; waking " + (p != participants_.end() ? p->second.name : "(other)");
}

// Tells whether a non-waiting participant or a child process used enough CPU time since the last
// look. Over 0.25 s, enough is 0.0125 s. Enters and returns with the lock held but releases it in
// between, so callers must check shared state again.
bool FakeClock::cpu_progress(std::unique_lock<std::mutex>& lock, double real_elapsed_s) {
  std::vector<std::pair<int, clockid_t>> clocks;
  for (const auto& [id, p] : participants_) {
    if (p.cpu_clock) {
      clocks.emplace_back(id, *p.cpu_clock);
    }
  }
  // Reading the clocks and /proc takes system calls: no participant waits for them.
  lock.unlock();
  std::vector<std::pair<int, double>> readings;
  for (const auto& [id, cpu_clock] : clocks) {
    timespec t{};
    if (::clock_gettime(cpu_clock, &t) == 0) {  // fails once the thread has ended
      readings.emplace_back(id, seconds_of(t));
    }
  }
  std::map<int, double> children = child_cpu_seconds();
  lock.lock();
  const double enough = working_cpu_share * real_elapsed_s;
  bool progress = false;
  for (const auto& [id, cpu] : readings) {
    const auto it = participants_.find(id);
    if (it == participants_.end()) {
      continue;
    }
    Participant& p = it->second;
    if (!p.waiting && p.cpu_seen_s >= 0 && cpu - p.cpu_seen_s >= enough) {
      progress = true;
    }
    // Stored for waiting participants too, so that CPU time used earlier is not credited to a
    // later look.
    p.cpu_seen_s = cpu;
  }
  for (const auto& [pid, cpu] : children) {
    // A child new since the last look used all of its CPU time since then.
    const auto seen = child_cpu_seen_s_.find(pid);
    if (cpu - (seen != child_cpu_seen_s_.end() ? seen->second : 0.0) >= enough) {
      progress = true;
    }
  }
  // Replacing the whole map forgets ended children, so a reused process id starts from zero.
  child_cpu_seen_s_ = std::move(children);
  return progress;
}

void FakeClock::guard_loop() {
  std::unique_lock lock(mutex_);
  bool hang_reported = false;
  while (!guard_stop_) {
    guard_cv_.wait_for(lock, std::chrono::duration<double>(guard_tick_s));
    if (guard_stop_ || mode_ != Mode::EventTime) {
      // Zero marks that there is no earlier look; the next one then assumes a single tick has
      // passed.
      guard_looked_real_ = 0.0;
      continue;
    }
    const double looked = real_seconds();
    if (cpu_progress(lock, guard_looked_real_ > 0 ? looked - guard_looked_real_ : guard_tick_s)) {
      progress_locked();
    }
    guard_looked_real_ = looked;
    // The lock was released inside cpu_progress, so the stop flag and the mode may have changed.
    if (guard_stop_ || mode_ != Mode::EventTime) {
      continue;
    }
    if (real_seconds() - last_progress_real_ < guard_limit_s_) {
      hang_reported = false;
      continue;
    }
    if (participants_.empty() && waiters_.empty()) {
      continue;
    }
    Waiter* next = next_waiter_locked();
    if (next == nullptr && hang_reported) {
      continue;
    }
    // Written before the wake below, while the chosen waiter still counts as a sleeper.
    const std::string report = stall_report_locked(next);
    if (next != nullptr) {
      offset_ = std::max(offset_, *next->deadline);
      wake_locked(*next);
      advanced_.notify_all();
    } else {
      hang_reported = true;
    }
    progress_locked();
    // The sink is called without the lock, so it may query the clock.
    const std::function<void(const std::string&)> sink = guard_report_;
    lock.unlock();
    if (sink) {
      sink(report);
    } else {
      std::cerr << report << std::endl;
    }
    lock.lock();
  }
}

void FakeClock::set_guard_limit(double real_seconds) {
  std::lock_guard lock(mutex_);
  guard_limit_s_ = real_seconds;
}

void FakeClock::on_sleep(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  sleep_hook_ = std::move(hook);
}

void FakeClock::set_guard_report(std::function<void(const std::string&)> report) {
  std::lock_guard lock(mutex_);
  guard_report_ = std::move(report);
}

// Counts event-time waits, including those without a deadline and those woken whose thread has not
// yet returned.
int FakeClock::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(waiters_.size());
}

std::map<std::string, long> FakeClock::wake_counts() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

void FakeClock::set_mode(Mode mode, double speed) {
  std::lock_guard lock(mutex_);
  // Read under the old mode, so that time carries on without a jump: two real seconds at speed 10
  // from offset 0 enter the new mode as 20.
  const double now = offset_locked();
  mode_ = mode;
  speed_ = speed > 0 ? speed : 1.0;
  offset_ = now;
  free_base_offset_ = now;
  free_base_real_ = real_seconds();
  advanced_.notify_all();
  // Each waiter rechecks the mode: after leaving event time they return early, while a switch from
  // event time to itself leaves them waiting.
  for (Waiter* w : waiters_) {
    w->wake.notify_one();
  }
  if (mode == Mode::EventTime) {
    progress_locked();
    start_guard_locked();
    maybe_advance_locked();
  }
}

FakeClock::Mode FakeClock::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::FreeRunning) {
    // The free-running offset is computed from its base, so a change to `offset_` would have no
    // effect there.
    free_base_offset_ += seconds;
  } else {
    offset_ += seconds;
  }
  advanced_.notify_all();
}

void FakeClock::set_wall(WallTime instant) {
  std::lock_guard lock(mutex_);
  // Solved backwards so that wall() gives `instant` now while monotonic time stays put: with the
  // offset at 60 s and noon asked for, the base is 11:59.
  wall_base_ = instant - to_wall_duration(offset_locked());
}

// Reads the text in the zone set at this moment, so set_zone has to come first. The lock is not
// held here because both calls take it.
void FakeClock::set_local(LocalDateTime local) {
  const std::string z = zone();
  set_wall(wall_time_of_local(z.empty() ? "UTC" : z, local));
}

void FakeClock::set_local(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // The %n stores the characters consumed but is not counted in the result, so six means every
  // number was found.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) {
    throw std::invalid_argument("FakeClock::set_local: " + text);
  }
  long micro = 0;
  if (static_cast<std::size_t>(used) < text.size() && text[static_cast<std::size_t>(used)] == '.') {
    std::string frac = text.substr(static_cast<std::size_t>(used) + 1, 6);
    // Padded to microseconds: ".25" becomes 250000. Digits after the sixth were cut off above.
    frac.resize(6, '0');
    micro = std::stol(frac);
  }
  using namespace std::chrono;
  const date::local_days day{date::year{y} / mo / d};
  set_local(LocalDateTime{day} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micro});
}

void FakeClock::set_zone(std::string zone) {
  std::lock_guard lock(mutex_);
  zone_ = std::move(zone);
}

std::string FakeClock::zone() const {
  std::lock_guard lock(mutex_);
  return zone_;
}

// With targets 5, 5 and 8 at offset 5, the result is 1.
int FakeClock::sleepers_locked() const {
  // A sleeper whose time has come but that has not run yet is awake already: a test that waits
  // for it to sleep again must not count it.
  return static_cast<int>(std::distance(wake_targets_.upper_bound(offset_), wake_targets_.end()));
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_locked();
}

// The timeout is in real seconds; false means it ran out before `n` threads slept.
bool FakeClock::await_sleepers(int n, double real_timeout_s) {
  std::unique_lock lock(mutex_);
  return advanced_.wait_for(lock, std::chrono::duration<double>(real_timeout_s), [&] { return sleepers_locked() >= n; });
}

// `n` must be at least 1, since that guarantees a target beyond the offset to move to. From offset
// 5 with targets 5, 8 and 9, time goes to 8. All sleepers due then are released, but the call does
// not wait for them to run.
bool FakeClock::advance_to_next_wake(int n, double real_timeout_s) {
  std::unique_lock lock(mutex_);
  if (!advanced_.wait_for(lock, std::chrono::duration<double>(real_timeout_s),
                          [&] { return sleepers_locked() >= n; })) {
    return false;
  }
  offset_ = *wake_targets_.upper_bound(offset_);
  advanced_.notify_all();
  return true;
}

}  // namespace damvex
