// A plain, independent rendering of the isosurface walk, for tests and benchmarks.
#include "support/reference.h"

#include <cmath>

#include "volume.h"

// Transcribed from the case list: case, then its triangles' edge points in order.
const std::array<TetCase, 16> kTetCases = {{
    {0, {}},                                  // 0: none above
    {1, {{e01, e02, e03}}},                   // 1: v0
    {1, {{e01, e13, e12}}},                   // 2: v1
    {2, {{e03, e02, e13}, {e13, e02, e12}}},  // 3: v0 v1
    {1, {{e02, e12, e23}}},                   // 4: v2
    {2, {{e01, e23, e03}, {e01, e12, e23}}},  // 5: v0 v2
    {2, {{e01, e23, e13}, {e01, e02, e23}}},  // 6: v1 v2
    {1, {{e03, e23, e13}}},                   // 7: v0 v1 v2
    {1, {{e03, e23, e13}}},                   // 8: v3
    {2, {{e01, e23, e13}, {e01, e02, e23}}},  // 9: v0 v3
    {2, {{e01, e23, e03}, {e01, e12, e23}}},  // 10: v1 v3
    {1, {{e02, e12, e23}}},                   // 11: v0 v1 v3
    {2, {{e03, e02, e13}, {e13, e02, e12}}},  // 12: v2 v3
    {1, {{e01, e13, e12}}},                   // 13: v0 v2 v3
    {1, {{e01, e02, e03}}},                   // 14: v1 v2 v3
    {0, {}},                                  // 15: all above
}};

// Each row climbs from corner 0 to corner 7 one axis at a time, so all six share that diagonal; a
// corner's place in its row is its v number in the case table.
const int kTetRows[6][4] = {{0, 1, 3, 7}, {0, 2, 6, 7}, {0, 1, 5, 7},
                            {0, 2, 3, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

namespace {

// Indexed by Edge value, so the rows must keep the enum's order: e13 is 4, and row 4 is {1, 3}.
const int kEdgeEnds[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

void push(std::vector<float> *out, vec3 v) {
    out->push_back(v.x);
    out->push_back(v.y);
    out->push_back(v.z);
}

}  // namespace

int ReferenceCellTriangles(const vec3 pos[8], const unsigned char val[8], unsigned char iso,
                           vec3 out[12][3]) {
    int count = 0;
    for (const auto &row : kTetRows) {
        int bits = 0;
        // Only a value strictly above iso sets its bit: at iso 100, values 120, 100, 90, 130 give
        // 1 + 8 = 9, the case for v0 and v3.
        for (int v = 0; v < 4; ++v) bits |= (val[row[v]] > iso) << v;
        const TetCase &tc = kTetCases[bits];
        for (int t = 0; t < tc.count; ++t, ++count) {
            for (int q = 0; q < 3; ++q) {
                // Goes from edge to v numbers, then through the row to cell corners: in row {0, 2,
                // 6, 7}, e13 joins corners 2 and 7.
                vec3 a = pos[row[kEdgeEnds[tc.tri[t][q]][0]]];
                vec3 b = pos[row[kEdgeEnds[tc.tri[t][q]][1]]];
                out[count][q] =
                    vec3{a.x * 0.5f + b.x * 0.5f, a.y * 0.5f + b.y * 0.5f, a.z * 0.5f + b.z * 0.5f};
            }
        }
    }
    return count;
}

ReferenceSurface ReferenceIsosurface(unsigned char iso) {
    ReferenceSurface s;
    // A cell reaches one sample further on each axis, so the loops stop one short; a dimension of
    // 0 or 1 gives an empty surface.
    for (int x = 0; x < nx - 1; ++x) {
        for (int y = 0; y < ny - 1; ++y) {
            for (int z = 0; z < nz - 1; ++z) {
                vec3 pos[8];
                unsigned char val[8];
                for (int c = 0; c < 8; ++c) {
                    // Bits 0, 1 and 2 of c step along x, y and z: c = 5 is (x + 1, y, z + 1).
                    int i = x + (c & 1), j = y + (c >> 1 & 1), k = z + (c >> 2 & 1);
                    pos[c] = vec3{float(i), float(j), float(k)};
                    val[c] = volume[i + nx * (j + ny * k)];
                }
                vec3 tri[12][3];
                const int count = ReferenceCellTriangles(pos, val, iso, tri);
                for (int t = 0; t < count; ++t) {
                    const vec3 *p = tri[t];
                    vec3 u{p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z};
                    vec3 w{p[2].x - p[0].x, p[2].y - p[0].y, p[2].z - p[0].z};
                    // The winding comes from the case table, which lists a case and its complement
                    // alike, so the normal does not tell which side is above.
                    vec3 n{u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
                    double len =
                        std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
                    // The three midpoints of a table triangle are never in line, so len is not
                    // zero here.
                    vec3 unit{float(n.x / len), float(n.y / len), float(n.z / len)};
                    for (int q = 0; q < 3; ++q) {
                        push(&s.vertices, p[q]);
                        push(&s.normals, unit);
                    }
                    ++s.triangles;
                }
            }
        }
    }
    return s;
}
