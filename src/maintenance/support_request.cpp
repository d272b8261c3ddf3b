#include "maintenance/support_request.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/file_helpers.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

std::string dateiname_supportrequest() { return webserver_dateipfad() + "damvex_support_data.json"; }
std::string dateiname_support_status() { return webserver_dateipfad() + "damvex_support_status.json"; }

bool supportrequest_process_is_running() { return false; }

void start_supportrequest_process(const std::string&) { throw Error("Supportanfrage noch nicht verfuegbar"); }

void write_support_progress(std::string_view state, std::string_view phase, int percent, std::int64_t files_done,
                            std::int64_t files_total, std::int64_t bytes_done, std::int64_t bytes_total,
                            bool indeterminate, std::string_view detail) {
  const std::string target = dateiname_support_status();
  const std::string tmp = target + "." + std::to_string(platform().processes.own_pid()) + ".tmp";
  try {
    nlohmann::ordered_json record;
    record["schema_version"] = 1;
    record["state"] = std::string(state);
    record["phase"] = std::string(phase);
    record["percent"] = std::clamp(percent, 0, 100);
    record["files_done"] = std::max<std::int64_t>(files_done, 0);
    record["files_total"] = std::max<std::int64_t>(files_total, 0);
    record["bytes_done"] = std::max<std::int64_t>(bytes_done, 0);
    record["bytes_total"] = std::max<std::int64_t>(bytes_total, 0);
    record["indeterminate"] = indeterminate;
    record["detail"] = std::string(detail);
    record["updated_ts"] = std::chrono::duration<double>(platform().clock.wall().time_since_epoch()).count();
    write_temporary_file(tmp, json_text(record, {.indent = std::nullopt, .newline = true}));
    if (os_replace_file(tmp, target).rc == 0) {
      return;
    }
  } catch (...) {
    rethrow_if_process_ended();
  }
  try {
    delete_file(tmp);
  } catch (...) {
    rethrow_if_process_ended();
  }
}

}  // namespace damvex
