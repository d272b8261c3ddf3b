#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.hpp"

namespace damvex {

// Files and archive members are digested in pieces of this size, so memory stays bounded whatever
// their size.
inline constexpr std::size_t backup_read_chunk_bytes = 1048576;
// The piece for something of `size` bytes: no larger than it needs (one byte more shows that it
// grew), so that thousands of small files or members do not each take a fresh MiB, and never
// below 64 KiB, so that one longer than it said is still read in few steps.
std::size_t read_chunk_for(std::uint64_t size);

// Opens a file for reading without following a link at its name and without blocking on a FIFO
// (`open_read`), and fills `st` from the descriptor, so the caller judges the type of what it
// opened. Throws `Error` ("Datei nicht lesbar: <path>: <reason>") when it cannot open or look.
UniqueFd open_file_to_read(const std::string& path, struct stat& st);

// SHA-256 of a file's content as 64 lower-case hexadecimal digits, read in pieces of
// `backup_read_chunk_bytes`. The file is opened without following a link and read only when it is
// a regular file (a FIFO would block the main loop); anything else, and a failed read, throws
// `Error` naming the path. The constant-time comparison of two digests is `digests_equal`
// (foundation/files/digests.hpp), the flush of a directory entry `sync_directory`
// (foundation/files/atomic_write.hpp).
std::string _sha256_file(const std::string& path);

}  // namespace damvex
