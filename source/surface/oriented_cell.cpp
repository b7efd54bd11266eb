#include "surface/oriented_cell.h"

#include <algorithm>
#include <iterator>

void complete_oriented_cell(oriented_cell *cell) {
    oriented_cell &m = *cell;
    std::fill(std::begin(m.on_side), std::end(m.on_side), 0);
    std::fill(std::begin(m.owned), std::end(m.owned), 0);
    for (int t = 0; t < m.count; ++t) {
        // An edge lies in a face of the cell when both its ends do.
        for (int q = 0; q < 3; ++q) {
            const unsigned char *a = m.half[m.corner[t][q]];
            const unsigned char *b = m.half[m.corner[t][(q + 1) % 3]];
            for (int axis = 0; axis < 3; ++axis) {
                if (a[axis] == b[axis] && a[axis] != 1) {
                    ++m.on_side[2 * axis + a[axis] / 2];
                    break;
                }
            }
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        m.lo[axis] = 2;
        m.hi[axis] = 0;
    }
    for (int q = 0; q < m.points; ++q) {
        const unsigned char *h = m.half[q];
        for (int axis = 0; axis < 3; ++axis) {
            m.lo[axis] = std::min(m.lo[axis], h[axis]);
            m.hi[axis] = std::max(m.hi[axis], h[axis]);
        }
        // A point on a low face is also the cell before's, unless there is none.
        for (int first = 0; first < 8; ++first) {
            bool own = true;
            for (int axis = 0; axis < 3; ++axis) own = own && (h[axis] != 0 || (first >> axis & 1));
            m.owned[first] += own;
        }
    }
}
