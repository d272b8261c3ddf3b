/*
 * Delivers queued mDNS events to their listeners, one at a time and in posting order, on a single
 * thread. post queues an item under mutex_ and wakes run, which releases the lock for the callback
 * and names the listener in running_. changed_ signals both new work and a finished delivery, so
 * it is notified to all waiters.
 */
#include "platform/mdns_callbacks.hpp"

#include <pthread.h>

#include <chrono>
#include <utility>

namespace damvex {

MdnsCallbacks::MdnsCallbacks(Clock& clock, std::string thread_name) : clock_(clock) {
  // The participation is taken on the constructing thread, before the new one starts, and bound
  // once it runs.
  thread_ = std::thread([this, name = thread_name, participation = clock.participate(thread_name)]() mutable {
    participation.bind();
    // The OS shows 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run();
  });
}

// Events still queued are dropped, since run checks stopping_ before the queue; a callback under
// way is waited for by the join.
MdnsCallbacks::~MdnsCallbacks() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  clock_.notify_all(changed_);
  thread_.join();
}

int MdnsCallbacks::add_listener(MdnsListener& listener) {
  std::lock_guard lock(mutex_);
  const int id = next_id_++;
  listeners_[id] = &listener;
  return id;
}

void MdnsCallbacks::post(int listener_id, Event event, std::string full_name) {
  {
    std::lock_guard lock(mutex_);
    if (!listeners_.contains(listener_id)) {
      return;
    }
    queue_.push_back(Item{listener_id, event, std::move(full_name)});
  }
  clock_.notify_all(changed_);
}

void MdnsCallbacks::remove_listener(int listener_id) {
  std::unique_lock lock(mutex_);
  listeners_.erase(listener_id);
  std::erase_if(queue_, [&](const Item& item) { return item.listener_id == listener_id; });
  // Inside a callback, running_ cannot clear until that callback returns, so waiting here would
  // never end.
  if (std::this_thread::get_id() == thread_.get_id()) {
    return;
  }
  while (running_ == listener_id) {
    clock_.wait_for(changed_, lock, Clock::forever);
  }
}

void MdnsCallbacks::set_pause_after_delivery(double real_seconds) {
  std::lock_guard lock(mutex_);
  pause_after_delivery_s_ = real_seconds;
}

bool MdnsCallbacks::idle() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && running_ == 0;
}

void MdnsCallbacks::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      clock_.wait_for(changed_, lock, Clock::forever);
      continue;
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // The lookup cannot miss: post refuses unknown ids, and remove_listener erases a listener's
    // queued items under the same lock as its entry.
    MdnsListener* listener = listeners_.at(item.listener_id);
    running_ = item.listener_id;
    lock.unlock();
    try {
      switch (item.event) {
        case Event::added: listener->service_added(item.full_name); break;
        case Event::updated: listener->service_updated(item.full_name); break;
        case Event::removed: listener->service_removed(item.full_name); break;
      }
    } catch (...) {
      // A listener only records names; one that throws loses that event and nothing else.
    }
    lock.lock();
    if (const double pause = pause_after_delivery_s_; pause > 0) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
      lock.lock();
    }
    // Cleared only after the pause, so remove_listener and idle count the pause as part of the
    // delivery.
    running_ = 0;
    lock.unlock();
    clock_.notify_all(changed_);
    lock.lock();
  }
}

}  // namespace damvex
