/*
 * Takes the Bluetooth adapter from an unknown state to a running BLE loop. `bluetooth_vorbereiten`
 * picks the interface, then has the adapter unblocked, powered and set to power on by itself, and
 * starts the loop only if that ended in "OK". Each preparing step returns "OK" or a German error
 * text, and the first error ends the chain and is kept in `ble_os_status`. The functions that read
 * or change command output and the configuration text run no commands themselves; those that do
 * take the runner as a parameter, except for the interface search.
 */
#include "plugs/bluetooth_preparation.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>

#include "foundation/logs/logs.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/sem6000_connection.hpp"

namespace damvex {

Guarded<std::string> bluetooth_interface{std::string("hci0")};
Guarded<std::string> ble_os_status;
std::atomic<bool> ble_ready{false};

namespace {

constexpr const char* main_conf = "/etc/bluetooth/main.conf";

std::string_view without_leading_blanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    ++i;
  }
  return text.substr(i);
}

// The error output, or the return code when there is none.
std::string error_of(const CommandResult& r) { return r.err.empty() ? std::to_string(r.rc) : r.err; }

CommandResult run(CommandRunnerFunction runner, const std::vector<std::string>& command, double timeout_s,
                  std::optional<std::string> input = std::nullopt) {
  RunOptions options;
  options.clean_env = true;
  options.timeout_s = timeout_s;
  options.stdin_text = std::move(input);
  return runner(command, options);
}

// "0: hci0: Bluetooth" and its like: a number, a colon and a blank open every entry.
bool opens_entry(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0) {
    ++i;
  }
  return i > 0 && line.substr(i, 2) == ": ";
}

// A colon, optional blanks and the word "Bluetooth" in any case.
bool names_bluetooth(std::string_view line) {
  const std::string lower = to_lower_ascii(line);
  // Each colon is tried in turn, since in "0: hci0: Bluetooth" the first is followed by the
  // interface name and only the second by the type.
  for (std::size_t at = lower.find(':'); at != std::string::npos; at = lower.find(':', at + 1)) {
    if (without_leading_blanks(std::string_view(lower).substr(at + 1)).starts_with("bluetooth")) {
      return true;
    }
  }
  return false;
}

bool marks_block(std::string_view line) {
  const std::string lower = to_lower_ascii(line);
  for (std::string_view key : {"soft blocked:", "hard blocked:"}) {
    const std::size_t at = lower.find(key);
    if (at != std::string::npos &&
        without_leading_blanks(std::string_view(lower).substr(at + key.size())).starts_with("yes")) {
      return true;
    }
  }
  return false;
}

bool powered(const std::string& show_output) {
  // Output without a "Powered" line counts as not powered, so the caller tries to switch the
  // adapter on.
  return to_lower_ascii(_bluetoothctl_show_value(show_output, "Powered").value_or("")) == "yes";
}

bool is_section_header(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// "AutoEnable" and an equals sign after optional blanks, in any case.
bool is_autoenable_line(std::string_view line) {
  const std::string lower = to_lower_ascii(without_leading_blanks(line));
  // 10 is the length of "autoenable"; the left test makes sure the text is that long before
  // `substr` runs. A commented-out "#AutoEnable=true" does not match, nor does a longer key that
  // merely begins with the word.
  return lower.starts_with("autoenable") && without_leading_blanks(std::string_view(lower).substr(10)).starts_with("=");
}

}  // namespace

std::optional<std::string> _bluetoothctl_show_value(const std::string& output, std::string_view key) {
  // A lone carriage return ends a line too (a terminal's redraw), so no value spans two.
  std::string lines = output;
  std::replace(lines.begin(), lines.end(), '\r', '\n');
  for (const std::string& raw : split_lines(lines)) {
    const std::string line = trim(raw);
    const std::size_t colon = line.find(':');
    // The whole name is compared, case included, so "PowerState" is never taken for "Powered". The
    // first match wins, and only the first colon splits the line, so a value may contain colons
    // itself.
    if (colon != std::string::npos && trim(line.substr(0, colon)) == key) {
      return trim(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

bool _bluetoothctl_powered(const std::string& show_output) { return powered(show_output); }

std::optional<std::string> _btmgmt_interface(const std::string& info_output) {
  if (to_lower_ascii(info_output).find("index") == std::string::npos) {
    return std::nullopt;
  }
  // "hci" counts only with digits behind it; other hits are skipped and the search goes on three
  // characters later. "Index list with 1 item" followed by "hci0: Primary controller" gives
  // "hci0".
  for (std::size_t at = info_output.find("hci"); at != std::string::npos; at = info_output.find("hci", at + 3)) {
    std::size_t end = at + 3;
    while (end < info_output.size() && std::isdigit(static_cast<unsigned char>(info_output[end])) != 0) {
      ++end;
    }
    if (end > at + 3) {
      return info_output.substr(at, end - at);
    }
  }
  return std::nullopt;
}

std::string detect_bluetooth_interface() {
  std::error_code ec;
  // With the error code overloads a missing directory does not throw; the loop is skipped and the
  // search falls back to btmgmt.
  std::filesystem::directory_iterator it(root_path("/sys/class/bluetooth"), ec);
  std::string first;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Directory order is not specified, so the smallest name is kept to make the choice
    // repeatable. The comparison is by text: "hci0" comes before "hci1", but "hci10" before
    // "hci2".
    if (name.starts_with("hci") && (first.empty() || name < first)) {
      first = name;
    }
  }
  if (!first.empty()) {
    return first;
  }
  if (platform().processes.find_in_path("btmgmt")) {
    const CommandResult r = run_cmd({"btmgmt", "info"}, {.clean_env = true, .timeout_s = 2.0});
    if (r.rc == 0) {
      if (std::optional<std::string> name = _btmgmt_interface(r.out)) {
        return *name;
      }
    }
  }
  return "hci0";
}

// Only block lines inside a Bluetooth entry count, so a blocked Wi-Fi radio is ignored. The reset
// at an entry's first line must come before the name test, as that same line can open a Bluetooth
// entry. With several Bluetooth entries, one blocked is enough to set `blocked`.
RfkillBluetooth _rfkill_bluetooth_state(const std::string& listing) {
  RfkillBluetooth state;
  bool inside = false;
  for (const std::string& line : split_lines(listing)) {
    if (opens_entry(line)) {
      inside = false;
    }
    if (names_bluetooth(line)) {
      inside = true;
      state.present = true;
    } else if (inside && marks_block(line)) {
      state.blocked = true;
    }
  }
  return state;
}

std::string ensure_bluetooth_unblocked(CommandRunnerFunction runner) {
  const CommandResult list = run(runner, {"rfkill", "list"}, 5.0);
  if (list.rc != 0) {
    return "rfkill list fehlgeschlagen: " + error_of(list);
  }
  const RfkillBluetooth before = _rfkill_bluetooth_state(list.out);
  // A listing without a Bluetooth entry also goes on to the unblock.
  if (before.present && !before.blocked) {
    return "OK";
  }
  const CommandResult unblock = run(runner, {"rfkill", "unblock", "bluetooth"}, 5.0);
  if (unblock.rc != 0) {
    return "rfkill unblock bluetooth fehlgeschlagen: " + error_of(unblock);
  }
  const CommandResult again = run(runner, {"rfkill", "list"}, 5.0);
  if (again.rc != 0) {
    return "rfkill list nach unblock fehlgeschlagen: " + error_of(again);
  }
  // Listed again because a successful unblock command does not prove the radio is free: rfkill
  // lifts only the soft block, while a hard block stays until its switch is released. "OK" here
  // does not say that an adapter exists; the power step finds that out.
  if (_rfkill_bluetooth_state(again.out).blocked) {
    return "Bluetooth nach unblock weiterhin geblockt";
  }
  return "OK";
}

// Returns the new text, or nothing when the setting is already right, so that the caller neither
// writes the file nor restarts the service.
std::optional<std::string> _main_conf_with_autoenable(const std::string& text) {
  // Lines as a text editor shows them: a final line end opens no further line.
  std::vector<std::string> lines = text.empty() ? std::vector<std::string>{} : split_lines(text);
  if (!lines.empty() && lines.back().empty() && text.back() == '\n') {
    lines.pop_back();
  }
  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < lines.size() && !header; ++i) {
    if (to_lower_ascii(trim(lines[i])) == "[policy]") {
      header = i;
    }
  }
  if (!header) {
    if (!lines.empty() && !trim(lines.back()).empty()) {
      lines.emplace_back();
    }
    lines.emplace_back("[Policy]");
    lines.emplace_back("AutoEnable=true");
  } else {
    std::size_t end = *header + 1;
    // The section ends at the next header or at the end of the file, so an AutoEnable line in
    // another section is left alone.
    while (end < lines.size() && !is_section_header(trim(lines[end]))) {
      ++end;
    }
    std::optional<std::size_t> setting;
    for (std::size_t i = *header + 1; i < end && !setting; ++i) {
      if (is_autoenable_line(lines[i])) {
        setting = i;
      }
    }
    if (!setting) {
      // Placed directly below the header, which keeps it inside the section whatever follows.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header + 1), "AutoEnable=true");
    } else if (to_lower_ascii(trim(lines[*setting])) == "autoenable=true") {
      return std::nullopt;
    } else {
      lines[*setting] = "AutoEnable=true";
    }
  }
  return join(lines, "\n") + "\n";
}

bool ensure_bluez_autoenable_true(CommandRunnerFunction runner) {
  const std::string path = root_path(main_conf);
  const CommandResult read = run(runner, {"cat", path}, 5.0);
  std::string text = read.out;
  if (read.rc != 0) {
    std::error_code ec;
    // Only a file that is surely missing is treated as empty and created. If it exists, or that
    // cannot be told, writing would replace the owner's settings with the two lines made from an
    // empty text.
    if (std::filesystem::exists(path, ec) || ec) {
      attach_verboselog("[Bluetooth]: " + std::string(main_conf) + " nicht lesbar (" + error_of(read) +
                        "), AutoEnable bleibt unveraendert");
      return false;
    }
    text.clear();
  }
  const std::optional<std::string> changed = _main_conf_with_autoenable(text);
  if (!changed) {
    return false;
  }
  // True means the file was changed and written, which is what the caller needs to decide on a
  // restart.
  return run(runner, {"tee", path}, 8.0, *changed).rc == 0;
}

std::string ensure_bluetooth_powered(CommandRunnerFunction runner, bool persist) {
  // Unblocking comes first because a blocked adapter cannot be powered on.
  const std::string unblocked = ensure_bluetooth_unblocked(runner);
  if (unblocked != "OK") {
    return "unblock: " + unblocked;
  }
  const CommandResult show = run(runner, {"bluetoothctl", "show"}, 8.0);
  if (show.rc != 0) {
    return "bluetoothctl show fehlgeschlagen: " + error_of(show);
  }
  if (!powered(show.out)) {
    const CommandResult on = run(runner, {"bluetoothctl", "power", "on"}, 10.0);
    if (on.rc != 0) {
      return "bluetoothctl power on fehlgeschlagen: " + error_of(on);
    }
    // The state is read back, since a return code of 0 from "power on" does not prove that the
    // adapter is on.
    const CommandResult again = run(runner, {"bluetoothctl", "show"}, 8.0);
    if (again.rc != 0) {
      return "bluetoothctl show nach power on fehlgeschlagen: " + error_of(again);
    }
    if (!powered(again.out)) {
      return "Bluetooth weiterhin nicht powered (PowerState=" + _bluetoothctl_show_value(again.out, "PowerState").value_or("?") + ")";
    }
  }
  // A failure here is silent: the adapter is powered now, and the next start tries again.
  if (ensure_bluez_autoenable_true(runner) && persist) {
    run(runner, {"systemctl", "restart", "bluetooth"}, 20.0);
  }
  return "OK";
}

bool init_ble_loop_if_possible(const std::string& status) {
  if (status != "OK") {
    attach_verboselog("[ble init]: übersprungen, OS-Status: " + status);
    return false;
  }
  if (ble_stop_event.is_set()) {
    attach_verboselog("[ble init]: übersprungen, Stop aktiv");
    return false;
  }
  auto loop = std::make_shared<BleLoop>(ble_stop_event);
  try {
    // An empty job shows within 2 s that the loop takes work and finishes it. Only then is the
    // loop installed for others to use.
    loop->run_ble([](BleContext&) {}, 2.0, "BleLoop_start");
  } catch (...) {
    rethrow_if_process_ended();
    const RadioFailure end = current_radio_failure();
    if (end == RadioFailure::timed_out || end == RadioFailure::cancelled) {
      attach_verboselog(ble_stop_event.is_set() ? "[ble loop]: Start: STOP aktiv (Timeout)"
                                                : "[ble loop]: Start: Timeout (unerwartet)");
    } else {
      attach_verboselog("[ble loop]: Start/Ready-Check fehlgeschlagen: " + current_failure_text());
    }
    // The new loop was not installed yet, so it has to be stopped here through the local pointer.
    loop->stop(2.0);
    ble_loop_entfernen();
    return false;
  }
  ble_loop_einsetzen(loop);
  attach_verboselog("[ble loop]: gestartet und bereit");
  return true;
}

void bluetooth_vorbereiten() {
  bluetooth_interface.set(detect_bluetooth_interface());
  ble_os_status.set(ensure_bluetooth_powered(run_cmd, true));
  // Set last: the loop is installed before this becomes true, and after any failure it is false.
  ble_ready = init_ble_loop_if_possible(ble_os_status.get());
}


}  // namespace damvex
