#pragma once

#include <string>

#include "foundation/settings/settings.hpp"

namespace damvex::fuzzing {

// The first setting that lies outside its catalogue range, as "NNN name: value"; empty when all
// do. For a text setting the range is "its sanitizer gives it back unchanged".
std::string setting_out_of_range(const Settings& s);

// The first setting whose value differs between the two, as "NNN name: a | b" of their
// settings-file texts.
std::string settings_differ(const Settings& a, const Settings& b);

// Saves the current settings, reads them back from the defaults and fails on any difference.
void check_settings_round_trip(std::string_view reader);

}  // namespace damvex::fuzzing
