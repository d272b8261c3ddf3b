#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/json_writer.hpp"

namespace damvex {

// Creates `path` afresh (`create_file_afresh`: what stood at the name goes, a link included, and
// nothing is written through one), writes `text` and syncs it to disk; a failure throws `Error`.
// For temporary files that a rename later puts in place, and for files written in place. With a
// `mode` the file has exactly that mode before the first byte is written.
void write_synced_file(const std::string& path, std::string_view text, std::optional<mode_t> mode = std::nullopt);
// `write_synced_file` for a temporary file that a rename puts in place: what a failed write left of
// it (a full card) is removed before the error passes on, so that fragments cannot pile up.
void write_temporary_file(const std::string& tmp, std::string_view text, std::optional<mode_t> mode = std::nullopt);
// Writes `text` to a new temporary for `target` and syncs it; its path. Below the folders others
// can write the temporary's name is one nobody can know beforehand (`create_temporary_beside`), so
// that nothing planted can stand at it and two writers of one target never share it; elsewhere it
// is "<target>.tmp". A failed write removes it and throws `Error`.
std::string write_temporary_beside(const std::string& target, std::string_view text,
                                   std::optional<mode_t> mode = std::nullopt);
// Removes a temporary that `write_temporary_beside` gave, once it is not to be put in place.
void remove_temporary(const std::string& tmp);
// fsync of a directory opened read-only, so that a rename in it survives a power loss; the
// reason (strerror) when it failed.
std::optional<std::string> sync_directory(const std::string& dir);
// Replaces `name` through a temporary beside it (`write_temporary_beside`: written, flushed,
// synced, renamed over it). A failed
// replace throws `Error` with the errno of the failed step (or the replace's code) ("Atomisches
// Schreiben fehlgeschlagen fuer <name>: <err>") and leaves the target as it was; the temporary file
// is removed, as after a failed write.
void write_textfile_atomic(const std::string& name, std::string_view text);
// `write_textfile_atomic` for a file that keeps its previous copy: the new text is written to its
// temporary first, then (where a file stands at `name`) `previous` goes and `name` is renamed to
// it, and the temporary is put in place. A
// failed write or rename throws `Error` and removes the temporary; a failed write changes neither
// copy, so the file keeps its last whole text.
void write_textfile_atomic_keeping_previous(const std::string& name, const std::string& previous,
                                            std::string_view text);
// As `write_textfile_atomic`, then hands the file to `usercontext` and logs `success_logtext` to
// the verbose log. A failed owner change throws when `chown_required`, else it is only logged.
void write_textfile_atomic_with_chown(const std::string& name, std::string_view text,
                                      std::string_view success_logtext, bool chown_required = true);
// The file steps of the atomic JSON writer: a temporary beside `path` (`write_temporary_beside`),
// fsync, replace, then an fsync of the directory so that the rename itself survives a power loss.
// A failed write or replace throws and removes the temporary. A `mode` is that of the temporary
// file, and so of the result.
void write_json_text_atomic(const std::string& path, std::string_view serialized,
                            std::optional<mode_t> mode = std::nullopt);
// Writes a JSON document atomically in the given layout (by default indented by 4, UTF-8 as it
// is, no final line end) through `write_json_text_atomic`.
void _atomic_write_json(const std::string& path, const nlohmann::ordered_json& document, const JsonFormat& format = {},
                        std::optional<mode_t> mode = std::nullopt);

}  // namespace damvex
