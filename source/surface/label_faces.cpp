#include "surface/label_faces.h"

#include <algorithm>
#include <unordered_map>

#include "util/check.h"
#include "util/parallel.h"

namespace {

struct face {
    uint32_t label;
    int axis;           // of the face's normal
    bool forward;       // the normal along +axis
    int64_t corner[3];  // the lowest of its four corners, in corner indices
};

}  // namespace

label_surfaces extract_label_faces(const uint32_t *labels, const int dims[3], int threads) {
    VOXSURF_CHECK(threads >= 1);
    VOXSURF_CHECK(dims[0] >= 0 && dims[1] >= 0 && dims[2] >= 0);
    const int64_t nx = dims[0], ny = dims[1], nz = dims[2];
    label_surfaces out;
    if (nx == 0 || ny == 0 || nz == 0) return out;
    VOXSURF_CHECK(labels != nullptr);
    auto at = [&](int64_t i, int64_t j, int64_t k) -> uint32_t {
        if (i < 0 || j < 0 || k < 0 || i >= nx || j >= ny || k >= nz) return 0;
        return labels[(k * ny + j) * nx + i];
    };
    // The faces of each slab of z, side by side; each face belongs to the
    // slab of its corner's k, so that the slabs' faces joined are in one order.
    const int64_t planes = nz + 1;
    const int64_t slabs = slab_count(planes, threads);
    std::vector<std::vector<face>> found(static_cast<size_t>(slabs));
    for_slabs(
        planes,
        [&](int64_t first, int64_t last, int64_t slab) {
            std::vector<face> &faces = found[static_cast<size_t>(slab)];
            for (int64_t k = first; k < last; ++k) {
                for (int64_t j = 0; j <= ny; ++j) {
                    for (int64_t i = 0; i <= nx; ++i) {
                        // The voxel whose low corner this is, against the
                        // voxel below it along each axis.
                        const uint32_t here = at(i, j, k);
                        const uint32_t below[3] = {at(i - 1, j, k), at(i, j - 1, k),
                                                   at(i, j, k - 1)};
                        const bool inside[3] = {j < ny && k < nz, i < nx && k < nz,
                                                i < nx && j < ny};
                        for (int a = 0; a < 3; ++a) {
                            if (!inside[a] || below[a] == here) continue;
                            const int64_t corner[3] = {i, j, k};
                            if (below[a] != 0)
                                faces.push_back(
                                    {below[a], a, true, {corner[0], corner[1], corner[2]}});
                            if (here != 0)
                                faces.push_back(
                                    {here, a, false, {corner[0], corner[1], corner[2]}});
                        }
                    }
                }
            }
        },
        threads);
    // The labels met, and each face's corners as points, had once each, in
    // the order first met.
    std::vector<uint32_t> met;
    for (const auto &faces : found) {
        for (const face &f : faces) met.push_back(f.label);
    }
    std::sort(met.begin(), met.end());
    met.erase(std::unique(met.begin(), met.end()), met.end());
    out.labels = met;
    out.triangles.resize(met.size());
    std::unordered_map<uint64_t, uint32_t> point_of;
    const uint64_t sx = uint64_t(nx) + 1, sy = uint64_t(ny) + 1;
    auto point = [&](int64_t i, int64_t j, int64_t k) {
        const uint64_t key = (uint64_t(k) * sy + uint64_t(j)) * sx + uint64_t(i);
        auto [it, added] = point_of.emplace(key, static_cast<uint32_t>(out.point_count()));
        if (added) {
            out.positions.push_back(float(i) - 0.5f);
            out.positions.push_back(float(j) - 0.5f);
            out.positions.push_back(float(k) - 0.5f);
        }
        return it->second;
    };
    for (const auto &faces : found) {
        for (const face &f : faces) {
            // Corners base, base + u, base + u + v, base + v, with u and v the
            // axes after the normal's: counter-clockwise seen from +axis.
            const int u = (f.axis + 1) % 3, v = (f.axis + 2) % 3;
            uint32_t q[4];
            for (int c = 0; c < 4; ++c) {
                int64_t p[3] = {f.corner[0], f.corner[1], f.corner[2]};
                if (c == 1 || c == 2) ++p[u];
                if (c == 2 || c == 3) ++p[v];
                q[c] = point(p[0], p[1], p[2]);
            }
            if (!f.forward) std::swap(q[1], q[3]);
            const size_t slot = static_cast<size_t>(
                std::lower_bound(met.begin(), met.end(), f.label) - met.begin());
            fresh_vector<uint32_t> &t = out.triangles[slot];
            t.insert(t.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
        }
    }
    return out;
}
