/*
 * Formats handles as upper-case hex, two digits at least: 10 gives "0x0A".
 */
#include "platform/ble.hpp"

#include <fmt/format.h>

namespace damvex {

std::string ble_handle_text(int handle) { return fmt::format("0x{:02X}", handle); }

}  // namespace damvex
