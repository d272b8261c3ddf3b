#include "foundation/files/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/planted_entries.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

[[noreturn]] void fail_write(const std::string& path, int code) {
  throw Error(std::string(std::strerror(code)) + ": " + path, code);
}

void write_synced(const std::string& path, std::string_view text, std::optional<mode_t> mode = std::nullopt) {
  FileSystem& fs = platform().fs;
  // Never O_TRUNC onto what stands at the name: it may be a link that another user planted.
  const UniqueFd fd = create_file_afresh(path, mode);
  if (!fd) {
    fail_write(path, errno);
  }
  if (const int err = fs.write(fd.get(), text); err != 0) {
    fail_write(path, err);
  }
  if (const int err = fs.sync_file(fd.get()); err != 0) {
    fail_write(path, err);
  }
}

// Below the folders others can write a temporary under a name nobody knows beforehand, which no
// plant can hold; in the system's own folders the fixed "<target>.tmp", which a later write
// replaces where a power cut left one.
NewTemporary new_temporary_for(const std::string& target, std::optional<mode_t> mode) {
  if (below_folder_others_can_write(target)) {
    return create_temporary_beside(target, mode);
  }
  const std::string tmp = target + ".tmp";
  return {create_file_afresh(tmp, mode), tmp};
}

void sync_directory_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) {
    dir = ".";
  }
  sync_directory(dir);
}

}  // namespace

void write_synced_file(const std::string& path, std::string_view text, std::optional<mode_t> mode) {
  write_synced(path, text, mode);
}

void write_temporary_file(const std::string& tmp, std::string_view text, std::optional<mode_t> mode) {
  try {
    write_synced(tmp, text, mode);
  } catch (const Error&) {
    delete_file(tmp);
    throw;
  }
}

void remove_temporary(const std::string& tmp) {
  // Only the writer's own temporary: a unique name is never a pattern, and its removal needs no tool.
  if (below_folder_others_can_write(tmp)) {
    ::unlink(tmp.c_str());
  } else {
    delete_file(tmp);
  }
}

std::string write_temporary_beside(const std::string& target, std::string_view text, std::optional<mode_t> mode) {
  NewTemporary tmp = new_temporary_for(target, mode);
  if (!tmp.fd) {
    fail_write(tmp.path.empty() ? target : tmp.path, errno);
  }
  FileSystem& fs = platform().fs;
  int err = fs.write(tmp.fd.get(), text);
  if (err == 0) {
    err = fs.sync_file(tmp.fd.get());
  }
  if (err != 0) {
    tmp.fd.reset();
    remove_temporary(tmp.path);
    fail_write(tmp.path, err);
  }
  return tmp.path;
}

std::optional<std::string> sync_directory(const std::string& dir) {
  if (const int err = platform().fs.sync_directory(dir); err != 0) {
    return std::string(std::strerror(err));
  }
  return std::nullopt;
}

namespace {

std::string written_temporary(const std::string& name, std::string_view text) {
  return write_temporary_beside(name, repair_utf8(text));
}

void put_in_place(const std::string& tmp, const std::string& name) {
  if (const CommandResult r = os_replace_file(tmp, name); r.rc != 0) {
    remove_temporary(tmp);
    throw Error("Atomisches Schreiben fehlgeschlagen fuer " + name + ": " + r.err, r.rc);
  }
}

}  // namespace

void write_textfile_atomic(const std::string& name, std::string_view text) {
  put_in_place(written_temporary(name, text), name);
}

void write_textfile_atomic_keeping_previous(const std::string& name, const std::string& previous,
                                            std::string_view text) {
  // The new text is on the card before the old file moves: a full card then leaves both copies
  // as they were, where a move first left the file missing and took its copy at the next try.
  const std::string tmp = written_temporary(name, text);
  // A folder planted at either name would take the place of a copy.
  clear_planted_entry(previous);
  clear_planted_entry(name);
  // Without a file at the name, the copy is the last whole text and stays.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(name, ec))) {
    std::filesystem::remove(previous, ec);
    if (const int err = platform().fs.rename(name, previous); err != 0) {
      remove_temporary(tmp);
      throw Error("Datei " + name + " nicht nach " + previous + " umbenannt: " + std::strerror(err), err);
    }
  }
  put_in_place(tmp, name);
}

void write_textfile_atomic_with_chown(const std::string& name, std::string_view text,
                                      std::string_view success_logtext, bool chown_required) {
  write_textfile_atomic(name, text);
  CommandResult r = chown_file(usercontext.get(), name);
  if (r.rc != 0) {
    if (chown_required) {
      throw Error("chown fehlgeschlagen fuer " + name + ": " + r.err);
    }
    attach_verboselog("Datei " + name + " geschrieben, aber chown fehlgeschlagen");
  }
  attach_verboselog(success_logtext);
}

void write_json_text_atomic(const std::string& path, std::string_view serialized, std::optional<mode_t> mode) {
  const std::string tmp = write_temporary_beside(path, repair_utf8(serialized), mode);
  CommandResult r = os_replace_file(tmp, path);
  if (r.rc != 0) {
    // Under a name nobody knows, a kept temporary would serve no reader and pile up at every failure.
    remove_temporary(tmp);
    throw Error("Atomisches JSON-Replace fehlgeschlagen: " + tmp + " -> " + path + " (rc=" + std::to_string(r.rc) +
                ", err=" + r.err + ", out=" + r.out + ")");
  }
  sync_directory_of(path);
}

void _atomic_write_json(const std::string& path, const nlohmann::ordered_json& document, const JsonFormat& format,
                        std::optional<mode_t> mode) {
  write_json_text_atomic(path, json_text(document, format), mode);
}

}  // namespace damvex
