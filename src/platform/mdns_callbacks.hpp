#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/mdns.hpp"

namespace damvex {

// The thread on which an mDNS facility calls its listeners. The facility's own callbacks (avahi's,
// under its poll lock) only post here, so that no listener runs under a lock of the facility.
// Waits go through the platform clock, and the thread takes part in event time, so that virtual
// time does not move on while a callback is due.
class MdnsCallbacks {
 public:
  enum class Event { added, updated, removed };

  MdnsCallbacks(Clock& clock, std::string thread_name);
  ~MdnsCallbacks();
  MdnsCallbacks(const MdnsCallbacks&) = delete;
  MdnsCallbacks& operator=(const MdnsCallbacks&) = delete;

  int add_listener(MdnsListener& listener);
  void post(int listener_id, Event event, std::string full_name);
  // Drops what is queued for the listener and waits for its callback under way, unless called
  // from inside one.
  void remove_listener(int listener_id);
  // True once everything posted so far has been delivered.
  bool idle() const;
  // A pause in real time after each delivery, as a loaded machine may make it (tests).
  void set_pause_after_delivery(double real_seconds);

 private:
  struct Item {
    int listener_id;
    Event event;
    std::string full_name;
  };
  void run();

  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, MdnsListener*> listeners_;
  std::deque<Item> queue_;
  int next_id_ = 1;
  int running_ = 0;  // the listener whose callback runs now, 0 for none
  bool stopping_ = false;
  double pause_after_delivery_s_ = 0.0;
  std::thread thread_;
};

}  // namespace damvex
