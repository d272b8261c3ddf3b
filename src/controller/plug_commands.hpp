#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugs/plug_record.hpp"

namespace damvex {

// The web commands that configure and search the plugs; they hold up the wait loop for their
// whole duration, as a permitted block of the main loop.
bool action_ble_config_apply(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_ble_device_search(const std::string& request_id, const nlohmann::ordered_json& payload);

// The progress texts of both commands, before and after their plug work.
inline constexpr std::string_view plug_check_running_text = "Prüfung läuft, bitte warten";
inline constexpr std::string_view plug_check_done_text =
    "<a href=\"./damvex_ble_config.php\"><b>Prüfung abgeschlossen, &gt;&gt; <u>Ergebnis anzeigen</u> "
    "&lt;&lt;</b></a>";
// The refusal of a plug page configuration that is missing or no valid order, as the command's
// error and, with the link back to the plug page, as the progress text.
inline constexpr std::string_view plug_config_invalid_text = "Keine gültige Plug-Konfiguration gefunden";
inline constexpr std::string_view plug_config_invalid_progress_text =
    "<a href=\"./damvex_ble_config.php\"><b>Keine gültige Plug-Konfiguration gefunden, &gt;&gt; <u>Ergebnis "
    "anzeigen</u> &lt;&lt;</b></a>";

// What a "PIN reset" of the plug page came to: the reset's code, then (after a good reset) the
// change's code and the PIN the plug has after a good change.
struct PinResetOutcome {
  int reset_code;
  int change_code;
  std::string new_pin;
};
using PlugPinReset = std::function<PinResetOutcome(const BleDeviceInfo& plug)>;

// The plug page's orders over the four lists, worked in the order TP, Standard, passive,
// nocommunication over the lists as they were read: a "PIN reset" that came through moves the
// plug, with its new PIN and no action, to the end of the passive list (every entry of its address
// goes from all four lists); one whose reset failed leaves it as it was, one whose change failed
// leaves it in its role with the factory PIN. "entfernen" removes every entry of the address. An
// entry whose address this run already moved or removed is passed over, so no plug is reset
// twice. Addresses compare trimmed and without regard to case. No PIN reaches a log line.
Sem6000RoleLists apply_plug_web_actions(Sem6000RoleLists lists, const PlugPinReset& pin_reset);

// The plug back to its factory PIN and then to a new random PIN, through the plug operations.
PinResetOutcome reset_plug_to_new_pin(const BleDeviceInfo& plug);

}  // namespace damvex
