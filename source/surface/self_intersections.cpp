#include "surface/self_intersections.h"

#include <algorithm>
#include <cmath>

#include "surface/triangle_grid.h"
#include "util/parallel.h"

namespace {

// Where the triangle whose corners lie at `d` from the other's plane, and at
// `p` along the line of the two planes, meets that line: the interval of p.
// False when it does not reach the plane.
bool cut_interval(const double p[3], const double d[3], double out[2]) {
    int n = 0;
    double at[2] = {0, 0};
    for (int i = 0; i < 3 && n < 2; ++i) {
        const int j = (i + 1) % 3;
        if (d[i] == 0) {
            at[n++] = p[i];
            continue;
        }
        if ((d[i] > 0 && d[j] < 0) || (d[i] < 0 && d[j] > 0))
            at[n++] = p[i] + (p[j] - p[i]) * d[i] / (d[i] - d[j]);
    }
    if (n == 0) return false;
    if (n == 1) at[1] = at[0];
    out[0] = std::min(at[0], at[1]);
    out[1] = std::max(at[0], at[1]);
    return true;
}

}  // namespace

bool triangles_cross(const dvec3 &a0, const dvec3 &a1, const dvec3 &a2, const dvec3 &b0,
                     const dvec3 &b1, const dvec3 &b2) {
    // Möller's interval test: each triangle against the other's plane, then
    // the two cuts along the line where the planes meet.
    const dvec3 na = cross(a1 - a0, a2 - a0), nb = cross(b1 - b0, b2 - b0);
    // Each must have corners on both sides of the other's plane: one that
    // only reaches it, at a corner or an edge, touches it and no more.
    auto both_sides = [](const double d[3]) {
        return std::max({d[0], d[1], d[2]}) > 0 && std::min({d[0], d[1], d[2]}) < 0;
    };
    const double db[3] = {dot(na, b0 - a0), dot(na, b1 - a0), dot(na, b2 - a0)};
    if (!both_sides(db)) return false;
    const double da[3] = {dot(nb, a0 - b0), dot(nb, a1 - b0), dot(nb, a2 - b0)};
    if (!both_sides(da)) return false;
    const dvec3 line = cross(na, nb);
    if (dot(line, line) == 0) return false;  // one plane, or no area
    int axis = 0;
    for (int k = 1; k < 3; ++k) {
        if (std::fabs(line[k]) > std::fabs(line[axis])) axis = k;
    }
    const double pa[3] = {a0[axis], a1[axis], a2[axis]};
    const double pb[3] = {b0[axis], b1[axis], b2[axis]};
    double ia[2], ib[2];
    if (!cut_interval(pa, da, ia) || !cut_interval(pb, db, ib)) return false;
    // Overlapping over some length: touching at a point is not a cut.
    return std::min(ia[1], ib[1]) > std::max(ia[0], ib[0]);
}

std::vector<std::pair<uint32_t, uint32_t>> crossing_pairs(const surface_mesh &mesh, int threads) {
    std::vector<std::pair<uint32_t, uint32_t>> found;
    if (mesh.triangle_count() < 2) return found;
    const triangle_grid grid(mesh);
    const uint32_t *ix = mesh.indices.data();
    auto box = [&](uint32_t t, dvec3 *lo, dvec3 *hi) {
        *lo = *hi = grid.corner(t, 0);
        for (int q = 1; q < 3; ++q) {
            const dvec3 p = grid.corner(t, q);
            for (int k = 0; k < 3; ++k) {
                (*lo)[k] = std::min((*lo)[k], p[k]);
                (*hi)[k] = std::max((*hi)[k], p[k]);
            }
        }
    };
    const int64_t cells = grid.cell_count();
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> slabs(
        static_cast<size_t>(slab_count(cells, threads)));
    for_slabs(
        cells,
        [&](int64_t first, int64_t last, int64_t slab) {
            auto &out = slabs[static_cast<size_t>(slab)];
            for (int64_t c = first; c < last; ++c) {
                for (const uint32_t *s = grid.begin(c); s != grid.end(c); ++s) {
                    dvec3 slo, shi;
                    box(*s, &slo, &shi);
                    for (const uint32_t *t = s + 1; t != grid.end(c); ++t) {
                        bool shared = false;
                        for (int p = 0; p < 3; ++p) {
                            for (int q = 0; q < 3; ++q)
                                shared = shared || ix[3 * size_t(*s) + p] == ix[3 * size_t(*t) + q];
                        }
                        if (shared) continue;
                        dvec3 tlo, thi, lo;
                        box(*t, &tlo, &thi);
                        bool apart = false;
                        for (int k = 0; k < 3; ++k) {
                            apart = apart || tlo[k] > shi[k] || slo[k] > thi[k];
                            lo[k] = std::max(slo[k], tlo[k]);
                        }
                        if (apart) continue;
                        // A pair met in several cells is taken in the one
                        // that holds the low corner of where their boxes meet.
                        int64_t at[3];
                        grid.cell_of(lo, at);
                        if (grid.index(at[0], at[1], at[2]) != c) continue;
                        if (triangles_cross(grid.corner(*s, 0), grid.corner(*s, 1),
                                            grid.corner(*s, 2), grid.corner(*t, 0),
                                            grid.corner(*t, 1), grid.corner(*t, 2))) {
                            out.emplace_back(std::min(*s, *t), std::max(*s, *t));
                        }
                    }
                }
            }
        },
        threads);
    for (const auto &s : slabs) found.insert(found.end(), s.begin(), s.end());
    std::sort(found.begin(), found.end());
    return found;
}
