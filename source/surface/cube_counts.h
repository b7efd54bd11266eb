// Marching cubes' triangles counted 64 cells at a time, from the corners'
// above bits, without decoding a cell.
//
// By the rule of cube_cells.h, a cell's points close into loops on its six
// faces, and a loop of k points is a fan of k - 2 triangles: a cell has
// (points) - 2 (loops) triangles.  The loops cut the faces into regions, one
// more than the loops, each holding corners that join: those above along the
// cell's edges, those not above across a face too.  Counting the points
// edge by edge and the regions by their corners, a cell with a corners
// above, f faces whose four corners are all above, and (d = 1) just two
// opposite corners not above, or (d = 0) any other pattern that crosses the
// level, then has a - 2f - 4d triangles.
#pragma once

#include <cstdint>

// The triangles of the cells marked in `cells`, each crossed by the level,
// given per corner c (at (c & 1, c >> 1 & 1, c >> 2 & 1)) a word of the cells'
// above bits: what cube_cell_triangles() says of each cell, summed.
inline long long count_cube_triangles(const uint64_t c[8], uint64_t cells) {
    long long above = 0;
    for (int k = 0; k < 8; ++k) above += __builtin_popcountll(c[k] & cells);
    // The faces x = 0, x = 1, y = 0, y = 1, z = 0, z = 1.
    const uint64_t faces[6] = {c[0] & c[2] & c[4] & c[6], c[1] & c[3] & c[5] & c[7],
                               c[0] & c[1] & c[4] & c[5], c[2] & c[3] & c[6] & c[7],
                               c[0] & c[1] & c[2] & c[3], c[4] & c[5] & c[6] & c[7]};
    long long whole = 0;
    for (uint64_t f : faces) whole += __builtin_popcountll(f & cells);
    // The opposite pairs (k, 7 - k): both above, neither.
    uint64_t both[4], neither[4];
    for (int p = 0; p < 4; ++p) {
        both[p] = c[p] & c[7 - p];
        neither[p] = ~(c[p] | c[7 - p]);
    }
    const uint64_t first = both[0] & both[1], second = both[2] & both[3];
    const uint64_t two = (neither[0] & both[1] & second) | (neither[1] & both[0] & second) |
                         (neither[2] & first & both[3]) | (neither[3] & first & both[2]);
    return above - 2 * whole - 4 * __builtin_popcountll(two & cells);
}
