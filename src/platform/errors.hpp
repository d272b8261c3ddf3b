#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace damvex {

// Inside a catch block: the type of the exception being handled as C++ spells it
// ("std::runtime_error"), for the log lines that name a failure's kind; "unknown" elsewhere.
std::string current_exception_type_name();
// Inside a catch block: the message of the exception being handled (`what()`), empty for a type
// that carries none and outside a catch block.
std::string current_exception_text();
// The same, with `otherwise` in place of the empty text.
std::string current_exception_text_or(std::string_view otherwise);

// Inside a catch block: "<type>: <text>" of the exception being handled, as the log lines write a
// failure.
std::string current_failure_text();
// Inside a catch block: the message of a `std::exception`, the type name of anything else.
std::string current_exception_description();

// The text of an errno value, as strerror gives it.
std::string errno_text(int err);

// The project's error: remembers where it was thrown, so the error log can name the line.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  // With the errno (or another non-zero code) of the failed step, for lines that report it.
  Error(const std::string& message, int code, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where), code_(code) {}
  const std::source_location& where() const noexcept { return where_; }
  // 0 when the failure has no code.
  int code() const noexcept { return code_; }

 private:
  std::source_location where_;
  int code_ = 0;
};

}  // namespace damvex
