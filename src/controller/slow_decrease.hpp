#pragma once

namespace damvex {

// Minute of the current measuring window of the slow-decrease detection (0..61; 30 and 60 are
// its marks, 61 = window evaluated); main-thread state.
extern int luftfeuchtigkeit_minutenzaehler;

}  // namespace damvex
