#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The files that the web front end (the web server's user) writes for the program: its command
// files and what it hands over in them, read without trusting the file.

namespace damvex {

// A larger command file is invalid: no front-end file comes near it.
inline constexpr std::size_t max_front_end_file_bytes = 1024 * 1024;

// The pattern of the front end's command files in the web root.
std::string action_dateimuster();

// Deletes every pending command file and returns how many were deleted; a file that vanished
// meanwhile is skipped, other failures are logged and the next file follows.
int clear_pending_action_files(std::string_view reason);

// A value where text is expected: a text as it stands, an integer's digits, a decimal's
// `float_text`, true as "true", an object or array as compact JSON; null, false, 0, 0.0, "" and
// empty containers are empty. Not trimmed.
std::string json_text_form(const nlohmann::ordered_json& value);
// The same for a member of an object; empty when the member is absent or `object` is no object.
std::string json_member_text_form(const nlohmann::ordered_json& object, std::string_view key);
// A flag that must be exactly true: only the JSON value true, not 1, not the text "true".
bool json_member_exactly_true(const nlohmann::ordered_json& object, std::string_view key);

// Reads a file that the front end (the web server's user) writes: a link or anything else but a
// regular file is refused without being opened through, a file over `max_bytes` or not valid
// UTF-8 is refused too. `reason` then holds our own text, never any of the file's bytes.
std::optional<std::string> read_front_end_file(const std::string& path, std::string& reason,
                                               std::size_t max_bytes = max_front_end_file_bytes);

// The timetable file that the web front end's editor writes and its page loads.
std::string dateiname_schaltzeit_js();

}  // namespace damvex
