// Least form of the settings save: the document through the temporary file onto the settings file.
// The full save (the .bak copy, created_at carried over, the change mail) replaces this body.
#include "foundation/config_save.hpp"

#include <mutex>

#include "foundation/atomic_write.hpp"
#include "foundation/config_document.hpp"
#include "foundation/file_helpers.hpp"
#include "foundation/logs.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "platform/processes.hpp"

namespace damvex {

void write_json_config(std::string_view, std::string_view) {
  std::lock_guard lock(settings_mutex());
  try {
    const std::string tmp = ConfigFileNameJson_tmp();
    write_synced_file(tmp, config_document_text(*settings(), _utc_now_iso_z()));
    CommandResult r = os_replace_file(tmp, ConfigFileNameJson());
    if (r.rc != 0) {
      attach_verboselog("[write_json_config]: Fehler bei Replace rc=" + std::to_string(r.rc) + " err=" + r.err +
                        " out=" + r.out);
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
  }
}

}  // namespace damvex
