#pragma once

#include <string_view>

namespace damvex {

// ANSI colour and style codes of the interactive status screen.
struct color {
  static constexpr std::string_view PURPLE = "\x1b[95m";
  static constexpr std::string_view CYAN = "\x1b[96m";
  static constexpr std::string_view DARKCYAN = "\x1b[36m";
  static constexpr std::string_view BLUE = "\x1b[94m";
  static constexpr std::string_view GREEN = "\x1b[92m";
  static constexpr std::string_view YELLOW = "\x1b[93m";
  static constexpr std::string_view RED = "\x1b[91m";
  static constexpr std::string_view GRAY = "\x1b[38;5;246m";
  static constexpr std::string_view BOLD = "\x1b[1m";
  static constexpr std::string_view UNDERLINE = "\x1b[4m";
  static constexpr std::string_view END = "\x1b[0m";
};

// Places a text at a column and row of the console (clamped to 1..255), padded so that a short
// line ends at column 80; writes nothing outside an interactive session.
void locate(std::string_view text = "", int column = 1, int row = 1);

}  // namespace damvex
