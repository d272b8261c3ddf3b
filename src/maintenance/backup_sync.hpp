#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/remote_files.hpp"

namespace damvex {

// What one synchronisation of the repository with the backup server did.
struct BackupSyncResult {
  std::vector<std::string> synchronisiert;        // paths in step after the run, sorted
  std::vector<std::string> nicht_synchronisiert;  // "UPLOAD_NEEDED: ", "REMOTE_ONLY:   " or one "ERROR: " entry
};

// Mirrors the repository one way to the owner's server (`create_backupfile` passes "sync_now");
// never raises.
BackupSyncResult backup_sync_now(std::string_view action);

inline constexpr double backup_connect_timeout = 20.0;
inline constexpr double backup_data_timeout = 60.0;
inline constexpr bool backup_passive_ftp = true;
// The longest a whole run may take: it runs inside the main loop's permitted block, and a slow
// server would otherwise hold the loop for the whole upload. A run past it stops before its next
// step with an error entry; the next backup's run goes on with what is still to upload.
inline constexpr double backup_sync_max_seconds = 1200.0;
// A loop of links on the server must end the index, not the controller's stack.
inline constexpr int backup_index_max_depth = 32;

// Size and modification time (whole Unix seconds); -1 where the server does not report one.
struct BackupIndexEntry {
  std::int64_t size = -1;
  std::int64_t mtime = -1;
  bool operator==(const BackupIndexEntry&) const = default;
};
// Relative paths with "/" in byte order.
using BackupIndex = std::map<std::string, BackupIndexEntry>;

struct BackupDiff {
  std::vector<std::string> to_upload;
  std::vector<std::string> to_delete;
  std::vector<std::string> in_step;
};

BackupDiff _diff(const BackupIndex& local, const BackupIndex& remote);
std::string _posix_join(std::initializer_list<std::string_view> parts);
std::string _target_dirname();
std::string _read_wlan_mac(const std::string& interface);
std::string _norm_local_root(const std::string& path);
BackupIndex _build_local_index(const std::string& root);

// Readers of what an FTP server sends. Names that could leave the folder or add a command
// ("/", "\0", CR, LF, empty, "." and "..") are dropped.
std::vector<RemoteEntry> _ftp_parse_mlsd(std::string_view listing);
std::vector<std::string> _ftp_parse_nlst(std::string_view listing);
// "213 " and exactly 14 digits, YYYYMMDDHHMMSS in UTC; -1 otherwise.
std::int64_t _ftp_parse_mdtm(const FtpReply& reply);
// "213 " and digits; -1 otherwise.
std::int64_t _ftp_parse_size(const FtpReply& reply);
// The folder of a 257 reply ("" doubled inside the quotes); empty when there is none.
std::string _ftp_parse_pwd(const FtpReply& reply);
// 14 digits read as YYYYMMDDHHMMSS in UTC; -1 for anything else.
std::int64_t _utc_stamp_seconds(std::string_view digits);
std::string _utc_stamp_text(std::int64_t seconds);

// The back-ends; each throws `RemoteError` with the library's or the server's text.
struct SftpHandle {
  std::unique_ptr<SftpSession> sftp;
};
SftpHandle _sftp_connect();
void _sftp_mkdir_p(SftpSession& sftp, const std::string& path, int mode);
BackupIndex _sftp_index(SftpSession& sftp, const std::string& root);
void _sftp_upload(SftpSession& sftp, const std::string& local_file, const std::string& remote_folder, const std::string& name);
void _sftp_rename_replace(SftpSession& sftp, const std::string& source, const std::string& target);
void _sftp_delete(SftpSession& sftp, const std::string& remote_root, const std::string& relative_path);

struct FtpHandle {
  std::unique_ptr<FtpSession> ftp;
  bool mfmt = false;  // FEAT lists MFMT: the upload keeps the local time
};
FtpHandle _ftp_connect();
void _ftp_cwd_safe(FtpSession& ftp, const std::string& path);
void _ftp_mkdir_p(FtpSession& ftp, const std::string& path);
BackupIndex _ftp_index(FtpSession& ftp, const std::string& root);
BackupIndexEntry _ftp_size_mtime(FtpSession& ftp, const std::string& path);
void _ftp_upload(FtpHandle& ftp, const std::string& local_file, const std::string& remote_folder, const std::string& name);
void _ftp_delete(FtpSession& ftp, const std::string& remote_root, const std::string& relative_path);

}  // namespace damvex
