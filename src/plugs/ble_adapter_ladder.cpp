/*
 * Tries to bring a Bluetooth adapter back by up to six stages of growing force, from a power cycle
 * to a reload of the kernel modules, with health tests in between. `ble_recover` counts itself as
 * running, checks the health unless forced, then climbs until a stage returns true, which means
 * that Bluetooth works or that the stop came. Two stop events share one wakeup, so either cuts the
 * ladder's waits short; commands that restore what a stage took down still run.
 * `end_ble_recovery_for_stop` sets one event and sleeps on that wakeup until no ladder is counted
 * or its time is up.
 */
#include "plugs/ble_adapter_ladder.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_call.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_recovery.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_startup.hpp"

namespace damvex {

namespace {

constexpr std::size_t error_output_cut = 200;
constexpr double unit_probe_timeout_s = 5.0;
constexpr double busy_radio_retry_s = 0.4;
constexpr double interface_wait_s = 2.0;
constexpr double interface_wait_step_s = 0.2;
// The ladder's waits kick the heartbeat at least this often, as `supervised_wait` does.
constexpr double ladder_wait_slice_s = 1.0;
constexpr const char* bluetooth_unit = "bluetooth.service";
constexpr const char* hciuart_unit = "hciuart.service";
// Unloaded from the vendor drivers down to the core; loaded the other way round.
constexpr const char* unload_order[] = {"btbcm", "btintel", "btrtl", "btusb", "hci_uart", "bluetooth"};
// A module and the wait that follows its `modprobe`, whether or not the load succeeded.
struct ModuleLoad {
  const char* name;
  double settle_s;
};
// Loaded once the core is in. With the core's own 0.3 s the settle times add up to 1.6 s when no
// stop cuts them short.
constexpr ModuleLoad load_after_core[] = {
    {"hci_uart", 0.3}, {"btusb", 0.2}, {"btbcm", 0.2}, {"btintel", 0.2}, {"btrtl", 0.4}};

// The default argument is evaluated at the call, so `where` names the caller's line and not this
// one.
void ladder_log(std::string_view text, std::source_location where = std::source_location::current()) {
  attach_verboselog("[Status BLE Messgeraet]: " + std::string(text), where);
}

// Once this is true, waits end, commands that restore nothing are left out and a new health check
// reports ok, so a running ladder winds up quickly.
bool ble_stop_requested() { return ble_stop_event.is_set() || ble_recovery_stop_event.is_set(); }

// Poked by either stop signal and by every ladder's end; the ladder's waits and the stop's wait
// for the ladders sleep on it.
Wakeup& ladder_wakeup() {
  // Never deleted, so the object the two events were tied to stays valid for threads that still
  // run while the process ends. The initialiser runs once, even when several threads arrive
  // together.
  static Wakeup* wakeup = [] {
    auto* w = new Wakeup();
    ble_stop_event.also_wake(*w);
    ble_recovery_stop_event.also_wake(*w);
    return w;
  }();
  return *wakeup;
}

// Ladders running now, of the policy, the connection set-up and the start-up check.
std::atomic<int> ladders_running{0};

// Counts one ladder for as long as the object lives. The count falls before the poke, so that a
// stop woken by it sees the new number. A copy would lower the count without having raised it,
// hence none is allowed.
struct LadderRunning {
  LadderRunning() { ++ladders_running; }
  ~LadderRunning() {
    --ladders_running;
    ladder_wakeup().poke();
  }
  LadderRunning(const LadderRunning&) = delete;
  LadderRunning& operator=(const LadderRunning&) = delete;
};

// Waits `seconds`, kicking the heartbeat; true when the stop came.
bool wait(double seconds) {
  Clock& clock = platform().clock;
  Wakeup& wakeup = ladder_wakeup();
  const double end = clock.monotonic() + seconds;
  for (;;) {
    // Taken before the stop is checked: a poke that falls between the check and the sleep then
    // changes the generation and is not slept through.
    const std::uint64_t seen = wakeup.generation();
    heartbeat_kick_current_thread();
    if (ble_stop_requested()) {
      return true;
    }
    const double left = end - clock.monotonic();
    if (left <= 0) {
      return false;
    }
    // A wait of 2.5 s sleeps at most 1, 1 and 0.5 s, with a kick before each sleep. Another
    // ladder's end may wake it early; the loop then works out the rest anew.
    wakeup.wait_after(seen, std::min(ladder_wait_slice_s, left));
  }
}

CommandResult run_kicked(const std::vector<std::string>& command, double timeout_s) {
  CommandResult r = run_cmd(command, {.timeout_s = timeout_s});
  heartbeat_kick_current_thread();
  return r;
}

std::string error_part(const CommandResult& r) { return utf8_prefix(r.err, error_output_cut); }

bool interface_present(const std::string& iface) {
  std::error_code ec;
  // With the error code, a file system error reads as a missing interface and does not throw.
  return std::filesystem::exists(root_path("/sys/class/bluetooth/" + iface), ec);
}

// Waits up to 2 s in 0.2 s steps for the interface; false when it is still missing or the stop came.
bool wait_for_interface(const std::string& iface) {
  for (double waited = 0.0;; waited += interface_wait_step_s) {
    if (interface_present(iface)) {
      return true;
    }
    // Ten steps of 0.2 add up to slightly less than 2.0 in a double; without the tolerance an
    // eleventh wait would follow. The interface is thus looked for at most eleven times.
    if (waited >= interface_wait_s - 1e-9 || wait(interface_wait_step_s)) {
      return false;
    }
  }
}

// One climb for one adapter, with the label for its log lines and the settings of its health test.
// A stage returns true to end the climb, on recovery or on the stop, and false to hand over to the
// next one. `device_` is borrowed: what it points to must outlive the ladder.
class Ladder {
 public:
  Ladder(std::string label, std::string iface, const BleDeviceInfo* device, double verify_timeout_s,
         int verify_attempts)
      : label_(std::move(label)),
        iface_(std::move(iface)),
        device_(device),
        verify_timeout_s_(verify_timeout_s),
        verify_attempts_(verify_attempts) {}

  std::string device_suffix() const { return ", Gerät: " + label_; }
  const std::string& label() const { return label_; }
  const std::string& iface() const { return iface_; }
  // Keyed by adapter and not by device, so devices on hci0 share the history
  // "ble_recover_stage1::hci0".
  std::string stage1_key() const { return "ble_recover_stage1::" + iface_; }

  BleHealth health() const {
    return ble_health_state(iface_, device_, verify_timeout_s_, verify_attempts_, label_);
  }

  // The test after a stage; true when Bluetooth works again.
  bool tested(std::string_view point) const {
    const BleHealth h = health();
    // A stop makes this true without an OK line, since the health then says nothing about the
    // radio. Callers ask for the stop again before they record a recovery.
    if (ble_stop_requested()) {
      return true;
    }
    const std::string name(point);
    if (h == BleHealth::ok) {
      ladder_log("OK " + name + device_suffix());
      return true;
    }
    ladder_log("NOT OK " + name + (h == BleHealth::unknown ? " (UNKNOWN/Lock belegt)" : " (FAIL)") +
               " – Recovery läuft weiter [" + label_ + "]");
    return false;
  }

  // The end of a stage whose test passed.
  bool recovered_via(std::string_view stage) const {
    // Climbs that fail leave the history standing, so that repeated stage-1 calls add up towards
    // the escalation.
    _ble_stage1_clear(stage1_key());
    ladder_log("Stage 1 Eskalationszähler reset (Recover via " + std::string(stage) + ") (iface=" + iface_ + ")" +
               device_suffix());
    return true;
  }

  bool stage1(int& max_stage) const {
    const Stage1Registration reg = _ble_stage1_register_and_should_escalate(stage1_key());
    ladder_log("Stage 1 Zähler: Aufruf #" + std::to_string(reg.count) + " in den letzten 10 Min (threshold=3, iface=" +
               iface_ + ")" + device_suffix());
    // Raises the limit but does not lower it: 1 becomes 4, while 6 stays 6. `max_stage` refers to
    // the loop limit in `ble_recover`, so the change takes effect in the same climb.
    if (reg.escalate && max_stage < 4) {
      ladder_log("Stage 1 AUTO-ESKALATION: " + std::to_string(reg.count) + "x in 10 Min -> max_stage " +
                 std::to_string(max_stage) + " -> 4 (iface=" + iface_ + ")" + device_suffix());
      max_stage = 4;
    }
    ladder_log("Stage 1 – power off/on (bluetoothctl -> fallback btmgmt)" + device_suffix());
    const bool ctl = ble_tool_installed("bluetoothctl");
    bool ctl_clean = false;
    if (ctl) {
      if (ble_stop_requested()) {
        return true;
      }
      // What the cycle took down it brings back, also once the stop came.
      const bool off = ble_recover_cmd({"bluetoothctl", "power", "off"}, 5.0);
      wait(0.6);
      // Marked as restoring, so the adapter is powered on again even if the stop came during the
      // pause; that is also why the pause's result is ignored.
      const bool on = ble_recover_cmd({"bluetoothctl", "power", "on"}, 5.0, true);
      if (wait(0.8)) {
        return true;
      }
      // False when either command failed; that opens the way to btmgmt below if the test fails
      // too.
      ctl_clean = off && on;
      if (tested("nach Stage 1 (bluetoothctl)")) {
        // After a stop the climb ends without clearing the history, because nothing was proved.
        return ble_stop_requested() || recovered_via("bluetoothctl");
      }
    }
    // A clean power cycle that did not help is no case for the same cycle by another tool.
    if (ctl_clean || !ble_tool_installed("btmgmt") || ble_stop_requested()) {
      // Several conditions lead here; the answer separates them: true ends the climb for the stop,
      // false goes on to stage 2.
      return ble_stop_requested();
    }
    ladder_log("Stage 1 – fallback btmgmt (bluetoothctl fehlte/fehlgeschlagen/kein Recover)" + device_suffix());
    const bool off = ble_recover_cmd({"btmgmt", "-i", iface_, "power", "off"}, 10.0);
    wait(0.6);
    const bool on = ble_recover_cmd({"btmgmt", "-i", iface_, "power", "on"}, 10.0, true);
    if (wait(0.8)) {
      return true;
    }
    // A failed command gives only a hint. The test below decides, as the adapter may work all the
    // same.
    if (!off || !on) {
      ladder_log("Stage 1 Hinweis: btmgmt hat Fehler/Timeout -> Stage 3/4 ist oft sinnvoller. Gerät: " + label_);
    }
    if (tested("nach Stage 1 (btmgmt fallback)")) {
      return ble_stop_requested() || recovered_via("btmgmt fallback");
    }
    return false;
  }

  bool stage2() const {
    ladder_log("Stage 2 – rfkill unblock + hci down/up" + device_suffix());
    // Both tools are optional; with neither installed this stage consists of its test alone.
    if (ble_tool_installed("rfkill")) {
      ble_recover_cmd({"rfkill", "unblock", "bluetooth"}, 5.0);
      if (wait(0.4)) {
        return true;
      }
    }
    if (ble_tool_installed("hciconfig")) {
      // Last point to leave before the adapter goes down. From here down and up belong together,
      // and the pause between them does not act on the stop.
      if (ble_stop_requested()) {
        return true;
      }
      ble_recover_cmd({"hciconfig", iface_, "down"}, 5.0);
      wait(0.6);
      ble_recover_cmd({"hciconfig", iface_, "up"}, 5.0, true);
      if (wait(0.8)) {
        return true;
      }
    }
    return end_of_stage("Stage 2");
  }

  bool stage3() const {
    ladder_log("Stage 3 – restart hciuart/btattach (falls vorhanden) + bluetooth" + device_suffix());
    for (const std::string& unit : {std::string(hciuart_unit), btattach_unit()}) {
      if (ble_stop_requested()) {
        return true;
      }
      // Skips units this system does not have, which would otherwise cost a failed restart and a
      // pause.
      if (ble_unit_loaded(unit)) {
        ble_recover_cmd({"systemctl", "restart", unit}, 15.0);
        if (wait(0.8)) {
          return true;
        }
      }
    }
    // One command takes the service down and brings it up, so it needs no restoring flag: after a
    // stop it is left out as a whole.
    ble_recover_cmd({"systemctl", "restart", bluetooth_unit}, 20.0);
    if (wait(1.0)) {
      return true;
    }
    return end_of_stage("Stage 3");
  }

  // Repeats the service restart without the attach units and then clears the unit's failed state,
  // which also resets systemd's count of recent starts. This is the highest stage the stage-1
  // escalation unlocks by itself.
  bool stage4() const {
    ladder_log("Stage 4 – restart bluetooth.service (+ reset-failed)" + device_suffix());
    ble_recover_cmd({"systemctl", "restart", bluetooth_unit}, 20.0);
    ble_recover_cmd({"systemctl", "reset-failed", bluetooth_unit}, 10.0);
    if (wait(1.0)) {
      return true;
    }
    return end_of_stage("Stage 4");
  }

  bool stage5() const {
    ladder_log("Stage 5 – kill bluetooth.service + restart" + device_suffix());
    if (ble_stop_requested()) {
      return true;
    }
    // By default this signals the unit's processes directly with SIGTERM; the pause gives them
    // time to end before the restart, which runs even after a stop.
    ble_recover_cmd({"systemctl", "kill", bluetooth_unit}, 10.0);
    wait(0.6);
    ble_recover_cmd({"systemctl", "restart", bluetooth_unit}, 20.0, true);
    if (wait(1.0)) {
      return true;
    }
    return end_of_stage("Stage 5");
  }

  bool stage6() const {
    ladder_log("Stage 6 – modprobe reload (stop bluetoothd -> unload/load modules -> attach -> start)" + device_suffix());
    if (!ble_tool_installed("modprobe")) {
      ladder_log("Stage 6 SKIP – modprobe fehlt" + device_suffix());
      // Without modprobe no module can be reloaded, so a plain service restart stands in, with its
      // own test.
      ble_recover_cmd({"systemctl", "restart", bluetooth_unit}, 20.0);
      if (wait(1.2)) {
        return true;
      }
      if (!tested("nach Stage 6 (Fallback restart)")) {
        return false;
      }
      if (ble_stop_requested()) {
        return true;
      }
      _ble_stage1_clear(stage1_key());
      ladder_log("Stage 6 – Stage-1 Eskalationszähler reset (Fallback success) (iface=" + iface_ + ")" + device_suffix());
      return true;
    }
    if (ble_stop_requested()) {
      return true;
    }
    // From here on what the reload took down comes back, also once the stop came: only the
    // unloads still to come are left out, and the waits end early.
    const bool stopped = ble_recover_cmd({"systemctl", "stop", bluetooth_unit}, 15.0);
    ble_recover_cmd({"systemctl", "reset-failed", bluetooth_unit}, 10.0, true);
    wait(0.8);
    if (!stopped) {
      ladder_log("Stage 6 Hinweis: systemctl stop bluetooth.service fehlgeschlagen. Wenn systemctl hängt, kann D-Bus "
                 "beteiligt sein (nur Diagnose-Hinweis). Gerät: " +
                 label_);
    }
    bool hard_failure = false;
    for (const char* mod : unload_order) {
      if (ble_stop_requested()) {
        break;
      }
      // `unload` stands on the left so that it runs for each module; with the operands swapped,
      // the first hard failure would skip the remaining ones.
      hard_failure = !unload(mod) || hard_failure;
    }
    wait(1.0);
    // The drivers build on the core, so they are tried only if it loaded. A driver that fails is
    // logged and does not hold up the others. For a module that was still loaded, modprobe simply
    // succeeds.
    if (load("bluetooth", 0.3)) {
      for (const ModuleLoad& m : load_after_core) {
        load(m.name, m.settle_s);
      }
    } else {
      ladder_log("Stage 6 – Core-Modul bluetooth konnte nicht geladen werden" + device_suffix());
    }
    // A missing interface is no failure yet: an adapter on a serial line may appear only after the
    // attach units below have run, so it is looked for again after them.
    if (!wait_for_interface(iface_) && !ble_stop_requested()) {
      ladder_log("Stage 6 Hinweis: Interface " + iface_ +
                 " nach modprobe noch nicht sichtbar (/sys/class/bluetooth/...). Firmware-Latenz möglich. Gerät: " +
                 label_);
    }
    for (const std::string& unit : {std::string(hciuart_unit), btattach_unit()}) {
      if (ble_unit_loaded(unit)) {
        ladder_log("Stage 6 – restart " + unit + " (UART Attach)" + device_suffix());
        ble_recover_cmd({"systemctl", "restart", unit}, 15.0, true);
        wait(0.8);
      }
    }
    if (!wait_for_interface(iface_) && !ble_stop_requested()) {
      ladder_log("Stage 6 Hinweis: Interface " + iface_ + " weiterhin nicht sichtbar nach hciuart/btattach. Gerät: " +
                 label_);
    }
    // A unit that was started too often in a short time is refused by systemd; clearing its state
    // first lets the start through.
    ble_recover_cmd({"systemctl", "reset-failed", bluetooth_unit}, 10.0, true);
    const bool started = ble_recover_cmd({"systemctl", "start", bluetooth_unit}, 20.0, true);
    // Checked only now that the modules and the service have been brought back.
    if (wait(1.2)) {
      return true;
    }
    if (!started) {
      ladder_log("Stage 6 Hinweis: systemctl start bluetooth.service fehlgeschlagen. Wenn systemctl sporadisch hängt, "
                 "kann D-Bus beteiligt sein (nur Diagnose-Hinweis). Gerät: " +
                 label_);
    }
    if (tested("nach Stage 6")) {
      if (ble_stop_requested()) {
        return true;
      }
      _ble_stage1_clear(stage1_key());
      ladder_log("Stage 6 – Stage-1 Eskalationszähler reset (iface=" + iface_ + ")" + device_suffix());
      return true;
    }
    // Reported only after a failed test, since a module that stayed loaded does not matter once
    // Bluetooth works.
    if (hard_failure) {
      ladder_log("Stage 6 Hinweis: mind. ein Modul konnte nicht entladen werden (in use/busy). Eventuell ist ein "
                 "Neustart nötig. Gerät: " +
                 label_);
    }
    return false;
  }

 private:
  std::string btattach_unit() const { return "btattach@" + iface_ + ".service"; }

  // Common end of stages 2 to 5. The history is cleared after a passed test without a stop; a stop
  // that arrives after a failed test still ends the climb.
  bool end_of_stage(std::string_view name) const {
    if (tested("nach " + std::string(name))) {
      return ble_stop_requested() || recovered_via(name);
    }
    return ble_stop_requested();
  }

  // False for a hard failure; a module that is not loaded counts as unloaded.
  bool unload(const char* mod) const {
    const std::string name(mod);
    const CommandResult r = run_kicked({"modprobe", "-r", name}, 10.0);
    if (r.rc == 0) {
      ladder_log("Stage 6 – unloaded: " + name);
      return true;
    }
    // The exit code does not tell a module that is absent from one that is held, so the error text
    // decides, compared in lower case. Absent is as good as unloaded; held or unknown errors count
    // as hard failures.
    const std::string err = to_lower_ascii(r.err);
    if (contains(err, "not found") || contains(err, "no such file or directory") ||
        contains(err, "not currently loaded")) {
      ladder_log("Stage 6 – unload skip (not loaded): " + name);
      return true;
    }
    if (contains(err, "in use") || contains(err, "busy")) {
      ladder_log("Stage 6 – unload blocked (in use): " + name + " | err=" + error_part(r));
    } else {
      ladder_log("Stage 6 – unload failed: " + name + " rc=" + std::to_string(r.rc) + " | err=" + error_part(r));
    }
    return false;
  }

  bool load(const char* mod, double settle_s) const {
    const std::string name(mod);
    const CommandResult r = run_kicked({"modprobe", name}, 10.0);
    if (r.rc == 0) {
      ladder_log("Stage 6 – loaded: " + name);
    } else {
      ladder_log("Stage 6 – load failed: " + name + " rc=" + std::to_string(r.rc) + " | err=" + error_part(r));
    }
    wait(settle_s);
    return r.rc == 0;
  }

  std::string label_;
  std::string iface_;
  const BleDeviceInfo* device_;
  double verify_timeout_s_;
  int verify_attempts_;
};

}  // namespace

bool ble_tool_installed(const std::string& program) { return platform().processes.find_in_path(program).has_value(); }

// `systemctl show` also succeeds for a unit that does not exist and prints another LoadState, so
// the text must match as well. Loaded means that the definition was read, not that the unit runs.
bool ble_unit_loaded(const std::string& unit) {
  const CommandResult r = run_kicked({"systemctl", "show", unit, "-p", "LoadState", "--no-pager"}, unit_probe_timeout_s);
  return r.rc == 0 && trim(r.out) == "LoadState=loaded";
}

// Runs a command unless the stop came; `restoring` lets it run even then. Callers set it for the
// second half of a step, such as power on after power off.
bool ble_recover_cmd(const std::vector<std::string>& command, double timeout_s, bool restoring) {
  if (ble_stop_requested() && !restoring) {
    return false;
  }
  const CommandResult r = run_kicked(command, timeout_s);
  if (r.rc != 0) {
    ladder_log("Recover-CMD failed rc=" + std::to_string(r.rc) + ": " + join(command, " ") + " | err=" + error_part(r));
  }
  // A stop during the command gives false even when it succeeded, so a restoring command run after
  // the stop also reports false.
  return r.rc == 0 && !ble_stop_requested();
}

// The interface must exist and one tool must confirm it. The tools are asked in turn, and one that
// is missing, fails or denies passes the question on; with none installed the answer is false.
bool ble_adapter_healthy(const std::string& iface) {
  if (!interface_present(iface)) {
    return false;
  }
  if (ble_tool_installed("hciconfig")) {
    const CommandResult r = run_kicked({"hciconfig", iface}, 4.0);
    if (r.rc == 0 && contains(r.out, "UP RUNNING")) {
      return true;
    }
  }
  if (ble_stop_requested()) {
    // Not a verdict on the adapter: the ladder asks for the stop itself before it acts on the
    // result.
    return false;
  }
  if (ble_tool_installed("bluetoothctl")) {
    const CommandResult r = run_kicked({"bluetoothctl", "show"}, 5.0);
    if (r.rc == 0 && contains(r.out, "Controller") &&
        (contains(r.out, "Powered: yes") || contains(r.out, "Powered: Yes"))) {
      return true;
    }
  }
  if (ble_tool_installed("btmgmt")) {
    const CommandResult r = run_kicked({"btmgmt", "-i", iface, "info"}, 5.0);
    if (r.rc == 0 && contains(to_lower_ascii(r.out), "settings")) {
      return true;
    }
  }
  return false;
}

BleHealth ble_health_state(const std::string& iface, const BleDeviceInfo* verify_device, double verify_timeout_s,
                           int verify_attempts, std::string_view dev_label) {
  if (ble_stop_requested()) {
    // Ok here means that there is nothing left to recover, so that callers end their work.
    return BleHealth::ok;
  }
  if (!ble_adapter_healthy(iface)) {
    return BleHealth::fail;
  }
  // Without a device to ask, the adapter check alone decides.
  if (verify_device == nullptr) {
    return BleHealth::ok;
  }
  const BleCallOptions options{.timeout_s = verify_timeout_s, .stop_event = &ble_stop_event, .log_skip = false};
  // Zero or a negative number still gives one attempt.
  const int attempts = std::max(1, verify_attempts);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const BleCallResult<Sem6000Status> r =
        ble_call("BLE verify status " + std::string(dev_label), [&] { return ble_device_status(verify_device); },
                 Sem6000Status{false, false, true}, options);
    heartbeat_kick_current_thread();
    switch (r.status) {
      case BleCallStatus::cancel:
        return BleHealth::ok;
      case BleCallStatus::ok:
        // The call went through but the device's status may carry an error, which counts as a
        // failure without another attempt.
        return r.result.error ? BleHealth::fail : BleHealth::ok;
      case BleCallStatus::exc:
        return BleHealth::fail;
      case BleCallStatus::skip:
        // A skipped call, when the radio is busy, is the one outcome that is tried again.
        break;
    }
    // Three attempts have two pauses of 0.4 s; none follows the last.
    if (attempt < attempts && wait(busy_radio_retry_s)) {
      return BleHealth::ok;
    }
  }
  // Reached only when each attempt was skipped, so neither health nor failure was shown.
  return BleHealth::unknown;
}

bool end_ble_recovery_for_stop() {
  // Set before the count is read, while a ladder counts itself before it looks at the stop. A
  // ladder that starts meanwhile is therefore either counted here or sees the stop and leaves.
  ble_recovery_stop_event.set();
  Clock& clock = platform().clock;
  Wakeup& wakeup = ladder_wakeup();
  const double end = clock.monotonic() + ble_recovery_stop_wait_s;
  for (;;) {
    const std::uint64_t seen = wakeup.generation();
    if (ladders_running.load() == 0) {
      return true;
    }
    const double left = end - clock.monotonic();
    if (left <= 0) {
      return false;
    }
    // Each ladder's end pokes the wakeup, so the count is read again until it is zero or the time
    // has run out.
    wakeup.wait_after(seen, left);
  }
}

// Returns true when Bluetooth works, was working already or the stop came, and false once the
// permitted stages are used up. Callers that must tell recovery from a stop have to ask for the
// stop themselves.
bool ble_recover(std::string_view label, std::optional<std::string> adapter, int max_stage,
                 std::optional<BleDeviceInfo> verify_device, double verify_timeout_s, int verify_attempts,
                 bool force_run) {
  // Counted before the stop is looked at: the stop sets its signal before it counts the ladders.
  const LadderRunning running;
  const std::string dev_label(label);
  if (ble_stop_requested()) {
    ladder_log("ble_recover SKIP (Stop aktiv), Gerät: " + dev_label);
    return true;
  }
  // An absent or empty adapter name falls back to the configured interface.
  const std::string target = adapter && !adapter->empty() ? *adapter : bluetooth_interface.get();
  // The pointer leads into the by-value parameter, which lives until this function returns and so
  // outlives the ladder.
  const Ladder ladder(dev_label, target, verify_device ? &*verify_device : nullptr, verify_timeout_s,
                      verify_attempts);
  ladder_log("ble_recover start (iface=" + target + ", max_stage=" + std::to_string(max_stage) +
             ", force=" + bool_text(force_run) + ")" + ladder.device_suffix());
  if (force_run) {
    ladder_log("Force-Run aktiv -> starte Recovery ohne Vorab-Abbruch [" + dev_label + "]");
  } else {
    const BleHealth before = ladder.health();
    if (before == BleHealth::ok) {
      ladder_log("OK vor Recover (Gerät antwortet)" + ladder.device_suffix());
      // A device that answers ends the row of failures, so earlier stage-1 calls no longer count
      // towards the escalation.
      _ble_stage1_clear(ladder.stage1_key());
      ladder_log("Stage 1 Eskalationszähler reset (bereits OK vor Recover) (iface=" + target + ")" + ladder.device_suffix());
      return true;
    }
    if (before == BleHealth::unknown) {
      ladder_log("UNKNOWN vor Recover (Funk/Lock belegt). Kein Abbruch – Stage 1 wird trotzdem ausgeführt. [" +
                 dev_label + "]");
    }
  }
  // The stage-1 history may raise the highest stage while the ladder runs.
  int highest = max_stage;
  const std::function<bool()> stages[] = {
      [&] { return ladder.stage1(highest); }, [&] { return ladder.stage2(); }, [&] { return ladder.stage3(); },
      [&] { return ladder.stage4(); },        [&] { return ladder.stage5(); }, [&] { return ladder.stage6(); },
  };
  // `highest` is read anew in each round: with a limit of 1, an escalation in stage 1 lets stages
  // 2 to 4 follow. The bound of 6 keeps the index inside the array for larger limits; a limit of 0
  // runs no stage and gives false.
  for (int number = 1; number <= 6 && number <= highest; ++number) {
    if (ble_stop_requested() || stages[number - 1]()) {
      return true;
    }
  }
  return false;
}

}  // namespace damvex
