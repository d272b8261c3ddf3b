#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Hostile things that somebody with write access (the web server's user, a LAN host, a damaged
// card) leaves where the program reads: planted in place of a file before the start or at a time
// of day, and hostile answers of the neighbouring devices.

namespace damvex::sim {

enum class PlantKind {
  deep,      // JSON nested 60,000 levels deep (120 kB of brackets)
  mistyped,  // the file as it stands with every value of another type (JSON) or every number a word
  fifo,      // a named pipe that no writer ever opens
  link,      // a symbolic link to `Plant::target`, a file outside the root
  dir,       // an empty directory
  empty,     // a file of no bytes
  garbage,   // 2 MiB of pseudo-random bytes, the same in every run
};

struct Plant {
  std::string device_path;  // absolute, below the root, without "." or ".." components
  PlantKind kind = PlantKind::empty;
  std::string target;  // of a link; of `mistyped`, the file to take in place of the one standing
};

// The kind's option name ("link" for a link).
std::string plant_kind_name(const Plant& plant);

// "<device path>=<kind>" with kind deep, mistyped, mistyped:<local file>, fifo, dir, empty,
// garbage or link:<target>; none for anything else.
std::optional<Plant> parse_plant(const std::string& value);

// Puts the plant in place of whatever stands at its path below `root` (a directory there goes
// whole); files, links and FIFOs are made beside the root and renamed into place, so a reader
// meets either the old thing or the new one. The error text when it cannot be done (a `mistyped`
// plant needs a file to stand there).
std::optional<std::string> place_plant(const std::filesystem::path& root, const Plant& plant);

// The texts of the hostile kinds that a body of a network answer can take.
std::string deep_json_text();
std::string garbage_bytes();
// `text` with every value of a JSON object or array of another type, the top level kept; a text
// that is no JSON object or array keeps its words but has every number replaced by "n/v".
std::string mistyped_text(const std::string& text);

// A neighbour's hostile answer (`--neighbour-answer`): deep, mistyped, empty or garbage.
enum class AnswerKind { deep, mistyped, empty, garbage };
std::optional<AnswerKind> parse_answer_kind(const std::string& value);
// The body that the neighbour sends in place of `normal`; its deep JSON is 2,000 levels in 4 kB.
std::string hostile_body(AnswerKind kind, const std::string& normal);

}  // namespace damvex::sim
