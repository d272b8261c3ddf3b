// Least form until the operator panel's actions are built.
#include "controller/button_actions.hpp"

namespace damvex {

void tasten_aktion_ausfuehren() {}

}  // namespace damvex
