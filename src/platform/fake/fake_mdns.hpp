#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/mdns.hpp"
#include "platform/mdns_callbacks.hpp"

namespace damvex {

// A service on the fake network, announced by a test.
struct FakeMdnsPeer {
  std::string instance;
  std::string type = "_quarnivo._tcp.local.";
  std::vector<std::string> txt;  // the record's strings as sent ("key=value", "key", any bytes)
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::string host;
  // How long a resolution takes (virtual time); none: it never answers.
  std::optional<double> resolve_delay_s = 0.0;
};

// The fake mDNS facility: an in-memory network of peers that tests announce, change and withdraw,
// and the services that responders register on it (which browsers see too, as on the device).
// Listeners are called on a thread of the fake's own (started with the first browse, ended with
// the object). Resolutions wait on the fake clock.
class FakeMdns final : public Mdns {
 public:
  explicit FakeMdns(Clock& clock);
  ~FakeMdns() override;

  std::optional<std::string> unavailable_reason() override;
  std::unique_ptr<MdnsResponder> start(int interface_index, const std::string& ipv4) override;

  // The network. `announce` gives the full name; a name already present is reported as updated.
  std::string announce(const FakeMdnsPeer& peer);
  void withdraw(const std::string& full_name);
  // A name held elsewhere on the network: a registration of it is renamed.
  void take_name(const std::string& full_name);

  // Faults on demand. "Cannot be used at all" (none: usable).
  void set_unavailable(std::optional<std::string> reason);
  // The next starts fail (the daemon not running); none: they succeed.
  void set_start_error(std::optional<std::string> error);
  // The next registrations fail; none: they succeed.
  void set_register_error(std::optional<std::string> error);
  // The listeners get what is reported one name at a time, with this pause in real time after
  // each, as on a loaded machine: a consumer woken by the first must still see the rest.
  void set_delivery_pause(double real_seconds);
  // The daemon goes away: every open responder fails, its browsers report every name removed
  // and its calls throw.
  void lose_daemon(const std::string& error);

  // What tests read.
  struct Registration {
    std::string full_name;
    int interface_index = 0;
    MdnsService service;
  };
  std::vector<Registration> registrations() const;
  int open_responders() const;
  int active_browsers() const;
  // Resolutions of a name since it was announced (a withdrawn name's count goes with it), and the
  // most names asked at once.
  int resolutions(const std::string& full_name) const;
  std::size_t most_resolved_at_once() const;
  // Blocks (real time, at most `real_timeout_s`) until every callback posted so far has run.
  bool await_callbacks(double real_timeout_s = 10.0) const;

 private:
  friend class FakeMdnsResponder;
  friend class FakeMdnsBrowser;
  struct Entry {
    FakeMdnsPeer peer;
    int owner = 0;  // the responder that registered it, 0 for a peer
  };
  struct Browser {
    int responder = 0;
    std::string type;
    int listener_id = 0;
  };
  struct Responder {
    int interface_index = 0;
    std::string ipv4;
    std::optional<std::string> registered;
    MdnsService service;  // as registered, with the instance name that took
    std::optional<std::string> failed;
    bool closed = false;
  };

  void check_open_locked(int responder) const;
  void post_locked(const std::string& type, MdnsCallbacks::Event event, const std::string& full_name);
  void put_locked(const std::string& full_name, Entry entry);
  void erase_locked(const std::string& full_name);
  MdnsCallbacks& callbacks_locked();

  std::string register_service(int responder, const MdnsService& service);
  void unregister_service(int responder);
  std::pair<int, int> browse(int responder, const std::string& type, MdnsListener& listener);
  void cancel_browse(int browser);
  std::vector<std::optional<MdnsResolved>> resolve_all(int responder, const std::vector<std::string>& full_names,
                                                        double timeout_s);
  std::optional<MdnsResolved> answer_locked(const std::string& full_name) const;
  void check_running(int responder) const;
  void close(int responder);
  // The handle is gone: a discovery that starts anew after every loss would otherwise leave one
  // closed responder behind each time.
  void release(int responder);

  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> network_;
  std::set<std::string> taken_;
  std::map<int, Responder> responders_;
  std::map<int, Browser> browsers_;
  std::map<std::string, int> resolutions_;
  std::size_t most_at_once_ = 0;
  std::optional<std::string> unavailable_;
  std::optional<std::string> start_error_;
  std::optional<std::string> register_error_;
  int next_id_ = 1;
  double delivery_pause_s_ = 0.0;
  std::unique_ptr<MdnsCallbacks> callbacks_;
};

}  // namespace damvex
