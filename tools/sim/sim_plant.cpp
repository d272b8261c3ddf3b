/*
 * Turns option texts into plants and hostile answers, and generates their contents. A parsed plant
 * goes to place_plant, which builds the content, stages it beside the root and renames it over the
 * target; hostile_body draws on the same mistyped and garbage generators for network answers.
 * Failures come back as an error text or an empty optional.
 */
#include "sim_plant.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"

namespace damvex::sim {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t deep_levels = 60000;
constexpr std::size_t garbage_size = 2 * 1024 * 1024;
constexpr std::size_t answer_deep_levels = 2000;

// Refuses "/", a relative path and a trailing slash, because place_plant cuts off the first
// character and needs a file name at the end. "/etc/../x" fails on its ".." component.
bool plant_path_is_plain(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
    return false;
  }
  for (const fs::path& part : fs::path(path).relative_path()) {
    if (part == "." || part == ".." || part.empty()) {
      return false;
    }
  }
  return true;
}

// Recurses through containers and keeps their shape, changing the type of the leaves:
// {"a":1,"b":[true]} becomes {"a":"n/v","b":["ja"]}. An empty container has no leaf to change, so
// it turns into the other container kind itself.
nlohmann::ordered_json mistyped_value(const nlohmann::ordered_json& value) {
  using Json = nlohmann::ordered_json;
  if (value.is_object()) {
    if (value.empty()) {
      return Json::array();
    }
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = mistyped_value(member);
    }
    return out;
  }
  if (value.is_array()) {
    if (value.empty()) {
      return Json::object();
    }
    Json out = Json::array();
    for (const Json& element : value) {
      out.push_back(mistyped_value(element));
    }
    return out;
  }
  if (value.is_string()) {
    // Not a number: some formats take a number's text for a text.
    return Json::array({1});
  }
  if (value.is_boolean()) {
    return "ja";
  }
  if (value.is_null()) {
    return Json::object();
  }
  return "n/v";  // a number
}

// Every run of digits (with the points and commas between them) as "n/v".
std::string numbers_as_words(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_digit(text[i])) {
      out += text[i++];
      continue;
    }
    // A point or comma belongs to the number only if a digit follows, so punctuation survives:
    // "1.5, 20." becomes "n/v, n/v.".
    while (i < text.size() && (is_digit(text[i]) || ((text[i] == '.' || text[i] == ',') && i + 1 < text.size() &&
                                                     is_digit(text[i + 1])))) {
      ++i;
    }
    out += "n/v";
  }
  return out;
}

std::optional<std::string> plant_file_text(const fs::path& path) {
  std::error_code ec;
  // Checked before opening, since opening a FIFO that has no writer would block.
  if (!fs::is_regular_file(path, ec)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads errno, so call it directly after the failed system call. It returns an optional only so
// that place_plant can pass it straight on.
std::optional<std::string> plant_error(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

namespace {

// Used in both directions, for names and for parsing. "link" is here for its name only;
// parse_plant skips it because a link needs a target.
const std::pair<const char*, PlantKind> plant_kinds[] = {
    {"deep", PlantKind::deep}, {"mistyped", PlantKind::mistyped}, {"fifo", PlantKind::fifo}, {"link", PlantKind::link},
    {"dir", PlantKind::dir},   {"empty", PlantKind::empty},       {"garbage", PlantKind::garbage}};

}  // namespace

std::string plant_kind_name(const Plant& plant) {
  for (const auto& [name, k] : plant_kinds) {
    if (k == plant.kind) {
      return name;
    }
  }
  return "?";
}

std::optional<Plant> parse_plant(const std::string& value) {
  // Splits at the first "=", so a link target may contain one but the device path may not:
  // "/a/b=link:/tmp/x=y" gives path "/a/b" and target "/tmp/x=y".
  const std::size_t eq = value.find('=');
  if (eq == std::string::npos) {
    return std::nullopt;
  }
  Plant plant;
  plant.device_path = value.substr(0, eq);
  const std::string kind = value.substr(eq + 1);
  if (!plant_path_is_plain(plant.device_path)) {
    return std::nullopt;
  }
  // A bare "link:" or "mistyped:" fails the length check, matches no table entry below and is
  // refused. "mistyped" without a colon is found in the table and leaves the target empty.
  if (kind.starts_with("link:") && kind.size() > 5) {
    plant.kind = PlantKind::link;
    plant.target = kind.substr(5);
    return plant;
  }
  if (kind.starts_with("mistyped:") && kind.size() > 9) {
    plant.kind = PlantKind::mistyped;
    plant.target = kind.substr(9);
    return plant;
  }
  for (const auto& [name, k] : plant_kinds) {
    if (kind == name && k != PlantKind::link) {
      plant.kind = k;
      return plant;
    }
  }
  return std::nullopt;
}

// The brackets balance, so the text is valid JSON and only its depth is out of the ordinary.
std::string deep_json_text() { return std::string(deep_levels, '[') + std::string(deep_levels, ']'); }

std::string garbage_bytes() {
  std::string bytes(garbage_size, '\0');
  // The fixed start value makes the bytes repeat in every run. It must not be zero: shifts and
  // XORs would then yield zeros for ever.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xFF);
  }
  return bytes;
}

std::string mistyped_text(const std::string& text) {
  try {
    const nlohmann::ordered_json document = parse_json(text);
    if (document.is_object() || document.is_array()) {
      nlohmann::ordered_json out = mistyped_value(document);
      // The top level stays what it was, so that a reader goes on to the members.
      if (out.is_array() != document.is_array()) {
        out = document;
      }
      return json_text(out);
    }
  } catch (const nlohmann::json::exception&) {
  }
  // Reached by text that fails to parse and also by a lone JSON scalar: 42 becomes "n/v".
  return numbers_as_words(text);
}

std::optional<std::string> place_plant(const fs::path& root, const Plant& plant) {
  // The leading slash has to go, because joining an absolute path with operator/ would discard the
  // root.
  const fs::path at = root / plant.device_path.substr(1);
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  std::string content;
  if (plant.kind == PlantKind::mistyped) {
    // Read before anything is removed or replaced, so a missing source returns with the old entry
    // still in place.
    const fs::path source = plant.target.empty() ? at : fs::path(plant.target);
    const std::optional<std::string> standing = plant_file_text(source);
    if (!standing) {
      return "nichts zu verfaelschen: " + source.string();
    }
    content = mistyped_text(*standing);
  } else if (plant.kind == PlantKind::deep) {
    content = deep_json_text();
  } else if (plant.kind == PlantKind::garbage) {
    content = garbage_bytes();
  }
  // A folder in the way goes first: nothing else can be renamed over it.
  const fs::file_status standing = fs::symlink_status(at, ec);
  if (fs::is_directory(standing)) {
    fs::remove_all(at, ec);
  }
  if (plant.kind == PlantKind::dir) {
    // create_directory fails over a file or link, so that goes first. This kind is made in place,
    // without staging, and for a moment nothing stands at the path.
    fs::remove(at, ec);
    if (!fs::create_directory(at, ec)) {
      return "mkdir " + at.string() + ": " + ec.message();
    }
    return std::nullopt;
  }
  // Beside the root, as rename cannot cross file systems. The name is the same for every plant of
  // a root, so calls for one root must not overlap.
  const fs::path staged = root.string() + ".plant.part";
  // A leftover from a failed call would make mkfifo and symlink fail, and the stream below would
  // write through an old link or block on an old FIFO.
  fs::remove(staged, ec);
  if (plant.kind == PlantKind::fifo) {
    if (::mkfifo(staged.c_str(), 0666) != 0) {
      return plant_error("mkfifo", staged);
    }
  } else if (plant.kind == PlantKind::link) {
    if (::symlink(plant.target.c_str(), staged.c_str()) != 0) {
      return plant_error("symlink", staged);
    }
  } else {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushed before the check so that a write error, such as a full disk, shows up before the
    // rename. For an empty plant the content is still empty, giving a file of no bytes.
    if (!out.flush()) {
      return "write " + staged.string();
    }
  }
  if (::rename(staged.c_str(), at.c_str()) != 0) {
    return plant_error("rename", at);
  }
  return std::nullopt;
}

std::optional<AnswerKind> parse_answer_kind(const std::string& value) {
  const std::pair<const char*, AnswerKind> kinds[] = {{"deep", AnswerKind::deep},
                                                      {"mistyped", AnswerKind::mistyped},
                                                      {"empty", AnswerKind::empty},
                                                      {"garbage", AnswerKind::garbage}};
  for (const auto& [name, k] : kinds) {
    if (value == name) {
      return k;
    }
  }
  return std::nullopt;
}

std::string hostile_body(AnswerKind kind, const std::string& normal) {
  switch (kind) {
    case AnswerKind::deep:
      // Within the smallest answer limit (an identity document's 4 kB), so that the parser meets it.
      return std::string(answer_deep_levels, '[') + std::string(answer_deep_levels, ']');
    case AnswerKind::mistyped:
      return mistyped_text(normal);
    case AnswerKind::empty:
      return "";
    case AnswerKind::garbage:
      // At 2 MiB this is far above the 4 kB limit that the deep body stays within.
      return garbage_bytes();
  }
  return normal;
}

}  // namespace damvex::sim
