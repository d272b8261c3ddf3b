#include "controller/switching_table.hpp"

namespace damvex {

MinuteTable<int> schalttabelle_inminuten{};

std::atomic<bool> relais_status{false};
std::atomic<bool> relais_status_alt{false};

}  // namespace damvex
