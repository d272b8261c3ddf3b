#pragma once

#include <cstddef>
#include <vector>

namespace damvex {

// The simulator runs the fakes for weeks, and its trace holds the history: each list of records
// keeps its recent entries only, at least `kept_records`, which is more than any test reads.
inline constexpr std::size_t kept_records = 1000;

// Call before adding a record: once the list holds twice the kept number, the oldest go, so that
// an addition costs constant time on average.
template <class T>
void keep_recent(std::vector<T>& records, std::size_t kept = kept_records) {
  if (records.size() >= 2 * kept) {
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kept));
  }
}

}  // namespace damvex
