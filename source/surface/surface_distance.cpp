#include "surface/surface_distance.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "surface/triangle_grid.h"
#include "util/parallel.h"

double point_triangle_distance(const dvec3 &p, const dvec3 &a, const dvec3 &b, const dvec3 &c) {
    // The closest point by the region of the triangle's plane that p falls
    // in: a corner, an edge or the inside (Ericson, Real-Time Collision
    // Detection, 5.1.5).
    const dvec3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return length(ap);
    const dvec3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return length(bp);
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return length(ap - ab * (d1 / (d1 - d3)));
    const dvec3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return length(cp);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return length(ap - ac * (d2 / (d2 - d6)));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return length(bp - (c - b) * w);
    }
    const double sum = va + vb + vc;
    if (!(sum > 0)) {
        // No area: the nearest of its edges.
        auto segment = [&](const dvec3 &s, const dvec3 &e) {
            const dvec3 d = e - s;
            const double dd = dot(d, d);
            const double u = dd > 0 ? std::clamp(dot(p - s, d) / dd, 0.0, 1.0) : 0.0;
            return length(p - (s + d * u));
        };
        return std::min({segment(a, b), segment(b, c), segment(c, a)});
    }
    const double v = vb / sum, w = vc / sum;
    return length(ap - ab * v - ac * w);
}

namespace {

// The distance from `p` to the nearest triangle of the grid: cells are
// searched in rings about p's, until no unsearched cell can hold a nearer one.
double nearest(const triangle_grid &g, const dvec3 &p) {
    int64_t c[3];
    g.cell_of(p, c);
    const int64_t most = std::max({g.cells(0), g.cells(1), g.cells(2)});
    double best = std::numeric_limits<double>::infinity();
    auto search = [&](int64_t x, int64_t y, int64_t z) {
        if (x < 0 || x >= g.cells(0)) return;
        const int64_t cell = g.index(x, y, z);
        for (const uint32_t *t = g.begin(cell); t != g.end(cell); ++t) {
            best = std::min(best, point_triangle_distance(p, g.corner(*t, 0), g.corner(*t, 1),
                                                          g.corner(*t, 2)));
        }
    };
    for (int64_t r = 0; r <= most; ++r) {
        // The cells at ring r: whole rows on its faces in z and y, the two
        // ends of the rows inside.
        for (int64_t z = std::max<int64_t>(0, c[2] - r); z <= std::min(g.cells(2) - 1, c[2] + r);
             ++z) {
            for (int64_t y = std::max<int64_t>(0, c[1] - r);
                 y <= std::min(g.cells(1) - 1, c[1] + r); ++y) {
                if (std::abs(z - c[2]) == r || std::abs(y - c[1]) == r) {
                    for (int64_t x = c[0] - r; x <= c[0] + r; ++x) search(x, y, z);
                } else {
                    search(c[0] - r, y, z);
                    if (r > 0) search(c[0] + r, y, z);
                }
            }
        }
        // A point within d of p lies in a cell at most floor(d / size) + 1
        // from p's along each axis: every nearer triangle has been seen.
        if (best <= double(r) * g.cell_size()) break;
    }
    return best;
}

}  // namespace

double largest_distance(const surface_mesh &from, const surface_mesh &to, int threads) {
    if (from.triangle_count() == 0 || to.triangle_count() == 0) return 0;
    const triangle_grid grid(to);
    const int64_t vertices = static_cast<int64_t>(from.vertex_count());
    std::vector<double> most(static_cast<size_t>(slab_count(vertices, threads)), 0.0);
    for_slabs(
        vertices,
        [&](int64_t first, int64_t last, int64_t slab) {
            double m = 0;
            for (int64_t v = first; v < last; ++v)
                m = std::max(m, nearest(grid, to_dvec3(&from.positions[3 * size_t(v)])));
            most[static_cast<size_t>(slab)] = m;
        },
        threads);
    return *std::max_element(most.begin(), most.end());
}
