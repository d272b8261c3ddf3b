#pragma once

#include <string>
#include <string_view>
#include <vector>

// The verbose log's line form: every line carries its source tag, the writing function's name and
// its context tags, and is folded so that the front end's log viewer shows it as text.

namespace damvex {

// The bare name of the function that a compiler signature names ("void damvex::Mail::send(int)
// const" gives "send"). A lambda's signature names its enclosing function first
// ("damvex::f()::<lambda()>"), so a lambda writes as that function; a signature without any
// function (a lambda at namespace scope) gives "Main".
std::string caller_name(std::string_view signature);

// Umlauts and their named entities to "ae" ... "ss"; "<" and "&lt;" to "‹", ">" and "&gt;" to "›".
std::string fold_verbose(std::string_view text);

struct VerboseLines {
  std::vector<std::string> plain;   // tagged and trimmed, not folded
  std::vector<std::string> folded;  // as written to the log
};

// The lines of a text as "<time>: <source><caller> <context> <rest>". `caller_tag` is the
// bracketed caller ("[send]"). A text without any non-empty line gives "<time>: <caller> ".
VerboseLines verbose_lines(std::string_view text, std::string_view caller_tag, std::string_view time);

}  // namespace damvex
