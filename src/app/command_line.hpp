#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command line: which argument lists start the controller and which are maintenance
// commands, the options with their German help, and the two evaluations of the start-up.

namespace damvex {


enum class StartClass {
  normal_start,         // no argument, or exactly `-verbose`
  restore_start,        // exactly `-restore -use <name>`
  maintenance_command,  // anything else
};
// Decided on the exact argument list (after the program name) before anything else.
StartClass start_class(const std::vector<std::string>& args);

// "<portal>createdeviceqr.php?sn=<grouped serial>" below the portal's base URL.
std::string portal_qr_url();
// "  QR-Code Perlato:  " and the portal address.
std::string portal_line();

// What the parser read from an accepted command line.
struct ParsedArguments {
  bool help = false;
  bool clean = false;
  std::optional<std::string> clean_value;  // none: `-clean` without a value
  bool register_device = false;
  bool status = false;
  bool restore = false;
  std::vector<std::string> restore_words;
  bool verbose = false;
};

// The options of the table, single-dash, never abbreviated: `-?`/`-help`, `-clean` with an
// optional `all`, `data` or `wlan`, `-register`, `-status`, `-restore` with any number of words,
// `-verbose`. The four commands exclude each other. A refused command line prints an empty line,
// "ungültiger Startparameter: <fault>", an empty line and the help, and ends the process with 2.
class DamvexArgumentParser {
 public:
  // `prog` is the base name shown in the usage line.
  explicit DamvexArgumentParser(std::string prog, std::ostream& out = std::cout);

  // The accepted arguments, or the fault's description.
  struct Outcome {
    std::optional<ParsedArguments> arguments;
    std::string fault;
  };
  Outcome try_parse(const std::vector<std::string>& args) const;
  // The accepted arguments; a refusal goes through `error`.
  ParsedArguments parse_args(const std::vector<std::string>& args) const;

  std::string format_usage() const;
  std::string format_help() const;
  // The help text of `-clean`, its line breaks kept.
  static std::string_view clean_help();

  [[noreturn]] void error(const std::string& fault) const;

 private:
  std::string prog_;
  std::ostream& out_;
};

// One evaluation of the program's arguments (see the start-up: once with `pre_gpio` true after
// the hardware and system facts are read, once with it false after the GPIO set-up). Returns for
// a normal and a restore start; carries out and ends the process for every maintenance command.
// An error of the backup commands is written as "<kind>: <text>" to `err` and ends with 1.
void check_command_line_arguments(bool pre_gpio = false, std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace damvex
