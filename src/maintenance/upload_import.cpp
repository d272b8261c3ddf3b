#include "maintenance/upload_import.hpp"

#include <string>

#include "maintenance/backup_paths.hpp"
#include "platform/errors.hpp"

namespace damvex {

void add_to_repository() { throw Error(std::string(backup_noch_nicht_verfuegbar)); }

}  // namespace damvex
