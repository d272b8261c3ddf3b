#pragma once

namespace damvex {

// Moves the uploaded backup archives of `backup/upload` into the repository and renames the
// repository's archives by retention class. Until backups are built it refuses.
void add_to_repository();

}  // namespace damvex
