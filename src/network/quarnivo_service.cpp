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

void discovery_verbose(std::string_view text) { attach_verboselog("[discover_network_thread]: " + std::string(text)); }

}  // namespace

std::string quarnivo_instance_name(std::string_view hardware_id) { return "Quarnivo-" + std::string(hardware_id); }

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

PeerTxt read_quarnivo_txt(const std::vector<MdnsTxtEntry>& entries) {
  PeerTxt txt;
  for (const MdnsTxtEntry& entry : entries) {
    // RFC 6763 6.4: only the first string of a key counts.
    txt.emplace(to_lower_ascii(repair_utf8(entry.key)), entry.value ? trim(repair_utf8(*entry.value)) : "");
  }
  return txt;
}

std::string txt_value(const PeerTxt& txt, std::string_view key) {
  const auto it = txt.find(std::string(key));
  return it == txt.end() ? std::string() : it->second;
}

bool is_plain_host_name(std::string_view text) {
  return !text.empty() && text.size() <= max_host_name_length &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
         });
}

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

void QuarnivoServiceListener::service_added(const std::string& full_name) {
  bool changed = true;
  {
    std::lock_guard lock(lock_);
    if (const auto it = names_.find(full_name); it != names_.end()) {
      // A known name is asked again at once; an unresolved one keeps its wait, so that announcing
      // it again does not make it asked at every pass.
      changed = it->second.known;
      if (it->second.known) {
        it->second.dirty = true;
        it->second.failures = 0;
        it->second.due = 0.0;
      }
    } else if (unresolved_count_locked() < max_unresolved_ || make_room_locked()) {
      names_.emplace(full_name, NameState{.order = next_order_++});
    } else {
      ++dropped_;
      changed = false;  // told at the next pass; a flood must not keep waking the thread
    }
  }
  if (changed) {
    poke();
  }
}

void QuarnivoServiceListener::service_updated(const std::string& full_name) { service_added(full_name); }

void QuarnivoServiceListener::service_removed(const std::string& full_name) {
  {
    std::lock_guard lock(lock_);
    names_.erase(full_name);
  }
  poke();
}

std::size_t QuarnivoServiceListener::unresolved_count_locked() const {
  return static_cast<std::size_t>(
      std::count_if(names_.begin(), names_.end(), [](const auto& entry) { return !entry.second.known; }));
}

bool QuarnivoServiceListener::make_room_locked() {
  auto victim = names_.end();
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    const NameState& n = it->second;
    if (n.known || n.failures == 0) {
      continue;
    }
    if (victim == names_.end() || n.failures > victim->second.failures ||
        (n.failures == victim->second.failures && n.order < victim->second.order)) {
      victim = it;
    }
  }
  if (victim == names_.end()) {
    return false;
  }
  names_.erase(victim);
  ++dropped_;
  return true;
}

QuarnivoServiceListener::Snapshot QuarnivoServiceListener::snapshot() const {
  std::lock_guard lock(lock_);
  Snapshot out;
  for (const auto& [name, state] : names_) {
    out.present_names.insert(out.present_names.end(), name);
    if (state.dirty) {
      out.dirty_names.insert(out.dirty_names.end(), name);
    }
  }
  return out;
}

void QuarnivoServiceListener::mark_clean(const std::string& full_name) {
  std::lock_guard lock(lock_);
  const auto it = names_.find(full_name);
  if (it == names_.end()) {
    return;
  }
  it->second.known = true;
  it->second.dirty = false;
  it->second.failures = 0;
  it->second.due = 0.0;
}

void QuarnivoServiceListener::mark_unresolved(const std::string& full_name, double now) {
  std::lock_guard lock(lock_);
  const auto it = names_.find(full_name);
  if (it == names_.end() || !it->second.dirty) {
    return;
  }
  NameState& n = it->second;
  const double wait = unresolved_retry_start_s * std::ldexp(1.0, std::min(n.failures, 16));
  ++n.failures;
  n.due = now + std::min(wait, unresolved_retry_max_s);
}

void QuarnivoServiceListener::mark_all_dirty() {
  std::lock_guard lock(lock_);
  for (auto& [name, state] : names_) {
    state.dirty = true;
    state.failures = 0;
    state.due = 0.0;
  }
}

std::vector<std::string> QuarnivoServiceListener::due_names(double now) const {
  struct Due {
    int tier;
    double due;
    std::uint64_t order;
    const std::string* name;
  };
  std::lock_guard lock(lock_);
  std::vector<Due> due;
  for (const auto& [name, state] : names_) {
    if (state.dirty && state.due <= now) {
      const int tier = state.known ? 0 : state.failures == 0 ? 1 : 2;
      due.push_back(Due{tier, tier == 2 ? state.due : 0.0, state.order, &name});
    }
  }
  std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    return std::tie(a.tier, a.due, a.order) < std::tie(b.tier, b.due, b.order);
  });
  std::vector<std::string> out;
  out.reserve(due.size());
  for (const Due& d : due) {
    out.push_back(*d.name);
  }
  return out;
}

std::optional<double> QuarnivoServiceListener::next_due() const {
  std::lock_guard lock(lock_);
  std::optional<double> earliest;
  for (const auto& [name, state] : names_) {
    if (state.dirty && (!earliest || state.due < *earliest)) {
      earliest = state.due;
    }
  }
  return earliest;
}

std::uint64_t QuarnivoServiceListener::dropped() const {
  std::lock_guard lock(lock_);
  return dropped_;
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

std::map<std::string, PeerRecord> inventory_by_id(const PeerRegistry& registry) {
  std::map<std::string, PeerRecord> by_id;
  for (const auto& [name, record] : registry) {
    by_id.insert_or_assign(record.device_id, record);
  }
  return by_id;
}

void log_inventory_events(DiscoveryInventory& inventory, const PeerRegistry& registry, double now) {
  std::map<std::string, PeerRecord> current = inventory_by_id(registry);
  const auto& before = inventory.inventory_snapshot;
  for (const auto& [id, record] : before) {
    if (current.count(id) == 0) {
      inventory.missing_devices.insert_or_assign(id, std::make_pair(record, now));
      discovery_verbose("Quarnivo vermisst: " + device_text(record));
    }
  }
  for (const auto& [id, record] : current) {
    if (before.count(id) != 0) {
      continue;
    }
    if (const auto missing = inventory.missing_devices.find(id); missing != inventory.missing_devices.end()) {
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
