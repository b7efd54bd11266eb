// Synthetic volumes for the demo, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct shape_volume {
    int nx = 0, ny = 0, nz = 0;
    std::vector<unsigned char> voxels;  // x fastest, then y, then z
};

// A ball around the box's centre whose surface at value 128 has the given radius
// (voxels); values fall off smoothly, 16 per voxel, from the surface outwards.
shape_volume make_sphere(int nx, int ny, int nz, double radius);
// A ring around the z axis through the centre, surface at 128 like the sphere.
shape_volume make_torus(int nx, int ny, int nz, double major_radius, double minor_radius);
// Value noise: random lattice values every `cell` voxels, trilinearly blended.
shape_volume make_noise(int nx, int ny, int nz, uint32_t seed, int cell);
// Independent uniform bytes.
shape_volume make_random(int nx, int ny, int nz, uint32_t seed);
// 255 where i + j + k is even, 0 elsewhere: the densest possible surface.
shape_volume make_checker(int nx, int ny, int nz);
// Every voxel `value`.
shape_volume make_constant(int nx, int ny, int nz, unsigned char value);
