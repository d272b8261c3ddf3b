#pragma once

#include <gtest/gtest.h>

#include <source_location>

namespace damvex::testing {

// The first or last element of a result the test reads without having counted it: an empty
// result fails the test where it is read and gives a default element, instead of reading past
// the end and ending the whole binary.
template <class C>
typename C::value_type first_of(const C& c, std::source_location where = std::source_location::current()) {
  if (c.empty()) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "empty where its first element is read";
    return {};
  }
  return c.front();
}
template <class C>
typename C::value_type last_of(const C& c, std::source_location where = std::source_location::current()) {
  if (c.empty()) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "empty where its last element is read";
    return {};
  }
  return c.back();
}

}  // namespace damvex::testing
