#pragma once

#include <string_view>

#include "plugs/plug_record.hpp"

namespace damvex {

// Queues the mail about a plug that does not answer as it should: device, location, `action` (an
// HTML text: what was attempted) and the plug's address ("(unbekannt)" without a record or an
// address). Priority "normal" is subject to the mail throttle, "high" always queued. Every failure
// of one plug is one cause: its mail goes out at most once in `ble_device_error_mail_interval_s`
// (the others are dropped with a verbose line), and with "high" only the first time in the
// process; later ones are "normal". Runs in the caller's thread without rendering graphs; never
// throws.
inline constexpr double ble_device_error_mail_interval_s = 3600.0;
void ble_device_error_mail(std::string_view priority, std::string_view action, const BleDeviceInfo* plug);
// Forgets every plug's last mail, as a new process starts without one.
void _ble_device_error_mails_clear();

}  // namespace damvex
