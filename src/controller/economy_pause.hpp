#pragma once

#include <string>

namespace damvex {

// Name and value of the economy-pause line of the status page; main-thread state. Until the
// economy pause is built they keep their start values.
extern std::string plomvar_name_html;
extern std::string plomvar_wert_html;

// Remaining minutes of a running economy or icing pause (0 = none); main-thread state.
extern int plomvar_zwangspause_inminuten;

}  // namespace damvex
