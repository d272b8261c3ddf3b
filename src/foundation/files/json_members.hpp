#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Typed members of a JSON document from outside the program: a file that the web server's user,
// a restored backup or a damaged card may have left, a peer's answer, a web command. A member of
// another type than the reader expects reads as missing, so that the reader's default or repair
// applies, and one journal line names the document and the member. A missing member and a null
// read as missing without a word. Nothing here throws for what a document holds; a `document`
// that is no object has no members.

namespace damvex {

// A text member.
std::optional<std::string> json_text_of(const nlohmann::ordered_json& document, std::string_view key,
                                        std::string_view source);
// A number member, whole or decimal (never a yes/no).
std::optional<double> json_number_of(const nlohmann::ordered_json& document, std::string_view key,
                                     std::string_view source);
// A whole-number member: an integer within the range of `std::int64_t`, or a decimal without a
// fraction inside that range.
std::optional<std::int64_t> json_whole_of(const nlohmann::ordered_json& document, std::string_view key,
                                          std::string_view source);
// A yes/no member (JSON true or false).
std::optional<bool> json_flag_of(const nlohmann::ordered_json& document, std::string_view key,
                                 std::string_view source);
// An object or array member, by reference into `document`.
const nlohmann::ordered_json* json_object_of(const nlohmann::ordered_json& document, std::string_view key,
                                             std::string_view source);
const nlohmann::ordered_json* json_array_of(const nlohmann::ordered_json& document, std::string_view key,
                                            std::string_view source);

// The journal line for a member that a reader with type tests of its own found of another type
// than `expected` ("Text", "Zahl", "ganze Zahl", "Ja/Nein", "Objekt", "Liste").
void report_json_member_type(std::string_view source, std::string_view key, std::string_view expected);

}  // namespace damvex
