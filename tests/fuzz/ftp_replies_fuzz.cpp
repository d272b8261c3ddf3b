// What an FTP server sends the backup synchronisation: MLSD and NLST listings, and the SIZE,
// MDTM and PWD replies. The first byte chooses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_root.hpp"
#include "maintenance/backup_sync.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// A name that could leave the device folder or add a command must never come out.
void check_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\r\n\0", 4)) != std::string::npos) {
    fuzz_fail("an unsafe name from a listing: " + name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      for (const RemoteEntry& e : _ftp_parse_mlsd(text)) {
        check_name(e.name);
        if (e.size < -1 || e.mtime < -1) {
          fuzz_fail("a negative size or time from MLSD");
        }
        if (e.mtime >= 0 && _utc_stamp_seconds(_utc_stamp_text(e.mtime)) != e.mtime) {
          fuzz_fail("a time that does not read back: " + std::to_string(e.mtime));
        }
      }
      break;
    case 1:
      for (const std::string& name : _ftp_parse_nlst(text)) {
        check_name(name);
      }
      break;
    case 2: {
      const FtpReply reply{213, std::string(text)};
      if (_ftp_parse_size(reply) < -1 || _ftp_parse_mdtm(reply) < -1) {
        fuzz_fail("a negative size or time from a 213 reply");
      }
      break;
    }
    default: {
      const std::string folder = _ftp_parse_pwd({257, std::string(text)});
      if (folder.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        fuzz_fail("a folder from PWD that would add a command");
      }
      break;
    }
  }
  return 0;
}
