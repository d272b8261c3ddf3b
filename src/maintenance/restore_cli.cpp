#include "maintenance/restore_cli.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/process/process_end.hpp"
#include "foundation/process/process_table.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/backup_paths.hpp"
#include "platform/errors.hpp"

namespace damvex {

std::atomic<bool> restore_cli_use_completed{false};

namespace {

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) {
      continue;  // the trailing "" of a folder written with "/"
    }
    if (pi == p.end() || *pi != *fi) {
      return false;
    }
  }
  return pi != p.end();
}

// The archive listing, the check and the restore itself come with the backup restore; until
// then the forms find nothing to print and restore nothing.
void _cli_restore_list(std::ostream&) {}
void _cli_restore_check(const std::string& name, std::ostream&) { _cli_restore_repository_file(name); }
void _cli_restore_use(const std::string& name, std::ostream&) { _cli_restore_repository_file(name); }

void print_usage(std::ostream& out) {
  out << "Aufruf:\n"
      << "  -restore -list\n"
      << "  -restore -check <Dateiname.zip>\n"
      << "  -restore -use <Dateiname.zip|restore-rollback:ID>\n";
}

[[noreturn]] void end_with(std::ostream& out, int code) {
  out.flush();
  end_process(code);
}

}  // namespace

std::string _cli_restore_repository_file(const std::string& name) {
  if (trim(name).empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw Error("Exakten Backup-Dateinamen ohne Pfadangabe verwenden");
  }
  if (name.size() < 4 || to_lower(name.substr(name.size() - 4)) != ".zip") {
    throw Error("Backupdatei muss die Endung .zip besitzen");
  }
  const std::filesystem::path repository = verzeichnis_backup_repository();
  const std::filesystem::path path = repository / name;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  const std::filesystem::path resolved_repository = std::filesystem::weakly_canonical(repository, ec);
  if (ec || !inside(resolved, resolved_repository)) {
    throw Error("Backupdatei liegt ausserhalb des Backup-Repository");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("Regulaere Backupdatei nicht gefunden: " + name);
  }
  return path.string();
}

bool handle_restore_cli(bool pre_gpio, std::ostream& out) {
  const std::vector<std::string> args = program_arguments();
  if (args.empty() || args.front() != "-restore") {
    return false;
  }
  if (args.size() == 2 && args[1] == "-list") {
    _cli_restore_list(out);
    end_with(out, 0);
  }
  if (args.size() == 3 && args[1] == "-check") {
    _cli_restore_check(args[2], out);
    end_with(out, 0);
  }
  if (args.size() == 3 && args[1] == "-use") {
    if (pre_gpio && !restore_cli_use_completed.load()) {
      _cli_restore_use(args[2], out);
      restore_cli_use_completed.store(true);
    }
    return true;
  }
  print_usage(out);
  end_with(out, 2);
}

}  // namespace damvex
