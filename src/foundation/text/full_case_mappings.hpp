#pragma once

#include <span>

namespace damvex {

// A case mapping that turns one code point into two or three; unused places are 0.
struct FullCaseMapping {
  char32_t code_point;
  char32_t mapped[3];
};

// Sorted by code point. Generated into full_case_mappings.cpp by
// tools/unicode/generate_case_mappings.py; every other mapping is utf8proc's one-to-one mapping.
std::span<const FullCaseMapping> full_upper_case_mappings();
std::span<const FullCaseMapping> full_lower_case_mappings();

}  // namespace damvex
