#pragma once

#include <string>

namespace damvex {

// Name and state of the automatic-mode line of the status page; main-thread state. Until the
// switching rules are built they keep their start values.
extern std::string automatik_name_html;
extern std::string automatik_wert_html;

}  // namespace damvex
