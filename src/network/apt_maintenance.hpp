#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace damvex {

// Package maintenance through `apt`, logged to the update log. Every command runs through
// `run_cmd` with a time-out; its standard output and standard error are read together, as lines.

// The package lists were updated without error. Broken package sources are removed and the
// update is run again.
bool check_apt_update();
// A broken package source file in /etc/apt/sources.list.d/ was removed.
bool fix_broken_repos();
// Upgrades are pending.
bool check_apt_upgrade();
// Upgrades every package; true when `apt upgrade -y` ended with rc 0.
bool run_apt_upgrade();
// Removes the packages that are no longer needed.
void remove_old_packages();

// Readers of apt's output (a system tool's text, read as outside input).

// The lines that tell of a failed source: those holding "Err:" or "404  Not Found".
std::vector<std::string> apt_error_lines(const std::vector<std::string>& lines);
// The URIs of the sources that answered "404  Not Found": the word holding "://" of every "Err:"
// line that the 404 line directly follows. A source that could not be reached (no network) is
// not broken.
std::vector<std::string> broken_source_uris(const std::vector<std::string>& lines);

// The summary line "<a> upgraded, <b> newly installed, <c> to remove" of `apt upgrade`, with the
// three counts as apt wrote them.
struct AptUpgradeSummary {
  std::string upgraded;
  std::string newly_installed;
  std::string to_remove;

  // Any of the counts is above 0.
  bool any() const;
};
std::optional<AptUpgradeSummary> apt_upgrade_summary(const std::vector<std::string>& lines);

}  // namespace damvex
