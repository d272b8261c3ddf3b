/*
 * Holds the shared fill-level text, which reads "n/v" until another value is published.
 */
#include "foundation/device/tank_fill_text.hpp"

namespace damvex {

Guarded<std::string> fuellstand_wassertank_prozent_html{std::string("n/v")};

}  // namespace damvex
