#pragma once

#include <cstdint>
#include <string>

namespace damvex {

// A whole number with "," between groups of three digits ("31,166,976").
std::string group_thousands(std::int64_t value);

}  // namespace damvex
