// Points placed by a 3 x 4 matrix, and their box: for a mesh's positions
// and for each slab of a streamed surface alike.
#pragma once

#include <cstddef>

#include "surface/surface_counts.h"

// The n positions at `positions` (x, y, z each) moved to matrix * (p, 1),
// in double, each rounded to float once.
void place_points(const double matrix[3][4], float *positions, size_t n);
// Whether `matrix` mirrors (a negative determinant): placed triangles would
// face inwards unless their winding is reversed.
bool mirrors(const double matrix[3][4]);

// The box of the n positions at `positions` (x, y, z each).
bounds bounding_box(const float *positions, size_t n);
