/*
 * Builds the device's own mDNS announcement, reads peers' announcements into cleaned values, and
 * decides which announced names are asked next. The listener keeps its names in the map names_,
 * while aside_ and gone_ index entries of that map by the order they were stored, so the map, both
 * indexes and counted_ have to change together under lock_. Browser callbacks move names in and
 * out and wake the consumer; due_names hands out the work, and a mark call then records the
 * outcome and may pass the place to a waiting name. Verified peers are compared by device id with
 * the last snapshot to log changes.
 */
#include "network/quarnivo_service.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "foundation/device/version.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "network/network_info.hpp"
#include "network/quarnivo_identity.hpp"

namespace damvex {

namespace {

constexpr std::size_t max_host_name_length = 253;

// The listeners alive, for `quarnivo_listener_counts`.
std::mutex& listeners_lock() {
  // Allocated once and never deleted, like the set below, so a listener destroyed during static
  // teardown at program exit can still lock and unregister.
  static std::mutex* const lock = new std::mutex;
  return *lock;
}
std::set<const QuarnivoServiceListener*>& listeners_alive() {
  static auto* const alive = new std::set<const QuarnivoServiceListener*>;
  return *alive;
}

void discovery_verbose(std::string_view text) { attach_verboselog("[discover_network_thread]: " + std::string(text)); }

}  // namespace

std::string quarnivo_instance_name(std::string_view hardware_id) { return "Quarnivo-" + std::string(hardware_id); }

// The trailing dot marks a fully qualified DNS name; peer_display cuts such dots off a resolved
// host name.
std::string quarnivo_host_name(std::string_view hardware_id) {
  return "quarnivo-" + std::string(hardware_id) + ".local.";
}

MdnsService quarnivo_service(std::string_view hardware_id, const std::string& own_ip, std::string_view device_id,
                             std::string_view hostname, std::string_view location) {
  MdnsService service;
  service.type = std::string(quarnivo_zeroconf_service_type);
  service.instance = quarnivo_instance_name(hardware_id);
  service.host = quarnivo_host_name(hardware_id);
  service.ipv4 = own_ip;
  service.port = quarnivo_service_port;
  // The schema goes out as the text constant "1", which is separate from the integer
  // quarnivo_identity_schema, so a new schema number has to be set in both.
  service.txt = {{"product", "Quarnivo"},
                 {"protocol", std::string(quarnivo_zeroconf_protocol)},
                 {"device_id", std::string(device_id)},
                 {"version", version},
                 {"hostname", std::string(hostname)},
                 {"location", std::string(location)},
                 {"identity_path", std::string(quarnivo_identity_path)},
                 {"identity_schema", std::string(quarnivo_identity_schema_text)}};
  return service;
}

// emplace leaves an existing key alone, and keys are compared after lower-casing. A first
// "Hostname" without a value followed by "hostname=x" therefore yields "" and not "x".
PeerTxt read_quarnivo_txt(const std::vector<MdnsTxtEntry>& entries) {
  PeerTxt txt;
  for (const MdnsTxtEntry& entry : entries) {
    // RFC 6763 6.4: only the first string of a key counts.
    txt.emplace(to_lower_ascii(repair_utf8(entry.key)), entry.value ? trim(repair_utf8(*entry.value)) : "");
  }
  return txt;
}

// A missing key and an empty value both give "", so callers cannot tell the two apart.
std::string txt_value(const PeerTxt& txt, std::string_view key) {
  const auto it = txt.find(std::string(key));
  return it == txt.end() ? std::string() : it->second;
}

// Compares plain ASCII ranges, independent of the locale. The length is in bytes, and a byte of a
// non-ASCII UTF-8 character fails the test.
bool is_plain_host_name(std::string_view text) {
  return !text.empty() && text.size() <= max_host_name_length &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
         });
}

// Filters code points, not bytes: the values 0x80 to 0x9F also occur as continuation bytes of
// ordinary letters, such as the 0x84 in the UTF-8 form of U+00C4.
std::string without_control_characters(std::string_view text) {
  std::u32string kept;
  for (const char32_t c : decode_utf8(text)) {
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      kept.push_back(c);
    }
  }
  return encode_utf8(kept);
}

PeerDisplay peer_display(std::string_view txt_hostname, std::string_view resolved_host, const std::string& ip) {
  PeerDisplay result;
  if (is_plain_host_name(txt_hostname)) {
    result.display = std::string(txt_hostname);
    return result;
  }
  // Reached only when the TXT name is empty or not plain, so an empty one falls back without
  // counting as refused.
  result.refused = !txt_hostname.empty();
  std::string_view host = resolved_host;
  while (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  result.display = is_plain_host_name(host) ? std::string(host) : ip;
  return result;
}

std::optional<std::string> peer_address_in(const MdnsResolved& resolved, std::uint32_t network, std::uint32_t mask) {
  for (const auto& a : resolved.ipv4) {
    const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    if ((v & mask) == (network & mask)) {
      return dotted_ipv4(v);
    }
  }
  return std::nullopt;
}

QuarnivoServiceListener::QuarnivoServiceListener(Wakeup* wake, const std::vector<std::string>& preferred,
                                                 std::size_t max_names, std::size_t max_stored)
    : wake_(wake), max_names_(max_names), max_stored_(max_stored) {
  // Done before listeners_lock is taken: quarnivo_listener_counts locks the list first and then
  // each listener's lock_, and holding them in the opposite order could deadlock.
  set_preferred(preferred);
  std::lock_guard lock(listeners_lock());
  listeners_alive().insert(this);
}

// Unregisters before the members are destroyed, so a concurrent sum over the listeners finishes
// first or no longer sees this one.
QuarnivoServiceListener::~QuarnivoServiceListener() {
  std::lock_guard lock(listeners_lock());
  listeners_alive().erase(this);
}

QuarnivoServiceListener::Counts quarnivo_listener_counts() {
  std::lock_guard lock(listeners_lock());
  QuarnivoServiceListener::Counts sum;
  for (const QuarnivoServiceListener* l : listeners_alive()) {
    const QuarnivoServiceListener::Counts c = l->counts();
    sum.counted += c.counted;
    sum.held += c.held;
    sum.aside += c.aside;
    sum.gone += c.gone;
  }
  return sum;
}

QuarnivoServiceListener::Names::iterator QuarnivoServiceListener::held_locked(const std::string& full_name) {
  const auto it = names_.find(full_name);
  return it != names_.end() && it->second.place == Place::held ? it : names_.end();
}

// The one definition of what counted_ counts. Any change to a name's place or to preferred_ must
// keep counted_ in step with it.
bool QuarnivoServiceListener::counts_locked(const Names::iterator& it) const {
  return it->second.place == Place::held && preferred_.count(it->first) == 0;
}

void QuarnivoServiceListener::recount_locked() {
  counted_ = 0;
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    counted_ += counts_locked(it) ? 1 : 0;
  }
}

// Must run while the place is still held; after the place has changed, counts_locked is false and
// the slot would stay counted.
void QuarnivoServiceListener::unhold_locked(Names::iterator it) {
  if (counts_locked(it)) {
    --counted_;
  }
}

// The bound covers aside_ and gone_ together. When it is reached, only a history can be evicted;
// if all stored names are waiting ones, it returns false and leaves the name as it was. A name
// already stored must go through unstore_locked first, or its old index entry would remain.
bool QuarnivoServiceListener::store_locked(Names::iterator it, Place place) {
  if (aside_.size() + gone_.size() >= max_stored_) {
    if (gone_.empty()) {
      return false;
    }
    // The oldest history goes first: a name still announced matters more.
    const Names::iterator oldest = gone_.begin()->second;
    gone_.erase(gone_.begin());
    names_.erase(oldest);
  }
  if (it->second.place == Place::held) {
    unhold_locked(it);
  }
  it->second.place = place;
  it->second.stored_seq = next_stored_++;
  (place == Place::aside ? aside_ : gone_).emplace(it->second.stored_seq, it);
  return true;
}

// Removes only the index entry and leaves the place unchanged, so the caller has to set a new
// place or erase the name. service_removed relies on this: a name still marked aside is not
// counted out of a slot it never had.
void QuarnivoServiceListener::unstore_locked(Names::iterator it) {
  if (it->second.place != Place::held) {
    (it->second.place == Place::aside ? aside_ : gone_).erase(it->second.stored_seq);
  }
}

// A refusal adds one to the failures: two failures plus a refusal score 3, equal to three plain
// failures, and then the lower order gives way. Accepted names and names with a score of 0 are
// never chosen. The newcomer is skipped because it is already marked held at this point.
QuarnivoServiceListener::Names::iterator QuarnivoServiceListener::victim_locked(Names::iterator newcomer) {
  auto victim = names_.end();
  int victim_failures = 0;
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    const NameState& n = it->second;
    const int failures = n.failures + (n.refused ? 1 : 0);
    if (it == newcomer || !counts_locked(it) || n.accepted || failures == 0) {
      continue;
    }
    if (victim == names_.end() || failures > victim_failures ||
        (failures == victim_failures && n.order < victim->second.order)) {
      victim = it;
      victim_failures = failures;
    }
  }
  return victim;
}

// On false the entry is erased, so the caller must not use the iterator or a reference to its
// state again. At a full bound of 4096 the count goes briefly to 4097, and storing either the
// victim or the newcomer brings it back to 4096.
bool QuarnivoServiceListener::admit_locked(Names::iterator it) {
  it->second.place = Place::held;
  if (!counts_locked(it)) {
    return true;
  }
  if (counted_ < max_names_) {
    ++counted_;
    return true;
  }
  ++counted_;  // held for the moment, so that moving it aside counts it out again
  const Names::iterator victim = victim_locked(it);
  if (victim != names_.end() && store_locked(victim, Place::aside)) {
    return true;
  }
  if (store_locked(it, Place::aside)) {
    return true;
  }
  // Nothing could be stored, so the provisional count is taken back by hand before the entry goes.
  --counted_;
  names_.erase(it);
  ++dropped_;
  return false;
}

// The lowest stored_seq comes back first. Each round takes one entry out of aside_, so the loop
// ends even if a name does not count.
void QuarnivoServiceListener::bring_back_locked() {
  while (counted_ < max_names_ && !aside_.empty()) {
    const Names::iterator back = aside_.begin()->second;
    aside_.erase(aside_.begin());
    back->second.place = Place::held;
    counted_ += counts_locked(back) ? 1 : 0;
  }
}

// The waiting name is taken out before the failed one is stored: that frees a stored slot, so the
// exchange works with a full store and evicts no history. The count rises by one and falls by one.
void QuarnivoServiceListener::rotate_locked(Names::iterator it) {
  if (aside_.empty() || !counts_locked(it)) {
    return;
  }
  const Names::iterator back = aside_.begin()->second;
  aside_.erase(aside_.begin());
  back->second.place = Place::held;
  counted_ += counts_locked(back) ? 1 : 0;
  store_locked(it, Place::aside);  // the room the other one left
}

void QuarnivoServiceListener::service_added(const std::string& full_name) {
  bool changed = true;
  {
    std::lock_guard lock(lock_);
    auto it = names_.find(full_name);
    if (it == names_.end()) {
      // The order is given only when the entry is created; repeated announcements of a known name
      // do not move it.
      it = names_.emplace(full_name, NameState{.order = next_order_++}).first;
      // A name dropped is told at the next pass: a flood must not keep waking the thread.
      changed = admit_locked(it);
    } else {
      NameState& n = it->second;
      if (n.place == Place::gone) {
        unstore_locked(it);
        changed = admit_locked(it);
      } else {
        // An unresolved name keeps its wait, so that announcing it again does not make it asked
        // at every pass; an accepted or refused one is asked again, in its place of the order.
        changed = n.place == Place::held && (n.accepted || n.refused);
      }
      // changed is tested first because a name that admit_locked dropped is already erased and n
      // would refer to freed memory.
      if (changed && (n.accepted || n.refused)) {
        n.dirty = true;
        n.due = 0.0;
      }
    }
  }
  if (changed) {
    poke();
  }
}

// An update may carry a new TXT record or address, so an accepted or refused name that is held
// becomes due again just as on a new announcement.
void QuarnivoServiceListener::service_updated(const std::string& full_name) { service_added(full_name); }

void QuarnivoServiceListener::service_removed(const std::string& full_name) {
  {
    std::lock_guard lock(lock_);
    const auto it = names_.find(full_name);
    if (it == names_.end() || it->second.place == Place::gone) {
      return;
    }
    // Taken out of aside_ first, which also makes room for the history stored below.
    unstore_locked(it);
    NameState& n = it->second;
    n.check_waiting = false;  // announced again, it is resolved anew in its turn
    // What a name went through is kept when it would be asked otherwise than a new name.
    if (!n.asked || n.accepted || !store_locked(it, Place::gone)) {
      // Has to precede the erase, as it reads the entry. It changes nothing for a name that was
      // waiting aside.
      unhold_locked(it);
      names_.erase(it);
    }
    // The withdrawn name may have freed a counted slot, which goes to the longest waiting name.
    bring_back_locked();
  }
  poke();
}

void QuarnivoServiceListener::set_preferred(const std::vector<std::string>& full_names) {
  std::lock_guard lock(lock_);
  preferred_.clear();
  for (const std::string& name : full_names) {
    // The set's size is checked, so duplicates in the list use up no room. Names not announced yet
    // stay preferred for when they appear.
    if (preferred_.size() < quarnivo_max_preferred_names) {
      preferred_.insert(name);
    }
  }
  // A preferred name is never left aside.
  for (const std::string& name : preferred_) {
    if (const auto it = names_.find(name); it != names_.end() && it->second.place == Place::aside) {
      unstore_locked(it);
      it->second.place = Place::held;
    }
  }
  // Replacing the set can change the status of held names in both directions, so the count is
  // rebuilt in full.
  recount_locked();
}

QuarnivoServiceListener::Snapshot QuarnivoServiceListener::snapshot() const {
  std::lock_guard lock(lock_);
  Snapshot out;
  for (const auto& [name, state] : names_) {
    if (state.place == Place::gone) {
      continue;
    }
    // The map is walked in ascending order, so the end is the right hint and each insertion is
    // cheap.
    out.present_names.insert(out.present_names.end(), name);
    if (state.dirty && state.place == Place::held) {
      out.dirty_names.insert(out.dirty_names.end(), name);
    }
  }
  return out;
}

// The browser thread may have withdrawn the name or put it aside while it was being resolved; the
// result is then ignored, as in the other mark calls.
void QuarnivoServiceListener::mark_accepted(const std::string& full_name) {
  std::lock_guard lock(lock_);
  const auto it = held_locked(full_name);
  if (it == names_.end()) {
    return;
  }
  NameState& n = it->second;
  n.asked = n.accepted = true;
  n.refused = n.dirty = n.check_waiting = false;
  n.failures = 0;
  n.due = 0.0;
}

// The failures are kept, so the refusal adds to them when victim_locked looks for a name to
// displace.
void QuarnivoServiceListener::mark_refused(const std::string& full_name) {
  std::lock_guard lock(lock_);
  const auto it = held_locked(full_name);
  if (it == names_.end()) {
    return;
  }
  NameState& n = it->second;
  n.asked = n.refused = true;
  n.accepted = n.dirty = n.check_waiting = false;
  n.due = 0.0;
  rotate_locked(it);
}

void QuarnivoServiceListener::mark_unresolved(const std::string& full_name, double now) {
  std::lock_guard lock(lock_);
  const auto it = held_locked(full_name);
  if (it == names_.end() || !it->second.dirty) {
    return;
  }
  NameState& n = it->second;
  // The wait uses the failures before this one: 0 gives 10 s, 1 gives 20 s, 6 gives 640 s, and 7
  // gives 1280 s, cut to 900 s. Limiting the exponent to 16 keeps the power small however long a
  // name fails.
  const double wait = unresolved_retry_start_s * std::ldexp(1.0, std::min(n.failures, 16));
  n.asked = true;
  n.accepted = n.refused = n.check_waiting = false;
  ++n.failures;
  n.due = now + std::min(wait, unresolved_retry_max_s);
  rotate_locked(it);
}

// Neither adds a failure nor clears an earlier verdict; only the position in the next pass
// changes.
void QuarnivoServiceListener::mark_check_waiting(const std::string& full_name) {
  std::lock_guard lock(lock_);
  const auto it = held_locked(full_name);
  if (it == names_.end() || !it->second.dirty) {
    return;
  }
  NameState& n = it->second;
  n.asked = n.check_waiting = true;
  n.due = 0.0;
}

// Includes the names waiting aside, which then come back due at once. The asked and refused marks
// stay, so the order groups of due_names still apply.
void QuarnivoServiceListener::mark_all_dirty() {
  std::lock_guard lock(lock_);
  for (auto& [name, state] : names_) {
    if (state.place != Place::gone) {
      state.dirty = true;
      state.failures = 0;
      state.due = 0.0;
    }
  }
}

std::vector<std::string> QuarnivoServiceListener::due_names(double now) const {
  struct Due {
    double due;
    std::uint64_t order;
    // Points at a key in names_, valid because the lock is held until the names have been copied
    // into the result.
    const std::string* name;
  };
  const auto by_order = [](const Due& a, const Due& b) { return a.order < b.order; };
  std::vector<Due> first;
  std::vector<Due> waiting;
  std::vector<Due> fresh;
  std::vector<Due> retries;
  std::vector<Due> refused;
  std::lock_guard lock(lock_);
  for (const auto& [name, state] : names_) {
    if (state.place != Place::held || !state.dirty || state.due > now) {
      continue;
    }
    const Due d{state.due, state.order, &name};
    // The first matching group wins: a refused name whose check is waiting goes with the waiting
    // ones, and a preferred name goes first whatever its history, though its retry wait still
    // applies.
    if (state.accepted || preferred_.count(name) != 0) {
      first.push_back(d);
    } else if (state.check_waiting) {
      waiting.push_back(d);
    } else if (!state.asked) {
      fresh.push_back(d);
    } else if (state.refused) {
      refused.push_back(d);
    } else {
      retries.push_back(d);
    }
  }
  std::sort(first.begin(), first.end(), by_order);
  std::sort(waiting.begin(), waiting.end(), by_order);
  std::sort(fresh.begin(), fresh.end(), by_order);
  std::sort(refused.begin(), refused.end(), by_order);
  std::sort(retries.begin(), retries.end(),
            [](const Due& a, const Due& b) { return std::tie(a.due, a.order) < std::tie(b.due, b.order); });
  std::vector<std::string> out;
  out.reserve(first.size() + waiting.size() + fresh.size() + retries.size() + refused.size());
  for (const std::vector<Due>* group : {&first, &waiting}) {
    for (const Due& d : *group) {
      out.push_back(*d.name);
    }
  }
  // Alternates beginning with a retry: retries r1, r2 and new names f1, f2, f3 give r1, f1, r2,
  // f2, f3. When one list runs out, the rest of the other follows.
  for (std::size_t r = 0, f = 0; r < retries.size() || f < fresh.size();) {
    if (r < retries.size()) {
      out.push_back(*retries[r++].name);
    }
    if (f < fresh.size()) {
      out.push_back(*fresh[f++].name);
    }
  }
  for (const Due& d : refused) {
    out.push_back(*d.name);
  }
  return out;
}

// Names aside are left out, since they cannot be asked. A name never asked has due 0.0, so the
// result can lie in the past.
std::optional<double> QuarnivoServiceListener::next_due() const {
  std::lock_guard lock(lock_);
  std::optional<double> earliest;
  for (const auto& [name, state] : names_) {
    if (state.place == Place::held && state.dirty && (!earliest || state.due < *earliest)) {
      earliest = state.due;
    }
  }
  return earliest;
}

std::uint64_t QuarnivoServiceListener::dropped() const {
  std::lock_guard lock(lock_);
  return dropped_;
}

QuarnivoServiceListener::Counts QuarnivoServiceListener::counts() const {
  std::lock_guard lock(lock_);
  // Each name is in exactly one place, so the held ones are what the two indexes leave over,
  // without a walk through the map.
  return Counts{.counted = counted_,
                .held = names_.size() - aside_.size() - gone_.size(),
                .aside = aside_.size(),
                .gone = gone_.size()};
}

void QuarnivoServiceListener::poke() {
  if (wake_ != nullptr) {
    wake_->poke();
  }
}

std::vector<PeerRecord> registry_records(const PeerRegistry& registry) {
  std::vector<PeerRecord> records;
  records.reserve(registry.size());
  for (const auto& [name, record] : registry) {
    records.push_back(record);
  }
  return records;
}

// The registry is walked by full service name, so of two records with one device id the one with
// the greater name stays.
std::map<std::string, PeerRecord> inventory_by_id(const PeerRegistry& registry) {
  std::map<std::string, PeerRecord> by_id;
  for (const auto& [name, record] : registry) {
    by_id.insert_or_assign(record.device_id, record);
  }
  return by_id;
}

void log_inventory_events(DiscoveryInventory& inventory, const PeerRegistry& registry, double now) {
  std::map<std::string, PeerRecord> current = inventory_by_id(registry);
  // A reference to the old snapshot, which is why the snapshot is replaced only at the very end,
  // after all three comparisons.
  const auto& before = inventory.inventory_snapshot;
  for (const auto& [id, record] : before) {
    if (current.count(id) == 0) {
      inventory.missing_devices.insert_or_assign(id, std::make_pair(record, now));
      // Checked after each insertion, so at most one entry has to go. A device evicted here is
      // logged as new, not as back, when it returns.
      if (inventory.missing_devices.size() > max_missing_devices) {
        const auto longest = std::min_element(
            inventory.missing_devices.begin(), inventory.missing_devices.end(),
            [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        inventory.missing_devices.erase(longest);
      }
      discovery_verbose("Quarnivo vermisst: " + device_text(record));
    }
  }
  for (const auto& [id, record] : current) {
    if (before.count(id) != 0) {
      continue;
    }
    if (const auto missing = inventory.missing_devices.find(id); missing != inventory.missing_devices.end()) {
      // The time is read before the erase, which invalidates the iterator.
      const std::int64_t gone_s = whole_seconds_since(now, missing->second.second);
      inventory.missing_devices.erase(missing);
      discovery_verbose("Quarnivo wieder verfuegbar: " + device_text(record) +
                        ", Ausfalldauer=" + std::to_string(gone_s) + "s");
    } else {
      discovery_verbose("neues Quarnivo gefunden: " + device_text(record));
    }
  }
  for (const auto& [id, record] : current) {
    const auto old = before.find(id);
    if (old != before.end() && !(old->second == record)) {
      discovery_verbose("Quarnivo-Daten aktualisiert: vorher=" + device_text(old->second) +
                        "; jetzt=" + device_text(record));
    }
  }
  inventory.inventory_snapshot = std::move(current);
}

void log_device_overview(const PeerRegistry& registry, std::string_view reason) {
  std::vector<PeerRecord> records = registry_records(registry);
  std::stable_sort(records.begin(), records.end(), [](const PeerRecord& a, const PeerRecord& b) {
    return ipv4_value(a.ip).value_or(0) < ipv4_value(b.ip).value_or(0);
  });
  std::vector<std::string> texts;
  for (const PeerRecord& r : records) {
    texts.push_back(device_text(r));
  }
  discovery_verbose("Geraeteuebersicht (" + std::string(reason) + ", " + std::to_string(records.size()) +
                    "): " + (texts.empty() ? std::string("keine anderen Quarnivo-Geraete erkannt") : join(texts, "; ")));
}

}  // namespace damvex
