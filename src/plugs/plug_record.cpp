/*
 * Keeps the two process-wide lists of switched and polled plugs, each replaced as a whole, and
 * sorts plug sets by role or into groups without duplicates.
 */
#include "plugs/plug_record.hpp"

#include <set>
#include <utility>

#include "foundation/settings/installation_values.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

Sem6000PlugList liste_sem6000_devices;
Sem6000PlugList liste_sem6000_tp_devices;

std::string SEM6000_FACTORY_PIN() { return installation_values().sem6000_factory_pin; }

std::vector<BleDeviceInfo>& Sem6000RoleLists::of(Sem6000Role role) {
  switch (role) {
    case Sem6000Role::dew_point:
      return active_tp;
    case Sem6000Role::standard:
      return active;
    case Sem6000Role::passive:
      return passive;
    case Sem6000Role::lost:
      break;
  }
  // Reached by `lost` and by a value outside the enum, so every path returns a list.
  return nocommunication;
}

const std::vector<BleDeviceInfo>& Sem6000RoleLists::of(Sem6000Role role) const {
  // The cast only reuses the selection above, which modifies nothing; the result is const again.
  return const_cast<Sem6000RoleLists&>(*this).of(role);
}

Sem6000PlugList::Snapshot Sem6000PlugList::get() const { return list_.get(); }

void Sem6000PlugList::set(std::vector<BleDeviceInfo> plugs) {
  // Readers holding the previous snapshot keep that vector alive; it is never changed in place.
  list_.set(std::make_shared<const std::vector<BleDeviceInfo>>(std::move(plugs)));
}

void steckdosenlisten_setzen(std::vector<BleDeviceInfo> tp, std::vector<BleDeviceInfo> standard) {
  liste_sem6000_tp_devices.set(std::move(tp));
  liste_sem6000_devices.set(std::move(standard));
}

PlugGroups plug_groups_taken_once(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard) {
  std::set<std::string> taken;
  const auto once = [&taken](const std::vector<BleDeviceInfo>& plugs) {
    std::vector<BleDeviceInfo> out;
    for (const BleDeviceInfo& plug : plugs) {
      // The normalised address serves only as key: " b3:00:00:00:11:22" after "B3:00:00:00:11:22"
      // is dropped, while a kept record retains its spelling.
      if (taken.insert(to_upper(trim(plug.address))).second) {
        out.push_back(plug);
      }
    }
    return out;
  };
  PlugGroups groups;
  // Must run before `standard`: both calls share `taken`, so the first group wins.
  groups.tp = once(tp);
  groups.standard = once(standard);
  return groups;
}


}  // namespace damvex
