#include "controller/switching_rules.hpp"

namespace damvex {

std::string automatik_name_html;
std::string automatik_wert_html;

}  // namespace damvex
