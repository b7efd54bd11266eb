#include "marching_tetrahedra.h"

namespace {

// The six tetrahedra of a cell, as corner numbers v0 v1 v2 v3.  Each walks from
// corner 0 to corner 7 along one edge per axis; the six orders of the axes fill
// the cube, and every face is cut along the diagonal through its lowest- and
// highest-numbered corners, so neighbouring cells cut shared faces alike.
const int points[24] = {
    0, 1, 3, 7,  // x, y, z   (determinant +1)
    0, 2, 6, 7,  // y, z, x   (+1)
    0, 1, 5, 7,  // x, z, y   (-1)
    0, 2, 3, 7,  // y, x, z   (-1)
    0, 4, 5, 7,  // z, x, y   (+1)
    0, 4, 6, 7,  // z, y, x   (-1)
};

// The edge point of the edge p1-p2: always its midpoint.
inline vec3 interpolate_points(vec3 p1, vec3 p2) {
    return v3_add(v3_multiply(p1, 0.5f), v3_multiply(p2, 0.5f));
}

inline void set_triangle(triangle *t, vec3 a, vec3 b, vec3 c) {
    t->p[0] = a;
    t->p[1] = b;
    t->p[2] = c;
}

int generate_tetrahedron_triangles(triangle *triangles, unsigned char isovalue, cell c, int v0,
                                   int v1, int v2, int v3) {
    int bitsystem = 0;
    if (c.value[v0] > isovalue) bitsystem |= 1;
    if (c.value[v1] > isovalue) bitsystem |= 2;
    if (c.value[v2] > isovalue) bitsystem |= 4;
    if (c.value[v3] > isovalue) bitsystem |= 8;

    // A case and its complement give the same triangles, so they share a path.
    switch (bitsystem) {
        case 0x01:
        case 0x0E: {
            vec3 e01 = interpolate_points(c.p[v0], c.p[v1]);
            vec3 e02 = interpolate_points(c.p[v0], c.p[v2]);
            vec3 e03 = interpolate_points(c.p[v0], c.p[v3]);
            set_triangle(&triangles[0], e01, e02, e03);
            return 1;
        }
        case 0x02:
        case 0x0D: {
            vec3 e01 = interpolate_points(c.p[v0], c.p[v1]);
            vec3 e13 = interpolate_points(c.p[v1], c.p[v3]);
            vec3 e12 = interpolate_points(c.p[v1], c.p[v2]);
            set_triangle(&triangles[0], e01, e13, e12);
            return 1;
        }
        case 0x03:
        case 0x0C: {
            vec3 e03 = interpolate_points(c.p[v0], c.p[v3]);
            vec3 e02 = interpolate_points(c.p[v0], c.p[v2]);
            vec3 e13 = interpolate_points(c.p[v1], c.p[v3]);
            vec3 e12 = interpolate_points(c.p[v1], c.p[v2]);
            set_triangle(&triangles[0], e03, e02, e13);
            set_triangle(&triangles[1], e13, e02, e12);
            return 2;
        }
        case 0x04:
        case 0x0B: {
            vec3 e02 = interpolate_points(c.p[v0], c.p[v2]);
            vec3 e12 = interpolate_points(c.p[v1], c.p[v2]);
            vec3 e23 = interpolate_points(c.p[v2], c.p[v3]);
            set_triangle(&triangles[0], e02, e12, e23);
            return 1;
        }
        case 0x05:
        case 0x0A: {
            vec3 e01 = interpolate_points(c.p[v0], c.p[v1]);
            vec3 e23 = interpolate_points(c.p[v2], c.p[v3]);
            vec3 e03 = interpolate_points(c.p[v0], c.p[v3]);
            vec3 e12 = interpolate_points(c.p[v1], c.p[v2]);
            set_triangle(&triangles[0], e01, e23, e03);
            set_triangle(&triangles[1], e01, e12, e23);
            return 2;
        }
        case 0x06:
        case 0x09: {
            vec3 e01 = interpolate_points(c.p[v0], c.p[v1]);
            vec3 e23 = interpolate_points(c.p[v2], c.p[v3]);
            vec3 e13 = interpolate_points(c.p[v1], c.p[v3]);
            vec3 e02 = interpolate_points(c.p[v0], c.p[v2]);
            set_triangle(&triangles[0], e01, e23, e13);
            set_triangle(&triangles[1], e01, e02, e23);
            return 2;
        }
        case 0x07:
        case 0x08: {
            vec3 e03 = interpolate_points(c.p[v0], c.p[v3]);
            vec3 e23 = interpolate_points(c.p[v2], c.p[v3]);
            vec3 e13 = interpolate_points(c.p[v1], c.p[v3]);
            set_triangle(&triangles[0], e03, e23, e13);
            return 1;
        }
        default:  // 0x00 and 0x0F: the tetrahedron lies on one side
            return 0;
    }
}

}  // namespace

int generate_cell_triangles(triangle *triangles, cell c, unsigned char isovalue) {
    int tri_count = 0;
    for (int i = 0; i < 6; ++i) {
        const int *row = &points[4 * i];
        tri_count += generate_tetrahedron_triangles(&triangles[tri_count], isovalue, c, row[0],
                                                    row[1], row[2], row[3]);
    }
    return tri_count;
}
