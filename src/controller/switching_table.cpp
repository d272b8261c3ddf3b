#include "controller/switching_table.hpp"

namespace damvex {

MinuteTable<int> schalttabelle_inminuten{};

std::atomic<bool> relais_status{false};
std::atomic<bool> relais_status_alt{false};

std::string relais_dauer_html;
std::string messdauer_absolut_html;

}  // namespace damvex
