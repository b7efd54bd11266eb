#include "surface/label_faces.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "util/check.h"
#include "util/parallel.h"

namespace {

struct face {
    uint32_t label;
    uint8_t axis;       // of the face's normal
    bool forward;       // the normal along +axis, out of the voxel below
    int64_t corner[3];  // the lowest of its four corners, in corner indices
};

// The sheets of one label about a corner, by which of the eight voxels about
// it hold the label (bit dx + 2 dy + 4 dz for the voxel at corner - 1 + d).
// The twelve faces inside the block of eight are numbered 4 a + (the other two
// bits of the voxel on the low side along axis a).  Faces of the label that
// share an edge from the corner belong to one sheet, except where the label
// holds two diagonal voxels about that edge: there each voxel's two faces
// are one sheet, keeping the voxels apart; or, where that would leave the
// four faces one sheet at both ends of the edge (the label goes round it),
// the faces about each voxel of the other label(s), so that the edge joins
// two sheets at one end or the other.
struct corner_sheets {
    uint8_t count = 0;       // sheets of the label at the corner
    uint8_t pinched = 0;     // half-edges (bit 2 a + s) with four of its faces
    uint8_t sheet[12] = {};  // each face's sheet, from 0 (the first face's)
};

int face_number(int axis, int low_voxel) {
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    const int lo = std::min(u, v), hi = std::max(u, v);
    return 4 * axis + ((low_voxel >> lo) & 1) + 2 * ((low_voxel >> hi) & 1);
}

// The four faces about the half-edge from the corner along axis a, on side
// s (the voxels with bit a equal to s), and the two voxels of each.
struct ring {
    int face[4];
    int voxel[4][2];
};

ring ring_of(int a, int s) {
    ring r{};
    const int u = (a + 1) % 3, v = (a + 2) % 3;
    int n = 0;
    for (int x = 0; x < 2; ++x) {
        const int low_u = (s << a) | (x << v), low_v = (s << a) | (x << u);
        r.face[n] = face_number(u, low_u);
        r.voxel[n][0] = low_u;
        r.voxel[n][1] = low_u | (1 << u);
        ++n;
        r.face[n] = face_number(v, low_v);
        r.voxel[n][0] = low_v;
        r.voxel[n][1] = low_v | (1 << v);
        ++n;
    }
    return r;
}

// The sheets for `mask`, the half-edges in `crossed` (bits 2 a + s) joining
// their four faces about the other label's voxels.
corner_sheets sheets_for(int mask, unsigned crossed) {
    int parent[12];
    for (int f = 0; f < 12; ++f) parent[f] = f;
    auto root = [&](int f) {
        while (parent[f] != f) f = parent[f] = parent[parent[f]];
        return f;
    };
    auto join = [&](int a, int b) { parent[root(a)] = root(b); };
    auto in = [&](int voxel) { return (mask >> voxel) & 1; };
    bool is_face[12] = {};
    for (int a = 0; a < 3; ++a) {
        for (int low = 0; low < 8; ++low) {
            if (!(low & (1 << a))) is_face[face_number(a, low)] = in(low) != in(low | (1 << a));
        }
    }
    corner_sheets c;
    for (int a = 0; a < 3; ++a) {
        for (int s = 0; s < 2; ++s) {
            const ring r = ring_of(a, s);
            int present[4], m = 0;
            for (int f = 0; f < 4; ++f) {
                if (is_face[r.face[f]]) present[m++] = f;
            }
            if (m == 2) join(r.face[present[0]], r.face[present[1]]);
            if (m != 4) continue;
            c.pinched |= uint8_t(1u << (2 * a + s));
            const bool across = (crossed >> (2 * a + s)) & 1;
            // Each face's voxel of the label, or with `across` of the other.
            auto side = [&](int f) {
                const bool first = in(r.voxel[f][0]) != 0;
                return across == first ? r.voxel[f][1] : r.voxel[f][0];
            };
            for (int f = 0; f < 4; ++f) {
                for (int g = f + 1; g < 4; ++g) {
                    if (side(f) == side(g)) join(r.face[f], r.face[g]);
                }
            }
        }
    }
    int sheet_of_root[12];
    for (int &x : sheet_of_root) x = -1;
    for (int f = 0; f < 12; ++f) {
        if (!is_face[f]) continue;
        int &sheet = sheet_of_root[root(f)];
        if (sheet < 0) sheet = c.count++;
        c.sheet[f] = uint8_t(sheet);
    }
    return c;
}

std::array<corner_sheets, 256> make_sheet_table() {
    std::array<corner_sheets, 256> table{};
    for (int mask = 0; mask < 256; ++mask) table[size_t(mask)] = sheets_for(mask, 0);
    return table;
}

const std::array<corner_sheets, 256> kSheets = make_sheet_table();

// Whether the four faces about half-edge (a, s) are one sheet.
bool one_sheet_about(const corner_sheets &c, int a, int s) {
    const ring r = ring_of(a, s);
    for (int f = 1; f < 4; ++f) {
        if (c.sheet[r.face[f]] != c.sheet[r.face[0]]) return false;
    }
    return true;
}

// The sheets of `label` at the corner (i, j, k); at(i, j, k) gives a voxel's
// label, 0 outside.
template <class At>
corner_sheets sheets_at(const At &at, int64_t i, int64_t j, int64_t k, uint32_t label) {
    auto mask_at = [&](int64_t ci, int64_t cj, int64_t ck) {
        int mask = 0;
        for (int d = 0; d < 8; ++d)
            mask |=
                int(at(ci - 1 + (d & 1), cj - 1 + ((d >> 1) & 1), ck - 1 + ((d >> 2) & 1)) == label)
                << d;
        return mask;
    };
    const int mask = mask_at(i, j, k);
    const corner_sheets &here = kSheets[size_t(mask)];
    unsigned crossed = 0;
    for (int a = 0; a < 3; ++a) {
        for (int s = 0; s < 2; ++s) {
            if (!((here.pinched >> (2 * a + s)) & 1) || !one_sheet_about(here, a, s)) continue;
            // The edge's other end, where the same ring is on side 1 - s.
            int64_t c[3] = {i, j, k};
            c[a] += s ? 1 : -1;
            if (one_sheet_about(kSheets[size_t(mask_at(c[0], c[1], c[2]))], a, 1 - s))
                crossed |= 1u << (2 * a + s);
        }
    }
    return crossed ? sheets_for(mask, crossed) : here;
}

// A copy of a corner's point, for one sheet of one label, met by a face.
struct pending_copy {
    size_t label_slot, index;  // where in the label's triangles the point goes
    uint64_t corner;
    uint32_t label;
    uint8_t sheet;
};

}  // namespace

bool faces_can_number(const int dims[3]) {
    return (uint64_t(dims[0]) + 1) * (uint64_t(dims[1]) + 1) * (uint64_t(dims[2]) + 1) <
           (uint64_t(1) << 31);
}

label_surfaces extract_label_faces(const uint32_t *labels, const int dims[3], int threads) {
    VOXSURF_CHECK(threads >= 1);
    VOXSURF_CHECK(dims[0] >= 0 && dims[1] >= 0 && dims[2] >= 0);
    const int64_t nx = dims[0], ny = dims[1], nz = dims[2];
    label_surfaces out;
    if (nx == 0 || ny == 0 || nz == 0) return out;
    VOXSURF_CHECK(labels != nullptr);
    const uint64_t sx = uint64_t(nx) + 1, sy = uint64_t(ny) + 1, sz = uint64_t(nz) + 1;
    VOXSURF_CHECK(faces_can_number(dims));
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
                        for (uint8_t a = 0; a < 3; ++a) {
                            if (!inside[a] || below[a] == here) continue;
                            if (below[a] != 0) faces.push_back({below[a], a, true, {i, j, k}});
                            if (here != 0) faces.push_back({here, a, false, {i, j, k}});
                        }
                    }
                }
            }
        },
        threads);
    auto corners_of = [](const face &f, int64_t c[4][3]) {
        // Corners base, base + u, base + u + v, base + v, with u and v the
        // axes after the normal's: counter-clockwise seen from +axis.
        const int u = (f.axis + 1) % 3, v = (f.axis + 2) % 3;
        for (int q = 0; q < 4; ++q) {
            for (int a = 0; a < 3; ++a) c[q][a] = f.corner[a];
            if (q == 1 || q == 2) ++c[q][u];
            if (q == 2 || q == 3) ++c[q][v];
        }
    };
    auto key_of = [&](const int64_t c[3]) {
        return (uint64_t(c[2]) * sy + uint64_t(c[1])) * sx + uint64_t(c[0]);
    };
    // The corners the faces use, numbered in the grid's order: those whose
    // eight voxels are not all one label.  The high bit marks a corner where
    // some label's sheets touch.
    constexpr uint32_t kTouching = 0x80000000u;
    std::vector<uint32_t> number(sx * sy * sz, 0);
    const int64_t corner_slabs = slab_count(int64_t(sz), threads);
    std::vector<uint32_t> used(size_t(corner_slabs) + 1, 0);
    auto planes_of = [&](int64_t slab) {
        return std::pair<int64_t, int64_t>(slab * int64_t(sz) / corner_slabs,
                                           (slab + 1) * int64_t(sz) / corner_slabs);
    };
    for_slabs(
        corner_slabs,
        [&](int64_t first, int64_t last, int64_t) {
            for (int64_t slab = first; slab < last; ++slab) {
                const auto [lo, hi] = planes_of(slab);
                uint32_t n = 0;
                // The four rows of voxels about each row of corners, walked
                // along x with the column before kept.
                auto row = [&](int64_t j, int64_t k) -> const uint32_t * {
                    if (j < 0 || k < 0 || j >= ny || k >= nz) return nullptr;
                    return labels + (k * ny + j) * nx;
                };
                for (int64_t k = lo; k < hi; ++k) {
                    for (int64_t j = 0; j <= ny; ++j) {
                        // Row y + 2 z of the block: the voxels at (j - 1 + y, k - 1 + z).
                        const uint32_t *rows[4] = {row(j - 1, k - 1), row(j, k - 1), row(j - 1, k),
                                                   row(j, k)};
                        uint32_t before[4] = {0, 0, 0, 0}, here[4];
                        for (int64_t i = 0; i <= nx; ++i) {
                            for (int r = 0; r < 4; ++r)
                                here[r] = rows[r] && i < nx ? rows[r][i] : 0;
                            uint32_t block[8];
                            bool uniform = true;
                            for (int d = 0; d < 8; ++d) {
                                block[d] = (d & 1) ? here[d >> 1] : before[d >> 1];
                                uniform = uniform && block[d] == block[0];
                            }
                            std::copy(here, here + 4, before);
                            if (uniform) continue;
                            bool touching = false;
                            for (int d = 0; d < 8 && !touching; ++d) {
                                if (block[d] == 0) continue;
                                int mask = 0;
                                for (int e = 0; e < 8; ++e) mask |= int(block[e] == block[d]) << e;
                                const corner_sheets &c = kSheets[size_t(mask)];
                                touching = c.count > 1 || c.pinched != 0;
                            }
                            number[(uint64_t(k) * sy + uint64_t(j)) * sx + uint64_t(i)] =
                                1 | (touching ? kTouching : 0);
                            ++n;
                        }
                    }
                }
                used[size_t(slab) + 1] = n;
            }
        },
        threads);
    for (int64_t slab = 0; slab < corner_slabs; ++slab)
        used[size_t(slab) + 1] += used[size_t(slab)];
    const uint32_t base_points = used[size_t(corner_slabs)];
    out.positions.resize(size_t(base_points) * 3);
    for_slabs(
        corner_slabs,
        [&](int64_t first, int64_t last, int64_t) {
            for (int64_t slab = first; slab < last; ++slab) {
                const auto [lo, hi] = planes_of(slab);
                uint32_t id = used[size_t(slab)];
                for (uint64_t x = uint64_t(lo) * sx * sy; x < uint64_t(hi) * sx * sy; ++x) {
                    if (number[x] == 0) continue;
                    out.positions[size_t(id) * 3] = float(int64_t(x % sx)) - 0.5f;
                    out.positions[size_t(id) * 3 + 1] = float(int64_t(x / sx % sy)) - 0.5f;
                    out.positions[size_t(id) * 3 + 2] = float(int64_t(x / (sx * sy))) - 0.5f;
                    number[x] = id++ | (number[x] & kTouching);
                }
            }
        },
        threads);
    // The labels met, and how many faces each slab has of each.
    std::vector<uint32_t> met;
    for (const auto &faces : found) {
        for (const face &f : faces) {
            if (met.empty() || met.back() != f.label) met.push_back(f.label);
        }
    }
    std::sort(met.begin(), met.end());
    met.erase(std::unique(met.begin(), met.end()), met.end());
    out.labels = met;
    auto slot_of = [&](uint32_t label) {
        return static_cast<size_t>(std::lower_bound(met.begin(), met.end(), label) - met.begin());
    };
    std::vector<std::vector<size_t>> offset(size_t(slabs), std::vector<size_t>(met.size(), 0));
    for_slabs(
        slabs,
        [&](int64_t first, int64_t last, int64_t) {
            for (int64_t slab = first; slab < last; ++slab) {
                for (const face &f : found[size_t(slab)])
                    offset[size_t(slab)][slot_of(f.label)] += 6;
            }
        },
        threads);
    out.triangles.resize(met.size());
    for (size_t l = 0; l < met.size(); ++l) {
        size_t total = 0;
        for (int64_t slab = 0; slab < slabs; ++slab) {
            const size_t n = offset[size_t(slab)][l];
            offset[size_t(slab)][l] = total;
            total += n;
        }
        out.triangles[l].resize(total);
    }
    std::vector<std::vector<pending_copy>> copies(static_cast<size_t>(slabs));
    for_slabs(
        slabs,
        [&](int64_t first, int64_t last, int64_t) {
            for (int64_t slab = first; slab < last; ++slab) {
                std::vector<size_t> &next = offset[size_t(slab)];
                for (const face &f : found[size_t(slab)]) {
                    const size_t l = slot_of(f.label);
                    int64_t c[4][3];
                    corners_of(f, c);
                    uint32_t q[4];
                    const size_t at_triangle = next[l];
                    for (int n = 0; n < 4; ++n) {
                        const uint64_t key = key_of(c[n]);
                        q[n] = number[key] & ~kTouching;
                        if (!(number[key] & kTouching)) continue;
                        // Which sheet of its label this face is at the corner.
                        const corner_sheets sheets =
                            sheets_at(at, c[n][0], c[n][1], c[n][2], f.label);
                        if (sheets.count < 2) continue;
                        // The face's low voxel in the block: along its axis the
                        // corner's side 0; along the others, 1 where the
                        // corner is the face's low corner.
                        int low = 0;
                        for (int a = 0; a < 3; ++a) {
                            if (a != f.axis && c[n][a] == f.corner[a]) low |= 1 << a;
                        }
                        const uint8_t sheet = sheets.sheet[face_number(f.axis, low)];
                        if (sheet == 0) continue;
                        // Its place in the quad once wound: corners 1 and 3
                        // change places for a face wound the other way.
                        const int wound = f.forward ? n : n == 1 ? 3 : n == 3 ? 1 : n;
                        copies[size_t(slab)].push_back(
                            {l, at_triangle + size_t(wound), key, f.label, sheet});
                    }
                    if (!f.forward) std::swap(q[1], q[3]);
                    // Two triangles: q0 q1 q2 and q0 q2 q3.
                    uint32_t *t = out.triangles[l].data() + at_triangle;
                    const int order[6] = {0, 1, 2, 0, 2, 3};
                    for (int x = 0; x < 6; ++x) t[x] = q[order[x]];
                    next[l] += 6;
                }
            }
        },
        threads);
    out.same_as.resize(base_points);
    for (uint32_t v = 0; v < base_points; ++v) out.same_as[v] = v;
    // The copies, in the order the faces meet them.
    std::unordered_map<uint64_t, uint32_t> copy_of;
    for (const auto &list : copies) {
        for (const pending_copy &p : list) {
            const uint64_t key = (p.corner * 65536 + p.label) * 16 + p.sheet;
            auto [it, added] = copy_of.emplace(key, uint32_t(out.point_count()));
            uint32_t *t = out.triangles[p.label_slot].data();
            // The quad, and which of its corners (0..3) the copy is.
            const size_t quad = p.index - p.index % 6, n = p.index % 6;
            static const int kFirstPlace[4] = {0, 1, 2, 5};
            const uint32_t base = t[quad + size_t(kFirstPlace[n])];
            if (added) {
                for (int a = 0; a < 3; ++a)
                    out.positions.push_back(out.positions[size_t(base) * 3 + size_t(a)]);
                out.same_as.push_back(base);
            }
            const uint32_t copy = it->second;
            // Corner n of the quad (0..3) appears in the triangles at these places.
            static const int kPlaces[4][2] = {{0, 3}, {1, -1}, {2, 4}, {5, -1}};
            for (const int x : kPlaces[n]) {
                if (x >= 0 && t[quad + size_t(x)] == base) t[quad + size_t(x)] = copy;
            }
        }
    }
    return out;
}

bool is_closed_surface(const uint32_t *indices, size_t triangles, std::vector<uint32_t> *scratch) {
    if (triangles == 0) return true;
    // Each point's number among the triangles' points, through `scratch`
    // (all unset on entry and on return) or a sorted list of them.
    std::vector<uint32_t> points;
    std::vector<uint32_t> own;
    std::vector<uint32_t> &rank = scratch ? *scratch : own;
    if (!scratch) {
        uint32_t most = 0;
        for (size_t x = 0; x < 3 * triangles; ++x) most = std::max(most, indices[x]);
        own.assign(size_t(most) + 1, UINT32_MAX);
    }
    std::vector<uint32_t> from(3 * triangles);
    for (size_t x = 0; x < 3 * triangles; ++x) {
        uint32_t &r = rank[indices[x]];
        if (r == UINT32_MAX) {
            r = uint32_t(points.size());
            points.push_back(indices[x]);
        }
        from[x] = r;
    }
    for (const uint32_t v : points) rank[v] = UINT32_MAX;
    // Each point's outgoing edges.
    std::vector<size_t> first(points.size() + 1, 0);
    for (const uint32_t r : from) ++first[r + 1];
    for (size_t v = 0; v < points.size(); ++v) first[v + 1] += first[v];
    std::vector<uint32_t> to(3 * triangles);
    std::vector<size_t> fill(first.begin(), first.end() - 1);
    for (size_t t = 0; t < triangles; ++t) {
        for (int q = 0; q < 3; ++q) {
            const size_t x = 3 * t + size_t(q), y = 3 * t + size_t((q + 1) % 3);
            to[fill[from[x]]++] = from[y];
        }
    }
    for (size_t v = 0; v < points.size(); ++v) {
        std::sort(to.begin() + std::ptrdiff_t(first[v]), to.begin() + std::ptrdiff_t(first[v + 1]));
    }
    for (size_t v = 0; v < points.size(); ++v) {
        for (size_t x = first[v]; x < first[v + 1]; ++x) {
            // Once each, and the reverse there too.
            if (x + 1 < first[v + 1] && to[x + 1] == to[x]) return false;
            const uint32_t w = to[x];
            if (!std::binary_search(to.begin() + std::ptrdiff_t(first[w]),
                                    to.begin() + std::ptrdiff_t(first[w + 1]), uint32_t(v)))
                return false;
        }
    }
    return true;
}
