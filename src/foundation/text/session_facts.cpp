/*
 * Holds the process-wide facts about the session's user and start: the setters below write them,
 * and each value is guarded or atomic by itself.
 */
#include "foundation/text/session_facts.hpp"

#include <cstdlib>
#include <utility>

namespace damvex {

Guarded<std::string> usercontext{std::string("pi")};
std::atomic<bool> usercontext_is_root{false};
Guarded<std::string> usercontext_verbose;
std::atomic<bool> interactive_session{false};

void benutzerkontext_festlegen(bool ist_root, std::string benutzer, std::string kontextzeile) {
  usercontext_is_root = ist_root;
  usercontext.set(std::move(benutzer));
  usercontext_verbose.set(std::move(kontextzeile));
}

// Leaves the root flag and the context line as they are.
void benutzerkontext_uebernehmen(std::string benutzer) { usercontext.set(std::move(benutzer)); }

void sitzungsart_festlegen(bool manueller_start) { interactive_session = manueller_start; }

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  // Constructing a string from a null pointer is undefined, hence the test.
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace damvex
