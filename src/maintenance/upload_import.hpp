#pragma once

namespace damvex {

// Moves the uploaded backup archives (`backup_*.zip`) of `backup/upload` into the repository,
// replacing one of the same name, hands them to `usercontext`, deletes the rest of the upload
// folder once no archive is left there, and classes the repository's archives. The web server's
// user can write the upload folder, so only real folders are worked in and only regular files are
// taken, their owner changed without following a link; anything else stays with a verbose line.
// Folders that are no real folders throw `Error`; the results of the owner changes and moves are
// not examined (an archive that could not move stays, and keeps the rest from being deleted).
void add_to_repository();

}  // namespace damvex
