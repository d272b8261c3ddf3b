/*
 * Holds two process-wide guarded strings, both empty until something sets them.
 */
#include "foundation/mail_log_entries.hpp"

namespace damvex {

Guarded<std::string> last_bootlog_entry;
Guarded<std::string> last_programmerrorlog_entry;

}  // namespace damvex
