#pragma once

namespace damvex {

// The main loop's handling of a pending button action (`taste_aktion` 1 to 4); cycle step 3.
void tasten_aktion_ausfuehren();

}  // namespace damvex
