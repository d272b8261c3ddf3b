/*
 * Builds verbose log lines and the function name that can stand in them. A text is split into
 * lines, the bracketed tags at each line's start are sorted into a source and a context, and the
 * line is put together again behind time and caller. Each result is stored twice at the same
 * index, as built and folded to plain letters without angle brackets. The function name is cut out
 * of a compiler signature by scanning for its parameter list.
 */
#include "foundation/logs/verbose_lines.hpp"

#include <optional>
#include <utility>

#include "foundation/text/text.hpp"

namespace damvex {

namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Matches the whole word only, so "my_operator" and "operators" do not count. `i` must not lie
// beyond the end of `s`, where compare would throw.
bool operator_keyword_at(std::string_view s, std::size_t i) {
  return s.compare(i, 8, "operator") == 0 && (i == 0 || !is_identifier_char(s[i - 1])) &&
         (i + 8 >= s.size() || !is_identifier_char(s[i + 8]));
}

// A tag that names where a line comes from ("[sendmail]", "[system_watchdog_thread]",
// "[RadioLock]") rather than what it is about ("[Action]", "[Updatelog]", "[Support Request]",
// capitals only). Letters are ASCII letters.
bool is_source_tag(std::string_view tag) {
  // Drops the brackets, so `tag` must hold at least "[]".
  const std::string content = trim(tag.substr(1, tag.size() - 2));
  if (content.empty()) {
    return false;
  }
  bool lower = false;
  bool upper = false;
  bool upper_after_first = false;
  bool lower_digits_underscore = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      return false;
    }
    const bool is_lower = c >= 'a' && c <= 'z';
    const bool is_upper = c >= 'A' && c <= 'Z';
    lower = lower || is_lower;
    upper = upper || is_upper;
    upper_after_first = upper_after_first || (is_upper && i > 0);
    lower_digits_underscore = lower_digits_underscore && (is_lower || (c >= '0' && c <= '9') || c == '_');
  }
  // Decided before the search for '.' and '_', so "[DISK_FULL]" is no source in spite of its
  // underscore.
  if (upper && !lower) {
    return false;
  }
  // "RadioLock" counts through its capital after the first letter; "Action" has its only capital
  // in front and fails both tests. A name of small letters, digits and underscores passes as long
  // as it does not begin with a digit.
  const bool technical = content.find_first_of("._") != std::string::npos || (lower && upper_after_first);
  const bool plain_lower = lower_digits_underscore && !(content[0] >= '0' && content[0] <= '9');
  return technical || plain_lower;
}

}  // namespace

std::string caller_name(std::string_view signature) {
  // GCC appends the template arguments: "void damvex::f(T) [with T = int]".
  if (const std::size_t with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  // The first parameter list outside angle brackets closes the outermost function's name.
  std::size_t name_end = std::string_view::npos;
  int angle = 0;
  for (std::size_t i = 0; i < signature.size() && name_end == std::string_view::npos; ++i) {
    if (operator_keyword_at(signature, i)) {
      // The operator's own symbols are skipped up to the parameter list. Otherwise the '<' of
      // "operator<" would count as an open bracket and hide the list, and the first "()" of
      // "operator()(int)" would be taken for it.
      i += 8;
      if (signature.compare(i, 2, "()") == 0) {
        i += 2;
      }
      while (i < signature.size() && signature[i] != '(') {
        ++i;
      }
      if (angle == 0 && i < signature.size()) {
        name_end = i;
      }
      continue;
    }
    const char c = signature[i];
    // A parenthesis within template arguments, as in "std::function<void(int)> f(int)", is passed
    // over because `angle` is 1 there.
    if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == '(' && angle == 0) {
      name_end = i;
    }
  }
  if (name_end == std::string_view::npos) {
    return "Main";
  }
  const std::string_view head = signature.substr(0, name_end);
  // The name begins after the last "::" or blank outside angle brackets, where the scopes and
  // the return type end; an operator's name keeps its own blank ("operator bool").
  std::size_t start = 0;
  // Once an operator is found the name runs from that word to the end of `head`, so blanks and
  // brackets in it no longer matter. Without one, "void damvex::Store::load" moves `start` behind
  // "void ", "damvex::" and "Store::" and leaves "load".
  std::size_t op = std::string_view::npos;
  angle = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (operator_keyword_at(head, i)) {
      op = i;
      break;
    }
    const char c = head[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (angle == 0 && c == ' ') {
      start = i + 1;
    } else if (angle == 0 && c == ':' && i + 1 < head.size() && head[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  std::string name(op != std::string_view::npos ? head.substr(op) : head.substr(start));
  if (op == std::string_view::npos && !name.empty() && name.back() == '>') {
    // Explicit template arguments: "f<3>" writes as "f".
    int depth = 0;
    // Runs backwards to the '<' that matches the last '>', so nested arguments go as a whole:
    // "f<A<3>>" becomes "f".
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') {
        ++depth;
      } else if (name[i] == '<' && --depth == 0) {
        name.erase(i);
        break;
      }
    }
  }
  return name.empty() ? "Main" : name;
}

// Angle brackets would be taken for markup by the front end's log viewer.
std::string fold_verbose(std::string_view s) {
  // No key is the beginning of another, so the order of the entries does not affect the result.
  // Replacements go straight to the output and are not searched again.
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"\xc3\xa4", "ae"}, {"\xc3\xb6", "oe"}, {"\xc3\xbc", "ue"}, {"\xc3\x84", "Ae"},
      {"\xc3\x96", "Oe"}, {"\xc3\x9c", "Ue"}, {"\xc3\x9f", "ss"},  // ä ö ü Ä Ö Ü ß
      {"&auml;", "ae"},   {"&ouml;", "oe"},   {"&uuml;", "ue"},   {"&Auml;", "Ae"},
      {"&Ouml;", "Oe"},   {"&Uuml;", "Ue"},   {"&szlig;", "ss"},
      {"&lt;", "\u2039"}, {"<", "\u2039"},    {"&gt;", "\u203a"}, {">", "\u203a"}};
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    for (const auto& [from, to] : table) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // Bytes that begin no key are copied one at a time, which leaves other UTF-8 characters
      // intact.
      out += s[i++];
    }
  }
  return out;
}

VerboseLines verbose_lines(std::string_view text, std::string_view caller, std::string_view time) {
  VerboseLines out;
  std::optional<std::string> inherited_context;
  bool first = true;
  // Must outlive the loop: the tags, the source and the rest are views into these strings.
  const std::vector<std::string> all = split_lines(text);
  for (std::string_view line : all) {
    if (trim(line).empty()) {
      continue;
    }
    std::vector<std::string_view> tags;
    std::size_t pos = line.find_first_not_of(" \t");
    // Takes the tags in front only. A '[' without a closing bracket ends the search and stays in
    // the rest of the line.
    while (pos != std::string_view::npos && pos < line.size() && line[pos] == '[') {
      const std::size_t close = line.find(']', pos);
      if (close == std::string_view::npos) {
        break;
      }
      tags.push_back(line.substr(pos, close - pos + 1));
      pos = line.find_first_not_of(" \t", close + 1);
    }
    const std::string_view rest = pos == std::string_view::npos ? std::string_view() : line.substr(pos);

    std::string_view source;
    std::vector<std::string_view> context(tags.begin(), tags.end());
    // Only the first tag can be the source; one of that form further back stays in the context.
    if (!tags.empty() && is_source_tag(tags.front())) {
      source = tags.front();
      context.erase(context.begin());
    }
    // Only the first line that is not blank can set the inherited context, and just its first
    // context tag is kept. With caller "run" and time "T", "[sendmail] [Action] sent" gives "T:
    // [sendmail]run [Action] sent", and a following "done" gives "T: run [Action] done": the
    // source is not inherited.
    if (first) {
      first = false;
      if (!context.empty()) {
        inherited_context = std::string(context.front());
      }
    } else if (context.empty() && inherited_context) {
      context.push_back(*inherited_context);
    }

    std::string tagged = std::string(time) + ": " + std::string(source);
    // A caller passed in the same bracketed form as the source tag is written once.
    if (caller != source) {
      tagged += caller;
    }
    for (std::string_view c : context) {
      tagged += ' ';
      tagged += c;
    }
    if (!rest.empty()) {
      tagged += ' ';
      tagged += rest;
    }
    tagged = trim(tagged);
    // Folding has to come before the move, which gives up the content of `tagged`.
    out.folded.push_back(fold_verbose(tagged));
    out.plain.push_back(std::move(tagged));
  }
  // A text that is empty or blank throughout still gives one line with time and caller, so both
  // lists hold at least one entry.
  if (out.plain.empty()) {
    std::string line = std::string(time) + ": " + std::string(caller) + " " + trim(text);
    out.folded.push_back(fold_verbose(line));
    out.plain.push_back(std::move(line));
  }
  return out;
}

}  // namespace damvex
