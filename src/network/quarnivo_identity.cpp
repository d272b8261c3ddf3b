#include "network/quarnivo_identity.hpp"

namespace damvex {

// Least form until the discovery subsystem is built.
bool publish_quarnivo_identity(std::optional<double>) { return true; }

}  // namespace damvex
