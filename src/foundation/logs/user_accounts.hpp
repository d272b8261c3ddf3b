#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace damvex {

// Users and groups as /etc/passwd and /etc/group below the file-system root list them. Local
// accounts are all the device has; an unreadable file counts as holding no entries.

// The name of a user id, and the id of a user name.
std::optional<std::string> user_name_of(unsigned uid);
std::optional<unsigned> user_id_of(std::string_view user);
std::optional<unsigned> group_id_of(std::string_view group);
// The ids of every group of the user: the primary group and each group that lists the user as a
// member. None for an unknown user.
std::optional<std::set<unsigned>> user_group_ids(std::string_view user);

}  // namespace damvex
