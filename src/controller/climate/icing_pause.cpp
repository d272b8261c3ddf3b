#include "controller/climate/icing_pause.hpp"

namespace damvex {

int enteisungs_timer = check_internet_intervall_enteisungspruefung;

void icing_pause_step() {}

}  // namespace damvex
