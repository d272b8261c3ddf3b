#pragma once

#include <atomic>
#include <functional>
#include <type_traits>
#include <vector>

#include "foundation/text/event.hpp"
#include "foundation/text/guarded.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_record.hpp"

namespace damvex::testing {

// Every process-wide value of src/ as a test found it, put back when the test ends: a binary run
// whole (or shuffled, or repeated) gives each test the process that a run of its own gives it.
// Locks and other synchronisation objects are used, not kept; the plug queue is emptied. Taken
// before the test's fake platform is installed and put back before it goes, once the test's
// threads have ended.
class KeptProcessState {
 public:
  KeptProcessState();
  ~KeptProcessState();
  KeptProcessState(const KeptProcessState&) = delete;
  KeptProcessState& operator=(const KeptProcessState&) = delete;

 private:
  template <class T>
  void keep(std::atomic<T>& v) {
    restores_.push_back([&v, saved = v.load()] { v.store(saved); });
  }
  template <class T>
  void keep(Guarded<T>& v) {
    restores_.push_back([&v, saved = v.get()] { v.set(saved); });
  }
  void keep(Event& e) {
    restores_.push_back([&e, was_set = e.is_set()] { was_set ? e.set() : e.clear(); });
  }
  void keep(RunFlag& f) {
    restores_.push_back([&f, saved = f.load()] { f = saved; });
  }
  void keep(Sem6000PlugList& list) {
    restores_.push_back([&list, saved = list.get()] { list.set(*saved); });
  }
  void keep(BleCommandQueue& queue) {
    restores_.push_back([&queue] {
      BleQueueEntry entry;
      while (queue.get(entry, 0)) {
      }
    });
  }
  // Plain values; locks, events' kin and tables of functions are left alone.
  template <class T>
  void keep(T& v) {
    if constexpr (std::is_copy_assignable_v<T>) {
      restores_.push_back([&v, saved = v] { v = saved; });
    }
  }

  std::vector<std::function<void()>> restores_;
};

}  // namespace damvex::testing
