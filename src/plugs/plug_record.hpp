#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/guarded.hpp"

namespace damvex {

// The PIN of a plug on delivery and after a PIN reset: the installation value
// `sem6000_factory_pin` ("7391" unless the installation sets another four digits). An empty PIN
// anywhere in the plug subsystem stands for it. Like every PIN it never appears in a text.
std::string SEM6000_FACTORY_PIN();

// One SEM6000 plug.
struct BleDeviceInfo {
  std::string address;  // MAC address, upper case, colon-separated
  std::string name;     // advertised name; "(unknown)" for an unnamed advertiser
  std::string pin = SEM6000_FACTORY_PIN();
  std::optional<int> rssi;           // dBm of the last reception
  std::optional<double> distance_m;  // estimated from `rssi`, one decimal
  std::string comment;               // discovery time, "konvertiert", or the owner's text
  std::string action;                // only from the web configuration: "PIN reset" or "entfernen"

  bool operator==(const BleDeviceInfo&) const = default;
};

// The four roles of a plug, each a list of the device file.
enum class Sem6000Role {
  dew_point,  // switched on while the dew-point alarm is active, and polled
  standard,   // switched with the dehumidifier relay, and polled
  passive,    // known and reachable, without a role
  lost,       // known, did not answer at its last test
};

struct Sem6000RoleEntry {
  Sem6000Role role;
  std::string_view file_key;  // the list's key in the device file
  std::string_view text;      // the role in device descriptions
};

// The roles in the device file's order.
inline constexpr std::array<Sem6000RoleEntry, 4> SEM6000_ROLES{{
    {Sem6000Role::dew_point, "active_tp", "Taupunktzusatz"},
    {Sem6000Role::standard, "active", "Standard"},
    {Sem6000Role::passive, "passive", "passiv"},
    {Sem6000Role::lost, "nocommunication", "verloren"},
}};

// The four plug lists, in file order.
struct Sem6000RoleLists {
  std::vector<BleDeviceInfo> active_tp;
  std::vector<BleDeviceInfo> active;
  std::vector<BleDeviceInfo> passive;
  std::vector<BleDeviceInfo> nocommunication;

  std::vector<BleDeviceInfo>& of(Sem6000Role role);
  const std::vector<BleDeviceInfo>& of(Sem6000Role role) const;
  bool operator==(const Sem6000RoleLists&) const = default;
};

// A role list shared between threads: a reader takes the list as it stands and keeps it, whatever
// is published after.
class Sem6000PlugList {
 public:
  using Snapshot = std::shared_ptr<const std::vector<BleDeviceInfo>>;

  Snapshot get() const;
  void set(std::vector<BleDeviceInfo> plugs);

 private:
  Guarded<Snapshot> list_{std::make_shared<const std::vector<BleDeviceInfo>>()};
};

// The plugs that are switched and polled: the Standard plugs and the dew-point add-on plugs. The
// passive and lost plugs are in neither.
extern Sem6000PlugList liste_sem6000_devices;
extern Sem6000PlugList liste_sem6000_tp_devices;
// A new plug set in use: the dew-point plugs, then the dehumidifier plugs published.
void steckdosenlisten_setzen(std::vector<BleDeviceInfo> tp, std::vector<BleDeviceInfo> standard);

// The two switched groups of a plug set, each plug in one place only: the first the lists give it
// in the device file's order (addresses trimmed, case ignored). A plug that the plug page or the
// device file names in both groups is a dew-point add-on plug; were it in both, the relay's
// switch-off and the end of a dew-point alarm would each undo the other's "on".
struct PlugGroups {
  std::vector<BleDeviceInfo> tp;
  std::vector<BleDeviceInfo> standard;
};
PlugGroups plug_groups_taken_once(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard);

}  // namespace damvex
