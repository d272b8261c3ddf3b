/*
 * Answers account lookups by parsing the account files anew on each call, so no state is kept
 * between calls. Lines become fields split at ':', entries with too few fields are dropped, and
 * the lookups then read fields by position. Lookups by name or id take the first match in file
 * order, while the search for a user's groups runs through the whole group file.
 */
#include "foundation/logs/user_accounts.hpp"

#include <charconv>
#include <fstream>
#include <vector>

#include "platform/platform.hpp"

namespace damvex {

namespace {

// Empty fields are kept so that positions stay fixed: "a::b" gives "a", "" and "b", and an empty
// line gives one empty field.
std::vector<std::string> split_account_fields(std::string_view line, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto end = line.find(separator, start);
    fields.emplace_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      return fields;
    }
    start = end + 1;
  }
}

// The whole text must be decimal digits that fit an unsigned: "33" gives 33, while "", "-1", "33x"
// and an overflowing number give none.
std::optional<unsigned> parse_id(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The entries of an account file with at least `least_fields` fields; comments and blank lines
// are no entries.
std::vector<std::vector<std::string>> account_entries(std::string_view device_path, std::size_t least_fields) {
  std::vector<std::vector<std::string>> entries;
  std::ifstream in(root_path(device_path));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    auto fields = split_account_fields(line, ':');
    // The callers index fields without a check of their own, so `least_fields` must exceed the
    // highest index they use unchecked.
    if (fields.size() >= least_fields) {
      entries.push_back(std::move(fields));
    }
  }
  return entries;
}

// name:password:uid:gid:gecos:home:shell
auto passwd_entries() { return account_entries("/etc/passwd", 4); }
// name:password:gid:member,member
auto group_entries() { return account_entries("/etc/group", 3); }

}  // namespace

std::optional<std::string> user_name_of(unsigned uid) {
  for (const auto& e : passwd_entries()) {
    if (parse_id(e[2]) == uid) {
      return e[0];
    }
  }
  return std::nullopt;
}

std::optional<unsigned> user_id_of(std::string_view user) {
  for (const auto& e : passwd_entries()) {
    if (e[0] == user) {
      // The first entry with this name decides, even when its id does not parse.
      return parse_id(e[2]);
    }
  }
  return std::nullopt;
}

std::optional<unsigned> group_id_of(std::string_view group) {
  for (const auto& e : group_entries()) {
    if (e[0] == group) {
      return parse_id(e[2]);
    }
  }
  return std::nullopt;
}

std::optional<std::set<unsigned>> user_group_ids(std::string_view user) {
  std::optional<std::set<unsigned>> ids;
  for (const auto& e : passwd_entries()) {
    if (e[0] == user) {
      // Set before the gid is parsed, so a known user with an unreadable gid gets an empty set,
      // not none.
      ids.emplace();
      if (const auto gid = parse_id(e[3])) {
        ids->insert(*gid);
      }
      break;
    }
  }
  if (!ids) {
    return ids;
  }
  for (const auto& e : group_entries()) {
    // A group entry may pass with three fields, so the member list needs this check.
    if (e.size() < 4) {
      continue;
    }
    for (const auto& member : split_account_fields(e[3], ',')) {
      if (member == user) {
        if (const auto gid = parse_id(e[2])) {
          ids->insert(*gid);
        }
      }
    }
  }
  return ids;
}

}  // namespace damvex
