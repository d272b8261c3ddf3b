/*
 * Hashes a regular file without holding it whole in memory. The file is opened first and judged by
 * fstat on the open descriptor, so the type and size belong to the very file that is read. The
 * size only picks the buffer; the loop runs until read returns 0, so a file that changes length
 * meanwhile is hashed as far as the reads deliver.
 */
#include "maintenance/sha256.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/files/digests.hpp"
#include "foundation/logs/safe_files.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

UniqueFd open_file_to_read(const std::string& path, struct stat& st) {
  FileSystem::OpenResult opened = platform().fs.open_read(path);
  if (!opened.fd) {
    throw Error("Datei nicht lesbar: " + path + ": " + std::strerror(opened.err), opened.err);
  }
  if (::fstat(opened.fd.get(), &st) != 0) {
    // errno is saved first, because building the message may change it.
    const int err = errno;
    throw Error("Datei nicht lesbar: " + path + ": " + std::strerror(err), err);
  }
  return std::move(opened.fd);
}

// Sizes 0 and 65535 both give 65536, 100000 gives 100001, and 5 MiB is cut to 1048576.
std::size_t read_chunk_for(std::uint64_t size) {
  constexpr std::uint64_t least = std::uint64_t{64} << 10;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(size + 1, least, backup_read_chunk_bytes));
}

std::string _sha256_file(const std::string& path) {
  struct stat st {};
  const UniqueFd fd = open_file_to_read(path, st);
  if (!S_ISREG(st.st_mode)) {
    throw Error("Datei nicht lesbar: " + path + ": " + std::string(not_regular_file_reason));
  }
  Sha256Stream digest;
  std::vector<char> chunk(read_chunk_for(static_cast<std::uint64_t>(st.st_size)));
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      throw Error("Datei nicht lesbar: " + path + ": " + std::strerror(err), err);
    }
    if (n == 0) {
      break;
    }
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  return digest.hex();
}

}  // namespace damvex
