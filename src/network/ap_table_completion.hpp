#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "network/wlan_stats.hpp"

namespace damvex {

// Completion of the access-point table's placeholder lines from the tables that neighbouring
// devices serve at "/ap_arp.dns": one placeholder per run, run by the discovery thread.

// The neighbours' HTTP answers are read up to this many bytes; a longer announced length skips
// the neighbour.
inline constexpr std::size_t ap_table_max_answer_bytes = 200000;
// A neighbour's interface, name and location are cut to this many code points.
inline constexpr std::size_t ap_table_max_field_code_points = 64;

// Completes the first placeholder line that a neighbour's table describes and rewrites the
// table with that one line changed; every other line stays as it was. Never throws.
void check_ap_mac_table();

// Asks the neighbours of the own subnet, one address after the other, for their line of `mac`;
// the first matching line answers (interface, ip, name and standort; `mac` as given). Nothing
// found: the placeholder values for `mac`.
AccessPointLine check_nachbar_arp_table(std::string_view mac);

// The neighbour's line of `search_key` in a neighbour's table text, when it is one the device
// takes (see `check_nachbar_arp_table`); the refused lines are logged with `source`.
std::optional<AccessPointLine> neighbour_line_of(std::string_view table_text, std::string_view search_key,
                                                 std::string_view source);

// The MAC in lower case with everything but letters and digits removed.
std::string ap_search_key(std::string_view mac);

}  // namespace damvex
