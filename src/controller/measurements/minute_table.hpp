#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace damvex {

inline constexpr int minutes_per_day = 1440;

// One value per minute of the local day, indexed by `lt_zeitinminuten`.
template <class T>
using MinuteTable = std::array<T, minutes_per_day>;

// Checked access for an index that comes from a file or the clock.
template <class T>
T& minute_at(MinuteTable<T>& table, long minute) {
  if (minute < 0 || minute >= minutes_per_day) {
    throw std::out_of_range("Tagesminute ausserhalb 0..1439: " + std::to_string(minute));
  }
  return table[static_cast<std::size_t>(minute)];
}

template <class T>
const T& minute_at(const MinuteTable<T>& table, long minute) {
  if (minute < 0 || minute >= minutes_per_day) {
    throw std::out_of_range("Tagesminute ausserhalb 0..1439: " + std::to_string(minute));
  }
  return table[static_cast<std::size_t>(minute)];
}

}  // namespace damvex
