#include "network/neighbour_discovery.hpp"

namespace damvex {

Guarded<std::string> kleinerer_nachbar_ip_hostname{"127.0.0.1"};
Guarded<std::string> self_ip_hostname{"127.0.0.1"};
Guarded<std::string> groesserer_nachbar_ip_hostname{"127.0.0.1"};

}  // namespace damvex
