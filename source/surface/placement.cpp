/*
 * Applies 3 x 4 affine matrices to packed points, boxes such points, and builds the matrix for an
 * output's frame. The sign of the 3 x 3 determinant tells whether a matrix mirrors.
 * output_placement depends on its order: pick the base matrix, shift it for the padding, then
 * negate whole rows, offset included.
 */
#include "surface/placement.h"

#include <algorithm>

#include "util/dvec3.h"

void place_points(const double m[3][4], float *positions, size_t n) {
    for (size_t v = 0; v < n; ++v) {
        float *p = positions + 3 * v;
        const double x = p[0], y = p[1], z = p[2];
        for (int r = 0; r < 3; ++r)
            p[r] = static_cast<float>(m[r][0] * x + m[r][1] * y + m[r][2] * z + m[r][3]);
    }
}

double placement_determinant(const double m[3][4]) {
    const dvec3 columns[3] = {
        {m[0][0], m[1][0], m[2][0]}, {m[0][1], m[1][1], m[2][1]}, {m[0][2], m[1][2], m[2][2]}};
    return dot(columns[0], cross(columns[1], columns[2]));
}

bool mirrors(const double m[3][4]) { return placement_determinant(m) < 0; }

bounds bounding_box(const float *positions, size_t n) {
    bounds b;
    for (size_t v = 0; v < n; ++v) {
        for (int a = 0; a < 3; ++a) {
            const float x = positions[3 * v + a];
            // The first point replaces the zeros b starts with, which stay only when n is 0.
            if (v == 0 || x < b.lo[a]) b.lo[a] = x;
            if (v == 0 || x > b.hi[a]) b.hi[a] = x;
        }
    }
    return b;
}

void output_placement(const double input[3][4], bool voxel_units, int pad, bool lps,
                      double out[3][4]) {
    const double shift = -pad;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[r][c] = voxel_units ? (r == c) : input[r][c];
        out[r][3] = voxel_units ? 0 : input[r][3];
        // With pad 1, scale 2 and offset 10 the offset becomes 10 - 2 = 8, so padded index 1 lands
        // at 2 * 1 + 8 = 10, where unpadded index 0 belongs.
        for (int c = 0; c < 3; ++c) out[r][3] += shift * out[r][c];
        if (lps && r < 2) {
            for (int c = 0; c < 4; ++c) out[r][c] = -out[r][c];
        }
    }
}
