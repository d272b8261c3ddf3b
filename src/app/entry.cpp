#include "app/entry.hpp"

#include <malloc.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/bindings.hpp"
#include "app/startup_sequence.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/process_end.hpp"
#include "maintenance/support_request.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

void damvex_main(int argc, char** argv) {
  // Every thread that allocates would get an arena of its own (up to eight per core), and each arena
  // keeps the pages freed between its live blocks: over weeks a score of arenas holds ever more of them,
  // and the daily trim cannot give back what lies between live blocks. Threads that mostly sleep need
  // no more than two.
  ::mallopt(M_ARENA_MAX, 2);
  settle_journal_stream();
  // The support worker is this program started again by its parent: no start-up, only its job.
  if (argc > 0 && supportrequest_worker_mode(argv[0])) {
    bind_subsystems();
    end_process(supportrequest_worker_entry());
  }
  hauptprozess_vermerken();
  bind_subsystems();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    run_startup_sequence(args);
  } catch (...) {
    rethrow_if_process_ended();
    // No restart reason: a start that cannot go on must not turn into a reboot loop.
    std::cerr << current_failure_text() << std::endl;
  }
  end_process(1);
}

}  // namespace damvex
