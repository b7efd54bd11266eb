/*
 * Builds byte volumes from formulas or a seeded generator. Each maker takes a zeroed volume from
 * blank and overwrites every voxel, through fill where the value depends on position. The sphere
 * and torus work out a signed depth below their surface, which from_depth turns into a byte.
 */
#include "shapes/volume_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

shape_volume blank(int nx, int ny, int nz) {
    shape_volume v;
    v.nx = nx;
    v.ny = ny;
    v.nz = nz;
    // Casting first keeps the product out of int, where large dimensions would overflow.
    v.voxels.assign(static_cast<size_t>(nx) * ny * nz, 0);
    return v;
}

// 128 on the surface, rising by 16 per voxel inside it.
unsigned char from_depth(double depth) {
    // Clamping comes before the cast because converting an out-of-range double is undefined.
    // Values reach 0 at 8 voxels outside the surface.
    return static_cast<unsigned char>(std::clamp(128.0 + 16.0 * depth, 0.0, 255.0));
}

template <class F>
void fill(shape_volume *v, F f) {
    size_t idx = 0;
    for (int k = 0; k < v->nz; ++k)
        for (int j = 0; j < v->ny; ++j)
            for (int i = 0; i < v->nx; ++i) v->voxels[idx++] = f(i, j, k);
}

}  // namespace

shape_volume make_sphere(int nx, int ny, int nz, double radius) {
    shape_volume v = blank(nx, ny, nz);
    // The centre is in voxel indices: 4 voxels give 1.5, between voxels 1 and 2.
    const double cx = 0.5 * (nx - 1), cy = 0.5 * (ny - 1), cz = 0.5 * (nz - 1);
    fill(&v, [&](int i, int j, int k) {
        return from_depth(
            radius - std::sqrt((i - cx) * (i - cx) + (j - cy) * (j - cy) + (k - cz) * (k - cz)));
    });
    return v;
}

shape_volume make_torus(int nx, int ny, int nz, double major_radius, double minor_radius) {
    shape_volume v = blank(nx, ny, nz);
    const double cx = 0.5 * (nx - 1), cy = 0.5 * (ny - 1), cz = 0.5 * (nz - 1);
    fill(&v, [&](int i, int j, int k) {
        // Signed distance from the ring's circle within the xy plane; hypot with z then gives the
        // distance to the circle itself.
        double ring = std::hypot(i - cx, j - cy) - major_radius;
        return from_depth(minor_radius - std::hypot(ring, k - cz));
    });
    return v;
}

shape_volume make_noise(int nx, int ny, int nz, uint32_t seed, int cell) {
    shape_volume v = blank(nx, ny, nz);
    cell = std::max(cell, 1);
    // Two extra points leave room for the a + 1 corner: at most nx / cell + 1, the last index.
    const int lx = nx / cell + 2, ly = ny / cell + 2, lz = nz / cell + 2;
    std::mt19937 rng(seed);
    std::vector<double> lattice(static_cast<size_t>(lx) * ly * lz);
    // The top 24 bits, scaled so that the largest draw, 16777215, gives 255.
    for (double &x : lattice) x = (rng() >> 8) * (255.0 / 16777215.0);
    auto at = [&](int a, int b, int c) {
        return lattice[(static_cast<size_t>(c) * ly + b) * lx + a];
    };
    fill(&v, [&](int i, int j, int k) {
        const int a = i / cell, b = j / cell, c = k / cell;
        const double fx = double(i % cell) / cell, fy = double(j % cell) / cell,
                     fz = double(k % cell) / cell;
        double value = 0;
        // Each corner's bits choose its side per axis. With cell 4, i = 5 lies in cell 1 with fx
        // 0.25, so lattice points 1 and 2 weigh 0.75 and 0.25.
        for (int corner = 0; corner < 8; ++corner) {
            const int sx = corner & 1, sy = corner >> 1 & 1, sz = corner >> 2 & 1;
            value += at(a + sx, b + sy, c + sz) * (sx ? fx : 1 - fx) * (sy ? fy : 1 - fy) *
                     (sz ? fz : 1 - fz);
        }
        return static_cast<unsigned char>(std::clamp(value, 0.0, 255.0));
    });
    return v;
}

shape_volume make_random(int nx, int ny, int nz, uint32_t seed) {
    shape_volume v = blank(nx, ny, nz);
    std::mt19937 rng(seed);
    for (unsigned char &b : v.voxels) b = static_cast<unsigned char>(rng() >> 24);
    return v;
}

shape_volume make_checker(int nx, int ny, int nz) {
    shape_volume v = blank(nx, ny, nz);
    fill(&v, [](int i, int j, int k) { return (i + j + k) % 2 == 0 ? 255 : 0; });
    return v;
}

shape_volume make_constant(int nx, int ny, int nz, unsigned char value) {
    shape_volume v = blank(nx, ny, nz);
    std::fill(v.voxels.begin(), v.voxels.end(), value);
    return v;
}
