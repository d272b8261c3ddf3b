#include "maintenance/program_update.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/startup/startup_control.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/self_update.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> programm_update_thread_running{false};
Event programm_update_stop_event;

namespace {

constexpr std::string_view fragment_infix = ".part.";

bool ascii_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The start of the run of digits that ends just before `end`.
std::size_t digits_start(std::string_view b, std::size_t end) {
  std::size_t i = end;
  while (i > 0 && is_digit(b[i - 1])) {
    --i;
  }
  return i;
}
std::size_t digits_end(std::string_view b, std::size_t from) {
  while (from < b.size() && is_digit(b[from])) {
    ++from;
  }
  return from;
}
bool boundary_before(std::string_view b, std::size_t at) { return at == 0 || !ascii_word(b[at - 1]); }
bool boundary_after(std::string_view b, std::size_t end) { return end == b.size() || !ascii_word(b[end]); }

// Where a version whose first digit is at `first` begins: at an optional "v" before it, with a
// word boundary in front.
std::optional<std::size_t> version_begin(std::string_view b, std::size_t first) {
  if (first > 0 && b[first - 1] == 'v') {
    return boundary_before(b, first - 1) ? std::optional<std::size_t>(first - 1) : std::nullopt;
  }
  return boundary_before(b, first) ? std::optional<std::size_t>(first) : std::nullopt;
}

// The leftmost start of a version "digits.digits[.digits]" that ends right before `end`.
std::optional<std::size_t> version_ending_at(std::string_view b, std::size_t end) {
  const std::size_t last = digits_start(b, end);
  if (last == end || last == 0 || b[last - 1] != '.') {
    return std::nullopt;
  }
  const std::size_t middle = digits_start(b, last - 1);
  if (middle == last - 1) {
    return std::nullopt;
  }
  if (middle > 0 && b[middle - 1] == '.') {
    const std::size_t first = digits_start(b, middle - 1);
    if (first < middle - 1) {
      if (const std::optional<std::size_t> begin = version_begin(b, first)) {
        return begin;
      }
    }
  }
  return version_begin(b, middle);
}

// The end of " <digits> (DD.MM.YYYY)" from `at`, the text right after "beta".
std::optional<std::size_t> beta_tail_end(std::string_view b, std::size_t at) {
  std::size_t i = at;
  while (i < b.size() && ascii_space(b[i])) {
    ++i;
  }
  if (i == at) {
    return std::nullopt;
  }
  const std::size_t number_end = digits_end(b, i);
  if (number_end == i) {
    return std::nullopt;
  }
  i = number_end;
  while (i < b.size() && ascii_space(b[i])) {
    ++i;
  }
  static constexpr std::string_view date_form = "(00.00.0000)";
  if (b.size() - i < date_form.size()) {
    return std::nullopt;
  }
  for (std::size_t k = 0; k < date_form.size(); ++k) {
    const char want = date_form[k];
    if (want == '0' ? !is_digit(b[i + k]) : b[i + k] != want) {
      return std::nullopt;
    }
  }
  return i + date_form.size();
}

// The staged files of one update pattern in name order; a pattern without extension matches none.
std::vector<std::string> staged_files_of(UpdateHandling handling) {
  std::vector<std::string> out;
  for (const UpdatePattern& pattern : update_verzeichnisnamen) {
    if (pattern.handling != handling || pattern.extension.empty()) {
      continue;
    }
    for (std::string& staged : list_files(root_path(pattern.directory) + "/*" + std::string(pattern.extension) +
                                          std::string(download_tmp_extension))) {
      out.push_back(std::move(staged));
    }
  }
  return out;
}
std::vector<std::string> staged_program_scripts() { return staged_files_of(UpdateHandling::check_and_stage); }
std::vector<std::string> staged_start_files() { return staged_files_of(UpdateHandling::stage); }

// The program file's name up to its first dot: the names that stand for the program.
bool named_after_program(const std::string& path) {
  return base_name(path).starts_with(damvex_script_prefix);
}

std::string program_file() { return root_path("/home/pi/") + std::string(damvex_start_script_name); }

// The staged file's bytes; none when it cannot be read or is no regular file of its own: only what
// the self-update put there is read, never what a planted link leads to.
std::optional<std::string> staged_bytes(const std::string& path) {
  std::string reason;
  const UniqueFd fd = open_regular_without_link(path, reason);
  if (!fd) {
    return std::nullopt;
  }
  return read_all(fd.get(), reason, update_max_download_bytes);
}

void log_update_and_verbose(const std::string& line) {
  attach_updatelog(line);
  attach_verboselog(line);
}
void log_installed(const std::string& target) {
  const std::string line = target + " aktualisiert";
  attach_bootlog(line);
  attach_updatelog(line);
  attach_verboselog(line);
}

// Renames the staged file over its target; on failure the line "<what> fehlgeschlagen: ..." goes to
// the update and verbose logs and both files stay as they were.
bool move_staged_over(const std::string& staged, const std::string& target, std::string_view what) {
  // A link or FIFO at the staged name was not staged by the self-update; put over the program, it
  // would leave no program to start.
  const CommandResult moved = regular_file_at(staged) ? os_replace_file(staged, target)
                                                      : CommandResult{"", std::string(not_regular_file_reason), 5};
  if (moved.rc != 0) {
    log_update_and_verbose(std::string(what) + " fehlgeschlagen: " + staged + " -> " + target + " (rc=" +
                           std::to_string(moved.rc) + ") " + moved.err);
    return false;
  }
  return true;
}

bool same_file_path(const std::string& a, const std::string& b) {
  std::error_code ea;
  std::error_code eb;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea);
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb ? ca == cb : a == b;
}

// `.~update.part.<digits>.<digits>` at the end of the name.
bool is_fragment_name(std::string_view name) {
  const std::size_t thread_id = digits_start(name, name.size());
  if (thread_id == name.size() || thread_id == 0 || name[thread_id - 1] != '.') {
    return false;
  }
  const std::size_t process_id = digits_start(name, thread_id - 1);
  if (process_id == thread_id - 1) {
    return false;
  }
  return name.substr(0, process_id).ends_with(std::string(download_tmp_extension) + std::string(fragment_infix));
}

}  // namespace

std::optional<std::string> find_beta_version_text(std::string_view b) {
  static constexpr std::string_view beta = "beta";
  for (std::size_t p = 0; p + beta.size() <= b.size(); ++p) {
    if (ascii_lower(b[p]) != 'b' || ascii_lower(b[p + 1]) != 'e' || ascii_lower(b[p + 2]) != 't' ||
        ascii_lower(b[p + 3]) != 'a') {
      continue;
    }
    std::size_t version_end = p;
    while (version_end > 0 && ascii_space(b[version_end - 1])) {
      --version_end;
    }
    if (version_end == p) {
      continue;
    }
    const std::optional<std::size_t> begin = version_ending_at(b, version_end);
    if (!begin) {
      continue;
    }
    if (const std::optional<std::size_t> end = beta_tail_end(b, p + beta.size())) {
      return std::string(b.substr(*begin, *end - *begin));
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_dotted_version_text(std::string_view b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!boundary_before(b, i)) {
      continue;
    }
    const std::size_t first = b[i] == 'v' || b[i] == 'V' ? i + 1 : i;
    const std::size_t first_end = digits_end(b, first);
    if (first_end == first || first_end >= b.size() || b[first_end] != '.') {
      continue;
    }
    const std::size_t second_end = digits_end(b, first_end + 1);
    if (second_end == first_end + 1) {
      continue;
    }
    if (second_end < b.size() && b[second_end] == '.') {
      const std::size_t third_end = digits_end(b, second_end + 1);
      if (third_end > second_end + 1 && boundary_after(b, third_end)) {
        return std::string(b.substr(first, third_end - first));
      }
    }
    if (boundary_after(b, second_end)) {
      return std::string(b.substr(first, second_end - first));
    }
  }
  return std::nullopt;
}

namespace {

// The first version that `find` sees in the staged files named after the program, in their order.
std::optional<std::string> first_version_in(const std::vector<std::string>& staged,
                                            std::optional<std::string> (*find)(std::string_view)) {
  for (const std::string& candidate : staged) {
    if (!named_after_program(candidate)) {
      continue;
    }
    if (const std::optional<std::string> bytes = staged_bytes(candidate)) {
      if (std::optional<std::string> version = find(*bytes)) {
        return version;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> detect_pending_program_update_version() {
  const std::vector<std::string> scripts = staged_program_scripts();
  std::vector<std::string> candidates = staged_start_files();
  candidates.insert(candidates.end(), scripts.begin(), scripts.end());
  if (std::optional<std::string> beta = first_version_in(candidates, find_beta_version_text)) {
    return beta;
  }
  return first_version_in(scripts, find_dotted_version_text);
}

int cleanup_update_part_files() {
  int removed = 0;
  for (const UpdatePattern& pattern : update_verzeichnisnamen) {
    if (pattern.extension.empty()) {
      continue;
    }
    const std::string fragments = root_path(pattern.directory) + "/*" + std::string(pattern.extension) +
                                  std::string(download_tmp_extension) + std::string(fragment_infix) + "*";
    for (const std::string& part : list_files(fragments)) {
      // Removed by its exact name: a name may hold "[" or "*"; and never through a folder link.
      if (!is_fragment_name(base_name(part)) || !folder_reached_without_link(part)) {
        continue;
      }
      const CommandResult r = run_cmd({"rm", "-f", "--", part});
      if (r.rc == 0) {
        ++removed;
      } else {
        attach_verboselog("[Update-Cleanup]: Fragment konnte nicht geloescht werden: " + part + ": " +
                          (r.err.empty() ? "rc=" + std::to_string(r.rc) : r.err));
      }
    }
  }
  if (removed > 0) {
    attach_verboselog("[Update-Cleanup]: " + std::to_string(removed) + " liegengebliebene Download-Fragmente entfernt");
  }
  return removed;
}

bool implement_upgrade() {
  cleanup_update_part_files();

  try {
    for (const std::string& staged : staged_program_scripts()) {
      const std::string target = staged.substr(0, staged.size() - download_tmp_extension.size());
      if (move_staged_over(staged, target, "Skript Update")) {
        log_installed(target);
      }
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    log_update_and_verbose("Fehler bei Skript-Updateinstallation");
  }

  try {
    const std::vector<std::string> start_files = staged_start_files();
    if (start_files.empty()) {
      return false;
    }
    // One start file per installation; the others wait for the next one.
    const std::string& staged = start_files.front();
    const std::string target =
        named_after_program(staged) ? program_file() : staged.substr(0, staged.size() - download_tmp_extension.size());
    // A rename: the running program keeps its old inode, into which no write could go.
    if (!move_staged_over(staged, target, "SH Update")) {
      return false;
    }
    (void)sync_directory(std::filesystem::path(target).parent_path().string());
    chown_file("pi", target);
    chmod_file(target, "+x");
    log_installed(target);
    return same_file_path(target, program_file());
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    log_update_and_verbose("Fehler bei SH-Updateinstallation");
    return false;
  }
}

}  // namespace damvex
