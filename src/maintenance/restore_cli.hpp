#pragma once

#include <atomic>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "maintenance/restore.hpp"
#include "maintenance/restore_apply.hpp"

namespace damvex {

// Set once `-restore -use` has been carried out, so that the second evaluation of the command
// line does not repeat it.
extern std::atomic<bool> restore_cli_use_completed;

// The backup commands of the command line, on the program's own arguments. False when the first
// argument is not `-restore`. `-restore -list` and `-restore -check <name>` end the process with
// 0; `-restore -use <name>` is carried out in the evaluation before the GPIO set-up, once, and
// gives true in both evaluations, so the start goes on; every other `-restore` form prints the
// usage and ends with 2. Errors of the forms pass to the caller. Output goes to `out`.
bool handle_restore_cli(bool pre_gpio, std::ostream& out = std::cout);

// The archive of that bare name in the repository; throws `Error` with the owner's message for a
// name with a folder part, without ".zip", outside the repository, or not a regular file.
std::string _cli_restore_repository_file(const std::string& name);

// The rollback set of an interrupted web restore, while its marker says "applying" or
// "rolling_back" and every copy is intact; none otherwise, and on any error. A set of the command
// line's own (`cli-`) has no marker and is never one.
struct CliRollbackSet {
  std::string name;  // "restore-rollback:<restore_id>"
  nlohmann::ordered_json marker;
  RollbackPlan plan;
  std::string directory;
};
std::optional<CliRollbackSet> _cli_valid_restore_rollback();

void _cli_restore_list(std::ostream& out);
// Checks an archive by staging it below a private folder in /var/tmp (on disk where /tmp is in
// memory), which goes again whatever happens: a check runs as the invoking user and must not need
// the staging folder that a web restore made as root.
void _cli_restore_check(const std::string& name, std::ostream& out);
void _cli_restore_use(const std::string& name, std::ostream& out);

// The managed data moved aside for a restore from the command line, so that a failed publish can
// put it back: `files_to_restore_rollback/cli-<restore id>/` with the web root's relative paths.
struct PurgedRestoreData {
  std::string directory;
  std::vector<std::string> moved;  // relative to the web root, in the order moved
};
// Moves every managed file of the web root (outside its `backup` folder, never through a folder
// link) and the tank folder `damvex_fuellstand` (a link as a link) into `purged.directory`,
// recording each as it goes; syncs the web root. What no archive can ever hold stays: a name that
// `name_no_archive_holds` names, the later of two names equal under case folding in the backup's
// walk order, and whatever lies in a top-level `backup` folder of another letter case.
void _cli_purge_restore_data(const std::string& restore_id, PurgedRestoreData& purged);
// Purges and moves the staged files of `marker` into the web root. A failure removes what was
// published, moves the purged data back and prints so; a failing move-back prints where the data
// lies. Either way the error passes on and the staging folder stays.
void _cli_publish_staged_restore(const RestoreMarker& marker, std::ostream& out);

}  // namespace damvex
