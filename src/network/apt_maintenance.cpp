/*
 * Keeps the system's packages up to date by running `apt` and judging each run by its return code
 * and the text it prints. The commands go through one helper that turns both output streams into a
 * single list of lines, which small text readers then search for error markers, source URIs and
 * package counts. The list update and the repair of package sources work as a loop: a failed
 * update asks for a repair, and a successful repair leads to another update. Upgrade and
 * autoremove each have a simulated run that shows whether there is work to do. No state is kept
 * between calls; results are the return values and the update log.
 */
#include "network/apt_maintenance.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// In seconds, like the limits below. It also bounds the real `apt update`, not just the
// `--simulate` runs.
constexpr double apt_simulate_timeout_s = 600;
constexpr double apt_upgrade_timeout_s = 7200;
constexpr double apt_autoremove_timeout_s = 1800;
constexpr double rm_timeout_s = 30;

constexpr std::string_view update_tag = "[apt update]: ";
constexpr std::string_view upgrade_tag = "[apt upgrade]: ";
constexpr std::string_view autoremove_tag = "[apt autoremove]: ";

constexpr std::string_view err_marker = "Err:";
// The two blanks after 404 are part of the marker; with a single blank apt's line would no longer
// match.
constexpr std::string_view not_found_marker = "404  Not Found";

struct AptRun {
  int rc = 0;
  std::vector<std::string> lines;  // standard output, then standard error
};

// The streams are joined one after the other, not in the order of time: the first error line
// follows the last output line. `broken_source_uris` relies on neighbouring lines, so lines within
// one stream must keep their order.
AptRun run_apt(const std::vector<std::string>& command, double timeout_s) {
  const CommandResult r = run_cmd(command, {.timeout_s = timeout_s});
  AptRun run{r.rc, split_lines(r.out)};
  for (std::string& line : split_lines(r.err)) {
    run.lines.push_back(std::move(line));
  }
  return run;
}

void apt_log(std::string_view tag, std::string_view text) { attach_updatelog(std::string(tag) + std::string(text)); }

void apt_log_lines(std::string_view tag, const std::vector<std::string>& lines, std::string_view bullet = "") {
  for (const std::string& line : lines) {
    apt_log(tag, std::string(bullet) + line);
  }
}

// The run of ASCII digits that ends right before `end`; empty when there is none.
std::string_view digits_before(std::string_view line, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9') {
    --begin;
  }
  return line.substr(begin, end - begin);
}

// The run of ASCII digits from `begin` on.
std::string_view digits_from(std::string_view line, std::size_t begin) {
  std::size_t end = begin;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
    ++end;
  }
  return line.substr(begin, end - begin);
}

// Finds the fixed text " upgraded, " and reads the counts around it. In "12 upgraded, 3 newly
// installed, 0 to remove" it stands at 2, so "12" ends there, "3" starts at 13, and the third
// count at 13 + 1 + 18 = 32. If a part does not fit, the search goes on one character further
// along the same line.
std::optional<AptUpgradeSummary> summary_of(std::string_view line) {
  constexpr std::string_view upgraded = " upgraded, ";
  constexpr std::string_view installed = " newly installed, ";
  constexpr std::string_view removed = " to remove";
  for (std::size_t at = line.find(upgraded); at != std::string_view::npos; at = line.find(upgraded, at + 1)) {
    const std::string_view a = digits_before(line, at);
    const std::size_t b_at = at + upgraded.size();
    const std::string_view b = digits_from(line, b_at);
    const std::size_t c_at = b_at + b.size() + installed.size();
    // This test must come before the third count is read: once the middle text has matched, `c_at`
    // lies within the line or at its end. Beyond the end, `substr` would throw
    // `std::out_of_range`.
    if (a.empty() || b.empty() || line.substr(b_at + b.size(), installed.size()) != installed) {
      continue;
    }
    const std::string_view c = digits_from(line, c_at);
    if (c.empty() || line.substr(c_at + c.size(), removed.size()) != removed) {
      continue;
    }
    return AptUpgradeSummary{std::string(a), std::string(b), std::string(c)};
  }
  return std::nullopt;
}

// The counts stay text, so no number of digits can overflow. "0", "00" and an empty count are not
// above zero; "10" is, through its 1.
bool above_zero(std::string_view count) { return count.find_first_not_of('0') != std::string_view::npos; }

}  // namespace

std::vector<std::string> apt_error_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> errors;
  for (const std::string& line : lines) {
    if (contains(line, err_marker) || contains(line, not_found_marker)) {
      errors.push_back(line);
    }
  }
  return errors;
}

std::vector<std::string> broken_source_uris(const std::vector<std::string>& lines) {
  std::vector<std::string> uris;
  // Written as `i + 1 < size` because `size() - 1` would wrap around for an empty list. The last
  // line has no successor and so cannot name a broken source.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!contains(lines[i], err_marker) || !contains(lines[i + 1], not_found_marker)) {
      continue;
    }
    for (const std::string& word : split_at_white_space(lines[i])) {
      if (contains(word, "://") && std::find(uris.begin(), uris.end(), word) == uris.end()) {
        uris.push_back(word);
        break;
      }
    }
  }
  return uris;
}

bool AptUpgradeSummary::any() const { return above_zero(upgraded) || above_zero(newly_installed) || above_zero(to_remove); }

// The first line that fits wins; later ones are not looked at.
std::optional<AptUpgradeSummary> apt_upgrade_summary(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (std::optional<AptUpgradeSummary> summary = summary_of(line)) {
      return summary;
    }
  }
  return std::nullopt;
}

// A round with a repair costs two runs of `apt update`, since `fix_broken_repos` does its own, and
// the next round starts with a third. The loop goes on only after a repair that returned true.
bool check_apt_update() {
  // Every successful repair removes a file, so this ends after at most one round per file.
  while (true) {
    apt_log(update_tag, "fuehre <apt update> aus");
    const AptRun run = run_apt({"apt", "update"}, apt_simulate_timeout_s);
    const std::vector<std::string> errors = apt_error_lines(run.lines);
    // Looked at before the return code, because `apt update` can end with 0 although a source
    // could not be fetched.
    if (!errors.empty()) {
      apt_log(update_tag, "fehlerhafte Repositories gefunden");
      apt_log_lines(update_tag, errors, "- ");
      if (fix_broken_repos()) {
        apt_log(update_tag, "fehlerhafte Repositories wurden entfernt. Fuehre <apt update> erneut aus");
        continue;
      }
      apt_log(update_tag, "Fehler konnten nicht automatisch behoben werden");
      return false;
    }
    // No marker was found, so no single line can be blamed and the whole output is logged. No
    // repair is tried here.
    if (run.rc != 0) {
      apt_log(update_tag, "apt update fehlgeschlagen (rc=" + std::to_string(run.rc) +
                              "), aber keine fehlerhaften Repositories erkannt");
      apt_log_lines(update_tag, run.lines);
      return false;
    }
    apt_log(update_tag, "erfolgreich");
    return true;
  }
}

// Works from its own fresh run, not from the lines the caller saw. Errors without a 404, such as a
// lost connection, give no URIs, so no file matches and the result is false; this keeps a network
// failure from deleting sources and ends the caller's loop.
bool fix_broken_repos() {
  apt_log(update_tag, "suche nach fehlerhaften Repositories");
  const AptRun run = run_apt({"apt", "update"}, apt_simulate_timeout_s);
  if (run.rc != 0) {
    apt_log(update_tag, "apt update meldete Returncode " + std::to_string(run.rc) + ", analysiere Ausgabe weiter...");
  }
  const std::vector<std::string> errors = apt_error_lines(run.lines);
  if (errors.empty()) {
    apt_log(update_tag, "keine fehlerhaften Repositories gefunden");
    return false;
  }
  apt_log(update_tag, "fehlerhafte Repositories erkannt");
  apt_log_lines(update_tag, errors, "- ");

  namespace fs = std::filesystem;
  const std::string dir = root_path("/etc/apt/sources.list.d/");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    apt_log(update_tag, "Verzeichnis /etc/apt/sources.list.d/ existiert nicht");
    return false;
  }
  const std::vector<std::string> uris = broken_source_uris(run.lines);
  std::set<std::string> broken;  // sorted, so the removals run in name order
  // The files are only collected here and removed after the walk, so the directory does not change
  // under the iterator. With the `ec` overloads a directory that cannot be read ends the walk
  // instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    // Files with other endings, such as ".sources", are left alone, and subdirectories are not
    // entered.
    if (!path.ends_with(".list") || !it->is_regular_file(ec)) {
      continue;
    }
    const std::optional<std::string> text = read_file_text(path);
    // One URI found in the text is enough, and the file is later removed whole, with any other
    // source it lists. A file whose text could not be had is kept.
    if (text && std::any_of(uris.begin(), uris.end(), [&](const std::string& uri) { return contains(*text, uri); })) {
      broken.insert(path);
    }
  }
  if (broken.empty()) {
    apt_log(update_tag, "keine fehlerhaften Repository-Dateien erkannt");
    return false;
  }
  apt_log(update_tag, "entferne fehlerhafte Repository-Dateien");
  bool removed = false;
  for (const std::string& path : broken) {
    apt_log(update_tag, "entferne: " + path);
    // The "--" ends the options, so `rm` takes what follows as a file name.
    const CommandResult r = run_cmd({"rm", "--", path}, {.timeout_s = rm_timeout_s});
    // A single removed file makes the result true, as it changes what the next `apt update` reads.
    // If every removal fails, the result stays false and the caller stops rather than repeating
    // the same round forever.
    if (r.rc == 0) {
      removed = true;
    } else {
      apt_log(update_tag, "Fehler beim Entfernen von " + path + " (rc=" + std::to_string(r.rc) + "): " + r.err);
    }
  }
  return removed;
}

// Changes no package, as the run is simulated. False means either that the simulation failed or
// that nothing is pending; only the log tells the two apart.
bool check_apt_upgrade() {
  apt_log(upgrade_tag, "ueberpruefe <apt upgrade>");
  const AptRun run = run_apt({"apt", "upgrade", "--simulate"}, apt_simulate_timeout_s);
  if (run.rc != 0) {
    apt_log(upgrade_tag, "Fehler, Returncode " + std::to_string(run.rc));
    apt_log_lines(upgrade_tag, run.lines);
    return false;
  }
  const std::optional<AptUpgradeSummary> summary = apt_upgrade_summary(run.lines);
  // Output without a summary line counts as nothing pending, just like a summary of three zeros.
  if (summary && summary->any()) {
    apt_log(upgrade_tag, "- " + summary->upgraded + " Pakete werden aktualisiert");
    apt_log(upgrade_tag, "- " + summary->newly_installed + " neue Pakete werden installiert");
    apt_log(upgrade_tag, "- " + summary->to_remove + " Pakete werden entfernt");
    return true;
  }
  apt_log(upgrade_tag, "keine Updates verfuegbar");
  return false;
}

bool run_apt_upgrade() {
  apt_log(upgrade_tag, "aktualisiere System");
  const AptRun run = run_apt({"apt", "upgrade", "-y"}, apt_upgrade_timeout_s);
  if (run.rc != 0) {
    apt_log(upgrade_tag, "Systemaktualisierung FEHLGESCHLAGEN (rc=" + std::to_string(run.rc) + ")");
    apt_log_lines(upgrade_tag, run.lines);
    return false;
  }
  apt_log(upgrade_tag, "Systemaktualisierung beendet");
  return true;
}

// Nothing is returned, so failures of either run show only in the log. The real run starts only
// when the simulation succeeded and announced removals.
void remove_old_packages() {
  apt_log(autoremove_tag, "pruefe, ob veraltete Pakete entfernt werden muessen");
  const AptRun simulated = run_apt({"apt", "autoremove", "--simulate"}, apt_simulate_timeout_s);
  if (simulated.rc != 0) {
    apt_log(autoremove_tag, "Fehler bei der Simulation (rc=" + std::to_string(simulated.rc) + ")");
    apt_log_lines(autoremove_tag, simulated.lines);
    return;
  }
  // The return code cannot decide this, since a simulation with nothing to remove also ends with
  // 0. The heading that apt prints above its list of removals is searched for instead.
  const bool pending = std::any_of(simulated.lines.begin(), simulated.lines.end(), [](const std::string& line) {
    return contains(line, "The following packages will be REMOVED");
  });
  if (!pending) {
    apt_log(autoremove_tag, "keine veralteten Pakete gefunden");
    return;
  }
  apt_log(autoremove_tag, "gefundene veraltete Pakete werden jetzt entfernt");
  const AptRun removed = run_apt({"apt", "autoremove", "-y"}, apt_autoremove_timeout_s);
  if (removed.rc != 0) {
    apt_log(autoremove_tag, "Fehler beim Entfernen veralteter Pakete (rc=" + std::to_string(removed.rc) + ")");
    apt_log_lines(autoremove_tag, removed.lines);
    return;
  }
  apt_log(autoremove_tag, "veraltete Pakete erfolgreich entfernt");
}

}  // namespace damvex
