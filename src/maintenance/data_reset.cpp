// Least form until the data and factory resets are built: nothing is deleted or reset.
#include "maintenance/data_reset.hpp"

namespace damvex {

void reset_data() {}

void reset_to_factory_default() { reset_data(); }

}  // namespace damvex
