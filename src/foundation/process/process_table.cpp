/*
 * Turns the text below /proc into typed values. Each per-process reader fetches its file anew
 * through `read_proc_file` and picks its part out of that copy, so two calls may see different
 * states of the same process. The parent id and the start time both index the list of
 * `proc_stat_fields`. An unreadable file, a missing field and a malformed number end in the same
 * empty answer, so a caller cannot tell them apart.
 */
#include "foundation/process/process_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// The number must fill the whole text: "12" gives 12, while "12x", " 12", an empty text or a value
// outside the range of `T` gives none.
template <class T>
std::optional<T> parse_whole(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> read_proc_file(std::string_view entry, std::string_view name) {
  std::string path = "/proc/";
  if (!entry.empty()) {
    path += entry;
    path += '/';
  }
  path += name;
  // /proc files report a size of 0: read them as a stream.
  std::ifstream in(root_path(path), std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // The extra parentheses around the first iterator make this a variable; without them it would
  // declare a function.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

std::vector<std::string> proc_cmdline(std::string_view entry) {
  const auto text = read_proc_file(entry, "cmdline");
  if (!text) {
    return {};
  }
  return split_at(*text, '\0');
}

std::optional<std::vector<std::string>> proc_stat_fields(std::string_view entry) {
  const auto text = read_proc_file(entry, "stat");
  if (!text) {
    return std::nullopt;
  }
  const auto paren = text->rfind(')');
  if (paren == std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> fields;
  std::size_t i = paren + 1;
  while (i < text->size()) {
    while (i < text->size() && (*text)[i] == ' ') {
      ++i;
    }
    std::size_t end = i;
    while (end < text->size() && (*text)[end] != ' ' && (*text)[end] != '\n') {
      ++end;
    }
    // For "7 (a b) S 1\n" the last parenthesis is at 6, and the loop stores "S" and "1". Blanks
    // before the line end give an empty piece, which is dropped.
    if (end > i) {
      fields.push_back(text->substr(i, end - i));
    }
    i = end + 1;
  }
  return fields;
}

std::optional<int> proc_parent_pid(std::string_view entry) {
  const auto fields = proc_stat_fields(entry);
  if (!fields || fields->size() < 2) {
    return std::nullopt;
  }
  // Index is field number minus 3, so field 4 is index 1 and field 22 below is index 19.
  return parse_whole<int>((*fields)[1]);
}

std::optional<unsigned> proc_effective_uid(std::string_view entry) {
  const auto text = read_proc_file(entry, "status");
  if (!text) {
    return std::nullopt;
  }
  for (const std::string& line : split_at(*text, '\n')) {
    if (!line.starts_with("Uid:")) {
      continue;
    }
    // Real, effective, saved and file-system id, separated by tabs.
    std::size_t at = 4;
    // With "Uid:\t1000\t0\t0\t0" the first round steps over 1000 and the second returns 0.
    for (int field = 0; field < 2; ++field) {
      at = line.find_first_not_of(" \t", at);
      if (at == std::string::npos) {
        return std::nullopt;
      }
      // The search gives npos when the field ends the line; the minimum turns that into the line's
      // length.
      const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
      if (field == 1) {
        return parse_whole<unsigned>(line.substr(at, end - at));
      }
      at = end;
    }
  }
  return std::nullopt;
}

std::optional<double> proc_start_seconds(std::string_view entry) {
  const auto fields = proc_stat_fields(entry);
  if (!fields || fields->size() < 20) {
    return std::nullopt;
  }
  const auto ticks = parse_whole<unsigned long long>((*fields)[19]);
  if (!ticks) {
    return std::nullopt;
  }
  return static_cast<double>(*ticks) / clock_ticks_per_second();
}

std::vector<std::string> proc_cgroup_paths(std::string_view entry) {
  std::vector<std::string> paths;
  const auto text = read_proc_file(entry, "cgroup");
  if (!text) {
    return paths;
  }
  for (const std::string_view line : split_lines(*text)) {
    const auto first = line.find(':');
    // Without a first colon the npos is passed on, because npos + 1 would wrap to 0 and search
    // from the start. Further colons stay part of the path.
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos) {
      paths.emplace_back(line.substr(second + 1));
    }
  }
  return paths;
}

double clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // The fallback keeps the division in `proc_start_seconds` away from zero and from the -1 of a
  // failed query.
  return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

std::string join_words(const std::vector<std::string>& words) { return join(words, " "); }

std::vector<std::string> program_arguments() {
  std::vector<std::string> argv = proc_cmdline("self");
  // An unreadable command line gives an empty list, and erasing its begin would be undefined.
  if (!argv.empty()) {
    argv.erase(argv.begin());
  }
  return argv;
}

}  // namespace damvex
