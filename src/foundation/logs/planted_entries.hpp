#pragma once

#include <optional>
#include <string>
#include <string_view>

// Another user can put anything at a name where the program keeps a file of its own in the web
// root, /home/pi/, /var/log/damvex/ or /var/tmp/: a folder, a FIFO, a socket, a device. No write
// gets past such an entry, and a log or table that fails on it at every line or minute would fill
// the error log and the journal for good. So the entry is kept for a look under a name of its own
// beside it and the program's file is made anew. A link is no such case: the safe file helpers
// never follow it, and the rules for links stay theirs.

namespace damvex {

// What stands at `path` when it is a folder, FIFO, socket or device ("Verzeichnis", "FIFO",
// "Socket", "Geraetedatei"); none for a regular file, a link or nothing (by `lstat`).
std::optional<std::string_view> planted_entry_kind(const std::string& path);

// Renames `path` within its folder to "<stem>_corrupt_<YYYYmmdd_HHMMSS><ext>" (local time; "_2",
// "_3" ... when taken) and syncs the folder; the new name (without folder), none when the rename
// failed or a link stands on the way to the folder.
std::optional<std::string> keep_aside(const std::string& path);

// True for a name (no folder) that `keep_aside` gives: it holds "_corrupt_<YYYYmmdd_HHMMSS>". Such an
// entry is kept for a look and never kept aside again, even where its name still fits a pattern.
bool kept_aside_name(std::string_view name);

// Makes the name `path` free for the program's file when a folder, FIFO, socket or device stands
// there: it is kept aside (`keep_aside`) with a boot-log line, each time one is found. True when
// nothing of the kind stands there (any more); false when it could not be moved, told once per
// path and start in the journal.
bool clear_planted_entry(const std::string& path);

// Makes the name `path` free when a regular file with more than one link stands there, for the
// files the program appends to or hands to another owner: the other name may be a root file
// outside the web root (where `fs.protected_hardlinks` is off, www-data can link one), which each
// appended line would grow. The name goes aside (`keep_aside`) with a boot-log line, each time
// one is found; the other name and its file stay as they are. True when no such file stands there
// (any more); false when it could not be moved, told once per path and start in the journal.
bool clear_hard_link(const std::string& path);

}  // namespace damvex
