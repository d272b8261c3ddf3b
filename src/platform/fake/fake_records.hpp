#pragma once

#include <cstddef>
#include <vector>

namespace damvex {

// The simulator runs the fakes for weeks, and its trace holds the history: each list of records
// keeps its recent entries only, at least `kept_records`, which is more than any test reads.
inline constexpr std::size_t kept_records = 1000;

// Call before adding a record: once the list holds an eighth more than the kept number, the oldest
// go. An addition still costs constant time on average, and the records' memory swings by an eighth
// of the kept number: the runner's calls alone (some 60,000 a day, each with its environment) swung
// the simulator's heap by 4 MB when the list was cut only at twice the kept number, more than the
// growth that a long run looks for.
template <class T>
void keep_recent(std::vector<T>& records, std::size_t kept = kept_records) {
  if (records.size() > kept + kept / 8) {
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kept));
  }
}

}  // namespace damvex
