#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"


namespace damvex {

// The one module over libzip for every archive the device writes or reads: the backup archives, the
// restore's archives and the uploads. Archives from uploads are outside input: names are read
// strictly (UTF-8 only where the entry says so, else CP 437), every member's CRC is checked at the
// end of its read, and a read stops at the caller's cap whatever the directory declares.

// A failure of libzip or of a member's file, with libzip's or our own text.
class ZipArchiveError : public Error {
 public:
  using Error::Error;
};

// A member whose content does not match its CRC, found at the end of its read, or whose compressed
// data cannot be inflated: either way its bytes are damaged.
class ZipCrcError : public ZipArchiveError {
 public:
  using ZipArchiveError::ZipArchiveError;
};
// A member whose data ends cleanly, its CRC matching, at another length than its entry declares.
class ZipLengthError : public ZipArchiveError {
 public:
  using ZipArchiveError::ZipArchiveError;
};
// An archive whose directory names one entry twice, which libzip refuses to open; the name, as
// valid UTF-8, where the directory could be walked to find it.
class ZipDuplicateNameError : public ZipArchiveError {
 public:
  ZipDuplicateNameError(const std::string& text, std::string name) : ZipArchiveError(text), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};
// An archive that is cut short, inconsistent or no zip file at all.
class ZipDamagedError : public ZipArchiveError {
 public:
  using ZipArchiveError::ZipArchiveError;
};
// A member that yields more than the reader's cap, and whose data still runs on
// `zip_overrun_lookahead_bytes` later: the read stops there.
class ZipOverCapError : public ZipArchiveError {
 public:
  using ZipArchiveError::ZipArchiveError;
};
// How far a read goes on past its cap, handing nothing more on, to tell damaged data from data
// that is only longer than declared: a flipped bit in deflated data often decodes to a little more
// than the entry declares before its CRC fails, while a bomb runs on for gigabytes.
inline constexpr std::uint64_t zip_overrun_lookahead_bytes = std::uint64_t{1} << 20;

// The earliest and latest times an entry can carry (DOS date and time, 2 s steps); a file's time
// outside them is clamped, never an error.
time_t clamp_zip_mtime(time_t mtime);

// Whether libzip refuses a member of that name (the whole path, folders included) when it is added
// as UTF-8: a control byte other than tab, line feed and carriage return. Its guess of the name's
// encoding fails there and the add with it, so a walk leaves such a file out instead of failing
// the whole archive for it.
bool zip_refuses_member_name(std::string_view name);
inline constexpr std::string_view zip_refused_name_reason = "Name mit Steuerzeichen";

// A file to put into an archive, checked by the caller on a descriptor of its own: the member is
// read when the archive is written, from a descriptor the writer opens then (`open_read`), and only
// when it is still the same regular file (device and inode), so that a file swapped for a FIFO or a
// link meanwhile fails the archive instead of blocking it or leaking what the link leads to.
struct ZipFileMember {
  std::string name;         // member name, '/' between folders, valid UTF-8
  std::string source_path;  // the file's path (no link at the name)
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;          // type and permission bits, into the upper 16 bits of the attributes
  time_t mtime = 0;
  std::uint64_t size = 0;   // as the caller saw it: at most this much is read, so a file that grows
                            // meanwhile cannot stretch the work
};

// How one member is written: deflate at `level` (0: libzip's default), or stored as it is, and,
// with a password, the zip format's traditional encryption, which is weak but what the maker's
// support opens. `on_written` is called once libzip has read the member's file to its end
// (progress).
struct ZipEntryOptions {
  int level = 0;
  bool stored = false;
  std::string password;
  std::function<void()> on_written;
};

// Writes a new archive, or changes an existing one, with deflate. Nothing is on disk under the
// path until `close`; an archive that is not closed is discarded. libzip reads the archive and
// writes the new one only through the platform's file layer: the new archive goes to a temporary
// beside the path (the path plus "." and six random hex digits, with the mode of the file it
// replaces, else 0600), which is synced and renamed over the path once whole, and removed when
// anything fails. So a full card refuses an archive as it refuses every other write.
class ZipWriter {
 public:
  // A new archive at `path`; fails when something stands there.
  static ZipWriter create(const std::string& path);
  // Adds members to the archive at `path`.
  static ZipWriter append(const std::string& path);
  // A new archive in place of the file at `path`, which the caller has created empty: libzip's
  // temporary takes that file's mode, so an archive made 0600 is never readable by others.
  static ZipWriter replace(const std::string& path);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  void add_file(const ZipFileMember& member, const ZipEntryOptions& options = {});
  // A member from memory; `mode` goes into the attributes as it is (no type bits for the manifest).
  void add_bytes(const std::string& name, std::string bytes, mode_t mode, time_t mtime);
  // The existing member `member.name` written again from its file, as `options` say.
  void replace_file(const ZipFileMember& member, const ZipEntryOptions& options = {});
  // The existing member of that name goes.
  void remove(const std::string& name);
  // Writes the archive (libzip writes a temporary beside it and renames it); throws
  // `ZipArchiveError`, naming the member whose file failed when one did.
  void close();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One entry of an archive's directory.
struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;                      // UTF-8 (strict reading)
  std::uint64_t size = 0;                // declared uncompressed size
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  std::uint8_t opsys = 0;                // host system of the attributes (3 = Unix)
  std::uint32_t external_attributes = 0;
  time_t mtime = 0;
  bool encrypted = false;
};

// Reads an archive from a descriptor it opens itself (`open_read`: no link at the name, no FIFO),
// checking its directory for consistency.
class ZipReader {
 public:
  explicit ZipReader(const std::string& path);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  const std::vector<ZipEntry>& entries() const;
  // The entry of that exact name.
  std::optional<ZipEntry> find(std::string_view name) const;
  // Streams the decompressed member through `sink` in pieces of at most `backup_read_chunk_bytes`;
  // the CRC is checked at the end. Damaged data, found by the CRC or by the inflate, is
  // `ZipCrcError`, tested before the length: only data that ends cleanly at another length than
  // declared is `ZipLengthError`. A member that yields more than `max_bytes` passes nothing on
  // from that point; when its data ends within `zip_overrun_lookahead_bytes` after, the CRC
  // decides as above, else it is `ZipOverCapError`. Returns the bytes passed on.
  std::uint64_t read(const ZipEntry& entry, const std::function<void(std::string_view)>& sink,
                     std::uint64_t max_bytes) const;
  // The whole member, for small ones (the manifest), capped as `read`.
  std::string read_text(const ZipEntry& entry, std::uint64_t max_bytes) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace damvex
