// Phase times for the benchmark: with VOXSURF_PHASE_TIMES in the environment,
// phase_done(name) says on stderr when the phase that ends now ended, in
// seconds of CLOCK_MONOTONIC, the clock a parent that started the process
// can read too; a phase took the time since the one before it.
#pragma once

#include <time.h>

#include <cstdio>
#include <cstdlib>

inline void phase_done(const char *name) {
    static const bool on = std::getenv("VOXSURF_PHASE_TIMES") != nullptr;
    if (!on) return;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "phase %s at %.6f\n", name,
                 static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec));
}
