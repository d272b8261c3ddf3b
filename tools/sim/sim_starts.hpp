#pragma once

#include <string>

#include "sim_platform.hpp"

// What one real process start costs: from the simulator's process at the size the program has
// given it, through the platform's real process facility, and as a bare posix_spawn from a process
// that holds nothing else (the probe), so that scripts/bench can set the two side by side.

namespace damvex::sim {

// `n` starts of /bin/true through the Linux process facility, each waited for, from this process as
// it stands, and again with `extra_mb` more memory written; one line each to standard output and
// the trace: "starts extra_mb=<m> rss_kb=<kB> threads=<n> n=<n> median_ms=<ms> mean_ms=<ms>".
// Run by a thread that takes part in the clock, so that virtual time stands still meanwhile and
// the program's threads sit idle in their waits, as between the device's minute passes.
void measure_process_starts(SimPlatform& sim, int n, int extra_mb);

// The probe mode: `n` bare posix_spawn starts of /bin/true, each waited for, printed as
// "spawn rss_kb=<kB> threads=<n> n=<n> median_ms=<ms> mean_ms=<ms>"; the exit code.
int run_spawn_probe(int n);

}  // namespace damvex::sim
