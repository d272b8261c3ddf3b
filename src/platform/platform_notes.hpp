#pragma once

#include <functional>
#include <string>

namespace damvex {

// Lines that a platform implementation writes about outside input it ignored (a daemon's answer
// of an unexpected type). The platform keeps no log of its own: the composition sends them on to
// the verbose log. Until a sink is set they go nowhere. Any thread may note.
void set_platform_note_sink(std::function<void(const std::string&)> sink);
void platform_note(const std::string& line);

}  // namespace damvex
