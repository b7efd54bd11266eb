// Contracts checked at run time, in every build: a broken one is a programming
// error, never bad input (which the tools refuse with one line before any
// check can see it), so it names the contract and where, and aborts.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void voxsurf_contract_broken(const char *contract, const char *file, int line,
                                                 const char *function) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: %s: contract broken: %s\n", file, line, function, contract);
    std::abort();
}

#define VOXSURF_CHECK(condition)        \
    ((condition) ? static_cast<void>(0) \
                 : voxsurf_contract_broken(#condition, __FILE__, __LINE__, __func__))
