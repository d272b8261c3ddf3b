#pragma once

#include <span>
#include <string_view>

namespace damvex {

// One named character reference of HTML: the name without "&" ("auml;", and for the legacy
// names also "auml" without ";") and the text it stands for, in UTF-8.
struct HtmlEntity {
  std::string_view name;
  std::string_view text;
};

// The full WHATWG list (2,231 names), sorted by name in byte order. Generated into
// html_entities.cpp by tools/unicode/generate_html_entities.py.
std::span<const HtmlEntity> html5_named_references();

}  // namespace damvex
