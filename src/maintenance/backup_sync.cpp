/*
 * Brings this device's folder on the backup server in step with the local archive repository, over
 * SFTP or FTP. backup_sync_now indexes the repository, starts the run for the protocol and turns
 * exceptions into an ERROR entry of the result. Both runs connect, make sure of the device folder,
 * index it and let _diff choose what to upload and, where the settings allow it, delete. They then
 * index the server a second time, so the result tells what is found there, not what was sent.
 * Uploads go to a .part name and are renamed once complete.
 */
#include "maintenance/backup_sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include <date/date.h>

#include "foundation/device/environment_probes.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/backup_paths.hpp"
#include "network/network_status.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// A name is used as one path segment and within FTP command lines, where a slash would leave the
// folder and a line end would end the command. The explicit length 4 is needed for the NUL to
// belong to the set.
bool safe_remote_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\r\n\0", 4)) == std::string_view::npos;
}

// When the run must end; every step of a run checks it first.
class SyncDeadline {
 public:
  // Uses the monotonic clock, so setting the system time during a run neither shortens nor
  // lengthens it.
  SyncDeadline() : end_(platform().clock.monotonic() + backup_sync_max_seconds) {}
  // Runs between the steps, so it does not cut off a transfer already under way. Files uploaded
  // before the limit stay, and the next run's comparison finds them there.
  void check() const {
    if (platform().clock.monotonic() > end_) {
      throw RemoteError("Synchronisation nach " + std::to_string(static_cast<int>(backup_sync_max_seconds / 60)) +
                        " Minuten abgebrochen; die naechste Sicherung setzt sie fort");
    }
  }

 private:
  double end_;
};

[[noreturn]] void depth_exceeded(const std::string& path) {
  throw RemoteError("Verzeichnistiefe ueberschritten: " + path);
}

// The lines of a listing without their line ends (CR LF, or LF alone).
std::vector<std::string> listing_lines(std::string_view listing) {
  std::vector<std::string> lines = split_lines(listing);
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
  }
  return lines;
}

// A reply without text would make an empty error message, so its code stands in.
std::string ftp_reply_text(const FtpReply& r) {
  std::string t = trim(r.text);
  return t.empty() ? std::to_string(r.code) : t;
}

std::string ftp_pwd(FtpSession& ftp) { return _ftp_parse_pwd(ftp.command("PWD")); }

// "a/b.zip" gives "a"; "b.zip" gives an empty text, which the runs take as the device folder
// itself.
std::string parent_part(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// "/a//./b/" gives "a" and "b". At the last segment end is the path's length, so at passes it and
// the loop stops.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string seg = path.substr(at, end - at);
    if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    at = end + 1;
  }
  return out;
}

// Turns the comparison made after the transfers into sorted lists. Files found only on the server
// are reported just when deletion is on; otherwise they are meant to stay and are no difference
// worth telling.
BackupSyncResult result_of(const BackupDiff& d, bool delete_allowed) {
  BackupSyncResult r;
  r.synchronisiert = d.in_step;
  std::sort(r.synchronisiert.begin(), r.synchronisiert.end());
  std::vector<std::string> up = d.to_upload;
  std::sort(up.begin(), up.end());
  for (const std::string& p : up) {
    r.nicht_synchronisiert.push_back("UPLOAD_NEEDED: " + p);
  }
  if (delete_allowed) {
    std::vector<std::string> only = d.to_delete;
    std::sort(only.begin(), only.end());
    for (const std::string& p : only) {
      r.nicht_synchronisiert.push_back("REMOTE_ONLY:   " + p);
    }
  }
  return r;
}

// Both _sftp_connect and _ftp_connect log in with this.
RemoteLogin login_from_settings() {
  const auto s = settings();
  RemoteLogin login;
  login.host = s->backup_host;
  login.port = s->backup_protocol_port;
  login.user = s->backup_username;
  login.password = s->backup_password;
  login.connect_timeout_s = backup_connect_timeout;
  login.data_timeout_s = backup_data_timeout;
  login.known_hosts = root_path("/root/.ssh/known_hosts");
  login.global_known_hosts = root_path("/etc/ssh/ssh_known_hosts");
  login.log = [](std::string_view level, std::string_view message) { sftp_client_log(level, message); };
  return login;
}

// The kernel's file comes first and gethostname serves as fallback. The buffer is zeroed and its
// last byte withheld, so a cut-off name is still terminated.
std::string host_name() {
  std::string name = trim(read_file_text(root_path("/proc/sys/kernel/hostname")).value_or(""));
  if (name.empty()) {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) {
      name = buf;
    }
  }
  return name;
}

// path is the folder on the server, prefix the same place relative to the start and ending in "/",
// so the keys match those of _build_local_index. A folder that yields no listing adds nothing, and
// its files then count as missing on the server.
void sftp_walk(SftpSession& sftp, const std::string& path, const std::string& prefix, int depth, BackupIndex& out) {
  if (depth > backup_index_max_depth) {
    depth_exceeded(path);
  }
  const auto entries = sftp.readdir(path);
  if (!entries) {
    return;
  }
  for (const RemoteEntry& e : *entries) {
    if (!safe_remote_name(e.name)) {
      continue;
    }
    if (e.kind == RemoteEntry::Kind::directory) {
      sftp_walk(sftp, _posix_join({path, e.name}), prefix + e.name + "/", depth + 1, out);
    } else if (e.kind == RemoteEntry::Kind::file) {
      out[prefix + e.name] = {e.size, e.mtime};
    }
  }
}

// Works like sftp_walk; unfit names are already dropped by _ftp_parse_mlsd.
void mlsd_walk(FtpSession& ftp, const std::string& path, const std::string& prefix, int depth, BackupIndex& out) {
  if (depth > backup_index_max_depth) {
    depth_exceeded(path);
  }
  std::string data;
  if (!ftp.list("MLSD " + path, data).positive()) {
    return;
  }
  for (const RemoteEntry& e : _ftp_parse_mlsd(data)) {
    if (e.kind == RemoteEntry::Kind::directory) {
      mlsd_walk(ftp, _posix_join({path, e.name}), prefix + e.name + "/", depth + 1, out);
    } else if (e.kind == RemoteEntry::Kind::file) {
      out[prefix + e.name] = {e.size, e.mtime};
    }
  }
}

// NLST gives bare names without a type, so a name counts as a folder when CWD into it succeeds.
// Each file then costs one SIZE and one MDTM command.
void nlst_walk(FtpSession& ftp, const std::string& path, const std::string& prefix, int depth, std::set<std::string>& seen,
               BackupIndex& out) {
  if (depth > backup_index_max_depth) {
    depth_exceeded(path);
  }
  if (!ftp.command("CWD " + path).positive()) {
    return;
  }
  const std::string here = ftp_pwd(ftp);
  // The server naming a folder it has named before means the walk goes in a circle, for instance
  // through a link; this ends the run just as too great a depth does.
  if (!here.empty() && !seen.insert(here).second) {
    depth_exceeded(here);
  }
  const std::string folder = here.empty() ? path : here;
  std::string data;
  const std::vector<std::string> names = ftp.list("NLST", data).positive() ? _ftp_parse_nlst(data) : std::vector<std::string>{};
  for (const std::string& name : names) {
    // The test itself moves the session. It is led back before the descent and after it, because
    // the remaining names are resolved against this folder.
    if (ftp.command("CWD " + name).positive()) {
      ftp.command("CWD " + folder);
      nlst_walk(ftp, _posix_join({folder, name}), prefix + name + "/", depth + 1, seen, out);
      ftp.command("CWD " + folder);
    } else {
      out[prefix + name] = _ftp_size_mtime(ftp, name);
    }
  }
}

// A result of -1 tells the uploads to leave the server's time alone.
std::int64_t local_mtime(const std::string& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : -1;
}

BackupSyncResult run_sftp(const std::string& local_root, const BackupIndex& local, const std::string& device_folder,
                          const std::string& root_folder, bool delete_allowed) {
  const SyncDeadline deadline;
  SftpHandle h = _sftp_connect();
  SftpSession& sftp = *h.sftp;
  // Comes before the device folder, whose path begins with this one: the call below would
  // otherwise create a missing root folder with 0750 instead of 0755.
  _sftp_mkdir_p(sftp, root_folder, 0755);
  _sftp_mkdir_p(sftp, device_folder, 0750);
  // The index is taken once; the uploads and deletions below work from this comparison and do not
  // look at the server again in between.
  const BackupDiff d = _diff(local, _sftp_index(sftp, device_folder));
  for (const std::string& rel : d.to_upload) {
    deadline.check();
    const std::string dir = parent_part(rel);
    const std::string folder = dir.empty() ? device_folder : _posix_join({device_folder, dir});
    _sftp_mkdir_p(sftp, folder, 0750);
    _sftp_upload(sftp, _posix_join({local_root, rel}), folder, base_name(rel));
  }
  if (delete_allowed) {
    for (const std::string& rel : d.to_delete) {
      deadline.check();
      _sftp_delete(sftp, device_folder, rel);
    }
  }
  deadline.check();
  // The local index is still the one from the start, so an archive added during the run does not
  // show up in this result.
  return result_of(_diff(local, _sftp_index(sftp, device_folder)), delete_allowed);
}

BackupSyncResult run_ftp(const std::string& local_root, const BackupIndex& local, const std::string& device_folder,
                         const std::string& root_folder, bool delete_allowed) {
  const SyncDeadline deadline;
  FtpHandle h = _ftp_connect();
  FtpSession& ftp = *h.ftp;
  // Ends the session politely and closes it directly when QUIT is refused or fails. A RemoteError
  // is swallowed here, since it would replace the result or the error being passed on.
  auto finish = [&] {
    try {
      if (ftp.command("QUIT").positive()) {
        return;
      }
    } catch (const RemoteError&) {
    }
    ftp.close();
  };
  try {
    // Fails the run when the root folder cannot be entered, before anything is created. Over FTP
    // the root folder must therefore exist, while run_sftp makes it.
    _ftp_cwd_safe(ftp, root_folder);
    _ftp_mkdir_p(ftp, device_folder);
    const BackupDiff d = _diff(local, _ftp_index(ftp, device_folder));
    for (const std::string& rel : d.to_upload) {
      deadline.check();
      const std::string dir = parent_part(rel);
      _ftp_upload(h, _posix_join({local_root, rel}), dir.empty() ? device_folder : _posix_join({device_folder, dir}),
                  base_name(rel));
    }
    if (delete_allowed) {
      for (const std::string& rel : d.to_delete) {
        deadline.check();
        _ftp_delete(ftp, device_folder, rel);
      }
    }
    deadline.check();
    BackupSyncResult r = result_of(_diff(local, _ftp_index(ftp, device_folder)), delete_allowed);
    finish();
    return r;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace

// A file is uploaded when it is missing on the server, differs in size or is newer here. With
// equal sizes, local time 100 against 90 uploads, against 110 does not. A remote time of -1 is
// unknown and leaves the decision to the size; a remote size of -1 equals no local size and leads
// to an upload.
BackupDiff _diff(const BackupIndex& local, const BackupIndex& remote) {
  BackupDiff d;
  for (const auto& [path, l] : local) {
    const auto r = remote.find(path);
    if (r == remote.end() || r->second.size != l.size || (r->second.mtime != -1 && l.mtime > r->second.mtime)) {
      d.to_upload.push_back(path);
    } else {
      d.in_step.push_back(path);
    }
  }
  // Filled whether or not deletion is allowed; the callers decide what to do with it.
  for (const auto& [path, r] : remote) {
    if (!local.contains(path)) {
      d.to_delete.push_back(path);
    }
  }
  return d;
}

// A part beginning with "/" discards everything before it, and empty parts are skipped: "/x/" and
// "b" give "/x/b", "a" and "/b" give "/b".
std::string _posix_join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) {
      continue;
    }
    if (joined.empty() || p.front() == '/') {
      joined.assign(p);
    } else {
      if (joined.back() != '/') {
        joined += '/';
      }
      joined += p;
    }
  }
  // A run of slashes becomes one, except right after ':' ("ftp://").
  std::string out;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '/' && !out.empty() && out.back() == '/') {
      std::size_t start = i - 1;
      while (start > 0 && joined[start - 1] == '/') {
        --start;
      }
      if (start > 0 && joined[start - 1] == ':') {
        out += '/';
      }
      continue;
    }
    out += joined[i];
  }
  return out;
}

// Reduces the interface's address to 12 upper-case hex digits: "0a:1b:2c:3d:4e:5f" becomes
// "0A1B2C3D4E5F". A missing interface, another length or an address of zeros leads to mac_hex
// instead.
std::string _read_wlan_mac(const std::string& interface) {
  if (safe_remote_name(interface)) {
    const std::optional<std::string> text = read_file_text(root_path("/sys/class/net/" + interface + "/address"));
    if (text) {
      std::string hex;
      for (char c : *text) {
        if (c != ':' && !std::isspace(static_cast<unsigned char>(c))) {
          hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
      }
      if (hex.size() == 12 && hex.find_first_not_of("0123456789ABCDEF") == std::string::npos &&
          hex != std::string(12, '0')) {
        return hex;
      }
    }
  }
  std::string node = mac_hex.get();
  std::transform(node.begin(), node.end(), node.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return node;
}

// The folder name depends on the host name and the address, so a change of either starts a new
// folder on the server and uploads every archive to it.
std::string _target_dirname() { return host_name() + "_" + _read_wlan_mac(wlan_interface.get()); }

// Throws for a missing folder instead of letting it pass as an empty one: an empty index would
// make every file on the server a candidate for deletion.
std::string _norm_local_root(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::is_directory(abs, ec)) {
    throw RemoteError("Lokales Verzeichnis nicht gefunden: " + path);
  }
  return abs.lexically_normal().string();
}

BackupIndex _build_local_index(const std::string& root) {
  BackupIndex index;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;  // vanished, a link or not a file
    }
    // The key is the path below root with "/" between folders, the form in which the server walks
    // build theirs, so _diff can match the two.
    index[it->path().lexically_relative(root).generic_string()] = {static_cast<std::int64_t>(st.st_size),
                                                                   static_cast<std::int64_t>(st.st_mtim.tv_sec)};
  }
  return index;
}

// Turns YYYYMMDDHHMMSS into seconds since 1970, -1 standing for unknown: "19700102000001" gives
// 86401. A stamp with fractions of a second is longer than 14 characters and counts as unknown.
// Second 60 is allowed for leap seconds and runs on into the next minute.
std::int64_t _utc_stamp_seconds(std::string_view s) {
  if (s.size() != 14 || !all_digits(s)) {
    return -1;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), m = num(4, 2), d = num(6, 2), hh = num(8, 2), mm = num(10, 2), ss = num(12, 2);
  if (m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) {
    return -1;
  }
  // A day past the month's end counts on into the next month, as the calendar's conversion does.
  const date::sys_days day{date::year{y} / static_cast<unsigned>(m) / static_cast<unsigned>(d)};
  // The 64-bit factor matters from 2038 on: 24856 days times 86400 no longer fits into 32 bits.
  const std::int64_t t = day.time_since_epoch().count() * std::int64_t{86400} + hh * 3600 + mm * 60 + ss;
  // Times before 1970 are given up as unknown, so that none of them can be mistaken for a
  // meaningful negative value.
  return t < 0 ? -1 : t;
}

// The reverse of _utc_stamp_seconds, in whole seconds: 86401 gives "19700102000001".
std::string _utc_stamp_text(std::int64_t t) {
  return date::format("%Y%m%d%H%M%S", date::sys_seconds{std::chrono::seconds{t}});
}

// Reads lines such as "type=file;size=10;modify=20240501020000; a b.zip". The first space ends the
// facts, so spaces within the name survive.
std::vector<RemoteEntry> _ftp_parse_mlsd(std::string_view listing) {
  std::vector<RemoteEntry> out;
  const std::vector<std::string> lines = listing_lines(listing);
  for (const std::string_view line : lines) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      continue;
    }
    RemoteEntry e;
    e.name = std::string(line.substr(space + 1));
    if (!safe_remote_name(e.name)) {
      continue;
    }
    std::string_view facts = line.substr(0, space);
    // A line without a type fact is dropped, since nothing tells whether it is a file or a folder.
    bool typed = false;
    while (!facts.empty()) {
      const std::size_t semi = std::min(facts.find(';'), facts.size());
      const std::string_view fact = facts.substr(0, semi);
      // The limit covers a last fact without a semicolon, where semi + 1 would reach past the end.
      facts.remove_prefix(std::min(semi + 1, facts.size()));
      const std::size_t eq = fact.find('=');
      if (eq == std::string_view::npos) {
        continue;
      }
      const std::string key = to_lower_ascii(fact.substr(0, eq));
      const std::string_view value = fact.substr(eq + 1);
      if (key == "type") {
        const std::string type = to_lower_ascii(value);
        // Types such as cdir and pdir, the listed folder and its parent, become other, so the walk
        // does not enter them again.
        e.kind = type == "file" ? RemoteEntry::Kind::file : type == "dir" ? RemoteEntry::Kind::directory : RemoteEntry::Kind::other;
        typed = true;
      } else if (key == "size" && all_digits(value) && value.size() <= 18) {
        // At most 18 digits come this far, which a 64-bit number holds, so stoll cannot overflow.
        e.size = std::stoll(std::string(value));
      } else if (key == "modify") {
        e.mtime = _utc_stamp_seconds(value);
      }
    }
    if (typed) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<std::string> _ftp_parse_nlst(std::string_view listing) {
  std::vector<std::string> out;
  const std::vector<std::string> lines = listing_lines(listing);
  for (std::string_view line : lines) {
    // Some servers answer with the path they were asked for in front of the name.
    const std::size_t slash = line.rfind('/');
    // "/backup/a.zip" becomes "a.zip". A line ending in a slash becomes empty and is dropped
    // below, as are "." and "..", which would lead the walk in circles.
    if (slash != std::string_view::npos) {
      line.remove_prefix(slash + 1);
    }
    if (safe_remote_name(line)) {
      out.emplace_back(line);
    }
  }
  return out;
}

// Takes the stamp after "213 ", as in "213 20240501020000". Any other reply, a refusal included,
// gives -1, and _diff then goes by the size alone.
std::int64_t _ftp_parse_mdtm(const FtpReply& reply) {
  const std::string text = trim(reply.text);
  if (reply.code != 213 || !text.starts_with("213 ")) {
    return -1;
  }
  return _utc_stamp_seconds(std::string_view(text).substr(4));
}

// Gives -1 for a refusal or anything but plain digits after "213 ".
std::int64_t _ftp_parse_size(const FtpReply& reply) {
  const std::string text = trim(reply.text);
  if (reply.code != 213 || !text.starts_with("213 ")) {
    return -1;
  }
  const std::string_view digits = std::string_view(text).substr(4);
  return all_digits(digits) && digits.size() <= 18 ? std::stoll(std::string(digits)) : -1;
}

// Takes the path between the quotes, where a doubled quote stands for one: "/a""b" in the reply
// gives /a"b. An empty result means unknown, and the callers then do without a return to that
// folder.
std::string _ftp_parse_pwd(const FtpReply& reply) {
  if (reply.code != 257) {
    return {};
  }
  const std::size_t open = reply.text.find('"');
  if (open == std::string::npos) {
    return {};
  }
  std::string out;
  for (std::size_t i = open + 1; i < reply.text.size(); ++i) {
    if (reply.text[i] == '"') {
      if (i + 1 < reply.text.size() && reply.text[i + 1] == '"') {
        out += '"';
        ++i;
        continue;
      }
      // The path goes back to the server within CWD commands, so one with a line end or NUL in it
      // is given up.
      return out.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos ? out : std::string();
    }
    out += reply.text[i];
  }
  return {};
}

SftpHandle _sftp_connect() { return {platform().sftp.connect(login_from_settings())}; }

// For "/a/b" it looks at "/a", then "/a/b", and makes what is missing. The mode applies to new
// folders; existing ones keep theirs.
void _sftp_mkdir_p(SftpSession& sftp, const std::string& path, int mode) {
  std::string prefix;
  for (const std::string& seg : segments(path)) {
    prefix += "/" + seg;
    if (!sftp.stat(prefix)) {
      sftp.mkdir(prefix, mode);
    }
  }
}

BackupIndex _sftp_index(SftpSession& sftp, const std::string& root) {
  BackupIndex index;
  sftp_walk(sftp, root, "", 0, index);
  return index;
}

// First tries the rename that replaces the target in one step. Where that is not to be had, the
// target has to go first, since a plain SFTP rename need not replace an existing one.
void _sftp_rename_replace(SftpSession& sftp, const std::string& source, const std::string& target) {
  if (sftp.rename_posix(source, target)) {
    return;
  }
  try {
    sftp.unlink(target);
  } catch (const RemoteError&) {
    // The failed unlink may mean a folder or nothing at all at the target. Both errors are
    // swallowed, because the final rename reports whatever still stands in the way.
    try {
      sftp.rmdir(target);
    } catch (const RemoteError&) {
    }
  }
  sftp.rename(source, target);
}

void _sftp_upload(SftpSession& sftp, const std::string& local_file, const std::string& remote_folder, const std::string& name) {
  const std::string target = _posix_join({remote_folder, name});
  // Until the rename, the old copy stays under its name. A .part file left by a broken run has no
  // local counterpart and shows up as remote only in the next run.
  const std::string part = target + ".part";
  sftp.write(part, local_file);
  _sftp_rename_replace(sftp, part, target);
  // The server's own clock would otherwise date the copy, and a clock behind ours would make
  // every archive look older than the local one each night.
  const std::int64_t mtime = local_mtime(local_file);
  if (mtime >= 0) {
    try {
      // A refusal is ignored: the content has arrived, and merely the time comparison of later
      // runs depends on it.
      sftp.utimes(target, mtime);
    } catch (const RemoteError&) {
    }
  }
}

void _sftp_delete(SftpSession& sftp, const std::string& remote_root, const std::string& relative_path) {
  sftp.unlink(_posix_join({remote_root, relative_path}));
}

FtpHandle _ftp_connect() {
  FtpHandle h{platform().ftp.connect(login_from_settings())};
  const FtpReply feat = h.ftp->command("FEAT");
  if (feat.positive()) {
    for (const std::string& line : split_lines(feat.text)) {
      // The feature lines of a FEAT reply are indented, hence the trim. Without MFMT the copy
      // keeps the time the server gave it.
      if (to_lower_ascii(trim(line)).starts_with("mfmt")) {
        h.mfmt = true;
      }
    }
  }
  return h;
}

// Some servers take paths relative to the login folder, so "/backup" is tried again as "backup".
// This happens on a permanent refusal alone; a temporary one would meet the second try as well and
// is reported at once.
void _ftp_cwd_safe(FtpSession& ftp, const std::string& path) {
  const FtpReply first = ftp.command("CWD " + path);
  if (first.positive()) {
    return;
  }
  const std::string relative = path.starts_with('/') ? path.substr(1) : std::string();
  if (first.permanent_error() && !relative.empty()) {
    const FtpReply second = ftp.command("CWD " + relative);
    if (second.positive()) {
      return;
    }
    throw RemoteError(ftp_reply_text(second));
  }
  throw RemoteError(ftp_reply_text(first));
}

// Goes down from "/" one segment at a time and leaves the session in the last folder, which
// _ftp_upload relies on when it stores under a bare name.
void _ftp_mkdir_p(FtpSession& ftp, const std::string& path) {
  if (path.empty() || path == "/") {
    return;
  }
  ftp.command("CWD /");
  for (const std::string& seg : segments(path)) {
    const FtpReply made = ftp.command("MKD " + seg);
    // A 550 reply is how servers commonly answer for a folder that exists already, so it passes;
    // the CWD that follows proves whether the folder is there.
    if (!made.positive() && !(made.permanent_error() && trim(made.text).starts_with("550"))) {
      throw RemoteError(ftp_reply_text(made));
    }
    const FtpReply into = ftp.command("CWD " + seg);
    if (!into.positive()) {
      throw RemoteError(ftp_reply_text(into));
    }
  }
}

// The top level is listed here and not in mlsd_walk, because a refusal here means a change to the
// NLST walk, while further down it means a folder without entries. The subfolders therefore start
// at depth 1.
BackupIndex _ftp_index(FtpSession& ftp, const std::string& root) {
  BackupIndex index;
  std::string data;
  bool listed = false;
  try {
    listed = ftp.list("MLSD " + root, data).positive();
  } catch (const RemoteError&) {
  }
  if (listed) {
    for (const RemoteEntry& e : _ftp_parse_mlsd(data)) {
      if (e.kind == RemoteEntry::Kind::directory) {
        mlsd_walk(ftp, _posix_join({root, e.name}), e.name + "/", 1, index);
      } else if (e.kind == RemoteEntry::Kind::file) {
        index[e.name] = {e.size, e.mtime};
      }
    }
    return index;
  }
  // The NLST walk moves the session about, so the starting folder is noted and returned to on
  // success and on error alike.
  const std::string start = ftp_pwd(ftp);
  std::set<std::string> seen;
  try {
    nlst_walk(ftp, root, "", 0, seen, index);
  } catch (...) {
    if (!start.empty()) {
      ftp.command("CWD " + start);
    }
    throw;
  }
  if (!start.empty()) {
    ftp.command("CWD " + start);
  }
  return index;
}

BackupIndexEntry _ftp_size_mtime(FtpSession& ftp, const std::string& path) {
  // Braces evaluate from left to right, so SIZE is answered before MDTM is sent.
  return {_ftp_parse_size(ftp.command("SIZE " + path)), _ftp_parse_mdtm(ftp.command("MDTM " + path))};
}

// Notes the current folder, works within the target folder and goes back at the end, also when a
// step fails.
void _ftp_upload(FtpHandle& h, const std::string& local_file, const std::string& remote_folder, const std::string& name) {
  FtpSession& ftp = *h.ftp;
  const std::string noted = ftp_pwd(ftp);
  auto back = [&] {
    if (!noted.empty()) {
      ftp.command("CWD " + noted);
    }
  };
  try {
    _ftp_mkdir_p(ftp, remote_folder);
    const FtpReply stored = ftp.store(name + ".part", local_file);
    if (!stored.positive()) {
      throw RemoteError(ftp_reply_text(stored));
    }
    FtpReply renamed;
    // A permanent refusal gets one more try with the whole pair, since RNTO is valid only right
    // after its RNFR. Success or a temporary refusal ends the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
      renamed = ftp.command("RNFR " + name + ".part");
      if (renamed.positive()) {
        renamed = ftp.command("RNTO " + name);
      }
      if (renamed.positive() || !renamed.permanent_error()) {
        break;
      }
    }
    if (!renamed.positive()) {
      throw RemoteError(ftp_reply_text(renamed));
    }
    // As over SFTP: the copy keeps the local time, so a server clock behind ours forces no upload.
    const std::int64_t mtime = local_mtime(local_file);
    if (h.mfmt && mtime >= 0) {
      // The reply is not looked at, since a copy with the server's own time is still a complete
      // copy.
      ftp.command("MFMT " + _utc_stamp_text(mtime) + " " + name);
    }
  } catch (...) {
    // An error on the way back is swallowed, so that the upload's own error reaches the caller.
    try {
      back();
    } catch (const RemoteError&) {
    }
    throw;
  }
  back();
}

void _ftp_delete(FtpSession& ftp, const std::string& remote_root, const std::string& relative_path) {
  const std::string noted = ftp_pwd(ftp);
  _ftp_cwd_safe(ftp, remote_root);
  const FtpReply r = ftp.command("DELE " + relative_path);
  // The way back comes before the reply is judged, so it is also taken when the deletion throws.
  if (!noted.empty()) {
    ftp.command("CWD " + noted);
  }
  // A permanent refusal passes in silence: the file may be gone already, and if it is not, the
  // second index reports it as remote only. A temporary one ends the run.
  if (!r.positive() && !r.permanent_error()) {
    throw RemoteError(ftp_reply_text(r));
  }
}

// Reports every failure through nicht_synchronisiert instead of throwing. The local index is built
// before any connection, so a missing repository is told without touching the network, and so is
// an unknown protocol.
BackupSyncResult backup_sync_now(std::string_view) {
  try {
    const auto s = settings();
    const std::string local_root = _norm_local_root(verzeichnis_backup_repository());
    const BackupIndex local = _build_local_index(local_root);
    const std::string device_folder = _posix_join({s->backup_root_folder, _target_dirname()});
    const std::string protocol = to_lower_ascii(s->backup_protocol_name);
    if (protocol == "sftp") {
      return run_sftp(local_root, local, device_folder, s->backup_root_folder, s->backup_delete_remote_files_flag);
    }
    if (protocol == "ftp") {
      return run_ftp(local_root, local, device_folder, s->backup_root_folder, s->backup_delete_remote_files_flag);
    }
    return {{}, {"ERROR: Unbekanntes PROTOCOL '" + s->backup_protocol_name + "'"}};
  } catch (const std::exception& e) {
    return {{}, {std::string("ERROR: ") + e.what()}};
  } catch (...) {
    return {{}, {"ERROR: unbekannter Fehler"}};
  }
}

}  // namespace damvex
