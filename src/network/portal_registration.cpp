#include "network/portal_registration.hpp"

namespace damvex {

PortalRegistrationResult register_device(const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&, const std::string&, double) {
  return {false, std::nullopt, "network_error: kein HTTP-Client"};
}

}  // namespace damvex
