#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The support request: the web command hands the owner's request to a worker process, which
// builds the support mail (optionally with an archive of the web root) and queues it; the worker
// reports its progress in a status file that the support page polls.

namespace damvex {

// damvex_support_data.json in the web root: the request, read and deleted by the worker.
std::string dateiname_supportrequest();
// damvex_support_status.json in the web root: the worker's progress (`SupportProgress`).
std::string dateiname_support_status();

// The worker process exists and is alive. Until the worker is built there never is one.
bool supportrequest_process_is_running();

// Starts the worker for the request that the caller has written to the data file. Until the
// worker is built it refuses.
void start_supportrequest_process(const std::string& request_id);

// Writes the progress record (`SupportProgress`: compact JSON, UTF-8 unescaped, a final line
// end) atomically through a temporary named after the writing process, so that the worker and
// the main program never share one. The percentage is limited to 0..100 and the counts to at
// least 0. Never fails towards its caller.
void write_support_progress(std::string_view state, std::string_view phase, int percent, std::int64_t files_done = 0,
                            std::int64_t files_total = 0, std::int64_t bytes_done = 0, std::int64_t bytes_total = 0,
                            bool indeterminate = false, std::string_view detail = "");

}  // namespace damvex
