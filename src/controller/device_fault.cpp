#include "controller/device_fault.hpp"

namespace damvex {

std::string geraetestoerung_name_html;
std::string geraetestoerung_wert_html;

}  // namespace damvex
