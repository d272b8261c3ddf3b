#pragma once

#include <string_view>

#include "plugs/plug_record.hpp"

namespace damvex {

// Queues the mail about a plug that does not answer as it should: device, location, `action` (an
// HTML text: what was attempted) and the plug's address ("(unbekannt)" without a record or an
// address). Priority "normal" is subject to the mail throttle, "high" always queued. Runs in the
// caller's thread without rendering graphs; never throws.
void ble_device_error_mail(std::string_view priority, std::string_view action, const BleDeviceInfo* plug);

}  // namespace damvex
