#pragma once

namespace damvex {

// The detection of slowly decreasing humidity, a step of the minute pass after the economy and
// icing pause. Until the detection is built it does nothing.
void slow_decrease_step();

}  // namespace damvex
