#include "surface/tetra_cells.h"

#include <cstring>

#include "marching_tetrahedra.h"
#include "surface/isosurface_walk.h"
#include "volume.h"

// A point is the midpoint of a tetrahedron edge from its lower corner to its
// upper one (floor and ceiling per axis), and exactly one end of that edge is
// above: a triangle is turned where its normal points towards that end.
const oriented_cell *tetra_cells() {
    static oriented_cell table[256];
    static const bool built = [] {
        for (int code = 0; code < 256; ++code) {
            const cell c = unit_cell(code);
            triangle tri[12];
            oriented_cell &m = table[code];
            m = oriented_cell{};
            m.count = generate_cell_triangles(tri, c, 0);
            for (int t = 0; t < m.count; ++t) {
                const vec3 *p = tri[t].p;
                const vec3 n = v3_crossprod(v3_subtract(p[1], p[0]), v3_subtract(p[2], p[0]));
                const int lower = int(p[0].x) | int(p[0].y) << 1 | int(p[0].z) << 2;
                const int upper =
                    int(p[0].x + 0.5f) | int(p[0].y + 0.5f) << 1 | int(p[0].z + 0.5f) << 2;
                const vec3 above = (code >> upper & 1) ? c.p[upper] : c.p[lower];
                const vec3 towards = v3_subtract(above, p[0]);
                const bool turn = n.x * towards.x + n.y * towards.y + n.z * towards.z > 0;
                const int order[3] = {0, turn ? 2 : 1, turn ? 1 : 2};
                for (int q = 0; q < 3; ++q) {
                    const vec3 v = p[order[q]];
                    const unsigned char half[3] = {static_cast<unsigned char>(2 * v.x),
                                                   static_cast<unsigned char>(2 * v.y),
                                                   static_cast<unsigned char>(2 * v.z)};
                    int at = 0;
                    while (at < m.points && std::memcmp(m.half[at], half, 3) != 0) ++at;
                    if (at == m.points) std::memcpy(m.half[m.points++], half, 3);
                    m.corner[t][q] = static_cast<unsigned char>(at);
                }
            }
            complete_oriented_cell(&m);
        }
        return true;
    }();
    (void)built;
    return table;
}
