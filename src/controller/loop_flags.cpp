/*
 * Gives the main loop's flags their start values; only programmstart begins true.
 */
#include "controller/loop_flags.hpp"

namespace damvex {

bool programmstart = true;
bool config_aenderung = false;
bool hauptschleife_unterbrechen = false;

}  // namespace damvex
