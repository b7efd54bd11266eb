// Where a surface cuts itself: pairs of triangles that share no corner and
// cross, as a careless simplification makes them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "surface/surface_mesh.h"
#include "util/dvec3.h"

// Whether triangles (a0, a1, a2) and (b0, b1, b2) cross: each has corners on
// both sides of the other's plane, and the two cuts overlap along the line
// where the planes meet.  Triangles that only touch (at a point, or along an
// edge), and triangles in one plane, do not count.
bool triangles_cross(const dvec3 &a0, const dvec3 &a1, const dvec3 &a2, const dvec3 &b0,
                     const dvec3 &b1, const dvec3 &b2);

// The pairs of triangles (by index, the lower first, in ascending order) that
// share no corner and cross, found through a grid on up to `threads` threads.
std::vector<std::pair<uint32_t, uint32_t>> crossing_pairs(const surface_mesh &mesh, int threads);
