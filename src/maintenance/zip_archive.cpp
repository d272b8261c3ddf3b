/*
 * Builds, changes and reads zip archives through libzip, turning its failures into exceptions. On
 * the writing side, adding members only queues sources with the open archive; closing it makes
 * libzip call back into the member sources for the bytes and into the archive's own source, which
 * puts them into a temporary and renames it. Sources belong to libzip once it has accepted them,
 * so they are freed through their callbacks, and whatever they point at must outlive the archive
 * handle. The reading side lists the whole directory when it is constructed, then decompresses
 * single members on demand.
 */
#include "maintenance/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "foundation/logs/safe_files.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/sha256.hpp"
#include "platform/platform.hpp"

namespace damvex {

// Dropping a handle discards its pending changes and writes nothing; only `ZipWriter::close`
// writes, and it releases the handle after success so that this deleter does not run on it.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

namespace {

// Little-endian fields of the zip format.
std::uint32_t zip_field(std::string_view bytes, std::size_t at, int width) {
  // The highest byte is taken first and shifted up: the bytes 50 4b 05 06 give 06, 0605, 06054b
  // and then 0x06054b50. The caller makes sure that `at + width` lies within `bytes`.
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    // The cast to `unsigned char` keeps a byte of 0x80 or more from being sign-extended over the
    // bits already gathered.
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

// Fills `out` with exactly `size` bytes or reports false, also when the file ends early. `pread`
// leaves the descriptor's own position alone, and the loop goes on after short reads and
// interrupts.
bool read_at(int fd, std::string& out, std::size_t size, off_t offset) {
  out.assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The first name that the archive's central directory holds twice, which libzip refuses to open
// without saying which; none when the directory cannot be walked. Reads the end record and the
// directory only, within the sizes the format allows.
std::optional<std::string> first_duplicate_name(int fd) {
  struct stat st {};
  // The end record alone takes 22 bytes, so no smaller file can hold one, and the subtractions
  // below cannot wrap.
  if (::fstat(fd, &st) != 0 || st.st_size < 22) {
    return std::nullopt;
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // The end record is followed by a comment whose length is a 16-bit field, so the record starts
  // within the last 22 + 65535 bytes. A file of 100 bytes is read whole, from offset 0.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 22 + 65535));
  std::string tail;
  if (!read_at(fd, tail, tail_size, static_cast<off_t>(file_size - tail_size))) {
    return std::nullopt;
  }
  // The search runs backwards from the last place where a whole record fits. `end` starts one
  // above it because the loop condition decrements before it looks: with a tail of 22 bytes it
  // starts at 1 and tests position 0.
  std::size_t end = tail.size() - 22 + 1;
  while (end-- > 0 && zip_field(tail, end, 4) != 0x06054b50) {
  }
  // When nothing matched, the last decrement took `end` from 0 round to the largest value, which
  // tells a miss from a record found at position 0.
  if (end == static_cast<std::size_t>(-1)) {
    return std::nullopt;
  }
  const std::uint32_t count = zip_field(tail, end + 10, 2);
  const std::uint32_t size = zip_field(tail, end + 12, 4);
  const std::uint32_t offset = zip_field(tail, end + 16, 4);
  constexpr std::uint32_t largest_directory = 64U << 20;
  // Both numbers come from the archive itself, so they are tested before anything is allocated for
  // them. The sum is made in 64 bits, since two 32-bit values could wrap and seem to fit.
  if (size > largest_directory || std::uint64_t{offset} + size > file_size) {
    return std::nullopt;
  }
  std::string directory;
  if (!read_at(fd, directory, size, static_cast<off_t>(offset))) {
    return std::nullopt;
  }
  std::set<std::string> seen;
  std::size_t at = 0;
  // 46 bytes is the fixed part of a directory entry; the walk ends at the declared count or where
  // no further fixed part fits, whichever comes first.
  for (std::uint32_t i = 0; i < count && at + 46 <= directory.size(); ++i) {
    if (zip_field(directory, at, 4) != 0x02014b50) {
      return std::nullopt;
    }
    const std::size_t name_size = zip_field(directory, at + 28, 2);
    // Name, extra field and comment follow the fixed part, each with a 16-bit length. With a name
    // of 5 bytes, an extra field of 4 and no comment, `rest` is 9 and the next entry starts 55
    // bytes on.
    const std::size_t rest = name_size + zip_field(directory, at + 30, 2) + zip_field(directory, at + 32, 2);
    if (at + 46 + rest > directory.size()) {
      return std::nullopt;
    }
    std::string name = directory.substr(at + 46, name_size);
    // Names are compared as raw bytes; only the one returned is made valid UTF-8, so two names
    // that differ only in their invalid bytes do not count as equal.
    if (!seen.insert(name).second) {
      return repair_utf8(name);
    }
    at += 46 + rest;
  }
  return std::nullopt;
}

std::string libzip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text is copied before `zip_error_fini`, because the string that libzip returns belongs to
  // the error object.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// DOS times run from 1980-01-01 to 2107-12-31 in local time; libzip breaks a time down with
// localtime and would wrap a later year into the date field.
time_t local_instant(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // -1 lets `mktime` work out whether daylight saving time applies on that date; a fixed value
  // could shift the result by an hour.
  t.tm_isdst = -1;
  return ::mktime(&t);
}

}  // namespace

// Compares the year in local time, as that is what ends up in the DOS date. An `mtime` of 0 falls
// in 1969 or 1970, depending on the time zone, and becomes the start of 1980.
time_t clamp_zip_mtime(time_t mtime) {
  struct tm t {};
  const time_t earliest = local_instant(1980, 1, 1, 0, 0, 0);
  const time_t latest = local_instant(2107, 12, 31, 23, 59, 58);
  // `localtime_r` fails when the year does not fit its field, so the time is extremely far off and
  // its sign alone tells which end to clamp to.
  if (::localtime_r(&mtime, &t) == nullptr) {
    return mtime < 0 ? earliest : latest;
  }
  if (t.tm_year + 1900 < 1980) {
    return earliest;
  }
  if (t.tm_year + 1900 > 2107) {
    return latest;
  }
  return mtime;
}

// "a\tb" passes and "a" followed by byte 0x01 is refused. Bytes from 0x80 up, which make up
// multi-byte UTF-8 characters, pass because the comparison is unsigned; a zero byte is not
// reported here either.
bool zip_refuses_member_name(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c != 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// The source of one file member: libzip reads it only while it writes the archive, so the file is
// opened then, and checked against what the walk saw.
struct FileSource {
  ZipFileMember member;
  // Points into `ZipWriter::State`, which stays at one heap address even when the `ZipWriter` is
  // moved.
  std::string* failure = nullptr;  // the writer's first failure text
  UniqueFd fd;
  std::uint64_t left = 0;
  std::function<void()> on_written;
  zip_error_t error{};

  // Keeps the first failure only, with the path that libzip's error code cannot carry;
  // `ZipWriter::close` prefers this text. The -1 returned is how a source callback reports an
  // error to libzip.
  zip_int64_t fail(int zip_code, int err, const std::string& why) {
    if (failure != nullptr && failure->empty()) {
      *failure = "Datei nicht lesbar: " + member.source_path + ": " + why;
    }
    zip_error_set(&error, zip_code, err);
    return -1;
  }

  zip_int64_t open() {
    FileSystem::OpenResult opened = platform().fs.open_read(member.source_path);
    if (!opened.fd) {
      return fail(ZIP_ER_OPEN, opened.err, std::strerror(opened.err));
    }
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0) {
      const int err = errno;
      return fail(ZIP_ER_OPEN, err, std::strerror(err));
    }
    // Tested on the opened descriptor, not on the path, so nothing can be exchanged between the
    // test and the reading.
    if (!S_ISREG(st.st_mode) || st.st_dev != member.device || st.st_ino != member.inode) {
      return fail(ZIP_ER_OPEN, 0, "waehrend der Sicherung ersetzt");
    }
    fd = std::move(opened.fd);
    // Set anew at each open, together with a fresh descriptor at position 0, so a source opened
    // again delivers the member from its start.
    left = member.size;
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    // For a file seen at 100 bytes that has since grown to 150, `left` reaches 0 after 100 bytes;
    // the next call then wants 0 and returns 0, which libzip takes as the end of the data.
    const std::uint64_t want = std::min<std::uint64_t>({len, left, backup_read_chunk_bytes});
    if (want == 0) {
      return 0;
    }
    for (;;) {
      const ssize_t n = ::read(fd.get(), data, static_cast<std::size_t>(want));
      if (n >= 0) {
        left -= static_cast<std::uint64_t>(n);
        return n;
      }
      if (errno != EINTR) {
        const int err = errno;
        return fail(ZIP_ER_READ, err, std::strerror(err));
      }
    }
  }
};

// Libzip drives a member through this single function; `userdata` is the `FileSource` made in
// `add_file` or `replace_file`, and it lives until the FREE command deletes it.
zip_int64_t file_source_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* source = static_cast<FileSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      return source->open();
    case ZIP_SOURCE_READ:
      return source->read(data, len);
    case ZIP_SOURCE_CLOSE:
      source->fd.reset();
      if (source->on_written) {
        // The callback is taken out before it is called, so a further open and close of the same
        // source does not report the member twice.
        std::exchange(source->on_written, nullptr)();
      }
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &source->error);
      if (st == nullptr) {
        return -1;
      }
      zip_stat_init(st);
      // Size and time are those the caller recorded, so this can be answered before the file has
      // been opened and agrees with the limit that `open` sets.
      st->mtime = source->member.mtime;
      st->size = source->member.size;
      st->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
      // The error object must outlive all other commands, since ERROR reads from it; it goes only
      // here, along with the source.
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Libzip asks for this bitmap to learn what the source can do. Without SEEK in it, a
      // member's file can only be read from front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The archive file as libzip's source, for reading the archive it changes and for writing the new
// one: every byte goes through the platform's file layer, which a full card refuses as on the
// device (libzip's own file source writes past it).
struct ArchiveFile {
  std::string path;
  UniqueFd in;
  UniqueFd out;
  std::string out_path;
  zip_error_t error{};

  zip_int64_t fail(int zip_code, int err) {
    zip_error_set(&error, zip_code, err);
    return -1;
  }

  zip_int64_t stat(void* data, zip_uint64_t len) {
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
    if (st == nullptr) {
      return -1;
    }
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) {
      // libzip takes exactly this for an archive still to be made.
      return fail(ZIP_ER_READ, errno);
    }
    // `lstat` does not follow links, so a link at the path ends here as well, with an error other
    // than the one that stands for a missing archive.
    if (!S_ISREG(file.st_mode)) {
      return fail(ZIP_ER_OPEN, ELOOP);
    }
    zip_stat_init(st);
    st->size = static_cast<zip_uint64_t>(file.st_size);
    st->mtime = file.st_mtime;
    st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    return sizeof(*st);
  }

  zip_int64_t open() {
    FileSystem::OpenResult opened = platform().fs.open_read(path);
    if (!opened.fd) {
      return fail(ZIP_ER_OPEN, opened.err);
    }
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(ZIP_ER_OPEN, EINVAL);
    }
    in = std::move(opened.fd);
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    for (;;) {
      // The length is capped because `read` returns a signed count, which could not express more
      // than `SSIZE_MAX`.
      const ssize_t n = ::read(in.get(), data, static_cast<std::size_t>(std::min<zip_uint64_t>(len, SSIZE_MAX)));
      if (n >= 0) {
        return n;
      }
      if (errno != EINTR) {
        return fail(ZIP_ER_READ, errno);
      }
    }
  }

  // Serves both the archive being read and the one being written; the caller picks the descriptor
  // and the error code. The kernel's file position is the only position kept, so offset and
  // `whence` can be handed through unchanged.
  zip_int64_t seek(int fd, void* data, zip_uint64_t len, int zip_code) {
    auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error);
    if (args == nullptr) {
      return -1;
    }
    if (::lseek(fd, static_cast<off_t>(args->offset), args->whence) < 0) {
      return fail(zip_code, errno);
    }
    return 0;
  }

  zip_int64_t tell(int fd, int zip_code) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? fail(zip_code, errno) : static_cast<zip_int64_t>(at);
  }

  // The new archive beside the old one, with its mode, so that an archive made for root alone is
  // never readable by others; a name taken by anything, a link included, is passed over.
  zip_int64_t begin_write() {
    struct stat old {};
    // 07777 keeps the permission bits and drops the file type. With no regular file at the path,
    // the new archive is readable and writable by its owner only.
    const mode_t mode = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : 0600;
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      // The mask leaves 24 bits, exactly six hex digits, so a random value of 0x1200a3f1 gives the
      // ending ".00a3f1".
      const std::string candidate = fmt::format("{}.{:06x}", path, random() & 0xffffffU);
      UniqueFd fd = platform().fs.open(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (!fd) {
        // Only a taken name is worth another try; any other error would meet the next candidate
        // too, so it ends the loop at once.
        if (errno == EEXIST) {
          continue;
        }
        return fail(ZIP_ER_TMPOPEN, errno);
      }
      // Recorded before the next step can fail, because `discard_output` removes the file by this
      // name.
      out_path = candidate;
      // The mode given at creation is reduced by the process's umask; setting it again gives the
      // new archive exactly the old one's mode.
      if (::fchmod(fd.get(), mode) != 0) {
        const int err = errno;
        discard_output();
        return fail(ZIP_ER_TMPOPEN, err);
      }
      out = std::move(fd);
      return 0;
    }
    return fail(ZIP_ER_TMPOPEN, EEXIST);
  }

  zip_int64_t write(const void* data, zip_uint64_t len) {
    if (const int err = platform().fs.write(out.get(), std::string_view(static_cast<const char*>(data), len)); err != 0) {
      return fail(ZIP_ER_WRITE, err);
    }
    return static_cast<zip_int64_t>(len);
  }

  // The order matters: contents are synced and the descriptor closed before the rename, so the
  // path never names an archive whose data was not yet accepted by the disk. A failure at any step
  // removes the temporary and leaves the old archive in place.
  zip_int64_t commit_write() {
    if (const int err = platform().fs.sync_file(out.get()); err != 0) {
      discard_output();
      return fail(ZIP_ER_WRITE, err);
    }
    // Closed by hand because `UniqueFd` would not pass on the result; `release` keeps it from
    // closing the same number a second time.
    const int closed = ::close(out.release());
    if (closed != 0) {
      const int err = errno;
      discard_output();
      return fail(ZIP_ER_CLOSE, err);
    }
    if (const int err = platform().fs.rename(out_path, path); err != 0) {
      discard_output();
      return fail(ZIP_ER_RENAME, err);
    }
    // The name now belongs to nobody here; clearing it keeps the `discard_output` call in the FREE
    // command from unlinking a file that might since have taken it.
    out_path.clear();
    return 0;
  }

  // Can be called repeatedly and in any state: with no temporary recorded it only resets the
  // descriptor. Rollback, failed commits and the final FREE all rely on this.
  void discard_output() {
    out.reset();
    if (!out_path.empty()) {
      ::unlink(out_path.c_str());
      out_path.clear();
    }
  }

  zip_int64_t remove() {
    // A file that is already gone counts as removed, since the wanted state is reached.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(ZIP_ER_REMOVE, errno);
    }
    return 0;
  }
};

zip_int64_t archive_file_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* file = static_cast<ArchiveFile*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_STAT:
      return file->stat(data, len);
    case ZIP_SOURCE_OPEN:
      return file->open();
    case ZIP_SOURCE_READ:
      return file->read(data, len);
    case ZIP_SOURCE_CLOSE:
      file->in.reset();
      return 0;
    case ZIP_SOURCE_SEEK:
      return file->seek(file->in.get(), data, len, ZIP_ER_SEEK);
    case ZIP_SOURCE_TELL:
      return file->tell(file->in.get(), ZIP_ER_TELL);
    case ZIP_SOURCE_BEGIN_WRITE:
      return file->begin_write();
    case ZIP_SOURCE_WRITE:
      return file->write(data, len);
    case ZIP_SOURCE_SEEK_WRITE:
      return file->seek(file->out.get(), data, len, ZIP_ER_SEEK);
    case ZIP_SOURCE_TELL_WRITE:
      return file->tell(file->out.get(), ZIP_ER_TELL);
    case ZIP_SOURCE_COMMIT_WRITE:
      return file->commit_write();
    case ZIP_SOURCE_ROLLBACK_WRITE:
      file->discard_output();
      return 0;
    case ZIP_SOURCE_REMOVE:
      return file->remove();
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&file->error, data, len);
    case ZIP_SOURCE_FREE:
      // Catches a temporary that was begun but neither committed nor rolled back, so it does not
      // outlive the source.
      file->discard_output();
      zip_error_fini(&file->error);
      delete file;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
          ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
          ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE,
          ZIP_SOURCE_SUPPORTS, -1);
    default:
      return file->fail(ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace

struct ZipWriter::State {
  std::string path;
  // Filled by the file sources through their pointer while `close` runs; empty as long as no
  // member's file has failed.
  std::string failure;
  // The bytes of memory members, alive until libzip has written them.
  std::list<std::string> buffers;
  // Declared last: discarding the archive frees the sources, which still point at the members
  // above.
  ZipHandle zip;

  [[noreturn]] void raise(const std::string& what) const {
    throw ZipArchiveError("Archiv " + path + ": " + what + ": " + zip_strerror(zip.get()));
  }

  // Applies encryption, compression, attributes and time to an entry that already has its source;
  // shared by new members and replaced ones. An empty password sets no encryption.
  void settle(zip_int64_t index, mode_t mode, time_t mtime, const ZipEntryOptions& options = {}) {
    const auto i = static_cast<zip_uint64_t>(index);
    if (!options.password.empty() &&
        zip_file_set_encryption(zip.get(), i, ZIP_EM_TRAD_PKWARE, options.password.c_str()) != 0) {
      raise("Verschluesselung nicht einstellbar");
    }
    const zip_int32_t method = options.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    // For entries marked as Unix, the upper half of the attributes holds the mode: a regular file
    // with 0644 has mode 0x81a4 and gets 0x81a40000.
    if (zip_set_file_compression(zip.get(), i, method, options.stored ? 0 : static_cast<zip_uint32_t>(options.level)) != 0 ||
        zip_file_set_external_attributes(zip.get(), i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16) != 0 ||
        zip_file_set_mtime(zip.get(), i, clamp_zip_mtime(mtime), 0) != 0) {
      raise("Eintrag nicht einstellbar");
    }
  }

  // Takes over `source` in either case: libzip owns it once the entry is added, and on failure it
  // is freed here, which for file members runs the FREE command and deletes the `FileSource`.
  void add(const std::string& name, zip_source_t* source, mode_t mode, time_t mtime,
           const ZipEntryOptions& options = {}) {
    const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      raise("Eintrag " + name + " nicht hinzufuegbar");
    }
    settle(index, mode, mtime, options);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
// Defaulted here rather than in the header because destroying the `unique_ptr` needs the complete
// `State`.
ZipWriter::~ZipWriter() = default;

namespace {

ZipHandle open_for_writing(const std::string& path, int flags) {
  // Ownership moves in three steps: this function deletes `file` itself until a source exists,
  // then freeing the source does it through the callback, and after a successful open the archive
  // handle owns both.
  auto* file = new ArchiveFile{path, UniqueFd(), UniqueFd(), "", {}};
  zip_error_init(&file->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(archive_file_callback, file, &error);
  if (source == nullptr) {
    zip_error_fini(&file->error);
    delete file;
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipArchiveError("Archiv " + path + " nicht zu oeffnen: " + text);
  }
  ZipHandle zip(zip_open_from_source(source, flags, &error));
  if (!zip) {
    zip_source_free(source);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipArchiveError("Archiv " + path + " nicht zu oeffnen: " + text);
  }
  zip_error_fini(&error);
  return zip;
}

}  // namespace

ZipWriter ZipWriter::create(const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  // `ZIP_EXCL` makes an existing file an error; libzip learns of it from the STAT command of the
  // archive's source.
  state->zip = open_for_writing(path, ZIP_CREATE | ZIP_EXCL);
  return ZipWriter(std::move(state));
}

ZipWriter ZipWriter::replace(const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  // `ZIP_TRUNCATE` ignores the old contents, but the old file stays in place until the commit
  // renames the new archive over it, which is also when its mode is taken over.
  state->zip = open_for_writing(path, ZIP_CREATE | ZIP_TRUNCATE);
  return ZipWriter(std::move(state));
}

ZipWriter ZipWriter::append(const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  // Without `ZIP_CREATE` a missing archive is an error instead of a new one.
  state->zip = open_for_writing(path, 0);
  return ZipWriter(std::move(state));
}

// Only registers the member: `member` is copied into the source and its file is not touched yet,
// so an unreadable file shows up as an exception from `close`, not from here.
void ZipWriter::add_file(const ZipFileMember& member, const ZipEntryOptions& options) {
  auto* source = new FileSource{member, &state_->failure, UniqueFd(), 0, options.on_written, {}};
  zip_error_init(&source->error);
  zip_source_t* zs = zip_source_function(state_->zip.get(), file_source_callback, source);
  if (zs == nullptr) {
    zip_error_fini(&source->error);
    delete source;
    state_->raise("Quelle nicht anlegbar");
  }
  state_->add(member.name, zs, member.mode, member.mtime, options);
}

void ZipWriter::replace_file(const ZipFileMember& member, const ZipEntryOptions& options) {
  // Looked up before the source is made, so that an unknown name leaves nothing to free.
  const zip_int64_t index = zip_name_locate(state_->zip.get(), member.name.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    state_->raise("Eintrag " + member.name + " nicht gefunden");
  }
  auto* source = new FileSource{member, &state_->failure, UniqueFd(), 0, options.on_written, {}};
  zip_error_init(&source->error);
  zip_source_t* zs = zip_source_function(state_->zip.get(), file_source_callback, source);
  if (zs == nullptr) {
    zip_error_fini(&source->error);
    delete source;
    state_->raise("Quelle nicht anlegbar");
  }
  if (zip_file_replace(state_->zip.get(), static_cast<zip_uint64_t>(index), zs, ZIP_FL_ENC_UTF_8) != 0) {
    zip_source_free(zs);
    state_->raise("Eintrag " + member.name + " nicht ersetzbar");
  }
  // The entry keeps its index when replaced, so the settings go to the same place; they are set
  // again to match the new file and options.
  state_->settle(index, member.mode, member.mtime, options);
}

void ZipWriter::remove(const std::string& name) {
  const zip_int64_t index = zip_name_locate(state_->zip.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
  // Libzip only marks the entry as deleted; the file on disk changes when the archive is closed.
  if (index < 0 || zip_delete(state_->zip.get(), static_cast<zip_uint64_t>(index)) != 0) {
    state_->raise("Eintrag " + name + " nicht entfernbar");
  }
}

void ZipWriter::add_bytes(const std::string& name, std::string bytes, mode_t mode, time_t mtime) {
  // Libzip refers to these bytes without copying or freeing them (the last argument is 0). A list
  // keeps each string at its address when more are added, which a growing vector would not.
  const std::string& kept = state_->buffers.emplace_back(std::move(bytes));
  zip_source_t* zs = zip_source_buffer(state_->zip.get(), kept.data(), kept.size(), 0);
  if (zs == nullptr) {
    state_->raise("Quelle nicht anlegbar");
  }
  state_->add(name, zs, mode, mtime);
}

void ZipWriter::close() {
  // Counted before closing, because the handle no longer exists after a successful `zip_close`.
  const bool empty = zip_get_num_entries(state_->zip.get(), 0) == 0;
  if (zip_close(state_->zip.get()) != 0) {
    // Copied into a string before the handle is reset, as libzip's text belongs to the handle.
    // After a failed `zip_close` the handle is still valid and has to be discarded.
    const std::string what = state_->failure.empty() ? std::string(zip_strerror(state_->zip.get())) : state_->failure;
    state_->zip.reset();
    throw ZipArchiveError("Archiv " + state_->path + " nicht geschrieben: " + what);
  }
  // zip_close freed the handle.
  (void)state_->zip.release();
  // libzip removes an archive without entries instead of writing one; an empty folder still
  // makes an archive: the end record alone.
  if (empty) {
    const UniqueFd fd = platform().fs.open(state_->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) {
      throw ZipArchiveError("Archiv " + state_->path + " nicht geschrieben: " + std::strerror(errno));
    }
    // The signature is followed by 18 zero bytes: no entries, a directory of size 0 at offset 0
    // and no comment.
    static constexpr char end_record[22] = {'P', 'K', 5, 6};
    if (const int err = platform().fs.write(fd.get(), std::string_view(end_record, sizeof end_record)); err != 0) {
      throw ZipArchiveError("Archiv " + state_->path + " nicht geschrieben: " + std::strerror(err));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

struct ZipReader::State {
  std::string path;
  std::vector<ZipEntry> entries;
  ZipHandle zip;
};

// Opens the archive and copies every entry's data into `entries`, so listing and `find` need no
// further libzip calls. One unreadable entry makes the whole construction fail.
ZipReader::ZipReader(const std::string& path) : state_(std::make_unique<State>()) {
  state_->path = path;
  FileSystem::OpenResult opened = platform().fs.open_read(path);
  if (!opened.fd) {
    throw ZipArchiveError("Archiv " + path + " nicht lesbar: " + std::strerror(opened.err), opened.err);
  }
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw ZipArchiveError("Archiv " + path + " nicht lesbar: " + std::string(not_regular_file_reason));
  }
  int code = 0;
  state_->zip.reset(zip_fdopen(opened.fd.get(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!state_->zip) {
    const std::string text = "Archiv " + path + " nicht lesbar: " + libzip_error_text(code);
    if (code == ZIP_ER_EXISTS) {
      // A failed `zip_fdopen` leaves the descriptor with the caller, so the directory can still be
      // walked through it. When that finds no duplicate, the error carries an empty name.
      throw ZipDuplicateNameError(text, first_duplicate_name(opened.fd.get()).value_or(""));
    }
    // These codes speak of the archive's contents and become `ZipDamagedError`; the remaining ones
    // stay a plain `ZipArchiveError`.
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS || code == ZIP_ER_EOF || code == ZIP_ER_READ ||
        code == ZIP_ER_SEEK || code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_MULTIDISK) {
      throw ZipDamagedError(text);
    }
    throw ZipArchiveError(text);
  }
  // The archive owns the descriptor now.
  (void)opened.fd.release();
  const zip_int64_t count = zip_get_num_entries(state_->zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t zs;
    zip_stat_init(&zs);
    const char* name = zip_get_name(state_->zip.get(), index, ZIP_FL_ENC_STRICT);
    if (name == nullptr || zip_stat_index(state_->zip.get(), index, ZIP_FL_ENC_STRICT, &zs) != 0) {
      throw ZipArchiveError("Archiv " + path + ": Eintrag " + std::to_string(i) + " nicht lesbar: " +
                            zip_strerror(state_->zip.get()));
    }
    ZipEntry e;
    e.index = index;
    e.name = name;
    // A name that the repair would change was not valid UTF-8; it is refused rather than altered,
    // so entries keep the exact names that `find` compares.
    if (repair_utf8(e.name) != e.name) {
      throw ZipArchiveError("Archiv " + path + ": Eintrag " + std::to_string(i) + " hat einen Namen, der kein UTF-8 ist");
    }
    // Libzip flags which fields it could fill; one without its flag is given as 0 instead of an
    // undefined value.
    e.size = (zs.valid & ZIP_STAT_SIZE) != 0 ? zs.size : 0;
    e.compressed_size = (zs.valid & ZIP_STAT_COMP_SIZE) != 0 ? zs.comp_size : 0;
    e.crc = (zs.valid & ZIP_STAT_CRC) != 0 ? zs.crc : 0;
    e.mtime = (zs.valid & ZIP_STAT_MTIME) != 0 ? zs.mtime : 0;
    e.encrypted = (zs.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && zs.encryption_method != ZIP_EM_NONE;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(state_->zip.get(), index, 0, &opsys, &attributes) != 0) {
      throw ZipArchiveError("Archiv " + path + ": Eintrag " + std::to_string(i) + " nicht lesbar: " +
                            zip_strerror(state_->zip.get()));
    }
    e.opsys = opsys;
    e.external_attributes = attributes;
    state_->entries.push_back(std::move(e));
  }
}

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

const std::vector<ZipEntry>& ZipReader::entries() const { return state_->entries; }

std::optional<ZipEntry> ZipReader::find(std::string_view name) const {
  for (const ZipEntry& e : state_->entries) {
    if (e.name == name) {
      return e;
    }
  }
  return std::nullopt;
}

// `sink` receives data before the CRC is known, so a caller must treat what it got as provisional
// until this returns; an exception may come after many pieces.
std::uint64_t ZipReader::read(const ZipEntry& entry, const std::function<void(std::string_view)>& sink,
                              std::uint64_t max_bytes) const {
  const std::string where = "Archiv " + state_->path + ": Eintrag " + entry.name;
  ZipFileHandle file(zip_fopen_index(state_->zip.get(), entry.index, 0));
  if (!file) {
    throw ZipArchiveError(where + " nicht lesbar: " + zip_strerror(state_->zip.get()));
  }
  const std::string over_cap = where + " groesser als " + std::to_string(max_bytes) + " Bytes";
  std::vector<char> chunk(read_chunk_for(entry.size));
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
    if (n < 0) {
      const zip_error_t* error = zip_file_get_error(file.get());
      // Without an error object the code matches none of the special cases below and ends in the
      // general exception.
      const int code = error != nullptr ? zip_error_code_zip(error) : ZIP_ER_INTERNAL;
      // libzip tests the CRC before the length at the data's end, and fails at once on data that
      // cannot be inflated.
      if (code == ZIP_ER_CRC || code == ZIP_ER_ZLIB || code == ZIP_ER_COMPRESSED_DATA) {
        throw ZipCrcError(where + ": " + zip_file_strerror(file.get()));
      }
      // Tested before the length error, because a member beyond the cap usually also disagrees
      // with its declared size, and the caller should learn of the cap.
      if (total > max_bytes) {
        throw ZipOverCapError(over_cap);
      }
      if (code == ZIP_ER_INCONS) {
        throw ZipLengthError(where + ": Laenge weicht vom Verzeichnis ab");
      }
      throw ZipArchiveError(where + " nicht lesbar: " + zip_file_strerror(file.get()));
    }
    if (n == 0) {
      break;
    }
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) {
      // With a cap of 1000 bytes, reading goes on silently up to a total of 1049576 and stops with
      // the first piece that exceeds it. The piece that crosses the cap is dropped whole, not cut
      // at the limit.
      if (total - max_bytes > zip_overrun_lookahead_bytes) {
        throw ZipOverCapError(over_cap);
      }
      continue;
    }
    sink(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  // Reached when the data ended cleanly within the lookahead: the bytes are intact but too many,
  // so it is still the cap that failed.
  if (total > max_bytes) {
    throw ZipOverCapError(over_cap);
  }
  return total;
}

std::string ZipReader::read_text(const ZipEntry& entry, std::uint64_t max_bytes) const {
  std::string out;
  // Text gathered before a failure is lost with the exception, so a caller gets either the whole
  // member or nothing.
  read(entry, [&](std::string_view piece) { out.append(piece); }, max_bytes);
  return out;
}

}  // namespace damvex
