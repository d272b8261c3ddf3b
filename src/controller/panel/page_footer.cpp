#include "controller/panel/page_footer.hpp"

#include "foundation/device/version.hpp"

namespace damvex {

std::string copyright_default_html() { return "damvexkern " + version + " &copy; damvex"; }

// Built on first use: the version text lives in another translation unit, so a namespace-scope
// initialiser could run before it.
Guarded<std::string>& copyright_html() {
  static Guarded<std::string> text{copyright_default_html()};
  return text;
}

void append_copyright_html(std::string_view addition) {
  copyright_html().with([&](std::string& text) { text += addition; });
}

}  // namespace damvex
