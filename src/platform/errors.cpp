/*
 * Turns the exception being handled into text for logs and messages. The type name comes from the
 * C++ ABI, the message from rethrowing the exception and catching it again, and the remaining
 * functions combine those two.
 */
#include "platform/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

namespace damvex {

std::string current_exception_type_name() {
  // Works for exceptions of any type, not only those derived from std::exception.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    return "unknown";
  }
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free; if demangling fails, the mangled
  // name is returned.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

std::string current_exception_text() { return current_exception_text_or(""); }

std::string current_exception_text_or(std::string_view otherwise) {
  const std::exception_ptr handled = std::current_exception();
  if (!handled) {
    return std::string(otherwise);
  }
  try {
    // Rethrowing lets the handlers below sort the exception by type; one not derived from
    // std::exception gives `otherwise`.
    std::rethrow_exception(handled);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(otherwise);
  }
}

std::string current_failure_text() { return current_exception_type_name() + ": " + current_exception_text(); }

std::string current_exception_description() { return current_exception_text_or(current_exception_type_name()); }

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace damvex
