/*
 * Simulates SFTP and FTP servers in memory. A client's connect finds the server by host and port
 * and returns a session that holds a reference to it, so sessions on one server see each other's
 * changes at once, and the server must outlive them. Files and directories are nodes in one map
 * keyed by absolute, normalised path; the tree exists only through those keys. Operations ask
 * take_failure for an injected failure, which SFTP mostly turns into an exception and FTP into a
 * reply.
 */
#include "platform/fake/fake_remote_files.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <date/date.h>

namespace damvex {

namespace {

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, which children has to allow
// for and which ends the loop in put.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole string comes back. The
// root gives an empty name.
std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// "/a/./b/../c" -> "/a/c"; relative paths start at `cwd`.
std::string normal(const std::string& cwd, const std::string& path) {
  std::vector<std::string> parts;
  // An empty path ends up as `cwd` itself, which is how an FTP command without an argument means
  // the current directory.
  std::string full = !path.empty() && path.front() == '/' ? path : cwd + "/" + path;
  std::stringstream in(full);
  std::string seg;
  while (std::getline(in, seg, '/')) {
    if (seg.empty() || seg == ".") {
      continue;
    }
    if (seg == "..") {
      // ".." at the root stays at the root, so "/../a" is "/a".
      if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const std::string& p : parts) {
    out += "/" + p;
  }
  return out.empty() ? "/" : out;
}

// Both protocols load uploads through this, so an unreadable local file is an exception even in
// FTP, where server errors are replies.
std::string read_local(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw RemoteError("lokale Datei nicht lesbar: " + file);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<RemoteEntry> children(const FakeRemoteServer& s, const std::string& dir) {
  std::vector<RemoteEntry> out;
  for (const auto& [path, node] : s.nodes) {
    // Compares the parent of each stored path, so grandchildren are left out. The root is skipped
    // because it is its own parent and would list itself.
    if (path != "/" && parent_of(path) == dir) {
      RemoteEntry e{base_of(path), node.directory ? RemoteEntry::Kind::directory : RemoteEntry::Kind::file,
                    node.directory ? 0 : static_cast<std::int64_t>(node.content.size()), node.mtime};
      out.push_back(e);
    }
  }
  return out;
}

// Always UTC and 14 digits for four-digit years: 0 gives "19700101000000". parse_stamp is the
// inverse.
std::string utc_stamp(std::int64_t t) {
  return date::format("%Y%m%d%H%M%S", date::sys_seconds{std::chrono::seconds{t}});
}

class FakeSftpSession final : public SftpSession {
 public:
  explicit FakeSftpSession(FakeRemoteServer& s) : s_(s) {}

  std::optional<RemoteEntry> stat(const std::string& path) override {
    // Runs before the path is looked at, so an injected failure also hits a path that does not
    // exist.
    check("stat");
    const auto it = s_.nodes.find(normal("/", path));
    if (it == s_.nodes.end()) {
      return std::nullopt;
    }
    return RemoteEntry{base_of(it->first), it->second.directory ? RemoteEntry::Kind::directory : RemoteEntry::Kind::file,
                       static_cast<std::int64_t>(it->second.content.size()), it->second.mtime};
  }
  void mkdir(const std::string& path, int) override {
    check("mkdir");
    const std::string p = normal("/", path);
    // Creates one level only: an existing path or a missing parent is an error, so callers must
    // make the directories from the top down.
    if (s_.exists(p) || !is_dir(parent_of(p))) {
      throw RemoteError("SFTP mkdir failed: " + p);
    }
    s_.nodes[p] = {true, {}, s_.now};
  }
  std::optional<std::vector<RemoteEntry>> readdir(const std::string& path) override {
    check("readdir");
    const std::string p = normal("/", path);
    if (!is_dir(p)) {
      return std::nullopt;
    }
    return children(s_, p);
  }
  void write(const std::string& path, const std::string& local_file) override {
    check("write");
    const std::string p = normal("/", path);
    // The parent directory must exist; an existing file is replaced as a whole, and its time
    // becomes the server's `now`.
    if (!is_dir(parent_of(p)) || is_dir(p)) {
      throw RemoteError("SFTP open failed: " + p);
    }
    s_.nodes[p] = {false, read_local(local_file), s_.now};
  }
  bool rename_posix(const std::string& from, const std::string& to) override {
    // Unsupported and injected failure both give false, not an exception, and the injected text is
    // dropped. With posix_rename off, take_failure is not even asked, so on_operation does not see
    // the attempt.
    if (!s_.posix_rename || s_.take_failure("rename_posix")) {
      return false;
    }
    move(from, to, true);
    return true;
  }
  void rename(const std::string& from, const std::string& to) override {
    check("rename");
    move(from, to, false);
  }
  bool unlink(const std::string& path) override {
    check("unlink");
    const auto it = s_.nodes.find(normal("/", path));
    if (it == s_.nodes.end()) {
      // A missing file is an answer, false, while a directory is an error.
      return false;
    }
    if (it->second.directory) {
      throw RemoteError("SFTP unlink failed: is a directory");
    }
    s_.nodes.erase(it);
    return true;
  }
  void rmdir(const std::string& path) override {
    check("rmdir");
    const std::string p = normal("/", path);
    // Only an existing, empty directory can go; erasing a filled one would leave its children in
    // the map without a parent.
    if (!is_dir(p) || !children(s_, p).empty()) {
      throw RemoteError("SFTP rmdir failed: " + p);
    }
    s_.nodes.erase(p);
  }
  void utimes(const std::string& path, std::int64_t mtime) override {
    check("utimes");
    const auto it = s_.nodes.find(normal("/", path));
    if (it == s_.nodes.end()) {
      throw RemoteError("SFTP utimes failed: no such file");
    }
    it->second.mtime = mtime;
  }

 private:
  void check(const std::string& op) {
    if (auto f = s_.take_failure(op)) {
      throw RemoteError(*f);
    }
  }
  bool is_dir(const std::string& p) const {
    const auto it = s_.nodes.find(p);
    return it != s_.nodes.end() && it->second.directory;
  }
  void move(const std::string& from, const std::string& to, bool replace) {
    const std::string f = normal("/", from);
    const std::string t = normal("/", to);
    const auto it = s_.nodes.find(f);
    // Moves files only, since a directory's children have their full paths as keys and would stay
    // behind. `replace` allows an existing file as the target, never a directory.
    if (it == s_.nodes.end() || it->second.directory || (s_.exists(t) && !replace) || is_dir(t)) {
      throw RemoteError("SFTP rename failed: " + f);
    }
    // Copied before the erase, which invalidates `it`. Erasing before the insert also lets a file
    // renamed to its own name survive.
    FakeRemoteServer::Node n = it->second;
    s_.nodes.erase(it);
    s_.nodes[t] = n;
  }

  FakeRemoteServer& s_;
};

class FakeFtpSession final : public FtpSession {
 public:
  explicit FakeFtpSession(FakeRemoteServer& s) : s_(s) {}

  FtpReply command(const std::string& line) override {
    // The explicit length 3 keeps the NUL in the set; as a plain C string the literal would end
    // before it. A line break inside a name would end the FTP command there.
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      throw RemoteError("FTP-Befehl mit Zeilenumbruch verweigert");
    }
    if (closed_) {
      throw RemoteError("FTP-Verbindung geschlossen");
    }
    const auto space = line.find(' ');
    // Without a space, substr(0, npos) takes the whole line as the verb. Verbs are compared
    // exactly, so they must be in upper case.
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (auto f = s_.take_failure(verb)) {
      return reply(*f);
    }
    // Resolved for all verbs in advance; MFMT resolves its path again, because its argument starts
    // with a time stamp.
    const std::string p = normal(cwd_, arg);
    if (verb == "CWD") {
      if (!is_dir(p)) {
        return {550, "550 Failed to change directory."};
      }
      cwd_ = p;
      return {250, "250 Directory successfully changed."};
    }
    if (verb == "PWD") {
      return {257, "257 \"" + cwd_ + "\" is the current directory"};
    }
    if (verb == "MKD") {
      if (s_.exists(p)) {
        return {550, "550 Create directory operation failed."};
      }
      if (!is_dir(parent_of(p))) {
        return {550, "550 Create directory operation failed."};
      }
      s_.nodes[p] = {true, {}, s_.now};
      return {257, "257 \"" + p + "\" created"};
    }
    if (verb == "SIZE" && s_.size && is_file(p)) {
      return {213, "213 " + std::to_string(s_.nodes[p].content.size())};
    }
    if (verb == "MDTM" && is_file(p)) {
      return {213, "213 " + utc_stamp(s_.nodes[p].mtime)};
    }
    // Reached for a directory, a missing path or, for SIZE, a server with `size` switched off.
    if (verb == "SIZE" || verb == "MDTM") {
      return {550, "550 Could not get file information."};
    }
    if (verb == "RNFR") {
      if (!is_file(p)) {
        return {550, "550 RNFR command failed."};
      }
      // Nothing moves yet. The name waits for RNTO, and a successful RNTO clears it, so each
      // rename needs its own RNFR.
      rename_from_ = p;
      return {350, "350 Ready for RNTO."};
    }
    if (verb == "RNTO") {
      if (rename_from_.empty() || is_dir(p)) {
        return {503, "503 RNFR required first."};
      }
      // Taken as a copy before the erase, so renaming a file to its own name keeps it; an existing
      // target file is replaced.
      const FakeRemoteServer::Node n = s_.nodes[rename_from_];
      s_.nodes.erase(rename_from_);
      s_.nodes[p] = n;
      rename_from_.clear();
      return {250, "250 Rename successful."};
    }
    if (verb == "DELE") {
      if (!is_file(p)) {
        return {550, "550 Delete operation failed."};
      }
      s_.nodes.erase(p);
      return {250, "250 Delete operation successful."};
    }
    if (verb == "FEAT") {
      // Advertises what the server's switches allow, so a caller that reads FEAT can choose its
      // commands by it.
      return {211, std::string("211-Features:\n") + (s_.mlsd ? " MLST type*;size*;modify*;\n" : "") +
                       (s_.mfmt ? " MFMT\n" : "") + (s_.size ? " SIZE\n" : "") + "211 End"};
    }
    if (verb == "MFMT" && s_.mfmt) {
      const auto sp = arg.find(' ');
      const std::string target = normal(cwd_, sp == std::string::npos ? "" : arg.substr(sp + 1));
      // The argument is "20240102030405 name", so the first space must be at index 14. A missing
      // space gives npos and fails the same test; later spaces belong to the name.
      if (sp != 14 || !is_file(target)) {
        return {550, "550 MFMT failed."};
      }
      s_.nodes[target].mtime = parse_stamp(arg.substr(0, 14));
      return {213, "213 Modify=" + arg.substr(0, 14) + "; " + target};
    }
    if (verb == "QUIT") {
      closed_ = true;
      return {221, "221 Goodbye."};
    }
    return {502, "502 Command not implemented."};
  }

  // `data` is cleared and filled only on success; after an error reply it still holds what the
  // caller passed in.
  FtpReply list(const std::string& line, std::string& data) override {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string p = normal(cwd_, space == std::string::npos ? "" : line.substr(space + 1));
    if (auto f = s_.take_failure(verb)) {
      return reply(*f);
    }
    if (verb == "MLSD" && !s_.mlsd) {
      return {500, "500 Unknown command."};
    }
    if (!is_dir(p)) {
      return {550, "550 No such directory."};
    }
    data.clear();
    for (const RemoteEntry& e : children(s_, p)) {
      // NLST gives bare names. Other verbs give facts before the name, as in
      // "type=file;size=5;modify=19700101000000; a.txt"; a directory has no size.
      if (verb == "NLST") {
        data += e.name + "\r\n";
      } else {
        data += e.kind == RemoteEntry::Kind::directory ? "type=dir;" : "type=file;size=" + std::to_string(e.size) + ";";
        data += "modify=" + utc_stamp(e.mtime) + "; " + e.name + "\r\n";
      }
    }
    return {226, "226 Transfer complete."};
  }

  FtpReply store(const std::string& name, const std::string& local_file) override {
    if (auto f = s_.take_failure("STOR")) {
      return reply(*f);
    }
    const std::string p = normal(cwd_, name);
    // Needs an existing parent directory and replaces an existing file, as the SFTP write does.
    if (is_dir(p) || !is_dir(parent_of(p))) {
      return {553, "553 Could not create file."};
    }
    s_.nodes[p] = {false, read_local(local_file), s_.now};
    return {226, "226 Transfer complete."};
  }

  void close() override { closed_ = true; }

 private:
  static FtpReply reply(const std::string& text) {
    int code = 0;
    // Reads up to three leading digits: "550 Denied" gives 550, and a text that starts with no
    // digit gives 0.
    for (std::size_t i = 0; i < 3 && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      code = code * 10 + (text[i] - '0');
    }
    return {code, text};
  }
  // Turns the 14 digits of a UTC stamp into seconds since 1970 by integer arithmetic. For
  // "19700102000000": yy is 1969, era 4, yoe 369, doy 307 and doe 135081; 4 * 146097 + 135081 -
  // 719468 is 1 day, so 86400.
  static std::int64_t parse_stamp(const std::string& s) {
    auto num = [&](std::size_t at, std::size_t n) { return std::stoll(s.substr(at, n)); };
    const std::int64_t y = num(0, 4), m = num(4, 2), d = num(6, 2);
    // Counts years from March, so January and February belong to the year before and the leap day
    // comes last, where it shifts no other month.
    const std::int64_t yy = m <= 2 ? y - 1 : y;
    // Integer division rounds towards zero; subtracting 399 first makes it round down for a
    // negative year.
    const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const std::int64_t yoe = yy - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (era * 146097 + doe - 719468) * 86400 + num(8, 2) * 3600 + num(10, 2) * 60 + num(12, 2);
  }
  bool is_dir(const std::string& p) const {
    const auto it = s_.nodes.find(p);
    return it != s_.nodes.end() && it->second.directory;
  }
  bool is_file(const std::string& p) const {
    const auto it = s_.nodes.find(p);
    return it != s_.nodes.end() && !it->second.directory;
  }

  FakeRemoteServer& s_;
  std::string cwd_ = "/";
  // Empty means that no rename is pending.
  std::string rename_from_;
  bool closed_ = false;
};

}  // namespace

std::optional<std::string> FakeRemoteServer::take_failure(const std::string& operation) {
  // Called before the look-up and whether or not a failure is set, so it can count operations or
  // still change `failures` for this one.
  if (on_operation) {
    on_operation(operation);
  }
  const auto it = failures.find(operation);
  if (it == failures.end() || it->second.times <= 0) {
    return std::nullopt;
  }
  // Skips are used up first: with skip 1 and times 2 the first call passes, the second and third
  // fail, and the fourth passes again.
  if (it->second.skip > 0) {
    --it->second.skip;
    return std::nullopt;
  }
  --it->second.times;
  return it->second.text;
}

void FakeRemoteServer::put(const std::string& path, std::string content, std::int64_t mtime) {
  const std::string p = normal("/", path);
  // Adds missing parents from the nearest upwards: for "/a/b/c.txt" first "/a/b", then "/a", until
  // a known directory is met. It ends because parent_of reaches "/" and stays there. The new
  // directories get `now`, the file its own `mtime`.
  for (std::string dir = parent_of(p); !nodes.contains(dir); dir = parent_of(dir)) {
    nodes[dir] = {true, {}, now};
  }
  nodes[p] = {false, std::move(content), mtime};
}

FakeRemoteServer& FakeRemoteServers::reachable(const RemoteLogin& login) {
  // Counts attempts, so refused connections are included.
  ++connects;
  // Host and port alone select the server; other fields of the login are not looked at here.
  const auto it = servers_.find({login.host, login.port});
  if (it == servers_.end()) {
    throw RemoteError("Connection refused");
  }
  if (it->second.refuse_connect) {
    throw RemoteError(*it->second.refuse_connect);
  }
  return it->second;
}

std::unique_ptr<SftpSession> FakeSftpClient::connect(const RemoteLogin& login) {
  // The session keeps the reference into servers_, so the entry must not be removed while the
  // session lives.
  return std::make_unique<FakeSftpSession>(reachable(login));
}

std::unique_ptr<FtpSession> FakeFtpClient::connect(const RemoteLogin& login) {
  return std::make_unique<FakeFtpSession>(reachable(login));
}

}  // namespace damvex
