#pragma once

#include <utility>
#include <vector>

#include "foundation/text/event.hpp"
#include "plugs/plug_record.hpp"

// The plug search: a scan merged with the device file, every plug tested, the roles moved, new
// PINs for the role plugs that still have the factory PIN, and the device file written. It runs
// on the calling thread (the start or a web command) without the radio lock, one search at a
// time; its progress texts go to the page's progress file and name plugs by their address only.

namespace damvex {

// Stops the progress dots of a search step: cleared before and set after every dotted step.
extern Event stop_print_points;

// (dew-point add-on list, Standard list) after writing the device file. With `force_pin_reset`
// every new plug is reset to the factory PIN before its test. An error while writing the device
// file reaches the caller; the dots have ended however the search ends.
std::pair<std::vector<BleDeviceInfo>, std::vector<BleDeviceInfo>> detect_sem6000(bool force_pin_reset = false);

}  // namespace damvex
