/*
 * Writes one padded line at a fixed place on the terminal.
 */
#include "foundation/text/console.hpp"

#include <algorithm>
#include <iostream>
#include <string>

#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

void locate(std::string_view text, int column, int row) {
  column = std::clamp(column, 1, 255);
  row = std::clamp(row, 1, 255);
  std::string line(text);
  const std::size_t length = utf8_length(text);
  // Counts code points, not bytes. Ten characters at column 71 already reach column 80 and get no
  // padding; longer text is not cut.
  if (static_cast<std::size_t>(column - 1) + length < 80) {
    line.append(80 - static_cast<std::size_t>(column - 1) - length, ' ');
  }
  if (!interactive_session.load()) {
    return;
  }
  std::cout << "\x1b[" << row << ';' << column << 'f' << line << '\n' << std::flush;
}

}  // namespace damvex
