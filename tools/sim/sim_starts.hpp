#pragma once

#include <string>

#include "sim_platform.hpp"

// What one real process start costs: from the simulator's process at the size the program has
// given it, through the platform's real process facility, against a bare posix_spawn from a
// process that holds nothing else (the probe), so that scripts/bench can set the two side by side.

namespace damvex::sim {

// `n` starts of /bin/true through the Linux process facility, each waited for, from this process as
// it stands, and again with `extra_mb` more memory written. In turns with each start the probe, a
// copy of this executable in its probe mode, makes one bare posix_spawn of /bin/true, so that both
// meet the same load of the machine. One line each to standard output and the trace:
// "starts extra_mb=<m> rss_kb=<kB> threads=<n> n=<n> median_ms=<ms> mean_ms=<ms>
// probe_rss_kb=<kB> probe_median_ms=<ms> probe_mean_ms=<ms>", followed by " failed" when a start
// failed. Run by a thread that takes part in the clock, so that virtual time stands still
// meanwhile and the program's threads sit idle in their waits, as between the device's minute passes.
void measure_process_starts(SimPlatform& sim, int n, int extra_mb);

// The probe mode (`--spawn-probe`): for every byte on standard input one posix_spawn of /bin/true,
// waited for, answered with its milliseconds on a line of standard output ("failed" when it
// failed); ends at the end of its input. The exit code.
int serve_spawn_probe();

}  // namespace damvex::sim
