// How far one surface lies from another: what a simplification moved.
#pragma once

#include "surface/surface_mesh.h"
#include "util/dvec3.h"

// The distance from `p` to the triangle (a, b, c), its inside or edges.
double point_triangle_distance(const dvec3 &p, const dvec3 &a, const dvec3 &b, const dvec3 &c);

// The largest distance from a vertex of `from` to the surface `to` (its
// nearest triangle): exact, found through a grid of `to`'s triangles on up to
// `threads` threads.  0 when either has no triangles.
double largest_distance(const surface_mesh &from, const surface_mesh &to, int threads);
