// Points placed by a 3 x 4 matrix, and their box: for a mesh's positions
// and for each slab of a streamed surface alike.
#pragma once

#include <cstddef>

#include "surface/surface_counts.h"

// The n positions at `positions` (x, y, z each) moved to matrix * (p, 1),
// in double, each rounded to float once.
void place_points(const double matrix[3][4], float *positions, size_t n);
// The determinant of the matrix's 3 x 3 part: how it scales volumes, and
// below 0 where it mirrors.
double placement_determinant(const double matrix[3][4]);

// Whether `matrix` mirrors (a negative determinant): placed triangles would
// face inwards unless their winding is reversed.
bool mirrors(const double matrix[3][4]);

// The box of the n positions at `positions` (x, y, z each).
bounds bounding_box(const float *positions, size_t n);

// The matrix that takes voxel indices to an output's frame: `input`'s
// placement (the identity with `voxel_units`), moved back by `pad` voxels
// along each axis (a padding layer's), and, with `lps`, turned half a turn
// about the vertical axis (x and y negated), which keeps the winding as it was.
void output_placement(const double input[3][4], bool voxel_units, int pad, bool lps,
                      double out[3][4]);
