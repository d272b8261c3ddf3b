#pragma once

#include <string>

namespace damvex {

// Name and value lines of the device-fault row of the status page; main-thread state. Until the
// fault detection is built they keep their start values.
extern std::string geraetestoerung_name_html;
extern std::string geraetestoerung_wert_html;

// A device fault (in practice a full tank) is active; main-thread state. It never switches the
// dehumidifier off.
extern bool geraetestoerung_status;

// The device-fault and full-tank check of the minute pass. Until the fault detection is built it
// does nothing.
void device_fault_step();

}  // namespace damvex
