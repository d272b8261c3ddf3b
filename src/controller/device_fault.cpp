#include "controller/device_fault.hpp"

namespace damvex {

std::string geraetestoerung_name_html;
std::string geraetestoerung_wert_html;

bool geraetestoerung_status = false;

// Least form until the fault detection is built.
void device_fault_step() {}

}  // namespace damvex
