#pragma once

#include <string>

#include "foundation/text/guarded.hpp"

namespace damvex {

// The tank fill level as an HTML fragment for pages and mails; the tank publishes it, the status
// file, the mails and the settings' change mail read it.
extern Guarded<std::string> fuellstand_wassertank_prozent_html;

}  // namespace damvex
