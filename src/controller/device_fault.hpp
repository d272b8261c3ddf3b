#pragma once

#include <string>

namespace damvex {

// Name and value lines of the device-fault row of the status page; main-thread state. Until the
// fault detection is built they keep their start values.
extern std::string geraetestoerung_name_html;
extern std::string geraetestoerung_wert_html;

}  // namespace damvex
