/*
 * Sizes a grid to the mesh, then files triangle numbers under cells with a counting sort. The
 * bounds and the mean edge give a cell size, which grows until the cell count suits the triangle
 * count. Two flat arrays result: offsets in start_, triangle numbers in items_. Placement goes
 * through cell_of, which needs lo_, size_ and n_ set first.
 */
#include "surface/triangle_grid.h"

#include <algorithm>
#include <cmath>

triangle_grid::triangle_grid(const surface_mesh &mesh) : mesh_(mesh) {
    const size_t triangles = mesh.triangle_count();
    // Two zeros make the single default cell an empty range, so a mesh without triangles can still
    // be queried.
    start_.assign(2, 0);
    if (triangles == 0) return;
    dvec3 lo = corner(0, 0), hi = lo;
    double edges = 0;
    for (size_t t = 0; t < triangles; ++t) {
        for (int q = 0; q < 3; ++q) {
            const dvec3 p = corner(uint32_t(t), q);
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], p[a]);
                hi[a] = std::max(hi[a], p[a]);
            }
            edges += length(corner(uint32_t(t), (q + 1) % 3) - p);
        }
    }
    lo_ = lo;
    const dvec3 extent = hi - lo;
    const double box = std::max({extent[0], extent[1], extent[2], 1e-30});
    // Cells of about one triangle's room, but not so small that a triangle
    // spans many, and never more than a few per triangle.
    double size =
        std::max(edges / double(3 * triangles),
                 std::cbrt(std::max(extent[0], box * 1e-6) * std::max(extent[1], box * 1e-6) *
                           std::max(extent[2], box * 1e-6) / double(triangles)));
    // Holds each axis to about a million cells, so the product of three fits 64 bits.
    size = std::max(size, box * 1e-6);
    for (;;) {
        uint64_t count = 1;
        for (int a = 0; a < 3; ++a) {
            // The extra cell takes the topmost corner: extent 10 at size 2.5 gives 5 cells, and
            // that corner falls in index 4.
            n_[a] = std::max<int64_t>(1, int64_t(std::floor(extent[a] / size)) + 1);
            count *= uint64_t(n_[a]);
        }
        if (count <= 4 * uint64_t(triangles) + 64) break;
        size *= 1.25;
    }
    size_ = size;
    // Each triangle in every cell its box meets: counted, then placed.
    std::vector<int64_t> range(6 * triangles);
    for (size_t t = 0; t < triangles; ++t) {
        int64_t a[3], b[3];
        dvec3 tlo = corner(uint32_t(t), 0), thi = tlo;
        for (int q = 1; q < 3; ++q) {
            const dvec3 p = corner(uint32_t(t), q);
            for (int k = 0; k < 3; ++k) {
                tlo[k] = std::min(tlo[k], p[k]);
                thi[k] = std::max(thi[k], p[k]);
            }
        }
        cell_of(tlo, a);
        cell_of(thi, b);
        std::copy(a, a + 3, &range[6 * t]);
        std::copy(b, b + 3, &range[6 * t + 3]);
    }
    start_.assign(size_t(cell_count()) + 1, 0);
    auto each_cell = [&](size_t t, auto f) {
        const int64_t *r = &range[6 * t];
        for (int64_t z = r[2]; z <= r[5]; ++z)
            for (int64_t y = r[1]; y <= r[4]; ++y)
                for (int64_t x = r[0]; x <= r[3]; ++x) f(index(x, y, z));
    };
    // Counting one slot up lets the running sum leave each cell's start in place: counts 2, 0, 3
    // become 0, 2, 2, 5.
    for (size_t t = 0; t < triangles; ++t) each_cell(t, [&](int64_t c) { ++start_[c + 1]; });
    for (size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    items_.resize(start_.back());
    // A moving copy of the starts, since start_ itself must survive the placing.
    std::vector<uint64_t> fill(start_.begin(), start_.end() - 1);
    for (size_t t = 0; t < triangles; ++t)
        each_cell(t, [&](int64_t c) { items_[fill[c]++] = uint32_t(t); });
}

void triangle_grid::cell_of(const dvec3 &p, int64_t c[3]) const {
    for (int a = 0; a < 3; ++a) {
        const double at = std::floor((p[a] - lo_[a]) / size_);
        // Clamped as a double first, because converting one beyond int64_t's range is undefined.
        c[a] = std::isfinite(at)
                   ? std::clamp<int64_t>(int64_t(std::clamp(at, -1.0, 1e18)), 0, n_[a] - 1)
                   : 0;
    }
}
