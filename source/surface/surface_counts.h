// What a surface was found to hold: the one carrier of its counts, whichever
// route made it (a welded mesh, a stream of slabs, or a file written as the
// surface was walked).
#pragma once

#include <algorithm>
#include <cstdint>

// A box of positions: the least and greatest coordinate along each axis.
struct bounds {
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
};

// Adds the box `part` to `box`; `any` says whether `box` holds one yet.
inline void join_bounds(const bounds &part, bounds *box, bool *any) {
    for (int a = 0; a < 3; ++a) {
        box->lo[a] = *any ? std::min(box->lo[a], part.lo[a]) : part.lo[a];
        box->hi[a] = *any ? std::max(box->hi[a], part.hi[a]) : part.hi[a];
    }
    *any = true;
}

struct surface_counts {
    long long triangles = 0;  // of the whole surface, also when it was refused or not written
    uint64_t vertices = 0;    // distinct points, as the welded mesh numbers them
    uint64_t above = 0;       // samples above the level
    uint64_t open_edges = 0;  // edges of one triangle only
    bounds box;               // of the positions, where the route placed them
};
