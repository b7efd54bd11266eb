// Work split into slabs, one per core: f(first, last) over [0, count).
#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

// The number of slabs in_slabs makes of `count` items: one per core, or at
// most `most`.
inline int64_t slab_count(int64_t count, int64_t most = 0) {
    int64_t cores = std::thread::hardware_concurrency();
    if (most > 0) cores = std::min(cores, most);
    return std::clamp<int64_t>(cores, 1, std::max<int64_t>(count, 1));
}

// Calls f(first, last, slab) for slab_count(count, most) slabs of [0, count),
// side by side; returns when all are done.
template <class F>
void in_slabs(int64_t count, F f, int64_t most = 0) {
    const int64_t slabs = slab_count(count, most);
    std::vector<std::thread> helpers;
    for (int64_t t = 1; t < slabs; ++t)
        helpers.emplace_back(f, count * t / slabs, count * (t + 1) / slabs, t);
    f(int64_t(0), count / slabs, int64_t(0));
    for (std::thread &h : helpers) h.join();
}
