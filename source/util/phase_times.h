// Phase times for the benchmark: with VOXSURF_PHASE_TIMES in the environment,
// phase_done(name) says on stderr how long the phase that ends now took, from
// the end of the one before (the first from the program's start).  Called
// from the thread that runs the phases.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace phase_times {
inline const bool kOn = std::getenv("VOXSURF_PHASE_TIMES") != nullptr;
inline std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
}  // namespace phase_times

inline void phase_done(const char *name) {
    if (!phase_times::kOn) return;
    const auto now = std::chrono::steady_clock::now();
    std::fprintf(stderr, "phase %s: %.3f s\n", name,
                 std::chrono::duration<double>(now - phase_times::last).count());
    phase_times::last = now;
}
