/*
 * Turns a pin level into the word "high" or "low".
 */
#include "platform/gpio.hpp"

namespace damvex {

std::string to_string(Level level) { return level == Level::high ? "high" : "low"; }

}  // namespace damvex
